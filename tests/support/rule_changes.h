// Test support: the rule changes a ChangeListener handed on, as text
// ("advanced:1,2", "frequency:*", "everything"), and a bounded wait for one.
#ifndef FMCC_TESTS_SUPPORT_RULE_CHANGES_H_
#define FMCC_TESTS_SUPPORT_RULE_CHANGES_H_

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fmhost/rule_change.h"
#include "support/wait_for.h"

namespace fmcc_test {

inline std::string RuleChangeText(const fmhost::RuleChange& c) {
  std::string out = fmhost::RuleChangeKindName(c.kind);
  if (c.kind == fmhost::RuleChange::kEverything) return out;
  if (c.all) return out + ":*";
  out += ":";
  for (size_t i = 0; i < c.ids.size(); ++i)
    out += (i > 0 ? "," : "") + std::to_string(c.ids[i]);
  return out;
}

// Thread-safe: Add from the listener's thread, the rest from the test's.
class RuleChanges {
 public:
  void Add(const fmhost::RuleChange& c) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(RuleChangeText(c));
  }
  std::vector<std::string> Seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    seen_.clear();
  }
  // Waits (at most 10 s) until `text` was seen.
  bool WaitFor(const std::string& text) const {
    return fmcc_test::WaitFor(
        [&] {
          const std::vector<std::string> s = Seen();
          return std::find(s.begin(), s.end(), text) != s.end();
        },
        std::chrono::seconds(10));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_RULE_CHANGES_H_
