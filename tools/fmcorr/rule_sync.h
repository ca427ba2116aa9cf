// RuleSync: a set of rule stores kept in step with the rule tables of a
// shared PostgreSQL database, one change at a time (as ChangeListener hands
// them, fmhost/change_listener.h).
//
// The set: the advanced rules of tbl_cor_rule (every row, enabled or not,
// by id; their alarm lists are not read), held by the sync itself, and the
// process-wide stores of the three simple kinds, the ones the remote
// interface reads and writes. The process-wide store of the advanced rules
// (CCorRuleLog) loads by appending every row and changes by writing the
// table, so it cannot follow another process's change; a process that
// follows changes reads its advanced rules from here.
//
// Apply: for advanced rules with ids, re-reads those rows and drops the ids
// with none; for the whole kind, re-reads the table. For a simple kind (ids
// or whole) it reloads the kind's process-wide store in place
// (store_reload.h), which loads a kind whole (at most 300 rules).
// RuleChange::Everything() does all four. A kind whose read
// fails keeps what it held, is traced, and is read whole at the next Apply
// (of any kind), so a failure loses no change.
//
// Threads: Apply from one thread at a time (the listener's); the readers
// from any thread. `changed` runs on Apply's thread after a kind was read
// and not under the sync's lock.
#ifndef FMCORR_RULE_SYNC_H_
#define FMCORR_RULE_SYNC_H_

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/simple_cor_rule.h"
#include "fmhost/rule_change.h"

namespace fmcorr {

class RuleSync {
 public:
  // `trace`: one line per failure; `changed`: told each kind brought in
  // step (may be empty).
  RuleSync(std::function<void(const std::string&)> trace,
           std::function<void(fmhost::RuleChange::Kind)> changed);
  ~RuleSync();
  RuleSync(const RuleSync&) = delete;
  RuleSync& operator=(const RuleSync&) = delete;

  // Brings the stores `change` names in step with the tables. True when
  // every read succeeded.
  bool Apply(const fmhost::RuleChange& change);

  // The advanced rules held, by id.
  std::map<long, Orvafm::CorrelateRule_t> Advanced() const;
  // The rules of simple kind 1, 2 or 3 of the process-wide store, ordered as
  // getAllRules orders them; empty for another kind.
  std::vector<Orvafm::SimpleCorRule> Simple(int kind) const;

 private:
  enum { kKinds = 4 };
  bool ReadAdvanced(const fmhost::RuleChange& change);
  bool ReadSimple(fmhost::RuleChange::Kind kind);
  bool ApplyKind(fmhost::RuleChange::Kind kind,
                 const fmhost::RuleChange& change);

  std::function<void(const std::string&)> trace_;
  std::function<void(fmhost::RuleChange::Kind)> changed_;
  std::array<bool, kKinds> stale_{};  // Apply's thread only
  mutable std::mutex mu_;             // guards advanced_
  std::map<long, Orvafm::CorrelateRule_t> advanced_;
};

}  // namespace fmcorr

#endif  // FMCORR_RULE_SYNC_H_
