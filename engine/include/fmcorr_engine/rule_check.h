// What the engines can run: the fields, operators and actions they
// implement, the roles of an advanced rule's objects, and the check of a
// formal rule against the rule vocabulary (the rule-restriction file).
//
// Thread-safe: the functions keep no state.
#ifndef FMCORR_ENGINE_RULE_CHECK_H_
#define FMCORR_ENGINE_RULE_CHECK_H_

#include <cstdint>
#include <set>
#include <string>

#include "fm_correlate_common/rule_content.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmcorr_engine/export.h"

namespace fmengine {

// RuleCondition_t::fieldId: the alarm field a condition compares.
enum Field : int32_t {
  kFieldGroupId = 1,
  kFieldAlarmId = 2,
  kFieldNeType = 3,
  kFieldSeverity = 4,
  kFieldLocation = 5,  // the text, or a property of it (PropName1/2)
  kFieldAckStatus = 6,
  kFieldClearStatus = 7,
};

// RuleCondition_t::operationId. Equal, NotEqual, Greater and Less compare
// numbers as numbers; texts (a location or a property) as numbers when
// both are decimal integers, else byte by byte. Contains: the first side's
// text holds the second's.
enum Operator : int32_t {
  kOpEqual = 1,
  kOpNotEqual = 2,
  kOpGreater = 3,
  kOpLess = 4,
  kOpContains = 5,
};

// RuleAction_t::actionId.
enum Action : int32_t {
  kActSuppress = 1,       // correlative: stored suppressed, root attached
  kActAttachToRoot = 2,   // correlative: root attached, not suppressed
  kActRaiseSeverity = 3,  // the object's severity set to the action's Value
  kActClearWithRoot = 4,  // correlative: cleared when its root clears
};

// Which objects of an advanced rule are roots and which correlative. An
// object is correlative when it is the second object (Object2) of a
// condition, or carries an action that the vocabulary's action modes allow
// only for correlative objects (mode key 2 and not key 1; a vocabulary
// without action modes: Suppress, AttachToRoot or ClearWithRoot); every
// other object of the rule is a root.
struct RuleRoles {
  std::set<int32_t> roots;
  std::set<int32_t> correlatives;
};

// Checks one formal rule against `vocabulary` and what the engines
// implement. True with `roles` filled when the engines can run it; false
// with `why` naming the object, condition or action and what is wrong (for
// example "condition 2: operator 5 (Contains) does not apply to field 3
// (NeType)"). `roles` may be null.
FMCORR_ENGINE_EXPORT bool CheckRule(const Orvafm::RuleFormal_t& rule,
                                    const Orvafm::RuleRestrict_t& vocabulary,
                                    RuleRoles* roles, std::string* why);

}  // namespace fmengine

#endif  // FMCORR_ENGINE_RULE_CHECK_H_
