/*
 * Maps the kind numbers 1 to 3 to their names and process-wide stores, so that callers can loop
 * over kinds instead of naming store classes. The switches here and the loop in AllSimpleRules
 * must agree on the numbers.
 */
#include "simple_rules.h"

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"

namespace fmcorr {

int SimpleKindNumber(const std::string& name) {
  if (name == "frequency") return 1;
  if (name == "intermittent") return 2;
  if (name == "ack") return 3;
  return 0;
}

const char* SimpleKindName(int kind) {
  switch (kind) {
    case 1:
      return "frequency";
    case 2:
      return "intermittent";
    case 3:
      return "ack";
  }
  // Still printable, and SimpleKindNumber turns it back into 0, no kind.
  return "?";
}

Orvafm::SimpleCorRuleCfg* SimpleStore(int kind) {
  switch (kind) {
    case 1:
      return Orvafm::AlarmFrequencyRuleCfg::instance();
    case 2:
      return Orvafm::IntermittentRuleCfg::instance();
    case 3:
      return Orvafm::AckNotClearMgr::instance();
  }
  return nullptr;
}

std::vector<std::pair<int, Orvafm::SimpleCorRule>> AllSimpleRules() {
  std::vector<std::pair<int, Orvafm::SimpleCorRule>> out;
  // Stays within the kinds SimpleStore knows, because its result is used without a null test.
  for (int kind = 1; kind <= 3; ++kind) {
    std::vector<Orvafm::SimpleCorRule> rules;
    SimpleStore(kind)->getAllRules(rules);
    for (const auto& r : rules) out.emplace_back(kind, r);
  }
  return out;
}

void DestroySimpleStores() {
  Orvafm::AckNotClearMgr::destroy();
  Orvafm::IntermittentRuleCfg::destroy();
  Orvafm::AlarmFrequencyRuleCfg::destroy();
}

}  // namespace fmcorr
