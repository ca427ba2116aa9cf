// Test support for the correlation engine: a rule set of every kind and a
// stream that gives each of them work at several locations, for the tests
// that compare runs or load several engines.
#ifndef FMCC_TESTS_SUPPORT_ENGINE_MIXED_H_
#define FMCC_TESTS_SUPPORT_ENGINE_MIXED_H_

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fmcorr_engine/rule_check.h"
#include "fmcorr_engine/rule_set.h"
#include "support/engine_rows.h"

namespace fmcc_test {

// Rule 7: root (1, 1001); (1, 1002) at the same location, attached;
// (1, 1003) at the same Port, suppressed.
inline Orvafm::RuleFormal_t MixedLinkRule() {
  return Advanced(
      7, 60, 1, {Obj(1, 1, 1001), Obj(2, 1, 1002), Obj(3, 1, 1003)},
      {SameLocation(1, 2), Cond(1, 3, fmengine::kFieldLocation,
                                fmengine::kOpEqual, "", "Port", "Port")},
      {Act(2, fmengine::kActAttachToRoot), Act(3, fmengine::kActSuppress)});
}

// Rule 8: root (4, 4001); (4, 4002) of the same NE type anywhere, cleared
// with its root.
inline Orvafm::RuleFormal_t MixedNodeRule() {
  return Advanced(8, 60, 1, {Obj(1, 4, 4001), Obj(2, 4, 4002)},
                  {Cond(1, 2, fmengine::kFieldNeType, fmengine::kOpEqual)},
                  {Act(2, fmengine::kActClearWithRoot)});
}

// Frequency 4 on (2, 2001), intermittent 5 on (3, 3001), advanced 7 and 8.
inline std::shared_ptr<const fmengine::RuleSet> MixedRules() {
  return Build({MixedLinkRule(), MixedNodeRule()},
               {Frequency(4, 2, 2001, 3, 60), Intermittent(5, 3, 3001, 3, 60)});
}

// For each location k in 1..locations, from `start` seconds on (location k
// 0.1 k s later), CSNs from csnBase + 100 k:
//   +1..+4   frequency raises at 0, 5, 10, 15 (frequent, folded), the last
//            acknowledged and cleared
//   +11..+14 intermittent cycles ending at 21, 25, 29, 33; +15 raised at 36
//            and left raised
//   +21      root of rule 7 at 40; +22 its symptom before it (held), +23
//            after it; +24 at another shelf (released); +25 at the same Port
//            of another shelf (suppressed)
//   +31      root of rule 8 at 50, cleared at 55; +32 its symptom at 51
//   +41      an alarm no rule names, raised at 52, cleared at 54
// in time order. Lasts about 56 s.
inline std::vector<In> MixedStream(int locations, double start, int csnBase) {
  std::vector<In> s;
  for (int k = 1; k <= locations; ++k) {
    const double o = start + 0.1 * k;
    const int c = csnBase + 100 * k;
    const std::string port = "Port=" + std::to_string(k);
    const std::string shelf1 = "Shelf=1, " + port, shelf2 = "Shelf=2, " + port;
    for (int i = 0; i < 4; ++i)
      s.emplace_back(o + 5 * i, kRaise, c + 1 + i, 2, 2001, shelf1);
    s.emplace_back(o + 16, kAck, c + 4, 2, 2001, shelf1);
    s.emplace_back(o + 17, kClear, c + 4, 2, 2001, shelf1);
    for (int i = 0; i < 4; ++i) {
      s.emplace_back(o + 20 + 4 * i, kRaise, c + 11 + i, 3, 3001, shelf1);
      s.emplace_back(o + 21 + 4 * i, kClear, c + 11 + i, 3, 3001, shelf1);
    }
    s.emplace_back(o + 36, kRaise, c + 15, 3, 3001, shelf1);
    s.emplace_back(o + 38, kRaise, c + 22, 1, 1002, shelf1);
    s.emplace_back(o + 40, kRaise, c + 21, 1, 1001, shelf1);
    s.emplace_back(o + 42, kRaise, c + 23, 1, 1002, shelf1);
    s.emplace_back(o + 43, kRaise, c + 24, 1, 1002, shelf2);
    s.emplace_back(o + 44, kRaise, c + 25, 1, 1003, shelf2);
    const std::string node = "Node=" + std::to_string(k);
    s.emplace_back(o + 50, kRaise, c + 31, 4, 4001, node);
    s.emplace_back(o + 51, kRaise, c + 32, 4, 4002, node + ", Card=2");
    s.emplace_back(o + 52, kRaise, c + 41, 9, 9001,
                   "Other=" + std::to_string(k));
    s.emplace_back(o + 54, kClear, c + 41, 9, 9001,
                   "Other=" + std::to_string(k));
    s.emplace_back(o + 55, kClear, c + 31, 4, 4001, node);
  }
  std::stable_sort(s.begin(), s.end(),
                   [](const In& a, const In& b) { return a.t < b.t; });
  return s;
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_ENGINE_MIXED_H_
