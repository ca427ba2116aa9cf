// Test support: a setting changed in the settings file fmcorr init writes.
#ifndef FMCC_TESTS_SUPPORT_SETTINGS_FILE_H_
#define FMCC_TESTS_SUPPORT_SETTINGS_FILE_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/file_text.h"

namespace fmcc_test {

// Sets `key` to `value` in `file`: its line (active or commented out with
// "# ") is replaced, or one is added at the end.
inline void SetSetting(const std::filesystem::path& file,
                       const std::string& key, const std::string& value) {
  std::istringstream in(Slurp(file));
  std::string line, out;
  bool done = false;
  while (std::getline(in, line)) {
    const std::string bare =
        line.compare(0, 2, "# ") == 0 ? line.substr(2) : line;
    if (!done && bare.compare(0, key.size() + 1, key + " ") == 0) {
      line = key + " = " + value;
      done = true;
    }
    out += line + "\n";
  }
  if (!done) out += key + " = " + value + "\n";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << out;
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_SETTINGS_FILE_H_
