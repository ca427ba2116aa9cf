// A `fmcorr serve` child process and the client helpers shared by the serve,
// soak and outage tests: a fresh working directory, the server on free
// loopback ports, its alarm port, metrics and database reached from the
// test. Every wait is bounded.
#ifndef FMCC_TESTS_SOAK_SERVE_CHILD_H_
#define FMCC_TESTS_SOAK_SERVE_CHILD_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fmhost/sqlapi.h"

namespace fmcc_soak {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number after "key": in a JSON text (its first occurrence), or -1.
inline long JsonInt(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const size_t at = json.find(k);
  if (at == std::string::npos) return -1;
  return std::strtol(json.c_str() + at + k.size(), nullptr, 10);
}

// Polls `ready` every 20 ms until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

inline int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes, `until` (when not empty) has been read, or
// `limit` passes.
inline std::string ReadUntil(int fd, const std::string& until,
                             std::chrono::seconds limit) {
  std::string got;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!until.empty() && got.find(until) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Reads until the peer closes or `limit` passes.
inline std::string ReadToEnd(int fd, std::chrono::seconds limit) {
  return ReadUntil(fd, "", limit);
}

// The value of the sample `name` (labels included, as written) in a
// metrics text, or -1 when it is not there.
inline double Sample(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + " ") == 0)
      return std::strtod(line.c_str() + name.size() + 1, nullptr);
  return -1;
}

// One line of the alarm port's format.
inline std::string Record(int kind, long csn, int group, int alarm,
                          const std::string& location) {
  return std::to_string(kind) + "," + std::to_string(csn) + "," +
         std::to_string(group) + "," + std::to_string(alarm) + ",5,2,0," +
         (kind == 9 ? "1" : "0") + ",0," + location + "\n";
}

struct Result {
  int rc = -1;
  std::string out, err;
};

// Runs the fmcorr program `bin` once on the working directory `dir`.
inline Result RunFmcorr(const std::string& bin, const fs::path& dir,
                        const std::vector<std::string>& args,
                        const fs::path& scratch) {
  std::string cmd =
      "env -u FMCC_CONFIG " + Quote(bin) + " --dir " + Quote(dir.string());
  for (const std::string& a : args) cmd += " " + Quote(a);
  const fs::path out = scratch.string() + ".out",
                 err = scratch.string() + ".err";
  cmd += " </dev/null >" + Quote(out.string()) + " 2>" + Quote(err.string());
  const int status = std::system(cmd.c_str());
  Result r;
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

// Sets `key` in the settings file made by fmcorr init: its line (active or
// commented) is replaced, or one is added.
inline void SetSetting(const fs::path& file, const std::string& key,
                       const std::string& value) {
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

// Runs `sql` on the database of the connection string `connect` and
// returns the first column of its first row (-1 when there is none or the
// statement fails).
inline long DbLongAt(const std::string& connect, const std::string& sql,
                     std::string* error = nullptr) {
  try {
    SAConnection conn;
    conn.Connect(connect);
    SACommand cmd(&conn, sql);
    cmd.Execute();
    return cmd.FetchNext() ? cmd.Field(0).asLong() : -1;
  } catch (const SAException& e) {
    if (error != nullptr) *error = e.ErrText();
    return -1;
  }
}

// The same on the SQLite database `db`.
inline long DbLong(const fs::path& db, const std::string& sql,
                   std::string* error = nullptr) {
  return DbLongAt("sqlite3://db=" + db.string(), sql, error);
}

// The write lock of an SQLite database, held by a connection of the test
// from Take until Release: the server's writes are refused meanwhile (once
// its busy time-out has passed).
class SqliteWriteLock {
 public:
  explicit SqliteWriteLock(fs::path db) : db_(std::move(db)) {}
  ~SqliteWriteLock() { Release(); }
  SqliteWriteLock(const SqliteWriteLock&) = delete;
  SqliteWriteLock& operator=(const SqliteWriteLock&) = delete;

  // Takes the lock, waiting up to `limit` for a write under way to end;
  // false with the database's last answer in `error` when it cannot.
  bool Take(std::chrono::seconds limit, std::string* error) {
    conn_ = std::make_unique<SAConnection>();
    return WaitFor(
        [&] {
          try {
            if (!conn_->isConnected())
              conn_->Connect("sqlite3://db=" + db_.string(), 100);
            SACommand(conn_.get(), "begin exclusive").Execute();
            return true;
          } catch (const SAException& e) {
            *error = e.ErrText();
            return false;
          }
        },
        limit);
  }
  void Release() {
    if (!conn_) return;
    try {
      SACommand(conn_.get(), "rollback").Execute();
    } catch (const SAException&) {
    }
    conn_.reset();
  }

 private:
  fs::path db_;
  std::unique_ptr<SAConnection> conn_;
};

// The resident set of `pid` in KiB (VmRSS), or -1.
inline long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The server: started on a working directory, stopped by a signal.
class ServeChild {
 public:
  ServeChild(std::string bin, fs::path dir, fs::path output)
      : bin_(std::move(bin)), dir_(std::move(dir)), out_(std::move(output)) {}
  ~ServeChild() { Stop(SIGKILL, std::chrono::seconds(10)); }
  ServeChild(const ServeChild&) = delete;
  ServeChild& operator=(const ServeChild&) = delete;

  // Starts `fmcorr --json serve` with `extra` options and waits for its
  // ready line; false (with the output so far in `why`) when it does not
  // come.
  bool Start(const std::vector<std::string>& extra, std::string* why) {
    std::vector<std::string> args = {bin_,         "--dir", dir_.string(),
                                     "--json",     "serve", "--metrics",
                                     "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // A restart must not read the last run's ready line.
    std::error_code ec;
    fs::remove(out_, ec);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      unsetenv("FMCC_CONFIG");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(bin_.c_str(), argv.data());
      _exit(127);
    }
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

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    status_ = status;
    pid_ = 0;
    return false;
  }

  // Sends `sig` and waits up to `limit` for the exit; false when it does
  // not come (the process is then killed).
  bool Stop(int sig, std::chrono::seconds limit) {
    if (pid_ <= 0) return true;
    kill(pid_, sig);
    if (WaitFor([&] { return !Running(); }, limit)) return true;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = 0;
    return false;
  }

  // The exit code, or -1 when it did not exit by itself.
  int exitCode() const {
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  std::string Metrics() const {
    const int fd = Connect(metricsPort_);
    if (fd < 0) return "";
    SendAll(fd, "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    std::string r = ReadToEnd(fd, std::chrono::seconds(30));
    close(fd);
    return r;
  }
  double Figure(const std::string& name) const {
    return Sample(Metrics(), name);
  }

  std::string At() const { return "127.0.0.1:" + std::to_string(corbaPort_); }
  pid_t pid() const { return pid_; }
  int alarmPort() const { return alarmPort_; }
  std::string output() const { return Slurp(out_); }

 private:
  std::string bin_;
  fs::path dir_, out_;
  pid_t pid_ = 0;
  int status_ = -1;
  long corbaPort_ = 0;
  int alarmPort_ = 0, metricsPort_ = 0;
};

}  // namespace fmcc_soak

#endif  // FMCC_TESTS_SOAK_SERVE_CHILD_H_
