/*
 * Fills a correlation rule from an inner rule's attributes, copies it, and derives its class keys
 * from its alarm list. The keys are rebuilt on copy, assignment and conversion instead of being
 * copied, so they follow the setting in force at that moment.
 */
#include "fm_correlate_common/correlate_rule.h"

#include <sstream>

#include "fmhost/orva_setting_op.h"

namespace Orvafm {

std::string CorRuleID_t::getTraceRuleID() const {
  // An advId of -1 marks an inner rule: innerId 7 with advId -1 gives INNER:7, while advId 12
  // gives ADV:12 whatever innerId holds.
  if (advId == -1) return "INNER:" + std::to_string(innerId);
  return "ADV:" + std::to_string(advId);
}

bool operator==(const CorRuleID_t& a, const CorRuleID_t& b) {
  return a.innerId == b.innerId && a.advId == b.advId;
}
bool operator!=(const CorRuleID_t& a, const CorRuleID_t& b) {
  return !(a == b);
}
bool operator<(const CorRuleID_t& a, const CorRuleID_t& b) {
  if (a.innerId != b.innerId) return a.innerId < b.innerId;
  return a.advId < b.advId;
}

CorrelateRule_t::CorrelateRule_t()
    : rulePeriod(0), ruleLoad(0), rulePriority(0), packageId(0) {}

CorrelateRule_t::~CorrelateRule_t() = default;

// A new field must be added here and in operator=, or copies silently lose it.
CorrelateRule_t::CorrelateRule_t(const CorrelateRule_t& other)
    : id(other.id),
      ruleName(other.ruleName),
      xmlRule(other.xmlRule),
      almInfos(other.almInfos),
      rulePeriod(other.rulePeriod),
      ruleLoad(other.ruleLoad),
      rulePriority(other.rulePriority),
      hmRule(other.hmRule),
      packageId(other.packageId) {
  convertClassKey();
}

CorrelateRule_t& CorrelateRule_t::operator=(const CorrelateRule_t& other) {
  if (this == &other) return *this;
  id = other.id;
  ruleName = other.ruleName;
  xmlRule = other.xmlRule;
  almInfos = other.almInfos;
  rulePeriod = other.rulePeriod;
  ruleLoad = other.ruleLoad;
  rulePriority = other.rulePriority;
  hmRule = other.hmRule;
  packageId = other.packageId;
  convertClassKey();
  return *this;
}

void CorrelateRule_t::convert(const InnerCorRuleAttr_t& attr) {
  id.setInnerRuleID(attr.ruleId);
  ruleLoad = attr.active;
  almInfos = attr.almInfos;
  hmRule = attr.ruleContent;
  ruleName = attr.ruleKey;
  rulePeriod = attr.rulePeriod;
  // xmlRule and rulePriority are not taken from attr; resetting them keeps a reused object from
  // carrying over its former values.
  xmlRule.clear();
  rulePriority = 0;
  packageId = attr.packageId;
  convertClassKey();
}

// Needs almInfos to be set first. With class type 0, alarms (5, 1) and (5, 2) both give the key
// (5, -1); with another type each alarm is inserted as it is.
void CorrelateRule_t::convertClassKey() {
  classKeys.clear();
  const bool byClassType =
      COrvaSettingOP::instance()->getCorEngineClassType() != 0;
  for (const auto& alarm : almInfos) {
    if (byClassType) {
      classKeys.insert(alarm);
    } else {
      classKeys.insert(AlarmInfo_t(alarm.groupId, -1));
    }
  }
}

// Inner rule 7 with the single key (5, -1) gives INNER:7;5,-1;
std::string CorrelateRule_t::toString() const {
  std::ostringstream out;
  out << id.getTraceRuleID() << ";";
  for (const auto& key : classKeys)
    out << key.groupId << "," << key.alarmId << ";";
  return out.str();
}

InnerCorRuleAttr_t::InnerCorRuleAttr_t()
    : ruleId(0),
      packageId(0),
      type(0),
      rulePeriod(0),
      active(0),
      reservedFlag1(0),
      reservedFlag2(0),
      reservedFlag3(0) {}

}  // namespace Orvafm
