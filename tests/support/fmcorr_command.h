// Test support: one command of the built fmcorr program, run to its end.
#ifndef FMCC_TESTS_SUPPORT_FMCORR_COMMAND_H_
#define FMCC_TESTS_SUPPORT_FMCORR_COMMAND_H_

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace fmcc_test {

// Runs `bin` with `--dir dir` (left out when `dir` is empty) and `args`,
// without FMCC_CONFIG in its environment, `input` as its standard input,
// in `cwd` (when not empty). Safe from several threads at once.
inline Result RunFmcorr(const std::string& bin,
                        const std::filesystem::path& dir,
                        const std::vector<std::string>& args,
                        const std::string& input = "",
                        const std::filesystem::path& cwd = {}) {
  ChildOptions o;
  o.args = {bin};
  if (!dir.empty()) o.args.insert(o.args.end(), {"--dir", dir.string()});
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.unsetEnv = {"FMCC_CONFIG"};
  o.workDir = cwd.string();
  return RunProgram(o, input);
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_FMCORR_COMMAND_H_
