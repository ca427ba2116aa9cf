// Test support for the simple-rule stores: a database test that destroys
// the store singletons around each test, and helpers that write rows of
// tbl_simple_correlation directly.
#ifndef FMCC_TESTS_SUPPORT_SIMPLE_RULE_FIXTURE_H_
#define FMCC_TESTS_SUPPORT_SIMPLE_RULE_FIXTURE_H_

#include <string>

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/simple_cor_rule.h"
#include "fmhost/cur_alm_mgr.h"
#include "support/db_fixture.h"

namespace fmcc_test {

// The rule is enabled. Times, Strategy and AlarmCategory have no parameter and stay as
// SimpleCorRule's construction leaves them, so a test that needs others sets them before
// InsertRow.
inline Orvafm::SimpleCorRule MakeRule(int32_t kind, int32_t ruleId,
                                      int32_t group, int32_t alarm,
                                      int32_t secondTimes = 0,
                                      const std::string& comments = "") {
  Orvafm::SimpleCorRule r;
  r.CorelationCategory = kind;
  r.RuleID = ruleId;
  r.GroupID = group;
  r.AlarmID = alarm;
  r.SecondTimes = secondTimes;
  r.Enabled = 1;
  r.Comments = comments;
  return r;
}

// The stores are singletons and outlive a test object, so without the clearing here one test could
// see rules that another had loaded.
class SimpleRuleTest : public DbTest {
 protected:
  // Clears first as well, since a test without this fixture may have left stores behind in the
  // same process.
  void SetUp() override {
    DestroyStores();
    DbTest::SetUp();
  }
  // The stores go before the base class tears down the database they worked with.
  void TearDown() override {
    DestroyStores();
    DbTest::TearDown();
  }

  // Runs on both sides of each test, so destroy() must also cope with a store that was not
  // created.
  static void DestroyStores() {
    Orvafm::AlarmFrequencyRuleCfg::destroy();
    Orvafm::IntermittentRuleCfg::destroy();
    Orvafm::AckNotClearMgr::destroy();
    CurAlmMgr::destroy();
  }

  // Writes a row as another program would; the comment is bound.
  void InsertRow(const Orvafm::SimpleCorRule& r) {
    // A refused insert becomes a non-fatal test failure, and the test goes on without the row.
    try {
      // Parameters are matched by name, so a new column needs an entry in both lists and a binding
      // below.
      SACommand cmd(Helper(),
                    "insert into tbl_simple_correlation(Enabled, RuleID, "
                    "GroupID, AlarmID, AlarmCategory, SecondTimes, Times, "
                    "CorelationCategory, Strategy, Comments) values(:e, :id, "
                    ":g, :a, :ac, :st, :t, :k, :s, :c)");
      cmd.Param("e").setAsLong() = r.Enabled;
      cmd.Param("id").setAsLong() = r.RuleID;
      cmd.Param("g").setAsLong() = r.GroupID;
      cmd.Param("a").setAsLong() = r.AlarmID;
      cmd.Param("ac").setAsLong() = r.AlarmCategory;
      cmd.Param("st").setAsLong() = r.SecondTimes;
      cmd.Param("t").setAsLong() = r.Times;
      cmd.Param("k").setAsLong() = r.CorelationCategory;
      cmd.Param("s").setAsLong() = r.Strategy;
      cmd.Param("c").setAsString() = r.Comments;
      cmd.Execute();
    } catch (const SAException& e) {
      ADD_FAILURE() << "insert failed: " << e.ErrText();
    }
  }

  // `more` is raw SQL: kind 2 with "GroupID = 5" counts rows where "CorelationCategory = 2 and
  // GroupID = 5". A condition containing "or" needs its own parentheses, as "and" binds tighter.
  long RowsOfKind(int kind, const std::string& more = "") {
    return CountRows("tbl_simple_correlation",
                     "CorelationCategory = " + std::to_string(kind) +
                         (more.empty() ? "" : " and " + more));
  }
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_SIMPLE_RULE_FIXTURE_H_
