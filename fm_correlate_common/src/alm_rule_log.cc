#include "fm_correlate_common/alm_rule_log.h"

#include <ace/Guard_T.h>

#include <sstream>

#include "fm_trace.h"
#include "fmhost/text_utils.h"

namespace Orvafm {

namespace {
constexpr long kOk = 33000;
constexpr long kPartial = 33001;
constexpr long kFailed = 33002;
}  // namespace

std::atomic<CCorRuleLog*> CCorRuleLog::m_pInstance{nullptr};
ACE_Thread_Mutex CCorRuleLog::m_mtxInst;

CCorRuleLog::CCorRuleLog()
    : m_nextRuleId(0),
      m_ruleIdMutex("m_ruleIdMutex"),
      m_rulesMutex("m_rulesMutex"),
      m_innerTableName("tbl_inner_corRule") {}

CCorRuleLog::~CCorRuleLog() = default;

void CCorRuleLog::Destroy() { delete m_pInstance.exchange(nullptr); }

long CCorRuleLog::AllocateID() {
  Lock_Guard guard(m_ruleIdMutex);
  return m_nextRuleId++;
}

long CCorRuleLog::BatchResult(const RuleErrorMap& errors, size_t batchSize) {
  if (errors.empty()) return kOk;
  size_t listed = 0;
  for (const auto& entry : errors) listed += entry.second.size();
  if (listed != batchSize) return kPartial;
  return errors.size() == 1 ? errors.begin()->first : kFailed;
}

long CCorRuleLog::QueryRules(std::list<CorrelateRule_t>& out) {
  FM_FUNC_TRACE("CCorRuleLog::QueryRules");
  Lock_Guard guard(m_rulesMutex);
  out = m_rules;
  return kOk;
}

long CCorRuleLog::GetEnabledRules(std::list<CorrelateRule_t>& out) {
  FM_FUNC_TRACE("CCorRuleLog::GetEnabledRules");
  Lock_Guard guard(m_rulesMutex);
  for (const auto& rule : m_rules)
    if (rule.ruleLoad != 0) out.push_back(rule);
  return kOk;
}

long CCorRuleLog::GetRulesByIds(const std::list<long>& ids,
                                std::list<CorrelateRule_t>& out) {
  Lock_Guard guard(m_rulesMutex);
  for (long id : ids) {
    iterator it = findRule(id);
    if (it != m_rules.end()) out.push_back(*it);
  }
  if (!out.empty()) {
    FM_TRACE(5, "CCorRuleLog::GetRulesByIds, rule size:%d",
             static_cast<int>(out.size()));
    return kOk;
  }
  FM_TRACE_TEXT(5, "CCorRuleLog::GetRulesByIds, failed");
  return kFailed;
}

CCorRuleLog::iterator CCorRuleLog::findRule(long id) {
  for (iterator it = m_rules.begin(); it != m_rules.end(); ++it)
    if (it->id.getRuleID() == id) return it;
  return m_rules.end();
}

bool CCorRuleLog::IsActiveRule(int id) {
  iterator it = findRule(id);
  return it != m_rules.end() && it->ruleLoad != 0;
}

bool CCorRuleLog::IsActiveRuleEx(int id) {
  Lock_Guard guard(m_rulesMutex);
  return IsActiveRule(id);
}

int CCorRuleLog::getRuleCount() {
  Lock_Guard guard(m_rulesMutex);
  return static_cast<int>(m_rules.size());
}

void CCorRuleLog::updateHmRuleContent(const std::list<CorrelateRule_t>& rules) {
  Lock_Guard guard(m_rulesMutex);
  for (const auto& given : rules) {
    iterator it = findRule(given.id.getRuleID());
    if (it != m_rules.end() && it->hmRule.empty()) it->hmRule = given.hmRule;
  }
}

std::string CCorRuleLog::convertAlmInfo2String(std::list<AlarmInfo_t> alarms) {
  std::ostringstream out;
  for (const auto& alarm : alarms)
    out << alarm.groupId << "-" << alarm.alarmId << ",";
  return out.str();
}

long CCorRuleLog::convertString2AlmInfo(std::list<AlarmInfo_t>& alarms,
                                        std::string& text) {
  if (text.empty()) return kFailed;
  alarms.clear();
  std::list<std::string> fields;
  String2List(text, fields, ",");
  if (fields.empty()) return kFailed;
  for (const auto& field : fields) {
    // The group id may carry a sign of its own: the separator is the first
    // "-" after the field's first character ("-1-5" is (-1, 5)).
    const size_t dash = field.empty() ? std::string::npos : field.find('-', 1);
    const std::string group =
        dash == std::string::npos ? field : field.substr(0, dash);
    const std::string alarm =
        dash == std::string::npos ? field : field.substr(dash + 1);
    alarms.push_back(AlarmInfo_t(LenientToInt32(group), LenientToInt32(alarm)));
  }
  return kOk;
}

}  // namespace Orvafm
