// RuleSync fed by a ChangeListener: the process's stores, kept equal to
// the rule tables while another connection adds, updates and deletes rules
// of each kind, and after changes it missed while not listening.
#include "rule_sync.h"
#include "simple_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fmhost/change_listener.h"
#include "support/db_fixture.h"
#include "support/wait_for.h"

namespace {

class RuleSyncTest : public fmcc_test::DbTest {
 protected:
  void SetUp() override {
    fmcc_test::DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!isPostgres())
      GTEST_SKIP() << "SQLite: one process, no rule changes are announced";
  }
  void TearDown() override {
    listener_.Stop();
    // The process-wide stores the sync reloads belong to this test's
    // database.
    fmcorr::DestroySimpleStores();
    fmcc_test::DbTest::TearDown();
  }

  // The table's rules of `kind` (0 advanced, else the simple category) and
  // the sync's, in one text form, ordered by id.
  std::string TableText(int kind) {
    const std::string sql =
        kind == 0
            ? "select string_agg(RuleId || ' ' || coalesce(RuleName, '') || "
              "' ' || coalesce(RuleLoad, 0) || ' ' || coalesce(XmlRule, ''), "
              "' | ' order by RuleId) from tbl_cor_rule"
            : "select string_agg(RuleID || ' ' || coalesce(GroupID, 0) || ' "
              "' || coalesce(AlarmID, 0) || ' ' || coalesce(Times, 0) || ' ' "
              "|| coalesce(Comments, ''), ' | ' order by RuleID) from "
              "tbl_simple_correlation where CorelationCategory = " +
                  std::to_string(kind);
    return ReadOne(sql);
  }
  std::string SyncText(int kind) {
    std::string out;
    if (kind == 0) {
      for (const auto& [id, r] : sync_.Advanced())
        out += (out.empty() ? "" : " | ") + std::to_string(id) + " " +
               r.ruleName + " " + std::to_string(r.ruleLoad) + " " + r.xmlRule;
      return out;
    }
    std::vector<Orvafm::SimpleCorRule> rules = sync_.Simple(kind);
    std::sort(rules.begin(), rules.end(),
              [](const auto& a, const auto& b) { return a.RuleID < b.RuleID; });
    for (const Orvafm::SimpleCorRule& r : rules)
      out += (out.empty() ? "" : " | ") + std::to_string(r.RuleID) + " " +
             std::to_string(r.GroupID) + " " + std::to_string(r.AlarmID) + " " +
             std::to_string(r.Times) + " " + r.Comments;
    return out;
  }
  // Waits until every kind of the sync equals its table.
  bool InStep() {
    return fmcc_test::WaitFor(
        [&] {
          for (int k = 0; k <= 3; ++k)
            if (TableText(k) != SyncText(k)) return false;
          return true;
        },
        std::chrono::seconds(10));
  }
  std::string Differences() {
    std::string out;
    for (int k = 0; k <= 3; ++k)
      out += "kind " + std::to_string(k) + ": table [" + TableText(k) +
             "] sync [" + SyncText(k) + "]\n";
    return out;
  }

  std::vector<std::string> traced_;
  fmcorr::RuleSync sync_{[this](const std::string& t) { traced_.push_back(t); },
                         nullptr};
  fmhost::ChangeListener listener_{
      [this](const fmhost::RuleChange& c) { sync_.Apply(c); }};
};

std::string SimpleInsert(int kind, int id, int alarm) {
  return "insert into tbl_simple_correlation (Enabled, RuleID, GroupID, "
         "AlarmID, Times, SecondTimes, CorelationCategory, Comments) values "
         "(1, " +
         std::to_string(id) + ", 1, " + std::to_string(alarm) + ", 3, 60, " +
         std::to_string(kind) + ", 'c" + std::to_string(id) + "')";
}

TEST_F(RuleSyncTest, FollowsAddUpdateDeleteOfEachKind) {
  ASSERT_TRUE(
      Exec("insert into tbl_cor_rule (RuleId, RuleLoad, RuleName) "
           "values (1, 1, 'before')"));
  ASSERT_TRUE(Exec(SimpleInsert(1, 1, 10)));
  ASSERT_TRUE(listener_.Start());
  ASSERT_TRUE(InStep()) << Differences();

  std::vector<std::string> steps = {
      "insert into tbl_cor_rule (RuleId, RuleLoad, RuleName, XmlRule) values "
      "(2, 1, 'two', '<x/>'), (3, 0, 'three', '')",
      "update tbl_cor_rule set RuleName = 'after', RuleLoad = 0 where RuleId "
      "= 1",
      "delete from tbl_cor_rule where RuleId = 2",
      "insert into tbl_cor_rule (RuleId) select g from generate_series(10, "
      "700) g",
      "delete from tbl_cor_rule where RuleId >= 10",
  };
  for (int kind = 1; kind <= 3; ++kind) {
    const std::string k = std::to_string(kind);
    steps.push_back(SimpleInsert(kind, 5, 20 + kind));
    steps.push_back(
        "update tbl_simple_correlation set Times = 9, Comments = 'new' where "
        "RuleID = 5 and CorelationCategory = " +
        k);
    steps.push_back(
        "delete from tbl_simple_correlation where RuleID = 5 and "
        "CorelationCategory = " +
        k);
  }
  steps.push_back("update tbl_simple_correlation set CorelationCategory = 2");
  for (const std::string& sql : steps) {
    ASSERT_TRUE(Exec(sql));
    ASSERT_TRUE(InStep()) << sql << "\n" << Differences();
  }
  EXPECT_TRUE(traced_.empty()) << ::testing::PrintToString(traced_);
}

// Changes committed while the listener was stopped are not announced to
// it; the full reload after its connect brings them in.
TEST_F(RuleSyncTest, ReconnectBringsInWhatWasMissed) {
  ASSERT_TRUE(listener_.Start());
  ASSERT_TRUE(InStep()) << Differences();
  listener_.Stop();
  ASSERT_TRUE(
      Exec("insert into tbl_cor_rule (RuleId, RuleName) values (7, "
           "'missed')"));
  ASSERT_TRUE(Exec(SimpleInsert(3, 7, 70)));
  ASSERT_NE(TableText(0), SyncText(0));
  ASSERT_TRUE(listener_.Start());
  EXPECT_TRUE(InStep()) << Differences();
}

// A kind that cannot be read is read whole at the next change: the table
// is taken away, then given back, and a change of another kind is applied.
TEST_F(RuleSyncTest, AFailedReadIsRepeatedAtTheNextChange) {
  ASSERT_TRUE(
      Exec("insert into tbl_cor_rule (RuleId, RuleName) values (1, "
           "'one')"));
  fmhost::RuleChange advanced;
  advanced.kind = fmhost::RuleChange::kAdvanced;
  advanced.all = false;
  advanced.ids = {1};
  ASSERT_TRUE(Exec("alter table tbl_cor_rule rename to tbl_cor_rule_away"));
  EXPECT_FALSE(sync_.Apply(advanced));
  EXPECT_EQ(traced_.size(), 1u);
  EXPECT_TRUE(sync_.Advanced().empty());
  ASSERT_TRUE(Exec("alter table tbl_cor_rule_away rename to tbl_cor_rule"));
  fmhost::RuleChange frequency;
  frequency.kind = fmhost::RuleChange::kFrequency;
  frequency.all = true;
  EXPECT_TRUE(sync_.Apply(frequency));
  EXPECT_EQ(SyncText(0), TableText(0));
}

// The store the remote interface writes follows another process's add: its
// next add takes an id past the other's, instead of the one the table holds.
TEST_F(RuleSyncTest, AnAddAfterAnotherProcesssAddTakesANewId) {
  ASSERT_TRUE(listener_.Start());
  ASSERT_TRUE(InStep()) << Differences();
  ASSERT_TRUE(Exec(SimpleInsert(1, 40, 400)));
  ASSERT_TRUE(InStep()) << Differences();
  Orvafm::AlarmFrequencyRule rule;
  rule.Enabled = 1;
  rule.GroupID = 1;
  rule.AlarmID = 401;
  rule.Times = 3;
  rule.SecondTimes = 60;
  long id = 0;
  EXPECT_EQ(fmcorr::SimpleStore(1)->setRule(Orvafm::SimpleCorRuleCfg::OP_ADD,
                                            rule, id),
            Orvafm::kResultOk);
  EXPECT_EQ(id, 41);
  EXPECT_TRUE(InStep()) << Differences();
}

}  // namespace
