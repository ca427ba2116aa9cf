// The compiled forms of the rules a RuleSet holds. Internal to the engine
// library; immutable once the set is built.
#ifndef FMCORR_ENGINE_COMPILED_RULES_H_
#define FMCORR_ENGINE_COMPILED_RULES_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fmengine {

struct CompiledCondition {
  int index = 0;  // 1-based, in the rule's order (for explanations)
  int32_t object1 = 0;
  int32_t object2 = 0;  // 0: object1's field against `value`
  int32_t field = 0;
  int32_t op = 0;
  std::string prop1, prop2;
  std::string value;
};

// What an object's actions do to its alarm.
struct ObjectActions {
  bool suppress = false;
  bool attach = false;
  bool clearWithRoot = false;
  bool raiseSeverity = false;
  signed char severity = 0;
};

struct AdvancedObject {
  int32_t objectId = 0;
  int32_t group = 0;
  int32_t alarm = 0;
  bool root = false;
};

struct AdvancedRule {
  int32_t id = 0;
  int32_t priority = 0;
  int64_t periodMs = 0;
  int64_t holdMs = 0;  // how long a correlative waits for a root
  std::string name;
  std::vector<AdvancedObject> objects;
  std::vector<CompiledCondition> conditions;
  // Per object id: its actions; the conditions on it alone (object2 0).
  std::map<int32_t, ObjectActions> actions;
  std::map<int32_t, std::vector<int>> filters;
  // (root object, correlative object) -> the conditions relating them.
  std::map<std::pair<int32_t, int32_t>, std::vector<int>> between;
};

struct SimpleRule {
  int32_t kind = 0;  // 1 frequency, 2 intermittent
  int32_t id = 0;
  int32_t group = 0;
  int32_t alarm = 0;
  int32_t times = 0;
  int64_t windowMs = 0;
  int32_t strategy = 0;  // frequency: 0 fold, 1 mark only
  bool bucketed = false;
};

// How the alarms of one group of related rules are routed.
struct RouteClass {
  enum Kind { kLocation, kProperty, kFixed } kind = kLocation;
  std::string property;  // kProperty
  uint64_t fixed = 0;    // kFixed: the group's own hash
};

}  // namespace fmengine

#endif  // FMCORR_ENGINE_COMPILED_RULES_H_
