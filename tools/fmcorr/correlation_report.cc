/*
 * Turns the engines' counters into JSON members and text tables. Both forms take their figures
 * from one list of names and one matching list of values, so a figure has the same name and place
 * in each. Reports by kind walk a fixed list of kinds and fill gaps with zeros, while reports by
 * rule walk only the rules present in the statistics. The JSON functions write into an object the
 * caller has already begun and must end itself.
 */
#include "correlation_report.h"

#include <algorithm>
#include <vector>

#include "fmcorr_engine/result.h"
#include "text_table.h"

namespace fmcorr {

const int32_t kEngineRuleKinds[3] = {fmengine::kFrequencyRule,
                                     fmengine::kIntermittentRule,
                                     fmengine::kAdvancedRule};

namespace {

// Matches Values() position by position. WriteFigureMembers indexes this array by the length of
// that vector, so a figure must be added to both, at the same place.
const char* const kFigureNames[] = {"matched",  "correlated", "suppressed",
                                    "episodes", "held",       "released",
                                    "generated"};

std::vector<long> Values(const fmengine::RuleFigures& f) {
  return {f.matched, f.correlated, f.suppressed, f.episodes,
          f.held,    f.released,   f.generated};
}

// A table whose first column is `first` and whose others are the figures.
TextTable FigureTable(const std::string& first) {
  std::vector<std::string> header = {first};
  for (const char* n : kFigureNames) header.push_back(n);
  TextTable t(header);
  // Starts at 1 because column 0 holds the text of the kind or rule.
  for (size_t c = 1; c < header.size(); ++c) t.AlignRight(c);
  return t;
}

void AddFigureRow(TextTable& t, const std::string& first,
                  const fmengine::RuleFigures& f) {
  std::vector<std::string> row = {first};
  for (long v : Values(f)) row.push_back(std::to_string(v));
  t.AddRow(row);
}

}  // namespace

std::string RuleLabel(int32_t kind, int32_t id, const RuleNames& names) {
  const char* word = fmengine::RuleKindName(kind);
  // A kind without a word still gets a usable label: an unnamed kind 7 with rule 2 becomes "kind 7
  // rule 2".
  const std::string label =
      (*word != '\0' ? std::string(word) : "kind " + std::to_string(kind)) +
      " rule " + std::to_string(id);
  auto n = names.find({kind, id});
  if (n == names.end() || n->second.empty()) return label;
  // A simple rule's name is its label with its alarm identity.
  if (n->second.compare(0, label.size(), label) == 0) return n->second;
  return label + " '" + n->second + "'";
}

void WriteFigureMembers(JsonWriter& w, const fmengine::RuleFigures& f) {
  const std::vector<long> v = Values(f);
  for (size_t i = 0; i < v.size(); ++i) {
    w.Field(kFigureNames[i], v[i]);
  }
  // Written last, after the members the tables show too.
  w.Field("folded", f.folded);
}

void WriteCorrelationMembers(JsonWriter& w, const fmengine::EngineStats& s,
                             const RuleNames& names) {
  w.Key("by_kind");
  w.BeginObject();
  for (int32_t kind : kEngineRuleKinds) {
    w.Key(fmengine::RuleKindName(kind));
    w.BeginObject();
    // Looked up with find() because the statistics are const and may lack a kind that had no
    // activity; an empty RuleFigures then stands in, so readers find the same members for each
    // kind.
    auto f = s.byKind.find(kind);
    WriteFigureMembers(
        w, f == s.byKind.end() ? fmengine::RuleFigures() : f->second);
    w.EndObject();
  }
  w.EndObject();
  w.Key("rules");
  w.BeginArray();
  for (const auto& [key, f] : s.byRule) {
    w.BeginObject();
    w.Field("kind", fmengine::RuleKindName(key.first));
    w.Field("id", key.second);
    w.Key("name");
    auto n = names.find(key);
    w.String(n == names.end() ? std::string() : n->second);
    WriteFigureMembers(w, f);
    w.EndObject();
  }
  w.EndArray();
}

std::string KindTable(const fmengine::EngineStats& s) {
  TextTable t = FigureTable("rule kind");
  for (int32_t kind : kEngineRuleKinds) {
    auto f = s.byKind.find(kind);
    AddFigureRow(t, fmengine::RuleKindName(kind),
                 f == s.byKind.end() ? fmengine::RuleFigures() : f->second);
  }
  return t.Render();
}

std::string RuleTable(const fmengine::EngineStats& s, const RuleNames& names,
                      size_t limit) {
  if (s.byRule.empty()) return "";
  using Entry = std::pair<std::pair<int32_t, int32_t>, fmengine::RuleFigures>;
  // The map cannot be reordered, so its entries are copied. They arrive in (kind, id) order and
  // the stable sort keeps that order among equals: (1,4) with 3 correlated, (1,9) with 8 and (3,2)
  // with 3 come out as (1,9), (1,4), (3,2).
  std::vector<Entry> rules(s.byRule.begin(), s.byRule.end());
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Entry& a, const Entry& b) {
                     return a.second.correlated > b.second.correlated;
                   });
  TextTable t = FigureTable("rule");
  for (size_t i = 0; i < rules.size() && i < limit; ++i)
    AddFigureRow(t,
                 RuleLabel(rules[i].first.first, rules[i].first.second, names),
                 rules[i].second);
  std::string out = t.Render();
  // With 3 rules and a limit of 2 this adds "... and 1 more rules"; with exactly as many rules as
  // the limit nothing is added. The test also keeps the unsigned subtraction from wrapping.
  if (rules.size() > limit)
    out += "... and " + std::to_string(rules.size() - limit) +
           " more rules (all of them with --json)\n";
  return out;
}

}  // namespace fmcorr
