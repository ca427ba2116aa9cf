// Test support: the whole content of a file as a string.
#ifndef FMCC_TESTS_SUPPORT_FILE_TEXT_H_
#define FMCC_TESTS_SUPPORT_FILE_TEXT_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fmcc_test {

// The bytes of `p` as they are (no line-end translation); empty when the
// file cannot be read.
inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_FILE_TEXT_H_
