// The fault test's clock of outages: the test moves it at the start and
// the end of each fault, the workers read it around each change.
#ifndef FMCC_TESTS_FAULTS_FAULT_CLOCK_H_
#define FMCC_TESTS_FAULTS_FAULT_CLOCK_H_

#include <atomic>

namespace fmcc_fault {

// Odd while a fault is in force. A change that starts and ends at one even
// reading ran wholly while the database was up. Thread-safe: one thread
// (the test's) moves it, any number read it.
class FaultClock {
 public:
  void BeginFault() { seq_.fetch_add(1); }
  void EndFault() { seq_.fetch_add(1); }
  unsigned Now() const { return seq_.load(); }
  static bool Up(unsigned before, unsigned after) {
    return before == after && before % 2 == 0;
  }

 private:
  std::atomic<unsigned> seq_{0};
};

}  // namespace fmcc_fault

#endif  // FMCC_TESTS_FAULTS_FAULT_CLOCK_H_
