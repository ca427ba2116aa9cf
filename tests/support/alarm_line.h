// Test support: a line of the alarm port's (and the replay file's) format.
#ifndef FMCC_TESTS_SUPPORT_ALARM_LINE_H_
#define FMCC_TESTS_SUPPORT_ALARM_LINE_H_

#include <string>

namespace fmcc_test {

// A record of `kind` (a clear, 9, comes with its clear status set), ne type
// 5, severity 2, not acknowledged, ended by a line end.
inline std::string Record(int kind, long csn, int group, int alarm,
                          const std::string& location) {
  return std::to_string(kind) + "," + std::to_string(csn) + "," +
         std::to_string(group) + "," + std::to_string(alarm) + ",5,2,0," +
         (kind == 9 ? "1" : "0") + ",0," + location + "\n";
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_ALARM_LINE_H_
