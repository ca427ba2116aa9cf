// What the correlation engines did, for people and for JSON: their figures
// by rule kind and by rule, as fmcorr replay and fmcorr rules test print
// them.
#ifndef FMCORR_CORRELATION_REPORT_H_
#define FMCORR_CORRELATION_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "fmcorr_engine/engine_stats.h"
#include "json_writer.h"

namespace fmcorr {

// (rule kind, rule id) -> the rule's name ("" or missing: none).
using RuleNames = std::map<std::pair<int32_t, int32_t>, std::string>;

// The rule kinds the engines apply, in the order they are reported:
// frequency, intermittent, advanced.
extern const int32_t kEngineRuleKinds[3];

// "advanced rule 3 'NAME'", "frequency rule 2": with the rule's name when
// it has one; a name that begins with the label ("frequency rule 2 (1,
// 1001)") stands for it.
std::string RuleLabel(int32_t kind, int32_t id, const RuleNames& names);

// The figures as members of the object `w` is in: "matched", "correlated",
// "suppressed", "episodes", "held", "released", "generated", "folded" (the
// last is not a column of the tables).
void WriteFigureMembers(JsonWriter& w, const fmengine::RuleFigures& f);

// Members "by_kind" (an object with every kind of kEngineRuleKinds, zeros
// included) and "rules" (every rule of `s.byRule` in (kind, id) order, each
// {"kind","id","name",figures}) of the object `w` is in.
void WriteCorrelationMembers(JsonWriter& w, const fmengine::EngineStats& s,
                             const RuleNames& names);

// A table of the figures, one row per kind of kEngineRuleKinds; each line
// ends in "\n".
std::string KindTable(const fmengine::EngineStats& s);

// A table of the figures of at most `limit` rules, those that correlated
// most first (then by kind and id), and a line "... and N more rules" when
// some were left out. Empty when `s.byRule` is.
std::string RuleTable(const fmengine::EngineStats& s, const RuleNames& names,
                      size_t limit);

}  // namespace fmcorr

#endif  // FMCORR_CORRELATION_REPORT_H_
