/*
 * Keeps the process's one store of alarm-frequency rules, created and loaded from the table on
 * first use.
 */
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"

#include <ace/Guard_T.h>

namespace Orvafm {

std::atomic<AlarmFrequencyRuleCfg*> AlarmFrequencyRuleCfg::m_pInstance{nullptr};
ACE_Thread_Mutex AlarmFrequencyRuleCfg::m_MutexInstance;

AlarmFrequencyRuleCfg* AlarmFrequencyRuleCfg::instance() {
  AlarmFrequencyRuleCfg* p = m_pInstance.load(std::memory_order_acquire);
  if (p == nullptr) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_MutexInstance);
    // Another thread may have made the store during the wait; the mutex already orders this load,
    // so relaxed is enough.
    p = m_pInstance.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new AlarmFrequencyRuleCfg;
      p->init();  // a failed load leaves the store empty
      // Published only after the load, since callers that see the pointer skip the mutex.
      m_pInstance.store(p, std::memory_order_release);
    }
  }
  return p;
}

void AlarmFrequencyRuleCfg::destroy() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_MutexInstance);
  // Pointers handed out earlier dangle after this; a later instance() loads a new store.
  delete m_pInstance.exchange(nullptr);
}

SimpleCorRule* AlarmFrequencyRuleCfg::createRule() {
  return new AlarmFrequencyRule;
}

AlarmFrequencyRuleCfg::AlarmFrequencyRuleCfg() = default;
AlarmFrequencyRuleCfg::~AlarmFrequencyRuleCfg() = default;

int AlarmFrequencyRuleCfg::init() {
  return queryRules(SIMPLE_COR_ALARM_FREQUENCY);
}

}  // namespace Orvafm
