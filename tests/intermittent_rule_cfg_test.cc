// The frequency and intermittent stores: each sees only its own kind, and
// the intermittent store's limit on long rules at its boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/result_code.h"
#include "support/simple_rule_fixture.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::MakeRule;
using Orvafm::AlarmFrequencyRuleCfg;
using Orvafm::IntermittentRuleCfg;
using Orvafm::kResultAlarmHasRule;
using Orvafm::kResultDeleteUnchanged;
using Orvafm::kResultInsertUnchanged;
using Orvafm::kResultOk;
using Orvafm::kResultRuleNotDeleted;
using Orvafm::kResultRuleNotUpdated;
using Orvafm::kResultTooManyLongRules;
using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

// Runs the frequency and intermittent stores against the one table they share,
// tbl_simple_correlation, where CorelationCategory 1 marks the first kind and 2 the second. Tests
// put rows in with InsertRow, change them through setRule and judge by the result code, the id
// handed back, the rows left and longRuleCount(). The LongRules tests follow the count of long
// rules through every kind of change, and check that a refused change moves neither the count nor
// the table. Settings and starting rows go in before the first Store() call, because a store reads
// its settings when it is created.
constexpr int kInt = 2;
constexpr int kLong = 11;   // longer than the default threshold 10
constexpr int kShort = 10;  // not longer

class KindStores : public fmcc_test::SimpleRuleTest {
 protected:
  static std::vector<SimpleCorRule> All(SimpleCorRuleCfg* s) {
    std::vector<SimpleCorRule> out;
    s->getAllRules(out);
    return out;
  }
};

TEST_F(KindStores, EachStoreSeesOnlyItsKind) {
  InsertRow(MakeRule(1, 1, 1, 1));
  InsertRow(MakeRule(1, 2, 1, 2));
  InsertRow(MakeRule(2, 1, 1, 1));  // same RuleID and alarm, other kind
  InsertRow(MakeRule(3, 7, 5, 5));
  auto freq = All(AlarmFrequencyRuleCfg::instance());
  auto inter = All(IntermittentRuleCfg::instance());
  // Four rows went in but only three are seen: the category 3 row belongs to neither store.
  ASSERT_EQ(2u, freq.size());
  ASSERT_EQ(1u, inter.size());
  for (const auto& r : freq) EXPECT_EQ(1, r.CorelationCategory);
  EXPECT_EQ(2, inter[0].CorelationCategory);
  // Changes in one store reach only its own rows.
  long id = 0;
  EXPECT_EQ(kResultOk,
            IntermittentRuleCfg::instance()->setRule(
                SimpleCorRuleCfg::OP_DELETE, MakeRule(kInt, 1, 1, 1), id));
  // The deleted rule shares its RuleID and alarm with this frequency row, so a delete without the
  // category in its key would have removed both.
  EXPECT_EQ(1, CountRows("tbl_simple_correlation",
                         "RuleID = 1 and CorelationCategory = 1"));
  // Frequency rule 2 already holds alarm 1, 2. The add still passes, as an alarm may have one rule
  // in each kind.
  EXPECT_EQ(kResultOk,
            IntermittentRuleCfg::instance()->setRule(
                SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 1, 2), id));
  // The deleted id 1 is not handed out again, and the category 3 row with RuleID 7 does not push
  // the number up.
  EXPECT_EQ(2, id);  // ids are counted per kind
  EXPECT_EQ(2u, All(AlarmFrequencyRuleCfg::instance()).size());

  std::unique_ptr<SimpleCorRule> f(
      AlarmFrequencyRuleCfg::instance()->createRule());
  std::unique_ptr<SimpleCorRule> i(
      IntermittentRuleCfg::instance()->createRule());
  EXPECT_EQ(1, f->CorelationCategory);
  EXPECT_EQ(2, i->CorelationCategory);
}

class LongRules : public KindStores {
 protected:
  // Five long rules (ids 1-5) and one short (id 6) in the table.
  void LoadAtLimit() {
    for (int i = 1; i <= 5; ++i) InsertRow(MakeRule(kInt, i, 1, i, kLong));
    InsertRow(MakeRule(kInt, 6, 1, 6, kShort));
    // A failed ASSERT here leaves only this helper; the calling test runs on.
    ASSERT_EQ(5, Store()->longRuleCount());
  }
  static IntermittentRuleCfg* Store() {
    return IntermittentRuleCfg::instance();
  }
  static int Set(SimpleCorRuleCfg::Operation op, const SimpleCorRule& r,
                 long* id = nullptr) {
    // setRule writes the id through a reference, so callers that do not check it still need a
    // variable to bind.
    long scratch = -99;
    return Store()->setRule(op, r, id ? *id : scratch);
  }
};

TEST_F(LongRules, LongMeansAboveTheThreshold) {
  EXPECT_EQ(0, Store()->isLong(MakeRule(kInt, 0, 0, 0, kShort)));
  EXPECT_EQ(1, Store()->isLong(MakeRule(kInt, 0, 0, 0, kLong)));
  // A negative period has to compare as signed; taken as unsigned it would be huge and count as
  // long.
  EXPECT_EQ(0, Store()->isLong(MakeRule(kInt, 0, 0, 0, -50)));
}

TEST_F(LongRules, AddAtTheLimit) {
  LoadAtLimit();
  fmcc_test::TraceCapture trace;
  long id = 0;
  // Five long rules are allowed by default, and this one would make 5 + 1 = 6.
  EXPECT_EQ(kResultTooManyLongRules, Set(SimpleCorRuleCfg::OP_ADD,
                                         MakeRule(kInt, 77, 2, 1, kLong), &id));
  EXPECT_EQ(77, id);  // the rule's own id; none used up
  EXPECT_EQ(1, trace.Count(5,
                           "IntermittentRuleCfg::setRule, return error: "
                           "FM_TOO_MANY_LONG_INTERMITTENT_RULES"));
  // Still the five long rows and the short one: the refusal comes before any write.
  EXPECT_EQ(6, CountRows("tbl_simple_correlation"));
  EXPECT_EQ(kResultOk, Set(SimpleCorRuleCfg::OP_ADD,
                           MakeRule(kInt, 0, 2, 1, kShort), &id));
  // The highest loaded id is 6. Had the refused add used up a number, this would be 8.
  EXPECT_EQ(7, id);
  EXPECT_EQ(5, Store()->longRuleCount());
}

TEST_F(LongRules, UpdateAtTheLimit) {
  LoadAtLimit();
  // Long stays long (d = 0).
  EXPECT_EQ(kResultOk, Set(SimpleCorRuleCfg::OP_UPDATE,
                           MakeRule(kInt, 1, 1, 1, kLong + 100)));
  // Short to long adds one.
  long id = 0;
  EXPECT_EQ(kResultTooManyLongRules, Set(SimpleCorRuleCfg::OP_UPDATE,
                                         MakeRule(kInt, 6, 1, 6, kLong), &id));
  EXPECT_EQ(6, id);
  // The stored period is still 10, so the refused update did not reach the row.
  EXPECT_EQ(1, CountRows("tbl_simple_correlation",
                         "RuleID = 6 and SecondTimes = 10"));
  // Long to short frees a place, which short to long then takes.
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_UPDATE, MakeRule(kInt, 2, 1, 2, kShort)));
  EXPECT_EQ(4, Store()->longRuleCount());
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_UPDATE, MakeRule(kInt, 6, 1, 6, kLong)));
  EXPECT_EQ(5, Store()->longRuleCount());
  // Missing ids pass the limit and fail in the store.
  EXPECT_EQ(kResultRuleNotUpdated,
            Set(SimpleCorRuleCfg::OP_UPDATE, MakeRule(kInt, 99, 9, 9, kLong)));
  EXPECT_EQ(kResultRuleNotDeleted,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kInt, 99, 9, 9, kLong)));
  EXPECT_EQ(5, Store()->longRuleCount());
}

TEST_F(LongRules, DeleteAtTheLimitMakesRoom) {
  LoadAtLimit();
  // The rule passed in names no period, yet the count drops to 4 because stored rule 3 was long.
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kInt, 3, 1, 3)));
  EXPECT_EQ(4, Store()->longRuleCount());
  // A long add that the store refuses leaves the count alone.
  EXPECT_EQ(kResultAlarmHasRule,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 1, 1, kLong)));
  // The limit would allow this add (4 + 1 = 5); it fails because rule 1 already holds alarm 1, 1.
  // Counting before the store answers would give 5 here.
  EXPECT_EQ(4, Store()->longRuleCount());
  long id = 0;
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 3, 3, kLong), &id));
  EXPECT_EQ(8, id);  // 7 went to the refused add
  EXPECT_EQ(5, Store()->longRuleCount());
  EXPECT_EQ(kResultTooManyLongRules,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 4, 4, kLong)));
}

TEST_F(LongRules, RefusedDatabaseWriteLeavesTheCount) {
  InsertRow(MakeRule(kInt, 1, 1, 1, kLong));
  ASSERT_EQ(1, Store()->longRuleCount());
  ASSERT_TRUE(FailWrites("tbl_simple_correlation", "INSERT"));
  ASSERT_TRUE(FailWrites("tbl_simple_correlation", "DELETE"));
  EXPECT_EQ(kResultInsertUnchanged,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 2, 2, kLong)));
  EXPECT_EQ(kResultDeleteUnchanged,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kInt, 1, 1, 1)));
  // The count follows only writes that succeed, so neither the failed add nor the failed delete
  // moves it.
  EXPECT_EQ(1, Store()->longRuleCount());
}

TEST_F(LongRules, ThresholdsComeFromTheSettings) {
  auto* s = OrvaSetting::Setting::instance();
  s->setParamValue("/orva/ifms/orva/intermittent/LongPeriodThreshold", "20");
  s->setParamValue("/orva/ifms/orva/intermittent/LongPeriodRuleThreshold", "1");
  // The table already holds more long rules than the new limit allows.
  InsertRow(MakeRule(kInt, 1, 1, 1, 21));
  InsertRow(MakeRule(kInt, 2, 1, 2, 30));
  InsertRow(MakeRule(kInt, 3, 1, 3, 20));
  // Periods 21 and 30 are above 20 and the period of exactly 20 is not. Loading does not enforce
  // the limit, so the count may start at 2 with a limit of 1.
  EXPECT_EQ(2, Store()->longRuleCount());
  EXPECT_EQ(0, Store()->isLong(MakeRule(kInt, 0, 0, 0, 20)));
  // Only changes that add no long rule pass until the count is below 1.
  EXPECT_EQ(kResultTooManyLongRules,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 2, 1, 25)));
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 2, 2, 15)));
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kInt, 1, 1, 1)));
  // One long rule is left, and 1 + 1 = 2 is still over the limit.
  EXPECT_EQ(kResultTooManyLongRules,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 2, 3, 25)));
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kInt, 2, 1, 2)));
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 2, 3, 25)));
  EXPECT_EQ(1, Store()->longRuleCount());
  // Settings are read at creation only.
  s->setParamValue("/orva/ifms/orva/intermittent/LongPeriodRuleThreshold", "9");
  EXPECT_EQ(kResultTooManyLongRules,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 2, 4, 25)));
  // The next Store() call creates a new store that reads the limit 9, so the add refused just
  // before now passes.
  IntermittentRuleCfg::destroy();
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kInt, 0, 2, 4, 25)));
}

TEST_F(LongRules, FailedLoadStillReadsTheSettings) {
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/orva/intermittent/LongPeriodThreshold", "3");
  // The table must go before the first Store() call, so that creating the store meets the failure.
  ASSERT_TRUE(Exec("drop table tbl_simple_correlation"));
  // Under the default threshold of 10 a period of 4 would be short; long here proves that the
  // setting 3 was read.
  EXPECT_EQ(1, Store()->isLong(MakeRule(kInt, 0, 0, 0, 4)));
  EXPECT_EQ(0, Store()->longRuleCount());
}

}  // namespace
