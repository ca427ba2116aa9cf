// The partition of an alarm record in the alarm stream: a stable hash of
// the record's location text, so that every source's records go to one
// partition and keep their order there.
//
//   partition = FNV-1a 64-bit(location bytes) mod partitions
//
// FNV-1a 64-bit: h = 14695981039346656037 (0xcbf29ce484222325); for each
// byte b of the text, h = (h XOR b) * 1099511628211 (0x100000001b3),
// modulo 2^64. The bytes are the location as the replay format reads it
// (quotes of a quoted field removed), no blanks trimmed, no case folded.
// Pure functions, safe from any thread.
#ifndef FMCORR_ALARM_PARTITION_H_
#define FMCORR_ALARM_PARTITION_H_

#include <cstdint>
#include <string_view>

namespace fmcorr {

uint64_t Fnv1a64(std::string_view bytes);

// REQUIRES: partitions >= 1.
int AlarmPartition(std::string_view location, int partitions);

}  // namespace fmcorr

#endif  // FMCORR_ALARM_PARTITION_H_
