// The problems the fault test's workers see while they run, reported as
// test failures once they have stopped.
#ifndef FMCC_TESTS_FAULTS_PROBLEMS_H_
#define FMCC_TESTS_FAULTS_PROBLEMS_H_

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace fmcc_fault {

// Thread-safe: the workers Add from their threads; the test calls Report
// on its own thread. The first 50 texts are kept, the rest only counted,
// so that a fault seen by every change does not flood the log.
class Problems {
 public:
  void Add(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    if (list_.size() < 50) list_.push_back(text);
    ++count_;
  }
  // One failure for each text kept, one more for those only counted.
  void Report() {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& p : list_) ADD_FAILURE() << p;
    if (count_ > list_.size())
      ADD_FAILURE() << (count_ - list_.size()) << " more problems";
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
  size_t count_ = 0;
};

}  // namespace fmcc_fault

#endif  // FMCC_TESTS_FAULTS_PROBLEMS_H_
