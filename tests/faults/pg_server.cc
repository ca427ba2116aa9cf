/*
 * Sets up a throwaway PostgreSQL cluster and runs its programs as child processes, under another
 * user when the test is root. Create has to come first, since it fixes the directory, the user and
 * the command prefix that Start, Stop and the watchdog build on. The watchdog is a forked child
 * blocked on a pipe whose write end this process holds, so the end of this process wakes it.
 */
#include "faults/pg_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "support/run_program.h"

namespace fmcc_fault {

std::string PostgresBin() {
  std::string found;
  // With an error code the iterator does not throw: a missing directory gives an empty loop and an
  // empty result.
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    if (::access((bin + "/initdb").c_str(), X_OK) == 0 &&
        ::access((bin + "/pg_ctl").c_str(), X_OK) == 0)
      found = bin;
  }
  return found;
}

bool PgServer::Create(const std::string& bin, std::string& why) {
  bin_ = bin;
  char tmpl[] = "/tmp/fmcc-fault-pg.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    why = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  user_ = ::getpwuid(::geteuid()) ? ::getpwuid(::geteuid())->pw_name : "";
  if (::geteuid() == 0) {
    const passwd* pg = ::getpwnam("postgres");
    // mkdtemp makes the directory for its owner alone, so the postgres user could not use it
    // without the change of owner.
    if (pg == nullptr || ::chown(dir_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
      why = "no postgres user to run the server as";
      return false;
    }
    runAs_ = {"runuser", "-u", "postgres", "--"};
    user_ = "postgres";
  }
  // Needs bin_, dir_ and runAs_, which go into its command, and comes before initdb so that a test
  // that dies during initdb is cleaned up too.
  StartWatchdog();
  std::string out;
  if (Run("initdb",
          {"-D", dir_ + "/data", "-A", "trust", "-U", user_, "-E", "SQL_ASCII",
           "--locale=C", "-N"},
          &out) != 0) {
    // The end of what it said, where the reason is.
    why = "initdb failed: " +
          (out.size() > 2000 ? out.substr(out.size() - 2000) : out);
    return false;
  }
  return true;
}

bool PgServer::Start() {
  // An empty listen_addresses turns TCP off and -k puts the socket in dir_. Without fsync, data
  // still survives an immediate stop, because the operating system keeps running.
  running_ =
      Run("pg_ctl",
          {"-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60",
           "-o", "-c listen_addresses='' -k " + dir_ + " -c fsync=off",
           "start"}) == 0;
  return running_;
}

bool PgServer::Stop(const std::string& mode) {
  const bool ok = Run("pg_ctl", {"-D", dir_ + "/data", "-m", mode, "-w", "-t",
                                 "60", "stop"}) == 0;
  // After a failed stop running_ stays true, so the destructor tries again.
  if (ok) running_ = false;
  return ok;
}

std::string PgServer::ConnectString(const std::string& hostDir) const {
  return "postgresql://host=" + (hostDir.empty() ? dir_ : hostDir) +
         " user=" + user_ + " dbname=postgres";
}

PgServer::~PgServer() {
  if (running_) Stop("immediate");
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Closing the pipe wakes the watchdog, whose cleanup then repeats work already done above;
  // waitpid keeps it from staying a zombie.
  if (watchdogPipe_ >= 0) {
    ::close(watchdogPipe_);
    int status = 0;
    ::waitpid(watchdog_, &status, 0);
  }
}

int PgServer::Run(const std::string& program,
                  const std::vector<std::string>& args,
                  std::string* out) const {
  fmcc_test::ChildOptions o;
  o.args = runAs_;
  o.args.push_back(bin_ + "/" + program);
  o.args.insert(o.args.end(), args.begin(), args.end());
  const fmcc_test::Result r = fmcc_test::RunProgram(o);
  if (out != nullptr) *out = r.out + r.err;
  return r.rc;
}

void PgServer::StartWatchdog() {
  const std::string run =
      runAs_.empty() ? std::string() : "runuser -u postgres -- ";
  const std::string cleanup = run + bin_ + "/pg_ctl -D " + dir_ +
                              "/data -m immediate -w stop >/dev/null 2>&1;"
                              " rm -rf " +
                              dir_;
  int fds[2];
  // Close-on-exec keeps the write end out of the programs started later. A server that inherited
  // it would hold the pipe open after this process ends, and the watchdog would never wake.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    char c;
    // Nothing is ever written, so read returns 0 once the last write end is closed; an interrupted
    // read gives -1 and is repeated.
    while (::read(fds[0], &c, 1) != 0) {
    }
    ::execl("/bin/sh", "sh", "-c", cleanup.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  watchdog_ = pid;
  watchdogPipe_ = fds[1];
}

}  // namespace fmcc_fault
