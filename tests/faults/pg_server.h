// A PostgreSQL server of the fault test's own (never the suite's shared
// one), made in a temporary directory, that the test stops and starts.
#ifndef FMCC_TESTS_FAULTS_PG_SERVER_H_
#define FMCC_TESTS_FAULTS_PG_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace fmcc_fault {

// The directory of the server programs (initdb, pg_ctl) of the newest
// version installed under /usr/lib/postgresql; empty when there is none.
std::string PostgresBin();

// A cluster in a temporary directory, reached only through a socket there.
// As root the server runs as the postgres user. A watchdog process stops
// the server and removes the directory if this process ends on any path
// without doing so; the destructor does both otherwise. Driven by one
// thread; the connection strings may be read from any.
class PgServer {
 public:
  PgServer() = default;
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Makes the cluster with the programs of `bin`; false with `why` when
  // the server cannot be set up.
  bool Create(const std::string& bin, std::string& why);

  // Starts the server and waits until it takes connections.
  bool Start();
  // `mode`: "fast" (sessions are ended) or "immediate" (the server is
  // killed and recovers from its log at the next start).
  bool Stop(const std::string& mode);

  // Through the server's own socket, or through a socket in `hostDir`.
  std::string ConnectString(const std::string& hostDir = "") const;
  const std::string& SocketDir() const { return dir_; }

 private:
  // Runs a server program `program` of bin_ with `args`, as the server's
  // user; its exit code (-1 when a signal ended it). Its output in `out`
  // when given.
  int Run(const std::string& program, const std::vector<std::string>& args,
          std::string* out = nullptr) const;
  void StartWatchdog();

  std::string bin_, dir_, user_;
  std::vector<std::string> runAs_;  // the command prefix that changes user
  bool running_ = false;
  pid_t watchdog_ = -1;
  int watchdogPipe_ = -1;
};

}  // namespace fmcc_fault

#endif  // FMCC_TESTS_FAULTS_PG_SERVER_H_
