// The store of the acknowledged-not-cleared rules (kind 3) and the periodic
// task that applies them; a process-wide singleton. See
// simple_cor_rule_cfg.h for the store's operations.
//
// Once its rules are loaded the manager registers the task
// "AckNotClearMgr::TimeOut" with the host timer manager (first run at once,
// then every 60 s, or every /orva/ifms/correlation/AckNotClearInterval
// seconds when that setting is 1 or more). Each run hands matchAlarmCallback to
// the host's current-alarm manager (CurAlmMgr "tbl_cur_alm"), which offers it
// the current alarms. An alarm matches a rule when it is acknowledged
// (AckStatus 1), not cleared (ClearStatus not 1), has an enabled rule for
// its (group id, alarm id) whose Strategy differs from its severity, and
// was acknowledged more than the rule's SecondTimes seconds ago; it is then
// given the rule's Strategy as its severity. The new severities of one run
// are written in one transaction: a failed write changes no alarm and is
// traced at level 5.
#ifndef FM_CORRELATE_COMMON_ACK_NOT_CLEAR_MGR_H_
#define FM_CORRELATE_COMMON_ACK_NOT_CLEAR_MGR_H_

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>

#include "fm_correlate_common/export.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"

class AlmRecord_t;

namespace Orvafm {

class FMCC_EXPORT AckNotClearMgr : public SimpleCorRuleCfg {
 public:
  // Creates the manager on first use, loads the kind-3 rows and, when the
  // load succeeded, registers the periodic task. Never null.
  static AckNotClearMgr* instance();
  // Unregisters the task (returning only when no run of it is under way)
  // and deletes the manager. REQUIRES: no other thread uses the manager.
  static void destroy();

  // A new AckNotClearRule; the caller deletes it.
  SimpleCorRule* createRule() override;

  // Registers the task; the timer id is kept in timerId(). Returns
  // kResultOk (33000).
  long RegisterTimerTask();
  // Unregisters the task, if one is registered.
  void UnRegisterTimerTask();
  // -1 while no task is registered.
  int32_t timerId() const { return m_timerId; }

  // One run of the periodic task; the argument is not used. Does nothing
  // while another run is under way, or with no rules. Returns 0.
  // Takes m_lock for writing for the whole walk over the current alarms.
  int TimeOut(int arg);

  // The rule that `alarm` matches now (or at `nowUtc`, seconds since 1970),
  // or m_ruleSet.end(). The iterator stays valid only while m_lock is held.
  // REQUIRES: m_lock held.
  RuleSet::const_iterator matchAlarm(const AlmRecord_t& alarm);
  RuleSet::const_iterator matchAlarm(const AlmRecord_t& alarm, int64_t nowUtc);
  // True when `alarm` matches a rule at `nowUtc`. Takes m_lock for
  // reading, so it must not be called from inside a run of TimeOut.
  bool matchesAt(const AlmRecord_t& alarm, int64_t nowUtc);

  // The callback handed to the current-alarm manager: on a match, sets
  // `severity` to the rule's Strategy and returns true; otherwise returns
  // false and leaves `severity` as it is. REQUIRES: m_lock held (it is
  // during TimeOut, on the thread that runs it).
  static bool matchAlarmCallback(const AlmRecord_t& alarm, long& severity);

 private:
  AckNotClearMgr();
  ~AckNotClearMgr() override;
  int init();

  int32_t m_timerId = -1;

  static std::atomic<AckNotClearMgr*> m_pInstance;
  static ACE_Thread_Mutex m_MutexInstance;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_ACK_NOT_CLEAR_MGR_H_
