// Test support: a memory figure of a running process, from /proc.
#ifndef FMCC_TESTS_SUPPORT_PROC_STATUS_H_
#define FMCC_TESTS_SUPPORT_PROC_STATUS_H_

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace fmcc_test {

// A field of /proc/PID/status in KiB ("VmHWM:", "VmRSS:"), or -1 when the
// process or the field is not there.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size(), field) == 0)
      return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_PROC_STATUS_H_
