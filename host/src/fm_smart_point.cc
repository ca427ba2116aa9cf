/*
 * Spreads callers over 64 shared mutexes; indexes 1 and 65 get the same one.
 */
#include "fmhost/fm_smart_point.h"

namespace fmhost_internal {

std::mutex* SmartPointMutexPool(std::size_t index) {
  static std::mutex pool[64];
  return &pool[index % 64];
}

}  // namespace fmhost_internal
