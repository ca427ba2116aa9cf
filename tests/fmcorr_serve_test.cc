// End-to-end tests of `fmcorr serve`: the built program runs in a fresh
// working directory on free loopback ports; the tests feed its alarm port,
// change rules over its remote interface with `fmcorr simple --remote`,
// scrape its metrics and stop it with a signal. Every wait is bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/alarm_line.h"
#include "support/db_value.h"
#include "support/fmcorr_command.h"
#include "support/json_field.h"
#include "support/loopback.h"
#include "support/metrics_text.h"
#include "support/proc_status.h"
#include "support/serve_child.h"
#include "support/sqlite_write_lock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/work_dir_db.h"

namespace {

using fmcc_test::Connect;
using fmcc_test::JsonInt;
using fmcc_test::Record;
using fmcc_test::Result;
using fmcc_test::Sample;
using fmcc_test::SendAll;
using fmcc_test::Slurp;
using fmcc_test::StatusKiB;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: the sanitizer builds run several times slower.
constexpr std::chrono::seconds kDeadline{60};

// Polls `ready` until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& ready) {
  return fmcc_test::WaitFor(ready, kDeadline);
}

// Reads until the peer closes, `until` has been read, or the deadline.
std::string ReadFrom(int fd, const std::string& until = "") {
  return fmcc_test::ReadUntil(fd, until, kDeadline);
}

// One connection to `port`: all of `sent`, then the answer until the
// server closes (or the deadline).
bool Exchange(int port, const std::string& sent, std::string* answer) {
  return fmcc_test::Exchange(port, sent, kDeadline, answer);
}

const char kHeader[] =
    "kind,csn,group_id,alarm_id,ne_type,severity,ack_status,clear_status,"
    "ack_utc_time,location\n";

class FmcorrServe : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  Result Run(const fs::path& dir, const std::vector<std::string>& args) {
    return fmcc_test::RunFmcorr(FMCORR_BIN, dir, args);
  }

  void Init(const fs::path& dir) {
    const Result r = Run(dir, {"init"});
    ASSERT_EQ(r.rc, 0) << r.err;
  }

  // Starts the server (with the descriptor limit fdLimit_, soft and hard,
  // when set) and waits for its ready line.
  void Start(const std::vector<std::string>& extra = {}) {
    std::string why;
    serve_.setFdLimit(fdLimit_);
    ASSERT_TRUE(serve_.Start(extra, &why)) << why;
    corbaPort_ = serve_.corbaPort();
    alarmPort_ = serve_.alarmPort();
    metricsPort_ = serve_.metricsPort();
  }

  void Launch(const std::vector<std::string>& extra) {
    std::string why;
    serve_.setFdLimit(fdLimit_);
    ASSERT_TRUE(serve_.Launch(extra, &why)) << why;
  }

  bool Running() { return serve_.Running(); }

  // Sends `sig` and waits for the exit; false when it does not come.
  bool Stop(int sig) { return serve_.Stop(sig, kDeadline); }
  // The exit code once stopped, -1 when it did not exit by itself.
  int ExitCode() const { return serve_.exitCode(); }
  pid_t Pid() const { return serve_.pid(); }

  std::string Metrics() { return serve_.Metrics(); }
  double Figure(const std::string& name) { return Sample(Metrics(), name); }

  // Runs `sql` (one count) on the working directory's database.
  long Count(const std::string& sql) {
    std::vector<fmcc_test::TextRow> rows;
    std::string error;
    if (!fmcc_test::WorkDirRows(dir_, tmp_ / "test-trace.log", sql, &rows,
                                &error)) {
      ADD_FAILURE() << sql << ": " << error;
      return -1;
    }
    return rows.empty() ? -1 : std::stol(rows[0].at(0));
  }

  std::string At() const { return serve_.At(); }

  fmcc_test::TempDir tmp_{"fmcorr-serve-"};
  fs::path dir_ = tmp_ / "var", out_ = tmp_ / "serve.out";
  fmcc_test::ServeChild serve_{FMCORR_BIN, dir_, out_};
  rlim_t fdLimit_ = 0;
  long corbaPort_ = 0;
  int alarmPort_ = 0, metricsPort_ = 0;
};

TEST_F(FmcorrServe, StoresEveryRecordItTookAndShowsItInItsMetrics) {
  Init(dir_);
  Start();

  // Two clients at once, 1500 records each; the first sends no header and
  // a malformed line as its line 10, the second begins with the header.
  constexpr int kPerClient = 1500;
  std::string a, b = kHeader;
  for (int i = 0; i < kPerClient; ++i) {
    if (i == 9) a += "1,x,2,3\n";
    a += Record(1, 1 + i, 7, 100 + i % 5, "Shelf=" + std::to_string(i));
    b += Record(1, 1 + kPerClient + i, 7, 200 + i % 5,
                "Frame=1, Slot=" + std::to_string(i));
  }
  std::string answerA, answerB;
  std::thread ta([&] { EXPECT_TRUE(Exchange(alarmPort_, a, &answerA)); });
  std::thread tb([&] { EXPECT_TRUE(Exchange(alarmPort_, b, &answerB)); });
  ta.join();
  tb.join();
  EXPECT_EQ(answerA.rfind("ERR 10 ", 0), 0u) << answerA;
  EXPECT_EQ(std::count(answerA.begin(), answerA.end(), '\n'), 1) << answerA;
  EXPECT_EQ(answerB, "");

  constexpr int kFirst = 2 * kPerClient;
  ASSERT_TRUE(WaitFor([&] {
    return Figure("fmcorr_records_stored_total") >= kFirst;
  })) << Metrics();
  std::string m = Metrics();
  EXPECT_EQ(Sample(m, "fmcorr_records_received_total"), kFirst) << m;
  EXPECT_EQ(Sample(m, "fmcorr_records_stored_total"), kFirst);
  EXPECT_EQ(Sample(m, "fmcorr_lines_refused_total"), 1);
  EXPECT_EQ(Sample(m, "fmcorr_input_buffer_records{engine=\"0\"}"), 0);
  EXPECT_EQ(Sample(m, "fmcorr_output_buffer_records"), 0);
  EXPECT_EQ(Sample(m, "fmcorr_storm_state"), 1);
  EXPECT_EQ(Sample(m, "fmcorr_buffer_blocked"), 0);
  EXPECT_EQ(Sample(m, "fmcorr_records_bypassed_total"), 0);
  EXPECT_EQ(Sample(m, "fmcorr_alarms_correlated_total"), 0);
  EXPECT_EQ(Sample(m, "fmcorr_rules{kind=\"frequency\"}"), 0);
  EXPECT_EQ(Sample(m, "fmcorr_database_errors_total"), 0);

  // A rule added over the remote interface covers its alarm from then on;
  // a caller with another key is refused and changes nothing.
  const Result add = Run(dir_, {"simple", "add", "--remote", At(), "--kind",
                                "frequency", "--group", "9", "--alarm", "900",
                                "--times", "3", "--seconds", "3600"});
  ASSERT_EQ(add.rc, 0) << add.err;
  const fs::path other = tmp_ / "other";
  Init(other);
  const Result refused =
      Run(other, {"simple", "add", "--remote", At(), "--kind", "intermittent",
                  "--group", "9", "--alarm", "901", "--times", "3", "--seconds",
                  "60"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_NE(refused.err.find("refused the access key"), std::string::npos)
      << refused.err;

  // Raises of one source, each followed by its clear: the rule the remote
  // call added (3 raises within the hour) makes the third frequent and
  // folds the rest into it; the engines took it without a restart.
  constexpr int kCovered = 20;
  std::string c;
  for (int i = 0; i < kCovered; ++i) {
    c += Record(1, 5001 + i, 9, 900, "Port=1");
    c += Record(9, 5001 + i, 9, 900, "Port=1");
  }
  {
    const int fd = Connect(alarmPort_);
    ASSERT_TRUE(SendAll(fd, c));
    close(fd);
  }
  constexpr int kSecond = kFirst + 2 * kCovered;
  ASSERT_TRUE(WaitFor([&] {
    return Figure("fmcorr_records_stored_total") >= kSecond;
  })) << Metrics();
  m = Metrics();
  EXPECT_EQ(Sample(m, "fmcorr_records_received_total"), kSecond) << m;
  EXPECT_EQ(Sample(m, "fmcorr_alarms_correlated_total"), kCovered - 2);
  EXPECT_EQ(Sample(m, "fmcorr_records_released_total"),
            Sample(m, "fmcorr_records_held_total"));
  EXPECT_EQ(Sample(m, "fmcorr_rules{kind=\"frequency\"}"), 1);
  EXPECT_EQ(Sample(m, "fmcorr_rules{kind=\"intermittent\"}"), 0);
  EXPECT_EQ(Sample(m, "fmcorr_events_total"), 1);
  EXPECT_GE(Sample(m, "fmcorr_audit_records_total{outcome=\"written\"}"), 2);
  EXPECT_EQ(Sample(m, "fmcorr_audit_records_total{outcome=\"failed\"}"), 0);

  // Records sent just before the stop signal are stored all the same.
  constexpr int kLast = 500;
  std::string d;
  for (int i = 0; i < kLast; ++i)
    d += Record(1, 6001 + i, 7, 300, "Last=" + std::to_string(i));
  const int fd = Connect(alarmPort_);
  ASSERT_TRUE(SendAll(fd, d));
  ASSERT_TRUE(Stop(SIGTERM)) << "no exit after SIGTERM";
  close(fd);
  ASSERT_NE(ExitCode(), -1) << Slurp(out_);
  EXPECT_EQ(ExitCode(), 0) << Slurp(out_);
  constexpr int kAll = kSecond + kLast;
  const std::string out = Slurp(out_);
  EXPECT_EQ(JsonInt(out, "received"), kAll) << out;
  EXPECT_EQ(JsonInt(out, "lost"), 0) << out;
  // The run's id, in the ready line and the stopped line, is on its rows.
  const long run = JsonInt(out, "run_id");
  EXPECT_GT(run, 0) << out;
  const size_t stopped = out.find("{\"stopped\":");
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_EQ(JsonInt(out.substr(stopped), "run_id"), run) << out;
  EXPECT_EQ(Count("select count(*) from tbl_alarm_log where RunId = " +
                  std::to_string(run)),
            kAll);

  EXPECT_EQ(Count("select count(*) from tbl_alarm_log"), kAll);
  EXPECT_EQ(Count("select count(distinct Csn) from tbl_alarm_log"),
            kAll - kCovered);
  EXPECT_EQ(Count("select count(*) from tbl_alarm_log where Location = "
                  "'Frame=1, Slot=1499'"),
            1);
  EXPECT_EQ(Count("select count(*) from tbl_audit_log where OperationName = "
                  "'Refused_Remote_Call'"),
            1);
  EXPECT_EQ(Count("select count(*) from tbl_audit_log where OperationName <> "
                  "'Refused_Remote_Call' and Result = 33000"),
            1);
  const std::string key = Slurp(dir_ / "remote.key");
  ASSERT_FALSE(key.empty());
  for (const fs::path& p : {out_, dir_ / "trace.log"})
    EXPECT_EQ(Slurp(p).find(key.substr(0, 16)), std::string::npos)
        << p << " shows the access key";
}

TEST_F(FmcorrServe, AlarmPortBoundsLinesAndConnections) {
  Init(dir_);
  Start({"--max-connections", "2"});
  const int one = Connect(alarmPort_);
  const int two = Connect(alarmPort_);
  ASSERT_TRUE(WaitFor([&] { return Figure("fmcorr_alarm_connections") == 2; }));
  const int three = Connect(alarmPort_);
  EXPECT_EQ(ReadFrom(three), "ERR 0 too many connections\n");
  close(three);

  // A line over the limit is refused and the next line read as usual, on
  // the same connection.
  ASSERT_TRUE(SendAll(one, std::string(70000, '7') + "\n" +
                               Record(1, 1, 2, 3, "After=long") + "bad\n"));
  EXPECT_EQ(ReadFrom(one, "ERR 3"),
            "ERR 1 longer than 65536 bytes\nERR 3 expected 10 fields, found "
            "1\n");
  ASSERT_TRUE(
      WaitFor([&] { return Figure("fmcorr_records_stored_total") == 1; }));
  EXPECT_EQ(Figure("fmcorr_alarm_connections_refused_total"), 1);
  close(one);
  close(two);
  ASSERT_TRUE(Stop(SIGINT));
  ASSERT_NE(ExitCode(), -1);
  EXPECT_EQ(ExitCode(), 0) << Slurp(out_);
  EXPECT_EQ(Count("select count(*) from tbl_alarm_log where Location = "
                  "'After=long'"),
            1);
}

TEST_F(FmcorrServe, RefusesBadOptionsWithOneLine) {
  Init(dir_);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"serve", "--metrics", "nowhere"}, "--metrics: must be HOST:PORT"},
      {{"serve", "--alarm-bind", "example"},
       "--alarm-bind: 'example' is not an IPv4 address"},
  };
  for (const Case& c : cases) {
    const Result r = Run(dir_, c.args);
    EXPECT_EQ(r.rc, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// More idle peers than the process has descriptors, on the remote
// interface (no key needed to connect) and on the alarm port: the service
// goes on taking alarms, answering metrics and keyed calls.
TEST_F(FmcorrServe, HostilePeersCannotExhaustItsDescriptors) {
  constexpr int kLimit = 256;
  constexpr int kPeers = 300;  // on each port
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 2 * kPeers + 100) GTEST_SKIP() << "too few descriptors";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  Init(dir_);
  fdLimit_ = kLimit;

  // The default bounds do not fit in 256 descriptors: it says so and stops.
  Launch({});
  ASSERT_TRUE(WaitFor([&] { return !Running(); }));
  EXPECT_EQ(ExitCode(), 1);
  EXPECT_NE(Slurp(out_).find("the descriptor limit is 256, the connection "
                             "bounds need"),
            std::string::npos)
      << Slurp(out_);

  Start({"--max-connections", "16", "--max-remote-connections", "32",
         "--idle-seconds", "1"});
  std::vector<int> orbPeers, alarmPeers;
  for (int i = 0; i < kPeers; ++i) {
    orbPeers.push_back(Connect(static_cast<int>(corbaPort_)));
    alarmPeers.push_back(Connect(alarmPort_));
    ASSERT_GE(orbPeers.back(), 0);
    ASSERT_GE(alarmPeers.back(), 0);
  }
  EXPECT_EQ(Figure("fmcorr_records_stored_total"), 0) << Metrics();

  // Every idle peer is shed: turned away over the bound, or closed once
  // idle; then a new sender gets in and the keyed call gets through.
  const auto end = Clock::now() + kDeadline;
  int open = 0;
  for (int fd : alarmPeers) open += fmcc_test::ClosedByPeer(fd, end) ? 0 : 1;
  EXPECT_EQ(open, 0) << "alarm peers still open";
  constexpr int kRecords = 100;
  std::string lines;
  for (int i = 0; i < kRecords; ++i)
    lines += Record(1, 1 + i, 7, 100, "Peer=" + std::to_string(i));
  std::string answer;
  ASSERT_TRUE(Exchange(alarmPort_, lines, &answer));
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(WaitFor([&] {
    return Figure("fmcorr_records_stored_total") == kRecords;
  })) << Metrics();
  open = 0;
  for (int fd : orbPeers) open += fmcc_test::ClosedByPeer(fd, end) ? 0 : 1;
  EXPECT_EQ(open, 0) << "remote interface peers still open";
  const Result list = Run(dir_, {"simple", "list", "--remote", At()});
  EXPECT_EQ(list.rc, 0) << list.err;
  for (int fd : orbPeers) close(fd);
  for (int fd : alarmPeers) close(fd);

  ASSERT_TRUE(Stop(SIGTERM));
  EXPECT_EQ(ExitCode(), 0) << Slurp(out_);
  const std::string trace = Slurp(dir_ / "trace.log");
  // The remote interface turned peers away at its bound (counting those
  // being closed).
  const size_t refusing = trace.find("CorbaServer: refusing connections: ");
  ASSERT_NE(refusing, std::string::npos);
  const std::string line =
      trace.substr(refusing, trace.find('\n', refusing) - refusing);
  EXPECT_NE(line.find(" open, the bound is 32"), std::string::npos) << line;
  EXPECT_EQ(Count("select count(*) from tbl_alarm_log"), kRecords);
}

// A client that sends as fast as it can while the server stops: the stop
// ends, everything it took is stored, and its memory stays where it was
// while serving.
TEST_F(FmcorrServe, StopUnderAFastSenderEndsWithinItsMemory) {
  Init(dir_);
  Start();
  // Several clients, each sending one prepared block over and over: faster
  // than the server can take lines.
  constexpr int kSenders = 4;
  std::string block;
  for (int i = 0; i < 10000; ++i)
    block += Record(1, 1 + i, 7, 100, "Fast=" + std::to_string(i));
  std::atomic<bool> quit{false};
  std::vector<std::thread> senders;
  for (int k = 0; k < kSenders; ++k)
    senders.emplace_back([&] {
      const int fd = Connect(alarmPort_);
      while (!quit && SendAll(fd, block)) {
      }  // until the stop closes it
      close(fd);
    });
  struct Join {
    std::atomic<bool>& quit;
    std::vector<std::thread>& ts;
    ~Join() {
      quit = true;
      for (auto& t : ts) t.join();
    }
  } join{quit, senders};

  ASSERT_TRUE(WaitFor([&] {
    return Figure("fmcorr_records_stored_total") >= 100000;
  })) << Metrics();
  const long serving = StatusKiB(Pid(), "VmHWM:");
  ASSERT_GT(serving, 0);
  const pid_t pid = Pid();
  long peak = serving;
  kill(pid, SIGTERM);
  const bool exited = WaitFor([&] {
    const long hwm = StatusKiB(pid, "VmHWM:");
    peak = std::max(peak, hwm);
    // Far past any bound: the test stops feeding it.
    if (hwm > 4 * serving + 512 * 1024) quit = true;
    return !Running();
  });
  quit = true;
  ASSERT_TRUE(exited) << "no exit after SIGTERM with a client still sending";
  EXPECT_LE(peak, 2 * serving + 64 * 1024)
      << "KiB at the stop, against " << serving << " while serving";
  EXPECT_EQ(ExitCode(), 0) << Slurp(out_);
  const std::string out = Slurp(out_);
  EXPECT_EQ(JsonInt(out, "lost"), 0) << out;
  EXPECT_EQ(Count("select count(*) from tbl_alarm_log"),
            JsonInt(out, "stored"));
}

// The database refuses rows when the stop comes; a second SIGTERM ends
// the drain at once, and the count of records not stored is exact.
TEST_F(FmcorrServe, SecondSignalEndsTheDrainWithTheCountNotStored) {
  Init(dir_);
  Start({"--drain-seconds", "600"});
  auto send = [&](long from, int n) {
    std::string lines;
    for (int i = 0; i < n; ++i)
      lines += Record(1, from + i, 7, 100, "Drain=" + std::to_string(i));
    std::string answer;
    ASSERT_TRUE(Exchange(alarmPort_, lines, &answer));
  };
  send(1, 1000);
  ASSERT_TRUE(WaitFor([&] {
    return Figure("fmcorr_records_stored_total") == 1000;
  })) << Metrics();
  fmcc_test::SqliteWriteLock lock(dir_ / "fmcorr.db");
  std::string why;
  ASSERT_TRUE(lock.Take(std::chrono::seconds(30), &why)) << why;
  constexpr int kHeld = 500;
  send(5001, kHeld);
  ASSERT_TRUE(WaitFor([&] {
    const std::string m = Metrics();
    return Sample(m, "fmcorr_records_received_total") == 1000 + kHeld &&
           Sample(m, "fmcorr_store_write_errors_total") >= 1;
  })) << Metrics();

  kill(Pid(), SIGTERM);
  ASSERT_TRUE(WaitFor([&] {
    return Slurp(dir_ / "trace.log").find("SIGTERM, stopping") !=
           std::string::npos;
  }));
  ASSERT_TRUE(Stop(SIGTERM)) << "the second SIGTERM did not end the drain";
  lock.Release();
  const std::string out = Slurp(out_);
  EXPECT_EQ(ExitCode(), 1) << out;
  EXPECT_EQ(JsonInt(out, "received"), 1000 + kHeld) << out;
  EXPECT_EQ(JsonInt(out, "lost"), kHeld) << out;
  EXPECT_NE(out.find("forced by a second signal: 500 records"),
            std::string::npos)
      << out;
  EXPECT_EQ(Count("select count(*) from tbl_alarm_log"),
            JsonInt(out, "stored"));
}

// The highest "OK <n>" in a text of answers, or 0.
long LastOk(const std::string& answers) {
  long last = 0;
  for (size_t at = answers.find("OK "); at != std::string::npos;
       at = answers.find("OK ", at + 1))
    if (at == 0 || answers[at - 1] == '\n')
      last = std::max(last, std::strtol(answers.c_str() + at + 3, nullptr, 10));
  return last;
}

// Lines from..to of the stream the acknowledged tests send: line i is a
// record of its own, Csn i, location "Seq=i".
std::string SeqLines(long from, long to) {
  std::string lines;
  for (long i = from; i <= to; ++i)
    lines += Record(1, i, 7, 100, "Seq=" + std::to_string(i));
  return lines;
}

// The acknowledged mode through a SIGKILL: the records the server had read
// but not committed (the test holds the database's write lock) die with
// it unacknowledged; the client sends again from the line after its last
// OK to the restarted server, and every line is stored exactly once. A
// resend of lines that were stored already is passed over and counted.
TEST_F(FmcorrServe, AcknowledgedClientLosesNothingThroughAKillAndAResend) {
  Init(dir_);
  Start();
  const fs::path db = dir_ / "fmcorr.db";
  constexpr long kCommitted = 5000, kAll = 10000;
  int fd = Connect(alarmPort_);
  ASSERT_TRUE(SendAll(fd, "ACK kill-1\n" + SeqLines(1, kCommitted)));
  std::string answers = ReadFrom(fd, "OK " + std::to_string(kCommitted) + "\n");
  ASSERT_EQ(LastOk(answers), kCommitted) << answers;

  fmcc_test::SqliteWriteLock lock(db);
  std::string why;
  ASSERT_TRUE(lock.Take(std::chrono::seconds(30), &why)) << why;
  ASSERT_TRUE(SendAll(fd, SeqLines(kCommitted + 1, kAll)));
  ASSERT_TRUE(WaitFor([&] {
    return Figure("fmcorr_records_received_total") == kAll;
  })) << Metrics();
  ASSERT_TRUE(Stop(SIGKILL));
  lock.Release();
  answers += ReadFrom(fd);
  close(fd);
  const long acked = LastOk(answers);
  EXPECT_EQ(acked, kCommitted) << "acknowledged what was not committed";
  EXPECT_EQ(answers.find("ERR"), std::string::npos) << answers;
  EXPECT_EQ(fmcc_test::DbLong(db, "select count(*) from tbl_alarm_log"),
            kCommitted);

  Start();
  ASSERT_TRUE(Exchange(alarmPort_,
                       "ACK kill-1 " + std::to_string(acked + 1) + "\n" +
                           SeqLines(acked + 1, kAll),
                       &answers));
  EXPECT_EQ(LastOk(answers), kAll) << answers;
  EXPECT_EQ(answers.find("ERR"), std::string::npos) << answers;
  EXPECT_EQ(Figure("fmcorr_records_duplicate_total"), 0);

  // Lines stored already, sent again: acknowledged, not stored twice.
  constexpr long kAgain = 100;
  ASSERT_TRUE(Exchange(alarmPort_,
                       "ACK kill-1 " + std::to_string(kAll - kAgain + 1) +
                           "\n" + SeqLines(kAll - kAgain + 1, kAll),
                       &answers));
  EXPECT_EQ(LastOk(answers), kAll) << answers;
  EXPECT_EQ(answers.find("ERR"), std::string::npos) << answers;
  ASSERT_TRUE(Stop(SIGTERM));
  const std::string out = Slurp(out_);
  EXPECT_EQ(ExitCode(), 0) << out;
  EXPECT_EQ(JsonInt(out, "duplicates"), kAgain) << out;
  EXPECT_EQ(JsonInt(out, "lost"), 0) << out;

  // Exactly once, each row with the key of its line.
  auto count = [&](const std::string& where) {
    return fmcc_test::DbLong(db, "select count(*) from tbl_alarm_log " + where);
  };
  EXPECT_EQ(count(""), kAll);
  EXPECT_EQ(count("where Stream = 'kill-1' and Location = 'Seq=' || "
                  "StreamLine and StreamLine between 1 and " +
                  std::to_string(kAll)),
            kAll);
  EXPECT_EQ(fmcc_test::DbLong(
                db, "select count(distinct StreamLine) from tbl_alarm_log"),
            kAll);
}

// replay --to: the file goes to the server in the acknowledged mode; the
// server is killed while nothing of it is committed (the test holds the
// database's write lock) and restarted on the same port; replay connects
// again, resends, and exits 0 once every line is acknowledged, each record
// stored once. A refused line is reported and counts as done; a second
// send of the same file is passed over as duplicates.
TEST_F(FmcorrServe, ReplayToAServerResendsAfterAKillUntilEverythingIsAcked) {
  Init(dir_);
  Start();
  const int port = alarmPort_;
  const fs::path db = dir_ / "fmcorr.db";
  constexpr long kRecords = 3000;
  const fs::path file = tmp_ / "feed.csv";
  {
    std::ofstream f(file, std::ios::binary);
    // Line 1 the header, line 2 refused, lines 3.. records; the last line
    // has no line end.
    std::string lines =
        std::string(kHeader) + "1,x\n" + SeqLines(3, kRecords + 2);
    lines.pop_back();
    f << lines;
  }
  const std::string to = "127.0.0.1:" + std::to_string(port);
  fmcc_test::SqliteWriteLock lock(db);
  std::string why;
  ASSERT_TRUE(lock.Take(std::chrono::seconds(30), &why)) << why;
  Result sent;
  std::thread replay([&] {
    sent = Run(dir_, {"--json", "replay", file.string(), "--to", to, "--stream",
                      "feed-1", "--retry-seconds", "60"});
  });
  const bool read = WaitFor(
      [&] { return Figure("fmcorr_records_received_total") == kRecords; });
  EXPECT_TRUE(read) << Metrics();
  ASSERT_TRUE(Stop(SIGKILL));
  lock.Release();
  EXPECT_EQ(fmcc_test::DbLong(db, "select count(*) from tbl_alarm_log"), 0);
  Start({"--alarm-port", std::to_string(port)});
  replay.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(sent.rc, 0) << sent.out << sent.err;
  EXPECT_EQ(JsonInt(sent.out, "lines"), kRecords + 2) << sent.out;
  EXPECT_EQ(JsonInt(sent.out, "acknowledged"), kRecords + 2) << sent.out;
  EXPECT_EQ(JsonInt(sent.out, "refused"), 1) << sent.out;
  EXPECT_GE(JsonInt(sent.out, "connections"), 2) << sent.out;
  EXPECT_NE(sent.out.find("\"refusals\":[\"line 2: expected 10 fields"),
            std::string::npos)
      << sent.out;

  // Again, under the name of its content: everything is there already.
  Result again = Run(dir_, {"--json", "replay", file.string(), "--to", to});
  EXPECT_EQ(again.rc, 0) << again.out << again.err;
  EXPECT_EQ(JsonInt(again.out, "acknowledged"), kRecords + 2) << again.out;
  const Result other = Run(dir_, {"--json", "replay", file.string(), "--to", to,
                                  "--stream", "feed-1"});
  EXPECT_EQ(other.rc, 0) << other.out << other.err;
  ASSERT_TRUE(Stop(SIGTERM));
  const std::string out = Slurp(out_);
  EXPECT_EQ(JsonInt(out, "duplicates"), kRecords) << out;
  EXPECT_EQ(JsonInt(out, "lost"), 0) << out;
  EXPECT_EQ(fmcc_test::DbLong(db,
                              "select count(*) from tbl_alarm_log where "
                              "Stream = 'feed-1'"),
            kRecords);
  EXPECT_EQ(
      fmcc_test::DbLong(db,
                        "select count(*) from tbl_alarm_log where Stream like "
                        "'feed.csv-%'"),
      kRecords);
  EXPECT_EQ(fmcc_test::DbLong(
                db, "select count(distinct Location) from tbl_alarm_log"),
            kRecords);

  // Nothing to send to: it says so and fails.
  const Result none =
      Run(dir_, {"replay", file.string(), "--to", to, "--retry-seconds", "1"});
  EXPECT_EQ(none.rc, 1) << none.out << none.err;
  EXPECT_NE(none.err.find("gave up after 1 s"), std::string::npos) << none.err;
  EXPECT_EQ(Run(dir_, {"replay", "-", "--to", to}).rc, 2);
}

// A port that takes the connection and never answers: the client gives
// up within its time-out and says why.
TEST_F(FmcorrServe, RemoteClientGivesUpOnAServerThatNeverAnswers) {
  Init(dir_);
  int port = 0;
  // The kernel takes connections, no one reads.
  const int mute = fmcc_test::ListenLoopback(8, &port);
  ASSERT_GE(mute, 0);
  const std::string at = "127.0.0.1:" + std::to_string(port);
  fmcc_test::ChildOptions o;
  o.args = {FMCORR_BIN, "--dir", dir_.string(),      "simple", "list",
            "--remote", at,      "--remote-timeout", "2"};
  o.unsetEnv = {"FMCC_CONFIG"};
  // Killed by the test after a minute, so that a hang shows as a failure.
  const Result r = fmcc_test::RunProgram(o, "", std::chrono::seconds(60));
  close(mute);
  EXPECT_FALSE(r.timedOut) << "it hung";
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find(at + " did not answer within 2 s"), std::string::npos)
      << r.err;
}

// Two clients that send half a request each do not keep others from the
// metrics.
TEST_F(FmcorrServe, MetricsAnswerWhileTwoRequestsAreHalfSent) {
  Init(dir_);
  Start();
  int half[2];
  for (int& fd : half) {
    fd = Connect(metricsPort_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  EXPECT_EQ(Figure("fmcorr_records_stored_total"), 0) << Metrics();
  // Answered while both are still waiting, not once they were dropped.
  for (int fd : half) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a half-sent request was closed first";
    close(fd);
  }
  ASSERT_TRUE(Stop(SIGTERM));
  EXPECT_EQ(ExitCode(), 0) << Slurp(out_);
}

// /status on the metrics port: the report page of the last hour with the
// figures /metrics has, refreshed by the browser; only GET; /metrics as it
// was. A frequency rule folds the repeats of one source, so the rules table
// lists the rule and the alarms it decided for.
TEST_F(FmcorrServe, StatusIsTheReportPageWithTheFiguresOfTheMetrics) {
  Init(dir_);
  Start();
  const Result add = Run(dir_, {"simple", "add", "--remote", At(), "--kind",
                                "frequency", "--group", "9", "--alarm", "900",
                                "--times", "3", "--seconds", "3600"});
  ASSERT_EQ(add.rc, 0) << add.err;
  constexpr int kRaises = 12;
  std::string in;
  for (int i = 0; i < kRaises; ++i) in += Record(1, 7001 + i, 9, 900, "P=1");
  std::string answer;
  ASSERT_TRUE(fmcc_test::Exchange(alarmPort_, in, kDeadline, &answer));
  EXPECT_EQ(answer, "");
  ASSERT_TRUE(WaitFor([&] {
    return Figure("fmcorr_records_stored_total") >= kRaises;
  })) << Metrics();
  const double stored = Figure("fmcorr_records_stored_total");

  const std::string page =
      fmcc_test::HttpGet(metricsPort_, "/status", std::chrono::seconds(10));
  const size_t body = page.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << page.substr(0, 500);
  const std::string head = page.substr(0, body);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"),
            std::string::npos);
  EXPECT_NE(page.find("data-key=\"fmcorr_records_stored_total\">" +
                      std::to_string(static_cast<long>(stored)) + "</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("data-key=\"fmcorr_records_received_total\">" +
                      std::to_string(kRaises) + "</td>"),
            std::string::npos);
  EXPECT_NE(page.find("id=\"row-rule-1-"), std::string::npos);
  EXPECT_NE(page.find(">folded<"), std::string::npos);
  const std::string key = Slurp(dir_ / "remote.key");
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(page.find(key.substr(0, 16)), std::string::npos);

  // Another method is refused; /metrics answers as before.
  std::string post;
  ASSERT_TRUE(fmcc_test::Exchange(
      metricsPort_, "POST /status HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      kDeadline, &post));
  EXPECT_EQ(post.rfind("HTTP/1.1 405 ", 0), 0u) << post;
  EXPECT_EQ(Figure("fmcorr_records_stored_total"), stored);
  ASSERT_TRUE(Stop(SIGTERM));
  EXPECT_EQ(ExitCode(), 0) << Slurp(out_);
}

}  // namespace
