// The parsed form of an advanced rule: its objects (alarms taking part), the
// conditions between them and the actions per object, and the formal rule
// that carries them with the rule's identity.
//
// Value types; not thread-safe. Every list keeps the order in which the
// rule's XML text gave its entries.
#ifndef FM_CORRELATE_COMMON_RULE_CONTENT_H_
#define FM_CORRELATE_COMMON_RULE_CONTENT_H_

#include <cstdint>
#include <list>
#include <string>

#include "fmhost/alarm_info.h"

namespace Orvafm {

// One alarm taking part in a rule.
struct RuleObject_t {
  int32_t objectId = 0;  // the last object number of the object list
  AlarmInfo_t alarm;     // "GroupID", "AlarmID"
};

// One condition between two objects.
struct RuleCondition_t {
  int32_t object1 = 0;
  int32_t object2 = 0;
  int32_t fieldId = 0;
  std::string propName1;
  std::string propName2;
  int32_t operationId = 0;
  std::string value;
};

// One action bound to one object.
struct RuleAction_t {
  int32_t actionId = 0;
  int32_t objectId = 0;
  int32_t reserved = 0;  // never set by the parser
  std::string value;
};

struct RuleContent_t {
  std::list<RuleObject_t> objects;
  std::list<RuleCondition_t> conditions;
  std::list<RuleAction_t> actions;
};

// A converted rule, one per rule whose XML text parsed.
struct RuleFormal_t {
  int32_t ruleId = 0;    // CorRuleID_t::getRuleID() of the rule
  int32_t priority = 0;  // rulePriority
  signed char load = 0;  // ruleLoad, unchanged
  int32_t period = 0;    // rulePeriod
  std::string name;      // ruleName
  RuleContent_t content;
};

inline bool operator==(const RuleObject_t& a, const RuleObject_t& b) {
  return a.objectId == b.objectId && a.alarm == b.alarm;
}
inline bool operator==(const RuleCondition_t& a, const RuleCondition_t& b) {
  return a.object1 == b.object1 && a.object2 == b.object2 &&
         a.fieldId == b.fieldId && a.propName1 == b.propName1 &&
         a.propName2 == b.propName2 && a.operationId == b.operationId &&
         a.value == b.value;
}
inline bool operator==(const RuleAction_t& a, const RuleAction_t& b) {
  return a.actionId == b.actionId && a.objectId == b.objectId &&
         a.reserved == b.reserved && a.value == b.value;
}
inline bool operator==(const RuleContent_t& a, const RuleContent_t& b) {
  return a.objects == b.objects && a.conditions == b.conditions &&
         a.actions == b.actions;
}

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_RULE_CONTENT_H_
