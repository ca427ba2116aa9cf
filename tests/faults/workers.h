// The fault test's workers: each changes rules of its own through one
// store (or the remote administration) while the database comes and goes,
// and keeps what the table should hold after the changes reported done.
#ifndef FMCC_TESTS_FAULTS_WORKERS_H_
#define FMCC_TESTS_FAULTS_WORKERS_H_

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>

#include "faults/fault_clock.h"
#include "faults/problems.h"
#include "faults/table_reader.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/simple_cor_mrb_adapter.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"

namespace fmcc_fault {

// The changes a worker reported done and refused so far.
struct Tally {
  long done = 0;
  long refused = 0;
};

// One thread's share of the changes: it alone writes its rules, and keeps
// what the table should hold after the changes reported done. Step runs on
// one thread at a time (the worker's own, or the test's before the
// threads start); tally() may be read from any thread meanwhile; Check
// runs once the worker has stopped. The clock and the problems outlive the
// worker.
class Worker {
 public:
  Worker(std::string name, FaultClock& clock, Problems& problems)
      : name_(std::move(name)), clock_(clock), problems_(problems) {}
  virtual ~Worker() = default;

  // One change or batch of changes.
  virtual void Step(std::mt19937& rng) = 0;
  // Compares what the worker kept with the table.
  virtual void Check(TableReader& table) = 0;

  const std::string& name() const { return name_; }
  // Read while the worker runs.
  Tally tally() const { return Tally{done_.load(), refused_.load()}; }

 protected:
  // Counts a result; a refusal while the database was up is a problem.
  void Count(bool done, unsigned before, const std::string& what, long code);
  void Problem(const std::string& text) { problems_.Add(name_ + ": " + text); }

  std::string name_;
  FaultClock& clock_;
  Problems& problems_;
  std::atomic<long> done_{0};
  std::atomic<long> refused_{0};
};

// Simple rules of one kind and one group, alarms 1..kAlarms, in `store`
// (which outlives the worker).
class SimpleWorker : public Worker {
 public:
  static constexpr int kAlarms = 12;

  SimpleWorker(std::string name, FaultClock& clock, Problems& problems,
               Orvafm::SimpleCorRuleCfg* store, int kind, int group)
      : Worker(std::move(name), clock, problems),
        store_(store),
        kind_(kind),
        group_(group) {}

  void Check(TableReader& table) override;

 protected:
  // A rule of the worker's kind and group for `alarm`, its fields drawn
  // from `rng`, its comment naming the worker.
  Orvafm::SimpleCorRule NewRule(int alarm, std::mt19937& rng);
  // The held rule of this group and alarm, if any.
  bool Held(int alarm, Orvafm::SimpleCorRule& out);

  Orvafm::SimpleCorRuleCfg* store_;
  int kind_;
  int group_;
  int serial_ = 0;
  std::map<int, Orvafm::SimpleCorRule> model_;  // alarm -> rule
};

// Changes one rule at a time through the store.
class SetRuleWorker : public SimpleWorker {
 public:
  using SimpleWorker::SimpleWorker;

  void Step(std::mt19937& rng) override;
};

// Changes three rules at a time through the remote administration.
class AdapterWorker : public SimpleWorker {
 public:
  AdapterWorker(std::string name, FaultClock& clock, Problems& problems,
                Orvafm::SimpleCorRuleCfg* store, int kind, int group);

  void Step(std::mt19937& rng) override;

 private:
  SecurityToken token_;
};

// Advanced rules of `group`, two at a time, through the process's store.
class AdvancedWorker : public Worker {
 public:
  AdvancedWorker(std::string name, FaultClock& clock, Problems& problems,
                 int group)
      : Worker(std::move(name), clock, problems), group_(group) {}

  void Step(std::mt19937& rng) override;
  void Check(TableReader& table) override;

 private:
  Orvafm::CorrelateRule_t NewRule(long id, std::mt19937& rng);
  // A problem for each error code in `errors` but `code`.
  void ExpectOnly(const Orvafm::RuleErrorMap& errors, long code,
                  const char* what);
  static bool Listed(const Orvafm::RuleErrorMap& errors, long id);

  int group_;
  int serial_ = 0;
  std::map<long, Orvafm::CorrelateRule_t> model_;
  std::set<long> everUsed_;  // every id this worker gave a rule
};

}  // namespace fmcc_fault

#endif  // FMCC_TESTS_FAULTS_WORKERS_H_
