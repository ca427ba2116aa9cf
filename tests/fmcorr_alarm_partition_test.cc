// The partition hash of fmcorr feed: FNV-1a 64-bit of the location bytes,
// modulo the partition count. The values are the published FNV-1a test
// vectors and hand-worked remainders; a change of them moves sources to
// other partitions, which a running cluster must never see.
#include <gtest/gtest.h>

#include <string>

#include "alarm_partition.h"

namespace {

TEST(AlarmPartitionTest, Fnv1a64KnownValues) {
  const struct {
    std::string bytes;
    uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      // Bytes above 0x7f count as unsigned.
      {"\xff", 0xaf64724c8602eb6eULL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fmcorr::Fnv1a64(c.bytes), c.hash) << "'" << c.bytes << "'";
}

TEST(AlarmPartitionTest, PartitionIsTheHashModuloTheCount) {
  // 0x85944171f73967e8 = 9625390261332436968.
  EXPECT_EQ(fmcorr::AlarmPartition("foobar", 7), 6);
  EXPECT_EQ(fmcorr::AlarmPartition("foobar", 1024), 1000);
  EXPECT_EQ(fmcorr::AlarmPartition("foobar", 1), 0);
  // Blanks and case are part of the text.
  EXPECT_NE(fmcorr::Fnv1a64("Frame=1"), fmcorr::Fnv1a64("Frame=1 "));
  EXPECT_NE(fmcorr::Fnv1a64("Frame=1"), fmcorr::Fnv1a64("frame=1"));
}

}  // namespace
