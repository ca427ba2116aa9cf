/*
 * Parses the text of a rule change, a kind name, a colon and either "*" or a comma-separated list
 * of ids, into a RuleChange, and gives the name of a kind. Both directions use the table kKinds,
 * so an entry added there is parsed and named alike.
 */
#include "fmhost/rule_change.h"

#include <algorithm>

namespace fmhost {

namespace {

struct KindName {
  RuleChange::Kind kind;
  const char* name;
};

constexpr KindName kKinds[] = {
    {RuleChange::kAdvanced, "advanced"},
    {RuleChange::kFrequency, "frequency"},
    {RuleChange::kIntermittent, "intermittent"},
    {RuleChange::kAckNotCleared, "ack-not-cleared"},
};

constexpr long kMaxId = 2147483647L;

}  // namespace

const char* RuleChangeKindName(RuleChange::Kind kind) {
  for (const KindName& k : kKinds)
    if (k.kind == kind) return k.name;
  // Not a name ParseRuleChange accepts.
  return "everything";
}

// Writes `*out` only on success.
bool ParseRuleChange(const std::string& payload, RuleChange* out) {
  if (payload.size() > kMaxRuleChangePayload) return false;
  const size_t colon = payload.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = payload.substr(0, colon);
  RuleChange change;
  bool known = false;
  for (const KindName& k : kKinds)
    if (name == k.name) {
      change.kind = k.kind;
      known = true;
    }
  if (!known) return false;
  const std::string list = payload.substr(colon + 1);
  if (list == "*") {
    *out = change;
    return true;
  }
  change.all = false;
  size_t i = 0;
  while (true) {
    long id = 0;
    const size_t start = i;
    while (i < list.size() && list[i] >= '0' && list[i] <= '9') {
      id = id * 10 + (list[i] - '0');
      // Tested after each digit, so id stays far below the overflow of a 64-bit long.
      if (id > kMaxId) return false;
      ++i;
    }
    // Refuses "1,,2", "1," and the id 0.
    if (i == start || id < 1) return false;
    change.ids.push_back(id);
    if (i == list.size()) break;
    if (list[i] != ',') return false;
    ++i;
  }
  // unique drops only neighbours, hence the sort: 7,3,7 becomes 3,7.
  std::sort(change.ids.begin(), change.ids.end());
  change.ids.erase(std::unique(change.ids.begin(), change.ids.end()),
                   change.ids.end());
  *out = std::move(change);
  return true;
}

}  // namespace fmhost
