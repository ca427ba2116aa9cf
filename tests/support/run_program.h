// Test support: runs a program to its end and keeps what it wrote, the way
// a test asserts on a command: exit code, standard output, standard error.
#ifndef FMCC_TESTS_SUPPORT_RUN_PROGRAM_H_
#define FMCC_TESTS_SUPPORT_RUN_PROGRAM_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/child_process.h"

namespace fmcc_test {

// What a run gave. `rc` is the exit code: 127 when the program was not
// found, -1 when a signal ended it (timedOut tells whether that was the
// bound of the run).
struct Result {
  int rc = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

namespace run_detail {

// An unnamed scratch file (removed at once, gone with its descriptor),
// holding `text`, read from its start.
inline int ScratchFile(const std::string& text) {
  char name[] = "/tmp/fmcc-run-XXXXXX";
  const int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(name);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

inline std::string ReadFrom(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
    text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace run_detail

// Runs `o` (its descriptors are not used) with `input` as its standard
// input, and waits for its end; after `limit` the program is killed. Safe
// to call from several threads at once.
inline Result RunProgram(
    ChildOptions o, const std::string& input = "",
    std::chrono::seconds limit = std::chrono::seconds(300)) {
  Result r;
  const int in = run_detail::ScratchFile(input);
  const int out = run_detail::ScratchFile("");
  const int err = run_detail::ScratchFile("");
  if (in < 0 || out < 0 || err < 0) {
    r.err = "no scratch file for the run";
  } else {
    o.stdinFd = in;
    o.stdoutFd = out;
    o.stderrFd = err;
    ChildProcess child;
    std::string why;
    if (!child.Start(o, &why)) {
      r.rc = 127;
      r.err = why;
    } else {
      r.timedOut = !child.Wait(limit);
      if (r.timedOut) child.Stop(SIGKILL, std::chrono::seconds(10));
      r.rc = child.exitCode();
      r.out = run_detail::ReadFrom(out);
      r.err = run_detail::ReadFrom(err);
    }
  }
  for (int fd : {in, out, err})
    if (fd >= 0) ::close(fd);
  return r;
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_RUN_PROGRAM_H_
