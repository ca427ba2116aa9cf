// The simple-rule store against a real database: identifiers, capacity,
// add/update/delete rules, loading, comments that must reach the table
// unchanged, and database failures that must leave memory unchanged. The
// frequency store serves as the plain store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"
#include "fmhost/lost_answer.h"
#include "support/simple_rule_fixture.h"
#include "support/simple_rule_row.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::MakeRule;
using Orvafm::AlarmFrequencyRuleCfg;
using Orvafm::kResultAlarmHasRule;
using Orvafm::kResultAlarmTaken;
using Orvafm::kResultDeleteUnchanged;
using Orvafm::kResultFailed;
using Orvafm::kResultInsertUnchanged;
using Orvafm::kResultInvalidArgument;
using Orvafm::kResultOk;
using Orvafm::kResultRuleNotDeleted;
using Orvafm::kResultRuleNotUpdated;
using Orvafm::kResultStoreFull;
using Orvafm::kResultUpdateUnchanged;
using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

// The CorelationCategory that the frequency store loads and that these tests write. TableRows()
// below spells the same 1 inside its SQL text, so changing the constant alone would make that
// query read the wrong rows.
constexpr int kFreq = 1;

// The helpers are static and go through the singleton, so the fixture itself keeps no rules. The
// singleton loads the table when it is created, and InsertRow() writes to the table without
// telling it; a test therefore inserts its rows before its first call of Store(), Rules(), Set()
// or Summary().
class SimpleStore : public fmcc_test::SimpleRuleTest {
 protected:
  static AlarmFrequencyRuleCfg* Store() {
    return AlarmFrequencyRuleCfg::instance();
  }
  // Dropping the singleton and creating it again forces a new load, so what Rules() returns next
  // comes from the table and not from the memory of earlier changes.
  static void Reload() {
    AlarmFrequencyRuleCfg::destroy();
    AlarmFrequencyRuleCfg::instance();
  }
  static std::vector<SimpleCorRule> Rules() {
    std::vector<SimpleCorRule> out;
    Store()->getAllRules(out);
    return out;
  }
  // setRule() hands the identifier back through a reference, also when it refuses the change: an
  // add gives the id it used up, an update or delete gives the caller's RuleID. Tests that do not
  // look at it pass no pointer, and the value lands in a local.
  static int Set(SimpleCorRuleCfg::Operation op, const SimpleCorRule& r,
                 long* id = nullptr) {
    long scratch = -99;
    return Store()->setRule(op, r, id ? *id : scratch);
  }
  // The rules as "RuleID:GroupID,AlarmID" in set order, for comparisons.
  static std::string Summary() {
    // Every rule adds a trailing blank, so expected texts end in one: rules 4 and 9 give "4:1,1
    // 9:1,2 ", and an empty store gives "".
    std::string s;
    for (const auto& r : Rules())
      s += std::to_string(r.RuleID) + ":" + std::to_string(r.GroupID) + "," +
           std::to_string(r.AlarmID) + " ";
    return s;
  }
};

TEST_F(SimpleStore, IdentifiersFollowTheLoadAndFailedAdds) {
  // MakeRule() takes category, RuleID, GroupID, AlarmID and then, optionally, SecondTimes and
  // Comments. The next id is one above the largest RuleID of the store's own category: 4 and 9
  // lead to 10, where counting the row of category 2 would lead to 51.
  InsertRow(MakeRule(kFreq, 4, 1, 1));
  InsertRow(MakeRule(kFreq, 9, 1, 2));
  InsertRow(MakeRule(2, 50, 1, 3));  // another kind does not count
  long id = 0;
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 2, 1), &id));
  EXPECT_EQ(10, id);
  // A refused add uses up its id.
  EXPECT_EQ(kResultAlarmHasRule,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 1, 1), &id));
  EXPECT_EQ(11, id);
  SimpleCorRule longComment = MakeRule(kFreq, 0, 3, 1);
  // One character more than the 300 that CommentsReachTheTableUnchanged stores. The length is
  // checked after the id is taken, so this refusal uses up 12 and the next good add gets 13.
  longComment.Comments.assign(301, 'c');
  EXPECT_EQ(kResultInvalidArgument,
            Set(SimpleCorRuleCfg::OP_ADD, longComment, &id));
  EXPECT_EQ(12, id);
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 3, 1), &id));
  EXPECT_EQ(13, id);
  EXPECT_EQ("4:1,1 9:1,2 10:2,1 13:3,1 ", Summary());
  // The rule was passed in with RuleID 0; the row must carry the id the store chose.
  EXPECT_EQ(1, RowsOfKind(kFreq, "RuleID = 13 and GroupID = 3"));
  // The caller's RuleID plays no part in an add.
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 500, 4, 1), &id));
  EXPECT_EQ(14, id);
  Reload();
  EXPECT_EQ("4:1,1 9:1,2 10:2,1 13:3,1 14:4,1 ", Summary());
}

TEST_F(SimpleStore, FirstAddAfterAnEmptyLoadIsOne) {
  // Starts with three elements to show that getAllRules() replaces what the caller's vector held
  // and does not append to it.
  std::vector<SimpleCorRule> out(3);
  Store()->getAllRules(out);
  EXPECT_TRUE(out.empty());
  long id = 0;
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 1, 1), &id));
  EXPECT_EQ(1, id);
}

TEST_F(SimpleStore, HoldsThreeHundredRules) {
  long id = 0;
  // Ids and alarms run in step here, rule i watching alarm i, which is why the delete further down
  // can name rule 1 with alarm 1.
  for (int i = 1; i <= 300; ++i)
    ASSERT_EQ(kResultOk,
              Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 7, i), &id))
        << i;
  EXPECT_EQ(300, id);
  // Alarm 301 is free and the comment is short, so a lack of room is the one ground left for
  // refusing. The id is taken before that check, hence 301 here and 302 for the add that succeeds
  // after the delete.
  EXPECT_EQ(kResultStoreFull,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 7, 301), &id));
  EXPECT_EQ(301, id);
  EXPECT_EQ(300u, Rules().size());
  EXPECT_EQ(300, RowsOfKind(kFreq));
  // Room again after a delete; the refused add's id stays used.
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kFreq, 1, 7, 1)));
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 7, 301), &id));
  EXPECT_EQ(302, id);
}

TEST_F(SimpleStore, UpdateRules) {
  InsertRow(MakeRule(kFreq, 5, 1, 1));
  InsertRow(MakeRule(kFreq, 6, 1, 2));
  fmcc_test::TraceCapture trace;
  long id = 0;

  // Another rule's alarm: refused, nothing changes.
  EXPECT_EQ(kResultAlarmTaken,
            Set(SimpleCorRuleCfg::OP_UPDATE, MakeRule(kFreq, 5, 1, 2), &id));
  // A refused update still reports the RuleID it was asked to change, whether that rule exists, as
  // 5 does, or not, as with 77 below.
  EXPECT_EQ(5, id);
  EXPECT_EQ(1,
            trace.Count(5, "SimpleCorRuleCfg::setRule: FM_UPDATE_DATA_REPEAT"));
  // A RuleID that no rule has.
  EXPECT_EQ(kResultRuleNotUpdated,
            Set(SimpleCorRuleCfg::OP_UPDATE, MakeRule(kFreq, 77, 9, 9), &id));
  EXPECT_EQ(77, id);
  EXPECT_EQ(
      1, trace.Count(5, "SimpleCorRuleCfg::setRule: FM_NOT_FOUND_UPDATE_ATTR"));
  EXPECT_EQ("5:1,1 6:1,2 ", Summary());

  // Keeping its own alarm, every other field changes.
  SimpleCorRule r = MakeRule(kFreq, 5, 1, 1, 40, "kept");
  r.Enabled = 0;
  r.Times = 3;
  r.Strategy = 4;
  r.AlarmCategory = 2;
  EXPECT_EQ(kResultOk, Set(SimpleCorRuleCfg::OP_UPDATE, r, &id));
  // Rules come back ordered by GroupID and then AlarmID, so rules[0] is rule 5 with alarm 1,1 and
  // rules[1] is rule 6 with alarm 1,2.
  auto rules = Rules();
  ASSERT_EQ(2u, rules.size());
  EXPECT_EQ(0, rules[0].Enabled);
  EXPECT_EQ(40, rules[0].SecondTimes);
  EXPECT_EQ(3, rules[0].Times);
  EXPECT_EQ(4, rules[0].Strategy);
  EXPECT_EQ(2, rules[0].AlarmCategory);
  EXPECT_EQ("kept", rules[0].Comments);
  // The checks above look at memory; this one makes sure the same values went into the row.
  EXPECT_EQ(1, RowsOfKind(kFreq,
                          "RuleID = 5 and Enabled = 0 and SecondTimes = 40 and "
                          "Times = 3 and Strategy = 4 and AlarmCategory = 2"));

  // Moving to a free alarm re-sorts the rule.
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_UPDATE, MakeRule(kFreq, 5, 2, 0)));
  // GroupID is compared first: 2,0 sorts after 1,2 although its AlarmID is smaller. A rule's place
  // depends on its alarm, so an update has to move it in the set, not just overwrite its fields.
  EXPECT_EQ("6:1,2 5:2,0 ", Summary());
  Reload();
  EXPECT_EQ("6:1,2 5:2,0 ", Summary());
}

TEST_F(SimpleStore, DeleteRules) {
  InsertRow(MakeRule(kFreq, 5, 1, 1));
  fmcc_test::TraceCapture trace;
  long id = 0;
  // The comment is checked even though a delete does not use it.
  SimpleCorRule longComment = MakeRule(kFreq, 5, 1, 1);
  longComment.Comments.assign(301, 'c');
  // Rule 5 exists and its alarm matches, so the overlong comment alone causes the refusal, and it
  // does so before any statement touches the row.
  EXPECT_EQ(kResultInvalidArgument,
            Set(SimpleCorRuleCfg::OP_DELETE, longComment, &id));
  EXPECT_EQ(5, id);
  EXPECT_EQ(1, RowsOfKind(kFreq));
  // RuleID 6 is unknown although alarm 1,1 belongs to rule 5. A lookup by alarm would find rule 5
  // and delete the wrong rule.
  EXPECT_EQ(kResultRuleNotDeleted,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kFreq, 6, 1, 1), &id));
  EXPECT_EQ(1,
            trace.Count(5, "SimpleCorRuleCfg::setRule: FM_NOT_FOUND_DEL_ATTR"));
  // The delete is addressed by RuleID; the caller's alarm does not matter.
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kFreq, 5, 8, 8)));
  EXPECT_EQ("", Summary());
  EXPECT_EQ(0, RowsOfKind(kFreq));
}

TEST_F(SimpleStore, StatementOfAnotherCategoryMatchesNoRow) {
  InsertRow(MakeRule(kFreq, 5, 1, 1, 0, "before"));
  fmcc_test::TraceCapture trace;
  // Same RuleID and alarm as the held rule, but category 2. The store finds rule 5 in memory by
  // its RuleID, so the change gets as far as the database; there the statement, which carries the
  // caller's category, matches no row. Zero rows counts as a failure, and memory must stay as it
  // was.
  SimpleCorRule r = MakeRule(2, 5, 1, 1, 99, "after");
  EXPECT_EQ(kResultUpdateUnchanged, Set(SimpleCorRuleCfg::OP_UPDATE, r));
  EXPECT_EQ(1,
            trace.Count(5, "SimpleCorRuleCfg::updateRule: FM_UPDATE_DB_FAIL"));
  EXPECT_EQ(kResultDeleteUnchanged, Set(SimpleCorRuleCfg::OP_DELETE, r));
  EXPECT_EQ(1, trace.Count(5, "SimpleCorRuleCfg::deleteRule: FM_DEL_DB_FAIL"));
  auto rules = Rules();
  ASSERT_EQ(1u, rules.size());
  EXPECT_EQ("before", rules[0].Comments);
  EXPECT_EQ(0, rules[0].SecondTimes);
  EXPECT_EQ(1, RowsOfKind(kFreq, "SecondTimes = 0"));
}

TEST_F(SimpleStore, LoadKeepsOneRulePerAlarm) {
  // Both rows name alarm 1,1, and a store holds one rule for an alarm. Which row survives is left
  // open; the test demands that its fields are not mixed with those of the other.
  InsertRow(MakeRule(kFreq, 3, 1, 1, 30, "first"));
  InsertRow(MakeRule(kFreq, 8, 1, 1, 80, "second"));
  auto rules = Rules();
  ASSERT_EQ(1u, rules.size());
  // One of the rows, whole; the dropped row's id still counts.
  if (rules[0].RuleID == 3) {
    EXPECT_EQ(30, rules[0].SecondTimes);
    EXPECT_EQ("first", rules[0].Comments);
  } else {
    EXPECT_EQ(8, rules[0].RuleID);
    EXPECT_EQ(80, rules[0].SecondTimes);
    EXPECT_EQ("second", rules[0].Comments);
  }
  long id = 0;
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 2, 2), &id));
  // The largest RuleID read is 8, so the next is 9 even when rule 8 was the one dropped. Counting
  // just the kept rules could give 4, which is free here but in a fuller table might collide with
  // a dropped row.
  EXPECT_EQ(9, id);
}

TEST_F(SimpleStore, ReadsEveryColumnBack) {
  // Negative numbers and the largest int32_t value show that no column loses its sign or range on
  // the way to the table and back. The category stays kFreq, since the reload would otherwise not
  // pick the row up.
  SimpleCorRule r = MakeRule(kFreq, 0, -3, 2147483647, -5, "x");
  r.Enabled = 0;
  r.Times = 12;
  r.Strategy = -2;
  r.AlarmCategory = 6;
  long id = 0;
  ASSERT_EQ(kResultOk, Set(SimpleCorRuleCfg::OP_ADD, r, &id));
  Reload();
  auto rules = Rules();
  ASSERT_EQ(1u, rules.size());
  const SimpleCorRule& g = rules[0];
  // Compared with the id that the add returned, because r still has RuleID 0.
  EXPECT_EQ(id, g.RuleID);
  EXPECT_EQ(-3, g.GroupID);
  EXPECT_EQ(2147483647, g.AlarmID);
  EXPECT_EQ(0, g.Enabled);
  EXPECT_EQ(-5, g.SecondTimes);
  EXPECT_EQ(12, g.Times);
  EXPECT_EQ(-2, g.Strategy);
  EXPECT_EQ(kFreq, g.CorelationCategory);
  EXPECT_EQ(6, g.AlarmCategory);
  EXPECT_EQ("x", g.Comments);
}

TEST_F(SimpleStore, CommentsReachTheTableUnchanged) {
  // Quotes, backslashes, SQL text, the parameter's own name, bytes that are not valid UTF-8, and
  // 300 apostrophes. The last meets the length limit exactly; doubling them for a literal would
  // make 600 characters, so the limit must be counted on the comment as given.
  const std::vector<std::string> comments = {
      "it's",
      "''",
      "back\\slash\\",
      "\\'",
      "'); drop table tbl_simple_correlation; --",
      "\"double\" and :Comments",
      "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xff\x80",
      std::string(300, '\''),
  };
  // The table starts empty, so the comment at index i goes to alarm i and gets RuleID i + 1. The
  // update loop and the checks below rely on that pairing.
  for (size_t i = 0; i < comments.size(); ++i)
    ASSERT_EQ(kResultOk, Set(SimpleCorRuleCfg::OP_ADD,
                             MakeRule(kFreq, 0, 1, static_cast<int32_t>(i), 0,
                                      comments[i])))
        << comments[i];
  // Updates carry them too: rule i takes the comment of rule i + 1.
  for (size_t i = 0; i + 1 < comments.size(); ++i)
    ASSERT_EQ(kResultOk,
              Set(SimpleCorRuleCfg::OP_UPDATE,
                  MakeRule(kFreq, static_cast<int32_t>(i + 1), 1,
                           static_cast<int32_t>(i), 0, comments[i + 1])));
  Reload();
  auto rules = Rules();
  ASSERT_EQ(comments.size(), rules.size());
  for (size_t i = 0; i < comments.size(); ++i) {
    // Of the 8 rules, the first 7 took their successor's comment and the last kept its own, so
    // rules[6] and rules[7] both hold comments[7].
    const std::string& want =
        i + 1 < comments.size() ? comments[i + 1] : comments[i];
    EXPECT_EQ(want, rules[i].Comments) << i;
    // Reads the row without the store, so a fault that the store's writing and loading had in
    // common could not cancel itself out.
    EXPECT_EQ(want, ReadOne("select Comments from tbl_simple_correlation "
                            "where RuleID = " +
                            std::to_string(i + 1)));
  }
  EXPECT_EQ(static_cast<long>(comments.size()), RowsOfKind(kFreq));
}

// A server that reads backslashes in string literals as escapes
// (standard_conforming_strings off) still stores the comments as given.
TEST_F(SimpleStore, CommentsSurviveAnEscapingServer) {
  if (!isPostgres()) return;  // a PostgreSQL setting
  const std::string db = ReadOne("select current_database()");
  ASSERT_TRUE(
      Exec("alter database " + db + " set standard_conforming_strings = off"));
  // Put back for the later tests of this process, however this one ends.
  std::unique_ptr<void, std::function<void(void*)>> reset(this, [&](void*) {
    // A unique_ptr runs its deleter just for a non-null pointer, so the fixture's address serves
    // as a mere token; the lambda ignores it and frees nothing. As a local, it goes off when the
    // test body ends, also through a failed ASSERT, and thus before TearDown().
    Exec("alter database " + db + " reset standard_conforming_strings");
  });
  Orvafmdb::CDBMaintain::destroy();  // new connections take the setting
  // A database-level setting applies to sessions opened after it was made; connections already in
  // the pool would keep the old one. The pool is therefore up again before the store makes its
  // adds.
  ASSERT_EQ(kResultOk, Orvafmdb::CDBMaintain::instance()->Init(5));
  // Each has a backslash where an escaping server would misread a plain literal. With just the
  // apostrophe doubled, the first becomes 'a\''b': the server takes \' as a quote character, ends
  // the text at the next apostrophe and is left with b' as stray SQL.
  const std::vector<std::string> comments = {"a\\'b", "\\", "x\\');--"};
  int32_t alarm = 0;
  for (const auto& c : comments)
    EXPECT_EQ(kResultOk, Set(SimpleCorRuleCfg::OP_ADD,
                             MakeRule(kFreq, 0, 1, alarm++, 0, c)))
        << c;
  Reload();
  auto rules = Rules();
  ASSERT_EQ(comments.size(), rules.size());
  for (size_t i = 0; i < comments.size(); ++i)
    EXPECT_EQ(comments[i], rules[i].Comments);
}

TEST_F(SimpleStore, StatementsCarryTheCommentOnlyAsAParameter) {
  const SimpleCorRule r = MakeRule(
      kFreq, 5, 1, 1, 0, "x'); delete from tbl_simple_correlation; --");
  // Looks at the statement texts without running them. Both must name the parameter and hold
  // nothing of the comment, whose SQL would otherwise show up as "delete from".
  for (const std::string& sql :
       {Store()->buildInsertSql(r), Store()->buildUpdateSql(r)}) {
    EXPECT_NE(std::string::npos, sql.find(":Comments")) << sql;
    EXPECT_EQ(std::string::npos, sql.find("delete from")) << sql;
  }
}

// A store whose insert and update write the comment into their text with
// quotedComments(), as a subclass may, instead of the parameter :Comments.
class QuotingStore : public SimpleCorRuleCfg {
 public:
  // Loading is done in this constructor's body, where virtual calls already reach the overrides
  // below; called from the base class's constructor they would not.
  QuotingStore() { queryRules(kFreq); }
  SimpleCorRule* createRule() override {
    return new Orvafm::AlarmFrequencyRule;
  }
  std::string buildInsertSql(const SimpleCorRule& r) override {
    return Quoted(SimpleCorRuleCfg::buildInsertSql(r), r);
  }
  std::string buildUpdateSql(const SimpleCorRule& r) override {
    return Quoted(SimpleCorRuleCfg::buildUpdateSql(r), r);
  }

 private:
  // Swaps the first ":Comments" in the base class's text for the quoted comment. The replacement
  // is done once and its result is not searched again, so a comment that itself contains
  // ":Comments" goes in whole.
  static std::string Quoted(std::string sql, const SimpleCorRule& r) {
    const size_t at = sql.find(":Comments");
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. The test goes on after
    // a failure, so the check below keeps replace() from being called with npos, which would
    // throw.
    EXPECT_NE(std::string::npos, at) << sql;
    if (at != std::string::npos)
      sql.replace(at, std::string(":Comments").size(), r.quotedComments());
    return sql;
  }
};

// The store runs such a text as it is; ":Comments" inside its quoted
// comment is text, not a parameter.
TEST_F(SimpleStore, OverrideThatQuotesTheCommentRuns) {
  const std::vector<std::string> comments = {
      "it's", "it's :Comments", ":Comments", "'':Comments'", "-- :Comments",
  };
  // A second store beside the singleton, with rules of its own. The singleton does not hear of
  // these changes, so it must not be used before the loop is over; Rules() then creates it and
  // loads the finished rows.
  QuotingStore store;
  for (size_t i = 0; i < comments.size(); ++i) {
    SCOPED_TRACE(comments[i]);
    const int32_t alarm = static_cast<int32_t>(i);
    long id = 0;
    // The add writes a different text, "new " plus the comment, so the check after the update
    // cannot pass on what the insert left behind.
    ASSERT_EQ(Orvafm::kResultOk,
              store.setRule(
                  SimpleCorRuleCfg::OP_ADD,
                  MakeRule(kFreq, 0, 1, alarm, 0, "new " + comments[i]), id));
    const std::string where = "where RuleID = " + std::to_string(id);
    EXPECT_EQ("new " + comments[i],
              ReadOne("select Comments from tbl_simple_correlation " + where));
    ASSERT_EQ(Orvafm::kResultOk,
              store.setRule(SimpleCorRuleCfg::OP_UPDATE,
                            MakeRule(kFreq, static_cast<int32_t>(id), 1, alarm,
                                     0, comments[i]),
                            id));
    EXPECT_EQ(comments[i],
              ReadOne("select Comments from tbl_simple_correlation " + where));
  }
  // The plain store reads them back as written.
  auto rules = Rules();
  ASSERT_EQ(comments.size(), rules.size());
  for (size_t i = 0; i < comments.size(); ++i)
    EXPECT_EQ(comments[i], rules[i].Comments);
}

TEST_F(SimpleStore, RefusedStatementsLeaveMemoryUnchanged) {
  InsertRow(MakeRule(kFreq, 5, 1, 1, 0, "five"));
  // Makes the store load while the database still works, and fixes the state that the refused
  // changes must leave behind.
  ASSERT_EQ("5:1,1 ", Summary());
  // FailWrites() works through a trigger for one table and statement, named fmcc_fail_ plus both,
  // as the DROP TRIGGER in a later test shows. InsertRow() has to come first, or its own insert
  // would fail too.
  ASSERT_TRUE(FailWrites("tbl_simple_correlation", "INSERT"));
  ASSERT_TRUE(FailWrites("tbl_simple_correlation", "UPDATE"));
  ASSERT_TRUE(FailWrites("tbl_simple_correlation", "DELETE"));
  fmcc_test::TraceCapture trace;
  long id = 0;
  EXPECT_EQ(kResultInsertUnchanged,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 2, 2), &id));
  EXPECT_EQ(6, id);
  EXPECT_TRUE(trace.Has(5, "SimpleCorRuleCfg::insertRule"));
  // Alarm 3,3 is free and rule 5 exists, so the update passes the checks in memory and it is the
  // database that refuses it. Memory may take the new values only after the statement has
  // succeeded.
  EXPECT_EQ(kResultUpdateUnchanged, Set(SimpleCorRuleCfg::OP_UPDATE,
                                        MakeRule(kFreq, 5, 3, 3, 9, "new")));
  EXPECT_TRUE(trace.Has(5, "SimpleCorRuleCfg::updateRule"));
  EXPECT_EQ(kResultDeleteUnchanged,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kFreq, 5, 1, 1)));
  EXPECT_TRUE(trace.Has(5, "SimpleCorRuleCfg::deleteRule"));
  auto rules = Rules();
  ASSERT_EQ(1u, rules.size());
  EXPECT_EQ("five", rules[0].Comments);
  EXPECT_EQ("5:1,1 ", Summary());
  EXPECT_EQ(1, RowsOfKind(kFreq));
}

TEST_F(SimpleStore, DroppedTableFailsEveryStatement) {
  InsertRow(MakeRule(kFreq, 5, 1, 1));
  // Loads the rule before the table goes away. The same text is expected after the three failures,
  // since getAllRules() answers from memory and needs no table.
  ASSERT_EQ("5:1,1 ", Summary());
  ASSERT_TRUE(Exec("drop table tbl_simple_correlation"));
  fmcc_test::TraceCapture trace;
  EXPECT_EQ(kResultInsertUnchanged,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 2, 2)));
  EXPECT_EQ(kResultUpdateUnchanged,
            Set(SimpleCorRuleCfg::OP_UPDATE, MakeRule(kFreq, 5, 1, 1)));
  EXPECT_EQ(kResultDeleteUnchanged,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kFreq, 5, 1, 1)));
  EXPECT_EQ("5:1,1 ", Summary());
  // A load that throws leaves the store published and empty.
  Reload();
  EXPECT_TRUE(trace.Has(5, "SimpleCorRuleCfg::queryRules"));
  EXPECT_EQ("", Summary());
}

TEST_F(SimpleStore, NoConnectionLeavesMemoryUnchanged) {
  InsertRow(MakeRule(kFreq, 5, 1, 1));
  ASSERT_EQ("5:1,1 ", Summary());
  // The connect string is changed first and the pool dropped second, so that the next pool is
  // built with the unreachable one.
  UseDatabase(UnreachableConnectString());
  Orvafmdb::CDBMaintain::destroy();
  fmcc_test::TraceCapture trace;
  long id = 0;
  // Without a connection the answer is kResultFailed for all three operations, unlike a statement
  // that fails, which has its own code for each. The add has taken its id by then, hence 6.
  EXPECT_EQ(kResultFailed,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 2, 2), &id));
  EXPECT_EQ(6, id);
  EXPECT_EQ(kResultFailed,
            Set(SimpleCorRuleCfg::OP_UPDATE, MakeRule(kFreq, 5, 3, 3)));
  EXPECT_EQ(kResultFailed,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kFreq, 5, 1, 1)));
  EXPECT_TRUE(
      trace.Has(5, "FMDB_CONNECTION_GUARD Get database connection fail!"));
  EXPECT_EQ("5:1,1 ", Summary());
  Reload();
  EXPECT_EQ("", Summary());
}

// A change the database did but whose answer was lost is reported failed;
// the store puts its row back as it was before its next change, so memory
// and table agree and the failure holds.
class SimpleInDoubt : public SimpleStore {
 protected:
  void TearDown() override {
    // The armed loss lives outside the fixture. A test that stops early could leave it armed, and
    // it would then hit a statement of the clean-up or of a later test.
    fmhost_test::DisarmLostAnswer();
    SimpleStore::TearDown();
  }
  static std::string Render(const SimpleCorRule& r) {
    // Leaves out CorelationCategory, which is the same for all rows compared. The id comes first
    // and is followed by a blank, which Row() depends on.
    return std::to_string(r.RuleID) + " g" + std::to_string(r.GroupID) + " a" +
           std::to_string(r.AlarmID) + " e" + std::to_string(r.Enabled) +
           " st" + std::to_string(r.SecondTimes) + " t" +
           std::to_string(r.Times) + " s" + std::to_string(r.Strategy) + " ac" +
           std::to_string(r.AlarmCategory) + " [" + r.Comments + "]";
  }
  // The rows of the store's kind, by RuleID.
  std::vector<std::string> TableRows() {
    std::vector<std::string> out;
    // Goes to the table through the helper connection and not through the store, so it shows what
    // the database did even where the store's memory says otherwise.
    SACommand cmd(Helper(),
                  "select RuleID, GroupID, AlarmID, Enabled, SecondTimes, "
                  "Times, Strategy, AlarmCategory, Comments from "
                  "tbl_simple_correlation where CorelationCategory = 1 "
                  "order by RuleID");
    cmd.Execute();
    while (cmd.FetchNext()) {
      out.push_back(Render(fmcc_test::SimpleRuleFromRow(cmd)));
    }
    return out;
  }
  // The store's rules in the same form, by RuleID.
  static std::vector<std::string> HeldRows() {
    std::vector<SimpleCorRule> rules = Rules();
    // The store returns its rules by alarm, the query above by RuleID. Without this sort the two
    // lists could differ in order alone and the comparisons of HeldRows() with TableRows() would
    // fail.
    std::sort(rules.begin(), rules.end(),
              [](const SimpleCorRule& a, const SimpleCorRule& b) {
                return a.RuleID < b.RuleID;
              });
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(Render(r));
    return out;
  }
  // The row of rule `id`; empty when there is none.
  std::string Row(int32_t id) {
    // The blank belongs to the prefix: "1 " does not match the row of rule 10, which starts with
    // "10 ".
    const std::string prefix = std::to_string(id) + " ";
    for (const auto& row : TableRows())
      if (row.compare(0, prefix.size(), prefix) == 0) return row;
    return std::string();
  }
};

TEST_F(SimpleInDoubt, ChangeDoneButUnheardIsPutBackBeforeTheNext) {
  InsertRow(MakeRule(kFreq, 4, 1, 1, 0, "four"));
  InsertRow(MakeRule(kFreq, 9, 1, 2, 0, "nine"));
  SimpleCorRule changed = MakeRule(kFreq, 9, 1, 2, 5, "changed");
  changed.Times = 77;
  // The cases run in this order on one table. The add comes first because its id 10 follows from
  // the loaded 9; after it, the closing add of each round uses up further ids. The update and the
  // delete need rules 9 and 4 as they were loaded, which holds only if the rounds before put
  // everything back.
  struct Case {
    const char* name;
    const char* lose;  // the statement whose answer is lost
    SimpleCorRuleCfg::Operation op;
    SimpleCorRule rule;
    int32_t id;  // the rule the change writes
    int refused;
  } cases[] = {
      {"add", "insert into tbl_simple_correlation", SimpleCorRuleCfg::OP_ADD,
       MakeRule(kFreq, 0, 2, 1, 0, "added"), 10, kResultInsertUnchanged},
      {"update", "update tbl_simple_correlation", SimpleCorRuleCfg::OP_UPDATE,
       changed, 9, kResultUpdateUnchanged},
      {"delete", "delete from tbl_simple_correlation",
       SimpleCorRuleCfg::OP_DELETE, MakeRule(kFreq, 4, 1, 1), 4,
       kResultDeleteUnchanged},
  };
  int32_t alarm = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty for the add, as rule 10 does not exist yet; being put back then means that the row is
    // gone again. For the update and the delete it is the full old row.
    const std::string rowBefore = Row(c.id);
    const std::vector<std::string> heldBefore = HeldRows();
    fmhost_test::ArmLostAnswer(c.lose);
    long id = 0;
    EXPECT_EQ(c.refused, Set(c.op, c.rule, &id));
    // If no answer was lost, the change was not in doubt and the checks below would prove nothing,
    // so the test stops here.
    ASSERT_TRUE(fmhost_test::LostAnswerFired());
    EXPECT_EQ(c.id, id);
    // Table and memory disagree at this point: the row has changed, while the store still holds
    // what it held before.
    EXPECT_NE(rowBefore, Row(c.id)) << "the database did not do the change";
    EXPECT_EQ(heldBefore, HeldRows());

    long nextId = 0;
    // In the first round this is an insert again, like the statement whose answer was lost, and it
    // must get through: the loss strikes once for each arming. The alarms 101, 102 and 103 of
    // group 3 are free, so the add has no reason of its own to be refused.
    EXPECT_EQ(kResultOk,
              Set(SimpleCorRuleCfg::OP_ADD,
                  MakeRule(kFreq, 0, 3, ++alarm, 0, "next"), &nextId));
    EXPECT_EQ(rowBefore, Row(c.id));
    EXPECT_FALSE(Row(static_cast<int32_t>(nextId)).empty());
    EXPECT_EQ(HeldRows(), TableRows());
  }
}

// While the row of a change in doubt cannot be put back, every change is
// refused and leaves memory and table alone; once it can, the next change
// puts it back and is made.
TEST_F(SimpleInDoubt, ChangesWaitUntilTheChangeInDoubtIsSettled) {
  InsertRow(MakeRule(kFreq, 4, 1, 1, 0, "four"));
  fmhost_test::ArmLostAnswer("insert into tbl_simple_correlation");
  EXPECT_EQ(kResultInsertUnchanged,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 2, 1, 0, "lost")));
  ASSERT_TRUE(fmhost_test::LostAnswerFired());
  // The lost add took id 5, one above the loaded 4, and its row did reach the table.
  ASSERT_FALSE(Row(5).empty());
  const std::vector<std::string> held = HeldRows();

  // Putting back an insert means deleting its row, so a failing DELETE is what keeps the doubt
  // open.
  ASSERT_TRUE(FailWrites("tbl_simple_correlation", "DELETE"));
  fmcc_test::TraceCapture trace;
  // All three give kResultFailed and not their own codes for a failed statement, because they stop
  // at the unsettled row. The add and the update would otherwise succeed, as just DELETE is
  // blocked.
  EXPECT_EQ(kResultFailed,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 2, 2)));
  EXPECT_EQ(kResultFailed, Set(SimpleCorRuleCfg::OP_UPDATE,
                               MakeRule(kFreq, 4, 1, 1, 3, "changed")));
  EXPECT_EQ(kResultFailed,
            Set(SimpleCorRuleCfg::OP_DELETE, MakeRule(kFreq, 4, 1, 1)));
  EXPECT_TRUE(trace.Has(5, "SimpleCorRuleCfg::settleInDoubt SAException"));
  EXPECT_EQ(held, HeldRows());
  // Rule 4 and the leftover row 5; memory holds rule 4 alone.
  EXPECT_EQ(2u, TableRows().size());

  // Lifts the block with the trigger's name spelled out, so it must match the one FailWrites()
  // gives. PostgreSQL wants the table named in DROP TRIGGER, hence the added ON clause.
  Exec(std::string("DROP TRIGGER fmcc_fail_tbl_simple_correlation_DELETE") +
       (isPostgres() ? " ON tbl_simple_correlation" : ""));
  long id = 0;
  EXPECT_EQ(kResultOk,
            Set(SimpleCorRuleCfg::OP_ADD, MakeRule(kFreq, 0, 2, 2), &id));
  EXPECT_TRUE(Row(5).empty());
  // Looks the row up by the returned id, since the refused tries before it may have used up
  // numbers.
  EXPECT_FALSE(Row(static_cast<int32_t>(id)).empty());
  EXPECT_EQ(HeldRows(), TableRows());
}

TEST_F(SimpleStore, BadOperationIsRefused) {
  fmcc_test::TraceCapture trace;
  long id = 0;
  // The cast makes a value that is none of the three operations. The caller's RuleID 4 still comes
  // back, as for an update or delete, and no row may be written.
  EXPECT_EQ(kResultInvalidArgument,
            Set(static_cast<SimpleCorRuleCfg::Operation>(7),
                MakeRule(kFreq, 4, 1, 1), &id));
  EXPECT_EQ(4, id);
  EXPECT_EQ(1, trace.Count(5, "SimpleCorRuleCfg::setRule: bad Operation 7"));
  EXPECT_EQ(0, RowsOfKind(kFreq));
}

}  // namespace
