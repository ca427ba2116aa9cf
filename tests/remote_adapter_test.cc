// The simple-rule remote adapter: batches through the real stores, with
// their audit rows and change events.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_mrb_adapter.h"
#include "fmhost/event_sender.h"
#include "fmhost/setting.h"
#include "support/db_fixture.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::kResultAlarmHasRule;
using Orvafm::kResultFailed;
using Orvafm::kResultInvalidArgument;
using Orvafm::kResultOk;
using Orvafm::kResultPartial;
using Orvafm::kResultTooManyLongRules;
using Orvafm::SimpleCorMrbAdapter;

// Sends batches of simple rules through SimpleCorMrbAdapter to stores backed by a test database,
// then checks the returned code, the stored rules, the audit rows and the change events. Rec and
// Batch build the wire records, Set sends them with the fixture's token, and Rules, Audits and
// events_ show what came of them. The fixture subscribes to the event sender during setup, so
// events gather in events_ until a test clears it, usually between a preparing batch and the one
// under test. Expected rule ids are literal and count from 1 in each test. The final test checks
// the conversions alone, without the fixture.
FmIdl::SimpleCorrelation Rec(int category, int ruleId, int group, int alarm,
                             int secondTimes = 0,
                             const std::string& comments = "") {
  FmIdl::SimpleCorrelation r;
  r.RuleID = ruleId;
  r.GroupID = group;
  r.AlarmID = alarm;
  r.Enabled = 1;
  r.SecondTimes = secondTimes;
  r.Times = 3;
  r.Strategy = 4;
  r.CorelationCategory = category;
  r.AlarmCategory = 2;
  // The string member takes ownership of the duplicate and frees it with the record.
  r.Comments = CORBA::string_dup(comments.c_str());
  return r;
}

FmIdl::SimpleCorrelationSeq Batch(
    const std::vector<FmIdl::SimpleCorrelation>& records) {
  FmIdl::SimpleCorrelationSeq seq;
  // The length has to be set before the elements are assigned, because indexing a CORBA sequence
  // past its length is undefined.
  seq.length(static_cast<CORBA::ULong>(records.size()));
  for (CORBA::ULong i = 0; i < records.size(); ++i) seq[i] = records[i];
  return seq;
}

// Comparable as a whole, so that one EXPECT_EQ checks a complete audit row. Rows are built by
// position, so the member order has to match both the initializers in the tests and the column
// order read in Audits.
struct AuditRow {
  std::string user, operation, target;
  long total, failed, result;
  bool operator==(const AuditRow& o) const {
    return user == o.user && operation == o.operation && target == o.target &&
           total == o.total && failed == o.failed && result == o.result;
  }
};

// Lets gtest print the fields of both rows when a comparison fails, instead of their raw bytes.
std::ostream& operator<<(std::ostream& os, const AuditRow& r) {
  return os << "{" << r.user << ", " << r.operation << ", " << r.target << ", "
            << r.total << ", " << r.failed << ", " << r.result << "}";
}

struct Event {
  int type;
  std::vector<std::string> values;  // the values; every name must be empty
};

class RemoteAdapter : public fmcc_test::DbTest {
 protected:
  void SetUp() override {
    fmcc_test::DbTest::SetUp();
    // An ASSERT or a skip in the base SetUp leaves only that function, so this one has to stop by
    // itself before it subscribes.
    if (IsSkipped() || HasFatalFailure()) return;
    subscription_ =
        CCommonEventSender::instance()->subscribe([this](const FMEvent_t& e) {
          Event ev{e.eventType, {}};
          for (const auto& nv : e.values) {
            // Names, source class and event name are checked here for each event received, so the
            // tests themselves compare only types and values.
            EXPECT_EQ("", nv.name);
            ev.values.push_back(nv.value);
          }
          EXPECT_EQ("FMNameValueSourceClass", e.sourceClass);
          EXPECT_EQ("EventForPreprocess", e.eventName);
          events_.push_back(ev);
        });
    token_.UserName = CORBA::string_dup("operator1");
    token_.AccessKey = CORBA::string_dup("not-looked-at-here");
  }
  // gtest calls this even after a skipped or failed setup; subscription_ is then still 0 and there
  // is nothing to unsubscribe. The callback holds `this`, so it has to be removed before the
  // fixture goes away. The stores outlive a test unless destroyed, and the next one expects to
  // start without their rules.
  void TearDown() override {
    if (subscription_)
      CCommonEventSender::instance()->unsubscribe(subscription_);
    Orvafm::AlarmFrequencyRuleCfg::destroy();
    Orvafm::IntermittentRuleCfg::destroy();
    Orvafm::AckNotClearMgr::destroy();
    fmcc_test::DbTest::TearDown();
  }

  int Set(int op, const std::vector<FmIdl::SimpleCorrelation>& records) {
    FmIdl::SimpleCorrelationSeq seq = Batch(records);
    return SimpleCorMrbAdapter::setRules(token_, op, seq);
  }

  // The rules of a kind as "RuleID:GroupID:AlarmID:Category".
  std::vector<std::string> Rules(int category) {
    FmIdl::SimpleCorrelationSeq_var seq;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(kResultOk, SimpleCorMrbAdapter::getRules(category, seq.out()));
    std::vector<std::string> out;
    for (CORBA::ULong i = 0; i < seq->length(); ++i)
      out.push_back(std::to_string(seq[i].RuleID) + ":" +
                    std::to_string(seq[i].GroupID) + ":" +
                    std::to_string(seq[i].AlarmID) + ":" +
                    std::to_string(seq[i].CorelationCategory));
    return out;
  }

  std::vector<AuditRow> Audits() {
    std::vector<AuditRow> rows;
    // Ordering by id puts the newest row last, which is why tests read the latest batch's row with
    // Audits().back().
    SACommand cmd(Helper(),
                  "select UserName, OperationName, Target, Total, "
                  "FailedCount, Result from tbl_audit_log order by id");
    cmd.Execute();
    while (cmd.FetchNext())
      rows.push_back({cmd.Field(0).asString(), cmd.Field(1).asString(),
                      cmd.Field(2).asString(), cmd.Field(3).asLong(),
                      cmd.Field(4).asLong(), cmd.Field(5).asLong()});
    return rows;
  }

  SecurityToken token_;
  std::vector<Event> events_;
  int subscription_ = 0;
};

TEST_F(RemoteAdapter, BatchWithRepeatedAlarmAddsTheOthersAndReportsPartly) {
  ASSERT_EQ(kResultOk, Set(1, {Rec(1, 0, 5, 7)}));
  // Drops the event of the preparing batch, so that the counts below concern the second batch
  // alone.
  events_.clear();

  // The wire RuleIDs are not used: the store hands out 2, 3 (used up by the
  // refused repeat) and 4.
  EXPECT_EQ(kResultPartial, Set(1, {Rec(1, 999, 5, 8, 60), Rec(1, 998, 5, 7),
                                    Rec(1, 997, 6, 1)}));
  // The list comes in (GroupID, AlarmID) order: 5:7, 5:8, then 6:1. The refused repeat leaves a
  // gap at RuleID 3.
  EXPECT_EQ((std::vector<std::string>{"1:5:7:1", "2:5:8:1", "4:6:1:1"}),
            Rules(1));
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(40, events_[0].type);
  // One event carries both added rules and omits the refused one. The first text reads: category
  // 1, RuleID 2, Enabled 1, GroupID 5, AlarmID 8, AlarmCategory 2, SecondTimes 60, Times 3,
  // Strategy 4.
  EXPECT_EQ(
      (std::vector<std::string>{"1 2 1 5 8 2 60 3 4", "1 4 1 6 1 2 0 3 4"}),
      events_[0].values);
  std::vector<AuditRow> audits = Audits();
  ASSERT_EQ(2u, audits.size());
  EXPECT_EQ(
      (AuditRow{"operator1", "Add_Alarm_Freq_Rule", "1", 1, 0, kResultOk}),
      audits[0]);
  // The target is the id given to the batch's first record, 2; three records were sent and one
  // failed.
  EXPECT_EQ(
      (AuditRow{"operator1", "Add_Alarm_Freq_Rule", "2", 3, 1, kResultPartial}),
      audits[1]);
  // The table holds the events of both batches, since clearing events_ empties only the list in
  // memory.
  EXPECT_EQ(2, CountRows("tbl_fm_event", "EventType = 40"));
}

TEST_F(RemoteAdapter, BatchFailingAlikeReportsThatCode) {
  ASSERT_EQ(kResultOk, Set(1, {Rec(1, 0, 5, 7), Rec(1, 0, 6, 1)}));
  events_.clear();
  fmcc_test::TraceCapture cap;

  // Both records fail with the same code, so the batch returns that code instead of the general
  // kResultFailed. An event still goes out, with no values, and the audit target is -1 because the
  // first record got no id.
  EXPECT_EQ(kResultAlarmHasRule, Set(1, {Rec(1, 0, 5, 7), Rec(1, 0, 6, 1)}));
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(40, events_[0].type);
  EXPECT_TRUE(events_[0].values.empty());
  EXPECT_EQ((AuditRow{"operator1", "Add_Alarm_Freq_Rule", "-1", 2, 2,
                      kResultAlarmHasRule}),
            Audits().back());
  // One trace line for each of the two refused records.
  EXPECT_EQ(2, cap.Count(5,
                         "SimpleCorMrbAdapter::setRules: cfg->setRule,  "
                         "return 33040"));
  EXPECT_EQ(2u, Rules(1).size());
}

TEST_F(RemoteAdapter, BatchFailingDifferentlyReportsFailureAndFirstTarget) {
  ASSERT_EQ(kResultOk, Set(1, {Rec(1, 0, 5, 7)}));
  events_.clear();
  // An update of an unknown RuleID (33041), then one with a comment of 301
  // bytes (33021): nothing succeeded, the codes differ.
  EXPECT_EQ(kResultFailed, Set(2, {Rec(1, 77, 9, 9),
                                   Rec(1, 1, 5, 7, 0, std::string(301, 'c'))}));
  EXPECT_EQ((AuditRow{"operator1", "Update_Alarm_Freq_Rule", "77", 2, 2,
                      kResultFailed}),
            Audits().back());
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(41, events_[0].type);
  EXPECT_TRUE(events_[0].values.empty());

  // A mixed update batch with one success reports 33001 and carries the
  // updated rule.
  events_.clear();
  // Only SecondTimes changes for rule 1, from 0 to 30, which shows as the seventh number of the
  // event text. The unknown id 77 counts as the one failure.
  EXPECT_EQ(kResultPartial, Set(2, {Rec(1, 1, 5, 7, 30), Rec(1, 77, 9, 9)}));
  EXPECT_EQ((AuditRow{"operator1", "Update_Alarm_Freq_Rule", "1", 2, 1,
                      kResultPartial}),
            Audits().back());
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ((std::vector<std::string>{"1 1 1 5 7 2 30 3 4"}),
            events_[0].values);

  // Delete: event 42 with the deleted rule.
  events_.clear();
  EXPECT_EQ(kResultOk, Set(3, {Rec(1, 1, 5, 7)}));
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(42, events_[0].type);
  EXPECT_EQ(
      (AuditRow{"operator1", "Del_Alarm_Freq_Rule", "1", 1, 0, kResultOk}),
      Audits().back());
  EXPECT_TRUE(Rules(1).empty());
}

TEST_F(RemoteAdapter, SingleRecordReportsTheIntermittentLimitExactly) {
  // With a threshold of 1, the first rule with SecondTimes 11 takes the only place for long rules
  // and the second is refused. A rule with SecondTimes 10 is not counted as long, so it is
  // accepted although the place is taken.
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/orva/intermittent/LongPeriodRuleThreshold", "1");
  ASSERT_EQ(kResultOk, Set(1, {Rec(2, 0, 1, 1, 11)}));
  events_.clear();

  // A batch of one record has a single code to report, so the caller sees the precise reason for
  // the refusal.
  EXPECT_EQ(kResultTooManyLongRules, Set(1, {Rec(2, 0, 1, 2, 11)}));
  EXPECT_EQ((AuditRow{"operator1", "Add_Intermittent_Rule", "-1", 1, 1,
                      kResultTooManyLongRules}),
            Audits().back());
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(43, events_[0].type);
  EXPECT_TRUE(events_[0].values.empty());
  EXPECT_EQ((std::vector<std::string>{"1:1:1:2"}), Rules(2));

  // A short rule still passes.
  EXPECT_EQ(kResultOk, Set(1, {Rec(2, 0, 1, 3, 10)}));
}

TEST_F(RemoteAdapter, AckNotClearedBatchesAreAuditedWithoutEvents) {
  // The steps build on each other and have to stay in this order: the first creates rule 1, the
  // second moves it from alarm 4 to alarm 5, and the third deletes it. Hence the audit target is 1
  // in each.
  struct Step {
    int op;
    FmIdl::SimpleCorrelation record;
    const char* operation;
    std::vector<std::string> rulesAfter;
  } steps[] = {
      {1, Rec(3, 0, 4, 4, 100), "Add_Ack_Uncleared_Rule", {"1:4:4:3"}},
      {2, Rec(3, 1, 4, 5, 200), "Update_Ack_Uncleared_Rule", {"1:4:5:3"}},
      {3, Rec(3, 1, 4, 5), "Del_Ack_Uncleared_Rule", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.operation);
    EXPECT_EQ(kResultOk, Set(s.op, {s.record}));
    EXPECT_EQ((AuditRow{"operator1", s.operation, "1", 1, 0, kResultOk}),
              Audits().back());
    EXPECT_EQ(s.rulesAfter, Rules(3));
  }
  EXPECT_TRUE(events_.empty());
  // Counted without a condition, so an event of whatever type would fail the test.
  EXPECT_EQ(0, CountRows("tbl_fm_event"));
}

TEST_F(RemoteAdapter, WholeBatchGoesToTheFirstRecordsStore) {
  // The first record has category 2, so the second, sent as category 1, is stored as an
  // intermittent rule too. Its category is replaced in the list, the table and the event text
  // alike, and a single audit operation names the batch.
  EXPECT_EQ(kResultOk, Set(1, {Rec(2, 0, 1, 1), Rec(1, 0, 1, 2)}));
  EXPECT_EQ((std::vector<std::string>{"1:1:1:2", "2:1:2:2"}), Rules(2));
  EXPECT_TRUE(Rules(1).empty());
  EXPECT_EQ(2, CountRows("tbl_simple_correlation", "CorelationCategory = 2"));
  EXPECT_EQ(0, CountRows("tbl_simple_correlation", "CorelationCategory = 1"));
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(43, events_[0].type);
  EXPECT_EQ(
      (std::vector<std::string>{"2 1 1 1 1 2 0 3 4", "2 2 1 1 2 2 0 3 4"}),
      events_[0].values);
  EXPECT_EQ("Add_Intermittent_Rule", Audits().back().operation);
}

// An empty batch counts as success, yet like the invalid ones it leaves no audit row. In the
// "category 0" case the valid second record does not save the batch, because the first record
// chooses the store.
TEST_F(RemoteAdapter, RefusedBatchesChangeNothingAndAreNotAudited) {
  struct Case {
    const char* name;
    int op;
    std::vector<FmIdl::SimpleCorrelation> records;
    int result;
    std::vector<std::string> traces;
  } cases[] = {
      {"empty batch",
       1,
       {},
       kResultOk,
       {"SimpleCorMrbAdapter::setRules: total rules 0"}},
      {"operation 0",
       0,
       {Rec(1, 0, 1, 1)},
       kResultInvalidArgument,
       {"SimpleCorMrbAdapter::checkOpType: invalid operationType 0"}},
      {"operation 4",
       4,
       {Rec(1, 0, 1, 1)},
       kResultInvalidArgument,
       {"SimpleCorMrbAdapter::checkOpType: invalid operationType 4"}},
      {"category 0",
       1,
       {Rec(0, 0, 1, 1), Rec(1, 0, 1, 2)},
       kResultInvalidArgument,
       {"SimpleCorMrbAdapter::getRuleCfg: invalid ruleCategory 0",
        "SimpleCorMrbAdapter::setRules: setRules failure"}},
      {"category 4",
       1,
       {Rec(4, 0, 1, 1)},
       kResultInvalidArgument,
       {"SimpleCorMrbAdapter::getRuleCfg: invalid ruleCategory 4",
        "SimpleCorMrbAdapter::setRules: setRules failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a trace expected once is not counted together with
    // those of earlier cases.
    fmcc_test::TraceCapture cap;
    EXPECT_EQ(c.result, Set(c.op, c.records));
    for (const std::string& t : c.traces) EXPECT_EQ(1, cap.Count(5, t)) << t;
  }
  // Checked once after the loop: the tables and events_ have to be still empty after all the cases
  // together.
  EXPECT_EQ(0, CountRows("tbl_audit_log"));
  EXPECT_EQ(0, CountRows("tbl_simple_correlation"));
  EXPECT_TRUE(events_.empty());
}

TEST_F(RemoteAdapter, GetRulesCopiesEveryFieldInAlarmOrder) {
  FmIdl::SimpleCorrelation full = Rec(1, 0, 9, 1, 45, "it's \"quoted\"");
  // These values differ from the defaults in Rec, so a field that was not copied would show up
  // below. The quotes in the comment check that such text survives the trip through the database.
  full.Enabled = 0;
  full.Times = 12;
  full.Strategy = 6;
  full.AlarmCategory = 5;
  ASSERT_EQ(kResultOk, Set(1, {full, Rec(1, 0, -3, 2)}));

  FmIdl::SimpleCorrelationSeq_var seq;
  ASSERT_EQ(kResultOk, SimpleCorMrbAdapter::getRules(1, seq.out()));
  ASSERT_EQ(2u, seq->length());
  EXPECT_EQ(-3, seq[0].GroupID);  // (GroupID, AlarmID) order
  // The full record was added first and has RuleID 1, but group 9 sorts after group -3, so it is
  // the second element.
  const FmIdl::SimpleCorrelation& r = seq[1];
  EXPECT_EQ(1, r.RuleID);
  EXPECT_EQ(9, r.GroupID);
  EXPECT_EQ(1, r.AlarmID);
  EXPECT_EQ(0, r.Enabled);
  EXPECT_EQ(45, r.SecondTimes);
  EXPECT_EQ(12, r.Times);
  EXPECT_EQ(6, r.Strategy);
  EXPECT_EQ(1, r.CorelationCategory);
  EXPECT_EQ(5, r.AlarmCategory);
  EXPECT_STREQ("it's \"quoted\"", r.Comments.in());

  // An empty store gives an empty sequence; a bad kind one too, with 33021.
  FmIdl::SimpleCorrelationSeq_var empty;
  EXPECT_EQ(kResultOk, SimpleCorMrbAdapter::getRules(3, empty.out()));
  // Callers may read the length without checking for null, since a sequence is handed out even
  // when there are no rules or the call fails.
  ASSERT_NE(nullptr, empty.operator->());
  EXPECT_EQ(0u, empty->length());
  fmcc_test::TraceCapture cap;
  FmIdl::SimpleCorrelationSeq_var bad;
  EXPECT_EQ(kResultInvalidArgument,
            SimpleCorMrbAdapter::getRules(7, bad.out()));
  ASSERT_NE(nullptr, bad.operator->());
  EXPECT_EQ(0u, bad->length());
  EXPECT_EQ(
      1,
      cap.Count(5, "SimpleCorMrbAdapter::getRules: getRuleCfg returns NULL"));
}

TEST(RemoteAdapterConvert, RuleTextAndWireRecord) {
  Orvafm::SimpleCorRule rule;
  rule.CorelationCategory = 2;
  rule.RuleID = -7;
  rule.Enabled = 1;
  rule.GroupID = 2147483647;
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would not give an int expression.
  rule.AlarmID = -2147483647 - 1;
  rule.AlarmCategory = 3;
  rule.SecondTimes = 11;
  rule.Times = 0;
  rule.Strategy = 9;
  rule.Comments = "not in the text";
  std::string text = "old content";
  // The old content has to be replaced, not appended to, and the comment left out. Both integer
  // limits have to appear in full.
  SimpleCorMrbAdapter::convertRule(rule, text);
  EXPECT_EQ("2 -7 1 2147483647 -2147483648 3 11 0 9", text);

  // Wire to rule keeps the kind the rule was made with.
  Orvafm::SimpleCorRule target;
  target.CorelationCategory = 3;
  // The wire record says category 1 but the target stays at 3, while the other fields checked are
  // taken over.
  SimpleCorMrbAdapter::convertRule(Rec(1, 8, 1, 2, 5, "c"), target);
  EXPECT_EQ(3, target.CorelationCategory);
  EXPECT_EQ(8, target.RuleID);
  EXPECT_EQ("c", target.Comments);

  // Rule to wire replaces the previous comment.
  FmIdl::SimpleCorrelation wire = Rec(1, 0, 0, 0, 0, "previous");
  // In this direction the category is copied: the wire record goes from 1 to 2.
  SimpleCorMrbAdapter::convertRule(rule, wire);
  EXPECT_EQ(2, wire.CorelationCategory);
  EXPECT_STREQ("not in the text", wire.Comments.in());
}

}  // namespace
