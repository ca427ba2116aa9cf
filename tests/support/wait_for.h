// Test support: a bounded wait for a condition the test has caused.
#ifndef FMCC_TESTS_SUPPORT_WAIT_FOR_H_
#define FMCC_TESTS_SUPPORT_WAIT_FOR_H_

#include <chrono>
#include <functional>
#include <thread>

namespace fmcc_test {

// Calls `ready` every `every` until it returns true or `limit` has passed;
// returns its last answer (it is asked once more at the end). `ready` runs
// on the calling thread.
inline bool WaitFor(
    const std::function<bool()>& ready, std::chrono::milliseconds limit,
    std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return ready();
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_WAIT_FOR_H_
