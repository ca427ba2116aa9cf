// The store of the alarm-frequency rules (kind 1); a process-wide
// singleton. See simple_cor_rule_cfg.h for the store's operations.
#ifndef FM_CORRELATE_COMMON_ALARM_FREQUENCY_RULE_CFG_H_
#define FM_CORRELATE_COMMON_ALARM_FREQUENCY_RULE_CFG_H_

#include <ace/Thread_Mutex.h>

#include <atomic>

#include "fm_correlate_common/export.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"

namespace Orvafm {

class FMCC_EXPORT AlarmFrequencyRuleCfg : public SimpleCorRuleCfg {
 public:
  // Creates the store on first use and loads the kind-1 rows. A store whose
  // load failed is returned all the same, empty. Never null.
  static AlarmFrequencyRuleCfg* instance();
  // Deletes the store. REQUIRES: no other thread uses it.
  static void destroy();

  // A new AlarmFrequencyRule; the caller deletes it.
  SimpleCorRule* createRule() override;

 private:
  AlarmFrequencyRuleCfg();
  ~AlarmFrequencyRuleCfg() override;
  int init();

  static std::atomic<AlarmFrequencyRuleCfg*> m_pInstance;
  static ACE_Thread_Mutex m_MutexInstance;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_ALARM_FREQUENCY_RULE_CFG_H_
