/*
 * Keeps the store of intermittent rules and limits how many of them may be long. The two
 * thresholds and the initial count are loaded once, before the instance is published; after that
 * setRule() adjusts the count by the effect of each successful change instead of recounting.
 * m_lock guards the count together with the rules.
 */
#include "fm_correlate_common/intermittent_rule_cfg.h"

#include <ace/Guard_T.h>

#include "fm_correlate_common/result_code.h"
#include "fm_trace.h"
#include "fmhost/setting.h"

namespace Orvafm {

namespace {
const char kLongPeriodThresholdKey[] =
    "/orva/ifms/orva/intermittent/LongPeriodThreshold";
const char kLongPeriodRuleThresholdKey[] =
    "/orva/ifms/orva/intermittent/LongPeriodRuleThreshold";
}  // namespace

std::atomic<IntermittentRuleCfg*> IntermittentRuleCfg::m_pInstance{nullptr};
ACE_Thread_Mutex IntermittentRuleCfg::m_InstanceMutex;

IntermittentRuleCfg* IntermittentRuleCfg::instance() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the loaded rules and thresholds.
  IntermittentRuleCfg* p = m_pInstance.load(std::memory_order_acquire);
  if (p == nullptr) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_InstanceMutex);
    p = m_pInstance.load(std::memory_order_relaxed);
    if (p == nullptr) {
      p = new IntermittentRuleCfg;
      p->init();  // a failed load leaves the store empty
      m_pInstance.store(p, std::memory_order_release);
    }
  }
  return p;
}

void IntermittentRuleCfg::destroy() {
  ACE_Guard<ACE_Thread_Mutex> guard(m_InstanceMutex);
  delete m_pInstance.exchange(nullptr);
}

IntermittentRuleCfg::IntermittentRuleCfg() = default;
IntermittentRuleCfg::~IntermittentRuleCfg() = default;

int IntermittentRuleCfg::init() {
  const int rc = queryRules(SIMPLE_COR_INTERMITTENT);
  auto* s = OrvaSetting::Setting::instance();
  // The member's current value is passed as the default. The threshold must be in place before
  // countLongRules(), which depends on it through isLong().
  m_longPeriodThreshold = s->getParamValueWithDefault(kLongPeriodThresholdKey,
                                                      m_longPeriodThreshold);
  m_longPeriodRuleThreshold = s->getParamValueWithDefault(
      kLongPeriodRuleThresholdKey, m_longPeriodRuleThreshold);
  m_longRuleCount = countLongRules();
  return rc;
}

SimpleCorRule* IntermittentRuleCfg::createRule() {
  return new IntermittentRule;
}

int IntermittentRuleCfg::isLong(const SimpleCorRule& rule) const {
  // The limit itself is not long: with a threshold of 100, SecondTimes 100 gives 0 and 101 gives
  // 1.
  return rule.SecondTimes > m_longPeriodThreshold ? 1 : 0;
}

int IntermittentRuleCfg::countLongRules() const {
  int n = 0;
  for (const SimpleCorRule& r : m_ruleSet) n += isLong(r);
  return n;
}

int IntermittentRuleCfg::longRuleCount() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_lock);
  return m_longRuleCount;
}

int IntermittentRuleCfg::setRule(Operation op, const SimpleCorRule& rule,
                                 long& ruleId) {
  FM_FUNC_TRACE("IntermittentRuleCfg::setRule");
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_lock);
  // Change in the number of long rules: 1 for adding a long rule or making a short one long, -1
  // for the reverse, 0 if the rule is not stored. It must be worked out before doSetRule() alters
  // the stored rule.
  int d = 0;
  if (op == OP_ADD) {
    d = isLong(rule);
  } else if (op == OP_UPDATE || op == OP_DELETE) {
    auto stored = findByRuleId(rule.RuleID);
    if (stored != m_ruleSet.end())
      d = op == OP_UPDATE ? isLong(rule) - isLong(*stored) : -isLong(*stored);
  }
  // With limit 10 and 10 long rules stored, adding another is refused, but deleting one or
  // updating a long rule that stays long still passes.
  if (m_longRuleCount < m_longPeriodRuleThreshold || d <= 0) {
    const int rc = doSetRule(op, rule, ruleId);
    if (rc == kResultOk) m_longRuleCount += d;
    return rc;
  }
  ruleId = rule.RuleID;
  FM_TRACE_TEXT(5,
                "IntermittentRuleCfg::setRule, return error: "
                "FM_TOO_MANY_LONG_INTERMITTENT_RULES");
  return kResultTooManyLongRules;
}

}  // namespace Orvafm
