// Test support: `fmcorr serve` as a child process of the test, on a
// working directory made by `fmcorr init`, its ports free loopback ports
// read from its ready line. Every wait is bounded.
#ifndef FMCC_TESTS_SUPPORT_SERVE_CHILD_H_
#define FMCC_TESTS_SUPPORT_SERVE_CHILD_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"
#include "support/file_text.h"
#include "support/json_field.h"
#include "support/metrics_text.h"
#include "support/wait_for.h"

namespace fmcc_test {

// The server: started on a working directory, its standard output and
// error both in the file `output`, stopped by a signal (killed, at the
// latest, on destruction). One thread drives an object at a time; the
// ports and Metrics() may be read from others while it runs.
class ServeChild {
 public:
  ServeChild(std::string bin, std::filesystem::path dir,
             std::filesystem::path output)
      : bin_(std::move(bin)), dir_(std::move(dir)), out_(std::move(output)) {}
  ServeChild(const ServeChild&) = delete;
  ServeChild& operator=(const ServeChild&) = delete;

  // The descriptor limit (soft and hard) of the next start; 0: inherited.
  void setFdLimit(rlim_t limit) { fdLimit_ = limit; }

  // Starts `fmcorr --json serve --metrics 127.0.0.1:0` with `extra`
  // options, without FMCC_CONFIG, and does not wait.
  bool Launch(const std::vector<std::string>& extra, std::string* why) {
    ChildOptions o;
    o.args = {bin_,    "--dir",     dir_.string(), "--json",
              "serve", "--metrics", "127.0.0.1:0"};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.unsetEnv = {"FMCC_CONFIG"};
    o.fdLimit = fdLimit_;
    corbaPort_ = alarmPort_ = metricsPort_ = 0;
    // A restart must not read the last run's ready line.
    std::error_code ec;
    std::filesystem::remove(out_, ec);
    const int fd =
        ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      *why = "cannot write " + out_.string();
      return false;
    }
    o.stdoutFd = o.stderrFd = fd;
    const bool started = child_.Start(o, why);
    ::close(fd);
    return started;
  }

  // Launch, then waits up to two minutes for the ready line; false (with
  // the output so far in `why`) when it does not come.
  bool Start(const std::vector<std::string>& extra, std::string* why) {
    if (!Launch(extra, why)) return false;
    WaitFor(
        [&] { return JsonInt(Slurp(out_), "metrics_port") > 0 || !Running(); },
        std::chrono::seconds(120));
    const std::string ready = Slurp(out_);
    corbaPort_ = JsonInt(ready, "port");
    alarmPort_ = static_cast<int>(JsonInt(ready, "alarm_port"));
    metricsPort_ = static_cast<int>(JsonInt(ready, "metrics_port"));
    if (corbaPort_ > 0 && alarmPort_ > 0 && metricsPort_ > 0) return true;
    *why = ready;
    return false;
  }

  bool Running() { return child_.Running(); }

  // Sends `sig` and waits up to `limit` for the exit; false when it does
  // not come (the process is then killed).
  bool Stop(int sig, std::chrono::milliseconds limit) {
    return child_.Stop(sig, limit);
  }

  // The exit code, or -1 while it runs or when it did not exit by itself.
  int exitCode() const { return child_.exitCode(); }

  // The metrics text (HTTP head included), empty when none came.
  std::string Metrics() const {
    return HttpGet(metricsPort_, "/metrics", std::chrono::seconds(60));
  }
  double Figure(const std::string& name) const {
    return Sample(Metrics(), name);
  }

  std::string At() const { return "127.0.0.1:" + std::to_string(corbaPort_); }
  pid_t pid() const { return child_.pid(); }
  long corbaPort() const { return corbaPort_; }
  int alarmPort() const { return alarmPort_; }
  int metricsPort() const { return metricsPort_; }
  const std::filesystem::path& outputFile() const { return out_; }
  std::string output() const { return Slurp(out_); }

 private:
  std::string bin_;
  std::filesystem::path dir_, out_;
  rlim_t fdLimit_ = 0;
  ChildProcess child_;
  long corbaPort_ = 0;
  int alarmPort_ = 0, metricsPort_ = 0;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_SERVE_CHILD_H_
