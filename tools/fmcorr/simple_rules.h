// The three simple-rule stores seen as one: by kind name and number.
#ifndef FMCORR_SIMPLE_RULES_H_
#define FMCORR_SIMPLE_RULES_H_

#include <string>
#include <utility>
#include <vector>

#include "fm_correlate_common/simple_cor_rule.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"

namespace fmcorr {

// "frequency" 1, "intermittent" 2, "ack" 3; 0 for another name.
int SimpleKindNumber(const std::string& name);
const char* SimpleKindName(int kind);

// The store of kind 1, 2 or 3 (created and loaded on first use); null for
// another number.
Orvafm::SimpleCorRuleCfg* SimpleStore(int kind);

// Every rule of every kind, as (kind, rule), kind by kind.
std::vector<std::pair<int, Orvafm::SimpleCorRule>> AllSimpleRules();

// Destroys the stores that exist.
void DestroySimpleStores();

}  // namespace fmcorr

#endif  // FMCORR_SIMPLE_RULES_H_
