// A rule change as the rule tables announce it on PostgreSQL (schema
// postgresql.sql, channel fm_rule_change): the kind of rule and the ids the
// change touched, or the whole kind.
//
// Payload: "KIND:ID,ID,..." or "KIND:*", KIND one of advanced, frequency,
// intermittent, ack-not-cleared; ids are decimal, 1 to 2^31-1.
#ifndef FMHOST_RULE_CHANGE_H_
#define FMHOST_RULE_CHANGE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "fmhost/export.h"

namespace fmhost {

struct FMHOST_EXPORT RuleChange {
  // kEverything: every kind is to be reloaded (after a (re)connect, which
  // may have missed notifications, or a payload not understood).
  enum Kind {
    kAdvanced,
    kFrequency,
    kIntermittent,
    kAckNotCleared,
    kEverything
  };

  Kind kind = kEverything;
  bool all = true;        // the whole kind; else exactly `ids`
  std::vector<long> ids;  // ascending, no repeats; empty when `all`

  static RuleChange Everything() { return RuleChange(); }
};

// The longest payload taken (PostgreSQL sends at most 7999 bytes).
constexpr size_t kMaxRuleChangePayload = 8000;

// The kind's name in payloads ("advanced", ...; "everything").
FMHOST_EXPORT const char* RuleChangeKindName(RuleChange::Kind kind);

// Parses a payload into `out`. False, with `out` untouched, for a payload
// that is not one: longer than kMaxRuleChangePayload, an unknown kind, an
// empty or malformed id list, an id out of range.
FMHOST_EXPORT bool ParseRuleChange(const std::string& payload, RuleChange* out);

}  // namespace fmhost

#endif  // FMHOST_RULE_CHANGE_H_
