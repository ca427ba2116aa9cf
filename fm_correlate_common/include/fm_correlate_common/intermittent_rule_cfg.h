// The store of the intermittent-alarm rules (kind 2); a process-wide
// singleton. See simple_cor_rule_cfg.h for the store's operations.
//
// A rule is long when its SecondTimes exceeds the setting
// "/orva/ifms/orva/intermittent/LongPeriodThreshold" (default 10). A change
// that adds a long rule is admitted only while fewer than
// "/orva/ifms/orva/intermittent/LongPeriodRuleThreshold" (default 5) long rules
// are held; otherwise setRule returns kResultTooManyLongRules (33520) and
// changes nothing. The settings are read when the store is created.
#ifndef FM_CORRELATE_COMMON_INTERMITTENT_RULE_CFG_H_
#define FM_CORRELATE_COMMON_INTERMITTENT_RULE_CFG_H_

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>

#include "fm_correlate_common/export.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"

namespace Orvafm {

class FMCC_EXPORT IntermittentRuleCfg : public SimpleCorRuleCfg {
 public:
  // Creates the store on first use: loads the kind-2 rows, reads the two
  // thresholds and counts the long rules. A store whose load failed is
  // returned all the same, empty. Never null.
  static IntermittentRuleCfg* instance();
  // Deletes the store. REQUIRES: no other thread uses it.
  static void destroy();

  // Runs once, inside instance(). Returns the result of the load.
  int init();

  // A new IntermittentRule; the caller deletes it.
  SimpleCorRule* createRule() override;

  // As SimpleCorRuleCfg::setRule, under the long-rule limit:
  // kResultTooManyLongRules (33520) (and `ruleId` = rule.RuleID, no id used up)
  // when the change would add a long rule while the threshold is reached.
  int setRule(Operation op, const SimpleCorRule& rule, long& ruleId) override;

  // 1 when rule.SecondTimes exceeds the long-period threshold, else 0.
  int isLong(const SimpleCorRule& rule) const;
  // The number of long rules held. REQUIRES: m_lock held (or the store not
  // yet published).
  int countLongRules() const;

  // The number of long rules held, under the lock.
  int longRuleCount();

 private:
  IntermittentRuleCfg();
  ~IntermittentRuleCfg() override;

  int32_t m_longRuleCount = 0;
  int32_t m_longPeriodThreshold = 10;
  int32_t m_longPeriodRuleThreshold = 5;

  static std::atomic<IntermittentRuleCfg*> m_pInstance;
  static ACE_Thread_Mutex m_InstanceMutex;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_INTERMITTENT_RULE_CFG_H_
