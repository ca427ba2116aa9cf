// ServeRules: the rule set of a running service, kept in step with the
// rules: rebuilt when a frequency or intermittent rule changes (on the
// stores' change event, sent once the store's lock is released) and
// whenever Refresh finds the rules changed (the service calls it every
// second): the simple rules of the stores, the enabled advanced rules of
// tbl_cor_rule as it is now, so that an import or an enable by another
// process takes effect too. A rebuild that fails keeps the set in force and
// is traced.
//
// Thread-safe: Current from any thread (cheap); Refresh from any thread
// (one at a time).
#ifndef FMCORR_SERVE_RULES_H_
#define FMCORR_SERVE_RULES_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/simple_cor_rule.h"
#include "fmcorr_engine/rule_set.h"

namespace fmcorr {

class ServeRules {
 public:
  // Loads the first set; `trace` is told of rebuilds, rules left out and
  // failures (one line each).
  explicit ServeRules(std::function<void(const std::string&)> trace);
  ~ServeRules();
  ServeRules(const ServeRules&) = delete;
  ServeRules& operator=(const ServeRules&) = delete;

  std::shared_ptr<const fmengine::RuleSet> Current() const;
  // Rebuilds the set when the rules differ from those it was built from.
  void Refresh();
  // Rule sets built since the start (the first included).
  long builds() const;

 private:
  uint64_t Fingerprint(const std::list<Orvafm::CorrelateRule_t>& advanced,
                       const std::vector<Orvafm::SimpleCorRule>& simple) const;

  std::function<void(const std::string&)> trace_;
  int sub_ = -1;
  std::mutex refreshMu_;  // one Refresh at a time; taken before mu_
  uint64_t fingerprint_ = 0;
  std::string lastError_;  // said once until it changes
  mutable std::mutex mu_;
  std::shared_ptr<const fmengine::RuleSet> rules_;
  long builds_ = 0;
};

}  // namespace fmcorr

#endif  // FMCORR_SERVE_RULES_H_
