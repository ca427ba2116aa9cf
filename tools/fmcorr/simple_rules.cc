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

std::string SimpleResultText(long code) {
  switch (code) {
    case 33000:
      return "done";
    case 33001:
      return "applied in part";
    case 33002:
      return "database failure";
    case 33031:
      return "the rules could not be read from the database";
    case 33021:
      return "invalid argument (operation, kind or a comment over 300 bytes)";
    case 33032:
    case 33033:
    case 33034:
      return "the table row did not change";
    case 33040:
      return "that alarm already has a rule of this kind";
    case 33041:
    case 33042:
      return "no rule with that id";
    case 33048:
      return "another rule has that alarm";
    case 33520:
      return "too many long intermittent rules";
    case 33772:
      return "the store is full (300 rules)";
  }
  return "result " + std::to_string(code);
}

}  // namespace fmcorr
