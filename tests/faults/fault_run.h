// The fault test's run: every worker, on a thread of its own, changing
// rules through every store while the test makes the faults.
#ifndef FMCC_TESTS_FAULTS_FAULT_RUN_H_
#define FMCC_TESTS_FAULTS_FAULT_RUN_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_clock.h"
#include "faults/problems.h"
#include "faults/workers.h"

namespace fmcc_fault {

// Owns the workers and their threads. REQUIRES: the stores are open
// (OpenStores) from construction to destruction. Driven by the test's
// thread only; the workers read `clock` and add to `problems` from their
// threads. The destructor stops the threads.
class FaultRun {
 public:
  // Three workers for each kind of simple rule (two through the store, one
  // through the remote administration) and two of advanced rules, each
  // with a group of its own.
  FaultRun();
  ~FaultRun() { StopThreads(); }
  FaultRun(const FaultRun&) = delete;
  FaultRun& operator=(const FaultRun&) = delete;

  // A few changes of each worker, one worker at a time, on this thread.
  void StepEach(int steps);
  // Every worker steps on a thread of its own until StopThreads.
  void StartThreads();
  void StopThreads();

  // Every store against its table, and every worker against its rows.
  // REQUIRES: the threads are stopped.
  void CheckTables(const std::string& connectString);

  Tally Total() const;
  // Each worker's tally, on standard output.
  void Print(const char* title) const;

  FaultClock clock;
  Problems problems;

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

}  // namespace fmcc_fault

#endif  // FMCC_TESTS_FAULTS_FAULT_RUN_H_
