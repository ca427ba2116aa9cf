// The rules a running service holds, as one JSON object (serve's /rules):
//
//   {"advanced": [{"id": 3, "name": "...", "enabled": true}, ...],
//    "frequency": [{"id": 5, "group": 1, "alarm": 1007, "enabled": true,
//                   "times": 3, "seconds": 60, "strategy": 0}, ...],
//    "intermittent": [...], "ack_not_cleared": [...]}
//
// each list ordered by id. Names are written as the JSON writer writes any
// text (bytes that are not UTF-8 as \udcXX). Nothing else of a rule (its
// XML, its comment) is written.
#ifndef FMCORR_RULES_JSON_H_
#define FMCORR_RULES_JSON_H_

#include <map>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/simple_cor_rule.h"

namespace fmcorr {

// `simple[k]`: the rules of kind k + 1 (frequency, intermittent,
// acknowledged-not-cleared), in any order.
std::string RulesJson(const std::map<long, Orvafm::CorrelateRule_t>& advanced,
                      const std::vector<Orvafm::SimpleCorRule> (&simple)[3]);

}  // namespace fmcorr

#endif  // FMCORR_RULES_JSON_H_
