// Test support: a program run by the test as a child process, started
// without a shell (the arguments reach it as they are), and waited for
// within a bound.
#ifndef FMCC_TESTS_SUPPORT_CHILD_PROCESS_H_
#define FMCC_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fmcc_test {

// How a child is started. The descriptors are the caller's: the child gets
// copies as its standard input, output and error, and the caller closes
// its own.
struct ChildOptions {
  // args[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> args;
  std::string workDir;                // empty: this process's
  std::vector<std::string> unsetEnv;  // names left out of the environment
  std::vector<std::string> setEnv;    // "NAME=value", added
  int stdinFd = -1;                   // -1: /dev/null
  int stdoutFd = -1;                  // -1: this process's
  int stderrFd = -1;                  // -1: this process's
  rlim_t fdLimit = 0;                 // not 0: the descriptor limit, both
};

// One child process: Start, then Running/Wait/Stop. The destructor kills a
// child still running (SIGKILL) and reaps it, so no test leaves one behind;
// and a child is killed by the kernel when the thread that started it ends,
// so a test that crashes or is killed leaves none behind either. REQUIRES:
// Start is called from a thread that lives as long as the child should
// (the test's own thread).
// Everything the child needs is prepared before the fork: only
// async-signal-safe calls run between fork and exec, so a test with other
// threads may start children. One thread uses an object at a time.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(SIGKILL, std::chrono::seconds(10)); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False with the reason in `error` when the program is not found or the
  // fork fails; a program that cannot be executed exits 127.
  bool Start(const ChildOptions& o, std::string* error) {
    Stop(SIGKILL, std::chrono::seconds(10));
    status_ = -1;
    if (o.args.empty()) {
      *error = "no program";
      return false;
    }
    const std::string program = Find(o.args[0]);
    if (program.empty()) {
      *error = "no program " + o.args[0];
      return false;
    }
    std::vector<std::string> args = o.args;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      const auto named = [&name](const std::string& s) {
        return s == name || s.compare(0, name.size() + 1, name + "=") == 0;
      };
      if (std::none_of(o.unsetEnv.begin(), o.unsetEnv.end(), named) &&
          std::none_of(o.setEnv.begin(), o.setEnv.end(), named))
        env.push_back(entry);
    }
    env.insert(env.end(), o.setEnv.begin(), o.setEnv.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int in = o.stdinFd >= 0 ? o.stdinFd : devNull;
    const rlimit limit{o.fdLimit, o.fdLimit};

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Killed with the test, however it ends (a crash, an abort, a
      // timeout's SIGKILL): the kernel sends SIGKILL when the thread that
      // forked ends. The parent may have gone before the request was made.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(126);
      if (!Give(in, 0) || !Give(o.stdoutFd, 1) || !Give(o.stderrFd, 2))
        ::_exit(126);
      if (!o.workDir.empty() && ::chdir(o.workDir.c_str()) != 0) ::_exit(126);
      if (o.fdLimit > 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (devNull >= 0) ::close(devNull);
    if (pid_ < 0) {
      pid_ = 0;
      *error = std::string("fork: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // True while the child runs; reaps it once it has exited.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    status_ = status;
    pid_ = 0;
    return false;
  }

  // Waits up to `limit` for the exit; false when the child still runs.
  bool Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    while (Running()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
  }

  // Sends `sig` and waits up to `limit` for the exit; when it does not
  // come, kills the child and returns false.
  bool Stop(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    ::kill(pid_, sig);
    if (Wait(limit)) return true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = 0;
    return false;
  }

  // The exit code; -1 while the child runs, when it was never started or
  // when a signal ended it.
  int exitCode() const {
    return pid_ == 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  // The child's id while it runs, else 0.
  pid_t pid() const { return pid_; }

 private:
  // `name` as a path to run: itself when it holds a slash, else the first
  // executable of that name in PATH; empty when there is none.
  static std::string Find(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
      const size_t end = std::min(dirs.find(':', at), dirs.size());
      const std::string candidate =
          (end > at ? dirs.substr(at, end - at) : std::string(".")) + "/" +
          name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      at = end + 1;
    }
    return std::string();
  }

  // In the child: `fd` as descriptor `target` (-1: left as it is).
  static bool Give(int fd, int target) {
    if (fd < 0) return true;
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
  }

  pid_t pid_ = 0;
  int status_ = -1;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_CHILD_PROCESS_H_
