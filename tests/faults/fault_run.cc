/*
 * Builds the workers around one shared clock and problem list, then lets them change rules either
 * in turn on the caller's thread or each on its own thread. The workers' models are used without a
 * lock, so StepEach and CheckTables belong between StopThreads and the next StartThreads.
 */
#include "faults/fault_run.h"

#include <iostream>

#include "faults/stores.h"

namespace fmcc_fault {

FaultRun::FaultRun() {
  // The increment before use gives kind 1 the groups 101 to 103, kind 2 104 to 106 and kind 3 107
  // to 109. With 201 and 202 below, no two workers change the same rules.
  int group = 100;
  for (int kind = 1; kind <= 3; ++kind) {
    workers_.push_back(std::make_unique<SetRuleWorker>(
        "setRule kind " + std::to_string(kind), clock, problems, StoreOf(kind),
        kind, ++group));
    workers_.push_back(std::make_unique<SetRuleWorker>(
        "setRule' kind " + std::to_string(kind), clock, problems, StoreOf(kind),
        kind, ++group));
    workers_.push_back(std::make_unique<AdapterWorker>(
        "setRules kind " + std::to_string(kind), clock, problems, StoreOf(kind),
        kind, ++group));
  }
  workers_.push_back(
      std::make_unique<AdvancedWorker>("advanced", clock, problems, 201));
  workers_.push_back(
      std::make_unique<AdvancedWorker>("advanced'", clock, problems, 202));
}

void FaultRun::StepEach(int steps) {
  for (size_t i = 0; i < workers_.size(); ++i) {
    // Seeds are fixed for each worker, so every call draws the same sequence of numbers.
    std::mt19937 rng(static_cast<unsigned>(1000 + i));
    for (int n = 0; n < steps; ++n) workers_[i]->Step(rng);
  }
}

void FaultRun::StartThreads() {
  stop_ = false;
  for (size_t i = 0; i < workers_.size(); ++i) {
    threads_.emplace_back([this, i] {
      std::mt19937 rng(static_cast<unsigned>(7 + i));
      while (!stop_.load()) workers_[i]->Step(rng);
    });
  }
}

void FaultRun::StopThreads() {
  stop_ = true;
  // Each join waits for the step in progress to end. After the clear, a second call, such as the
  // destructor's, has nothing to join.
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void FaultRun::CheckTables(const std::string& connectString) {
  ExpectStoresMatchTables(connectString, {1, 2, 3});
  TableReader table(connectString);
  for (auto& w : workers_) w->Check(table);
}

Tally FaultRun::Total() const {
  Tally t;
  for (const auto& w : workers_) {
    t.done += w->tally().done;
    t.refused += w->tally().refused;
  }
  return t;
}

void FaultRun::Print(const char* title) const {
  std::cout << title << ":";
  for (const auto& w : workers_)
    std::cout << " [" << w->name() << " " << w->tally().done << " done, "
              << w->tally().refused << " refused]";
  std::cout << std::endl;
}

}  // namespace fmcc_fault
