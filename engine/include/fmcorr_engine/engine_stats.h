// What the engines did: figures per rule kind and per rule.
#ifndef FMCORR_ENGINE_ENGINE_STATS_H_
#define FMCORR_ENGINE_ENGINE_STATS_H_

#include <cstdint>
#include <map>
#include <utility>

namespace fmengine {

struct RuleFigures {
  // Records of an alarm the rule names that it looked at (raises, and the
  // clears an intermittent rule counts).
  long matched = 0;
  // Records the rule decided for (marked with it): correlated alarms,
  // frequent and folded raises, intermittent cycles, roots.
  long correlated = 0;
  long suppressed = 0;  // of them, stored suppressed
  // Episodes opened: an advanced rule's root raises, a frequency rule's
  // frequent raises, an intermittent rule's episodes.
  long episodes = 0;
  long held = 0;       // correlative raises held waiting for a root
  long released = 0;   // of them, released as they were: no root came
  long generated = 0;  // records the rule made (clears with the root,
                       // alarms entered again)
  // Of `correlated`, a frequency rule's repeats within its run: folded
  // into the frequent raise (result folded) or marked (result repeat).
  long folded = 0;

  void Add(const RuleFigures& o) {
    matched += o.matched;
    correlated += o.correlated;
    suppressed += o.suppressed;
    episodes += o.episodes;
    held += o.held;
    released += o.released;
    generated += o.generated;
    folded += o.folded;
  }
};

struct EngineStats {
  // By rule kind (RuleKind: 1 frequency, 2 intermittent, 4 advanced).
  std::map<int32_t, RuleFigures> byKind;
  // By rule: (kind, rule id).
  std::map<std::pair<int32_t, int32_t>, RuleFigures> byRule;
  long records = 0;      // records the engines took
  long late = 0;         // late records passed on uncorrelated
  long followUps = 0;    // acknowledgements, clears and changes marked
                         // after their raise
  long forgotten = 0;    // tracked alarms let go at the bound
  long ruleChanges = 0;  // rule sets taken while running
  // Now (not summed over time): alarms tracked, keys with open windows,
  // open episodes, records held.
  long trackedAlarms = 0;
  long openKeys = 0;
  long openEpisodes = 0;
  long holding = 0;

  void Add(const EngineStats& o) {
    for (const auto& [k, f] : o.byKind) byKind[k].Add(f);
    for (const auto& [k, f] : o.byRule) byRule[k].Add(f);
    records += o.records;
    late += o.late;
    followUps += o.followUps;
    forgotten += o.forgotten;
    ruleChanges += o.ruleChanges;
    trackedAlarms += o.trackedAlarms;
    openKeys += o.openKeys;
    openEpisodes += o.openEpisodes;
    holding += o.holding;
  }
};

}  // namespace fmengine

#endif  // FMCORR_ENGINE_ENGINE_STATS_H_
