// The acknowledged-not-cleared rules applied to real current alarms: the
// matching rules, one run of the task end to end, the guards against
// overlapping runs, failed writes, and the task's registration.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/cur_alm_mgr.h"
#include "fmhost/fm_counter.h"
#include "fmhost/fm_task_mgr.h"
#include "fmhost/setting.h"
#include "support/simple_rule_fixture.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::AckNotClearMgr;
using Orvafm::kResultOk;
using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

// The category under which the rules of this task are stored; the last test reads the same 3 back
// from createRule.
constexpr int kAck = 3;
const int64_t k2038 = int64_t{1} << 31;  // 2038-01-19 03:14:08 UTC

// The severity a matching alarm is to receive travels in Strategy, and seconds is the age its
// acknowledgement must exceed.
SimpleCorRule AckRule(int32_t group, int32_t alarm, int32_t severity,
                      int32_t seconds, int32_t enabled = 1) {
  SimpleCorRule r = fmcc_test::MakeRule(kAck, 0, group, alarm, seconds);
  r.Strategy = severity;
  r.Enabled = enabled;
  return r;
}

// Builds an alarm with just the fields these tests vary; the location is the same for all, so it
// never decides a match.
AlmRecord_t Alarm(long csn, long group, long alarm, char severity, char ack,
                  char clear, long ackUtc) {
  AlmRecord_t a;
  a.setCsn(csn);
  a.setGroupId(group);
  a.setAlarmId(alarm);
  a.setSeverity(severity);
  a.setAckStatus(ack);
  a.setClearStatus(clear);
  a.setAckUtcTime(ackUtc);
  a.setLocation("ne=1");
  return a;
}

class AckNotClear : public fmcc_test::SimpleRuleTest {
 protected:
  // The manager with its timer stopped: runs happen only when a test calls
  // TimeOut.
  static AckNotClearMgr* Mgr() {
    // Creating the manager registers its timer task, so it is stopped right after. Tests that need
    // the timer call instance() directly instead of this helper.
    AckNotClearMgr* m = AckNotClearMgr::instance();
    m->UnRegisterTimerTask();
    return m;
  }
  static CurAlmMgr* Alarms() { return CurAlmMgr::instance("tbl_cur_alm"); }
  static void AddRule(const SimpleCorRule& r) {
    long id = 0;
    // ASSERT_EQ in a void helper ends only the helper. The test itself runs on, with the failure
    // recorded.
    ASSERT_EQ(kResultOk, Mgr()->setRule(SimpleCorRuleCfg::OP_ADD, r, id));
  }
  static void AddAlarm(const AlmRecord_t& a) {
    ASSERT_EQ(kResultOk, Alarms()->addAlarm(a));
  }
  static int SeverityOf(long csn) {
    AlmRecord_t a;
    // EXPECT, since ASSERT cannot be used in a function returning a value. When the alarm cannot
    // be read, the severity of a fresh record is returned.
    EXPECT_EQ(kResultOk, Alarms()->getAlarm(csn, a));
    return a.getSeverity();
  }
  static long Now() { return static_cast<long>(std::time(nullptr)); }
};

// Each case changes one condition against a fixed "now", so the limits are exact. With a rule of
// 100 seconds an age of 101 matches and an age of 100 does not, which makes the comparison strict.
// Rule 3 gives severity 3, so an alarm already at 3 is left out while one at -3 matches.
TEST_F(AckNotClear, MatchingRules) {
  AddRule(AckRule(1, 1, 5, 100));
  AddRule(AckRule(1, 2, 5, 100, /*enabled=*/0));
  AddRule(AckRule(1, 3, 3, 100));
  const int64_t t = 1700000000;
  struct Case {
    const char* what;
    AlmRecord_t alarm;
    int64_t now;
    bool match;
  } cases[] = {
      {"acknowledged 101 s ago", Alarm(1, 1, 1, 2, 1, 0, t - 101), t, true},
      {"acknowledged 100 s ago", Alarm(1, 1, 1, 2, 1, 0, t - 100), t, false},
      {"not acknowledged", Alarm(1, 1, 1, 2, 0, 0, t - 500), t, false},
      {"acknowledge status 2", Alarm(1, 1, 1, 2, 2, 0, t - 500), t, false},
      {"cleared", Alarm(1, 1, 1, 2, 1, 1, t - 500), t, false},
      {"clear status 2 is not cleared", Alarm(1, 1, 1, 2, 1, 2, t - 500), t,
       true},
      {"no rule for the alarm", Alarm(1, 1, 4, 2, 1, 0, t - 500), t, false},
      {"no rule for the group", Alarm(1, 2, 1, 2, 1, 0, t - 500), t, false},
      {"disabled rule", Alarm(1, 1, 2, 2, 1, 0, t - 500), t, false},
      {"already the rule's severity", Alarm(1, 1, 3, 3, 1, 0, t - 500), t,
       false},
      {"negative severity", Alarm(1, 1, 3, -3, 1, 0, t - 500), t, true},
      {"acknowledged in the future", Alarm(1, 1, 1, 2, 1, 0, t + 500), t,
       false},
      // Past January 2038 a 32-bit "now" is negative and nothing matches.
      {"2038: acknowledged before the wrap",
       Alarm(1, 1, 1, 2, 1, 0, k2038 - 100), k2038 + 50, true},
      {"2038: acknowledged after the wrap",
       Alarm(1, 1, 1, 2, 1, 0, k2038 + 100), k2038 + 500, true},
      {"2038: too recent", Alarm(1, 1, 1, 2, 1, 0, k2038 - 20), k2038 + 50,
       false},
  };
  // matchesAt takes the time as an argument, which lets the cases past 2038 run on today's clock.
  for (const auto& c : cases)
    EXPECT_EQ(c.match, Mgr()->matchesAt(c.alarm, c.now)) << c.what;
}

// The severity argument is written only on a match. The 42 put in beforehand would show a write
// made on the refused alarm.
TEST_F(AckNotClear, CallbackGivesTheRuleSeverity) {
  AddRule(AckRule(1, 1, 5, 100));
  long severity = 42;
  EXPECT_TRUE(AckNotClearMgr::matchAlarmCallback(
      Alarm(1, 1, 1, 2, 1, 0, Now() - 1000), severity));
  EXPECT_EQ(5, severity);
  severity = 42;
  EXPECT_FALSE(AckNotClearMgr::matchAlarmCallback(
      Alarm(1, 1, 1, 2, 0, 0, Now() - 1000), severity));
  EXPECT_EQ(42, severity);
}

TEST_F(AckNotClear, OneRunChangesExactlyTheMatchingAlarms) {
  // An age of 1000 seconds is far past the 100 of the rules, so a slow test cannot move these
  // alarms across the limit.
  const long old = Now() - 1000;
  AddAlarm(Alarm(1, 1, 1, 2, 1, 0, old));  // matches: becomes 5
  AddAlarm(Alarm(2, 1, 1, 2, 0, 0, old));  // not acknowledged
  AddAlarm(Alarm(3, 1, 1, 2, 1, 1, old));  // cleared
  AddAlarm(Alarm(4, 1, 2, 2, 1, 0, old));  // disabled rule
  AddAlarm(Alarm(5, 1, 3, 3, 1, 0, old));  // already the rule's severity
  AddAlarm(Alarm(6, 1, 1, 2, 1, 0, 0));    // acknowledged 100 s ago
  AddAlarm(Alarm(7, 9, 9, 2, 1, 0, old));  // no rule
  AddAlarm(Alarm(8, 1, 3, 1, 1, 0, old));  // matches: becomes 3
  AddRule(AckRule(1, 1, 5, 100));
  AddRule(AckRule(1, 2, 5, 100, /*enabled=*/0));
  AddRule(AckRule(1, 3, 3, 100));

  // Alarm 6 stays at the boundary only while the run falls in the second
  // in which it was acknowledged; try again when the clock turned.
  bool sameSecond = false;
  for (int attempt = 0; attempt < 10 && !sameSecond; ++attempt) {
    // An earlier attempt whose second turned may have raised alarm 6 to 5, so each attempt starts
    // it again at 2.
    ASSERT_EQ(kResultOk, Alarms()->setSeverity(6, 2));
    const long t0 = Now();
    // The age is exactly 100 when the run reads the same second as t0. One second later it would
    // be 101 and the alarm would match.
    ASSERT_EQ(kResultOk, Alarms()->ackAlarm(6, t0 - 100));
    EXPECT_EQ(0, Mgr()->TimeOut(0));
    // The clock is read again after the run: if it still shows t0, the whole run fell in that
    // second.
    sameSecond = Now() == t0;
  }
  ASSERT_TRUE(sameSecond) << "the clock turned during every run";

  // Indexed by csn - 1. Alarms 1 and 8 changed, to 5 and 3; alarm 5 had severity 3 from the start,
  // and the others keep their 2.
  const int want[] = {5, 2, 2, 2, 3, 2, 2, 3};
  for (long csn = 1; csn <= 8; ++csn)
    EXPECT_EQ(want[csn - 1], SeverityOf(csn)) << "alarm " << csn;
}

// The alarm table is gone, so a run that touched it would leave a level 5 trace. Silence therefore
// shows that a run without rules stops before it asks for alarms.
TEST_F(AckNotClear, EmptyStoreLeavesTheHostAlone) {
  ASSERT_TRUE(Exec("drop table tbl_cur_alm"));
  // Creates the manager before the capture begins, to keep its start-up traces out of the check.
  Mgr();
  fmcc_test::TraceCapture trace;
  EXPECT_EQ(0, Mgr()->TimeOut(0));
  EXPECT_TRUE(trace.Texts(5).empty());
  // With a rule the host is asked, and its failure shows.
  AddRule(AckRule(1, 1, 5, 100));
  EXPECT_EQ(0, Mgr()->TimeOut(0));
  EXPECT_TRUE(trace.Has(5, "CurAlmMgr::"));
}

// Overlap is detected through a counter shared by name. The test stands in for another run by
// raising that counter itself.
TEST_F(AckNotClear, RunDoesNothingWhileAnotherIsUnderWay) {
  AddAlarm(Alarm(1, 1, 1, 2, 1, 0, Now() - 1000));
  AddRule(AckRule(1, 1, 5, 100));
  fmcc_test::TraceCapture trace;
  {
    CFMCounter other("AckNotClearMgr::TimeOut", 0);
    other.addCount(1);
    EXPECT_EQ(0, Mgr()->TimeOut(0));
    // The total is 2 because the refused run counts itself on top of the 1 added above.
    EXPECT_EQ(1, trace.Count(3,
                             "CHECK_COUNT_REPEAT_RET:AckNotClearMgr::TimeOut:"
                             "lTotalNum(2) > 0 "));
    EXPECT_EQ(2, SeverityOf(1));
  }
  // Leaving the block destroyed the other counter and gave its 1 back, so the next run is let
  // through. The refused run must have returned its own count as well, or this would not be 0.
  EXPECT_EQ(0, CFMCounter::getCount("AckNotClearMgr::TimeOut"));
  EXPECT_EQ(0, Mgr()->TimeOut(0));
  EXPECT_EQ(5, SeverityOf(1));
  EXPECT_EQ(0, CFMCounter::getCount("AckNotClearMgr::TimeOut"));
}

TEST_F(AckNotClear, FailedWriteChangesNoAlarm) {
  AddAlarm(Alarm(1, 1, 1, 2, 1, 0, Now() - 1000));
  AddAlarm(Alarm(2, 1, 1, 2, 1, 0, Now() - 1000));
  AddRule(AckRule(1, 1, 5, 100));
  // Only the update of alarm 2 is refused. Alarm 1 matches too and could be written, yet it must
  // keep severity 2, so a run changes all its alarms or none.
  ASSERT_TRUE(FailWrites("tbl_cur_alm", "UPDATE", "NEW.Csn = 2"));
  fmcc_test::TraceCapture trace;
  // The failure shows in the trace and not in the result, which is 0 here as after a good run.
  EXPECT_EQ(0, Mgr()->TimeOut(0));
  EXPECT_EQ(2, SeverityOf(1));
  EXPECT_EQ(2, SeverityOf(2));
  EXPECT_TRUE(trace.Has(5, "CurAlmMgr::applyAckNotClearRules"));
}

TEST_F(AckNotClear, RunsAndRuleChangesFromManyThreads) {
  for (long csn = 1; csn <= 20; ++csn)
    AddAlarm(Alarm(csn, 2, csn, 1, 1, 0, Now() - 1000));
  // Fetched before the threads start, so the manager exists and its timer is stopped when they use
  // it.
  AckNotClearMgr* m = Mgr();
  std::vector<std::thread> threads;
  std::vector<std::vector<long>> ids(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        long id = 0;
        // Gives each thread its own five alarms: thread 0 takes 1 to 5 and thread 3 takes 16 to
        // 20, so together the rules cover all twenty.
        const int32_t alarm = t * 5 + i + 1;
        EXPECT_EQ(kResultOk, m->setRule(SimpleCorRuleCfg::OP_ADD,
                                        AckRule(2, alarm, 4, 100), id));
        // Each thread appends to its own vector, and the outer vector is not resized meanwhile, so
        // no lock is needed.
        ids[t].push_back(id);
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) m->TimeOut(0);
  });
  for (auto& th : threads) th.join();
  std::set<long> distinct;
  for (const auto& v : ids) distinct.insert(v.begin(), v.end());
  EXPECT_EQ(20u, distinct.size());
  EXPECT_EQ(20, RowsOfKind(kAck));
  // The concurrent runs may have seen only part of the rules. This last one, with all twenty in
  // place, raises whatever is left.
  EXPECT_EQ(0, m->TimeOut(0));
  for (long csn = 1; csn <= 20; ++csn) EXPECT_EQ(4, SeverityOf(csn)) << csn;
}

TEST_F(AckNotClear, TimerRunsTheTaskUntilDestroyed) {
  AddAlarm(Alarm(1, 1, 1, 2, 1, 0, Now() - 1000));
  // The row is written before the manager exists, so its first load finds the rule. AddRule would
  // go through Mgr(), which stops the timer under test.
  InsertRow(AckRule(1, 1, 5, 100));
  fmcc_test::TraceCapture trace;
  AckNotClearMgr* m = AckNotClearMgr::instance();  // first run at once
  EXPECT_GE(m->timerId(), 0);
  EXPECT_TRUE(trace.Has(2,
                        "AckNotClearMgr::RegisterTimerTask, "
                        "RegisteTimerTask timerid:"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The task runs on its own schedule, so the result is polled every 20 ms and given up after 30
  // s.
  while (SeverityOf(1) != 5 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(5, SeverityOf(1));
  AckNotClearMgr::destroy();
  EXPECT_EQ(1, trace.Count(2, "AckNotClearMgr::UnRegisterTimerTask"));
}

// The task runs every AckNotClearInterval seconds; unset, unreadable or
// below 1, every 60.
TEST_F(AckNotClear, TaskIntervalComesFromTheSetting) {
  struct Case {
    const char* setting;  // nullptr: unset
    long interval;
  } cases[] = {
      {nullptr, 60}, {"30", 30}, {"1", 1},       {"0", 60},
      {"-7", 60},    {"x", 60},  {"3600", 3600},
  };
  // The unset case has to come first, because no case takes the setting back once it is written.
  for (const Case& c : cases) {
    const char* shown = c.setting ? c.setting : "(unset)";
    auto* s = OrvaSetting::Setting::instance();
    if (c.setting != nullptr)
      s->setParamValue("/orva/ifms/correlation/AckNotClearInterval", c.setting);
    // The previous case destroyed the manager, so this call builds a new one, which picks up the
    // setting just written.
    const int32_t id = AckNotClearMgr::instance()->timerId();
    ASSERT_GE(id, 0) << shown;
    EXPECT_EQ(c.interval, CFMTaskMgr::Instance()->GetTimerTaskInterval(id))
        << shown;
    AckNotClearMgr::destroy();
    EXPECT_EQ(-1, CFMTaskMgr::Instance()->GetTimerTaskInterval(id)) << shown;
  }
}

// Without its rule table the manager cannot load, so it stays without a timer: its id is -1, and
// destroying it has nothing to unregister and traces nothing.
TEST_F(AckNotClear, FailedLoadRegistersNoTask) {
  ASSERT_TRUE(Exec("drop table tbl_simple_correlation"));
  fmcc_test::TraceCapture trace;
  AckNotClearMgr* m = AckNotClearMgr::instance();
  EXPECT_EQ(-1, m->timerId());
  EXPECT_FALSE(trace.Has(2, "AckNotClearMgr::RegisterTimerTask"));
  AckNotClearMgr::destroy();
  EXPECT_FALSE(trace.Has(2, "AckNotClearMgr::UnRegisterTimerTask"));
  // A manager whose load failed can still create a rule with its categories filled in. The caller
  // owns that rule.
  std::unique_ptr<SimpleCorRule> r(AckNotClearMgr::instance()->createRule());
  EXPECT_EQ(3, r->CorelationCategory);
  EXPECT_EQ(1, r->AlarmCategory);
}

}  // namespace
