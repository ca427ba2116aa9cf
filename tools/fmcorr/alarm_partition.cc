/*
 * Hashes a location's bytes with FNV-1a and reduces the hash modulo the partition count, giving an
 * index from 0 to partitions - 1.
 */
#include "alarm_partition.h"

namespace fmcorr {

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t h = 14695981039346656037ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

int AlarmPartition(std::string_view location, int partitions) {
  return static_cast<int>(Fnv1a64(location) %
                          static_cast<uint64_t>(partitions));
}

}  // namespace fmcorr
