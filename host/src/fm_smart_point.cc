#include "fmhost/fm_smart_point.h"

namespace fmhost_internal {

namespace {
// One mutex per cache line: handles of different records are copied from
// many threads at once, and mutexes packed side by side made every count
// change of one record stall the threads that use the neighbouring mutexes.
struct alignas(64) PaddedMutex {
  std::mutex mu;
};
}  // namespace

std::mutex* SmartPointMutexPool(std::size_t index) {
  static PaddedMutex pool[64];
  return &pool[index % 64].mu;
}

}  // namespace fmhost_internal
