#include "fm_correlate_common/ack_not_clear_mgr.h"

#include <ace/Guard_T.h>

#include <ctime>
#include <memory>
#include <string>

#include "fm_correlate_common/result_code.h"
#include "fm_trace.h"
#include "fmhost/alm_record.h"
#include "fmhost/cur_alm_mgr.h"
#include "fmhost/fm_counter.h"
#include "fmhost/fm_task_mgr.h"
#include "fmhost/setting.h"
#include "fmhost/timer_task.h"

namespace Orvafm {

namespace {
const char kTaskName[] = "AckNotClearMgr::TimeOut";
const char kCurAlmTable[] = "tbl_cur_alm";
constexpr long kFirstRunDelay = 0;
constexpr long kRunInterval = 60;
const char kIntervalSetting[] = "/orva/ifms/correlation/AckNotClearInterval";

// The manager whose run is calling the host on this thread. The host calls
// the callback on the thread of the run, before the run goes on, so the
// callback reaches its manager without instance(): the first run may come
// while instance() is still creating the manager under its mutex, and
// waiting for that mutex while the run holds the store's lock would take
// the two locks in the opposite order from the creation.
thread_local AckNotClearMgr* t_running = nullptr;
}  // namespace

std::atomic<AckNotClearMgr*> AckNotClearMgr::m_pInstance{nullptr};
ACE_Thread_Mutex AckNotClearMgr::m_MutexInstance;

AckNotClearMgr* AckNotClearMgr::instance() {
  AckNotClearMgr* p = m_pInstance.load(std::memory_order_acquire);
  if (p == nullptr) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_MutexInstance);
    p = m_pInstance.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new AckNotClearMgr;
      p->init();  // a failed load leaves the store empty, unregistered
      m_pInstance.store(p, std::memory_order_release);
    }
  }
  return p;
}

void AckNotClearMgr::destroy() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MutexInstance);
  AckNotClearMgr* p = m_pInstance.load(std::memory_order_acquire);
  if (p == nullptr) return;
  // A run under way still reaches the manager through instance(); it is
  // unpublished only once no run can be under way.
  p->UnRegisterTimerTask();
  m_pInstance.store(nullptr, std::memory_order_release);
  delete p;
}

AckNotClearMgr::AckNotClearMgr() = default;
AckNotClearMgr::~AckNotClearMgr() = default;

int AckNotClearMgr::init() {
  const int rc = queryRules(SIMPLE_COR_ACK_NOT_CLEAR);
  if (rc != kResultOk) return rc;
  return static_cast<int>(RegisterTimerTask());
}

SimpleCorRule* AckNotClearMgr::createRule() { return new AckNotClearRule; }

long AckNotClearMgr::RegisterTimerTask() {
  FM_TRACE_TEXT(2, "AckNotClearMgr::RegisterTimerTask");
  std::unique_ptr<TimerTask> task(
      new MemFunTimerTaskNoReEnter<AckNotClearMgr,
                                   int (AckNotClearMgr::*)(int)>(
          kTaskName, this, &AckNotClearMgr::TimeOut));
  long interval = OrvaSetting::Setting::instance()->getParamValueWithDefault(
      kIntervalSetting, static_cast<int>(kRunInterval));
  if (interval < 1) interval = kRunInterval;
  m_timerId = static_cast<int32_t>(
      CFMTaskMgr::Instance()->RegisteTimerTask(task, kFirstRunDelay, interval));
  FM_TRACE(2, "AckNotClearMgr::RegisterTimerTask, RegisteTimerTask timerid:%d",
           m_timerId);
  return kResultOk;
}

void AckNotClearMgr::UnRegisterTimerTask() {
  if (m_timerId == -1) return;
  FM_TRACE_TEXT(2, "AckNotClearMgr::UnRegisterTimerTask");
  CFMTaskMgr::Instance()->UnRegisteTimerTask(m_timerId);
  m_timerId = -1;
}

int AckNotClearMgr::TimeOut(int) {
  CFMCounter counter(kTaskName, 0);
  const long n = counter.addCount(1);
  if (n > 1) {
    FM_TRACE(3, "CHECK_COUNT_REPEAT_RET:%s:lTotalNum(%d) > 0 ", kTaskName,
             static_cast<int>(n));
    return 0;
  }
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_lock);
  if (!m_ruleSet.empty()) {
    CurAlmMgr* alarms = CurAlmMgr::instance(kCurAlmTable);
    if (alarms != nullptr) {
      struct Running {
        explicit Running(AckNotClearMgr* m) { t_running = m; }
        ~Running() { t_running = nullptr; }
      } running(this);
      alarms->applyAckNotClearRules(&matchAlarmCallback);
    }
  }
  return 0;
}

SimpleCorRuleCfg::RuleSet::const_iterator AckNotClearMgr::matchAlarm(
    const AlmRecord_t& alarm) {
  return matchAlarm(alarm, static_cast<int64_t>(std::time(nullptr)));
}

SimpleCorRuleCfg::RuleSet::const_iterator AckNotClearMgr::matchAlarm(
    const AlmRecord_t& alarm, int64_t nowUtc) {
  // Most current alarms are not acknowledged, or are cleared: they are
  // turned away before a search key is made for them.
  if (alarm.getAckStatus() != 1 || alarm.getClearStatus() == 1)
    return m_ruleSet.end();
  AckNotClearRule key;
  key.GroupID = static_cast<int32_t>(alarm.getGroupId());
  key.AlarmID = static_cast<int32_t>(alarm.getAlarmId());
  auto it = m_ruleSet.find(key);
  if (it == m_ruleSet.end() || it->Enabled == 0) return m_ruleSet.end();
  const int32_t severity = static_cast<signed char>(alarm.getSeverity());
  if (it->Strategy == severity) return m_ruleSet.end();
  // In 64 bits: a 32-bit "now" wraps in January 2038.
  const int64_t age = nowUtc - static_cast<int64_t>(alarm.getAckUtcTime());
  if (age > static_cast<int64_t>(it->SecondTimes)) return it;
  return m_ruleSet.end();
}

bool AckNotClearMgr::matchesAt(const AlmRecord_t& alarm, int64_t nowUtc) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_lock);
  return matchAlarm(alarm, nowUtc) != m_ruleSet.end();
}

bool AckNotClearMgr::matchAlarmCallback(const AlmRecord_t& alarm,
                                        long& severity) {
  AckNotClearMgr* self = t_running != nullptr ? t_running : instance();
  auto it = self->matchAlarm(alarm);
  if (it == self->m_ruleSet.end()) return false;
  severity = it->Strategy;
  return true;
}

}  // namespace Orvafm
