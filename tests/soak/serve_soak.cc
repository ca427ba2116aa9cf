// A soak of `fmcorr serve`: for FMCC_SOAK_SECONDS (default 180) several
// clients feed its alarm port at a steady rate with a burst far beyond the
// storm threshold now and then, rule batches change the frequency rules
// over the remote interface, and acknowledged alarms keep arriving in the
// current-alarm table for the acknowledged-not-cleared task (run every 2 s
// here) to escalate. Beside the feeders, slow clients send a line every
// 300 ms, and idle clients connect and send nothing: the server must close
// them after its idle time-out (4 s here) without harm to the others. An
// acknowledged client sends a stream of its own all along, through a
// SIGKILL of the server in the middle: the feeders have stopped and
// everything they sent is stored, the test holds the database's write lock
// so that records of the acknowledged client have been read and not
// committed, kills the server and starts it again; the acknowledged client
// connects again and resends from the line after its last OK. The
// resident set of each server is sampled every second.
//
// The storms do not depend on the machine's speed: in the middle of each
// half (before and after the kill) the test itself holds the records back. It
// takes the database's write lock, so that the server's output stage holds
// its batch and the buffers fill, sends a burst beyond the backlog the
// server keeps, waits until the server reports the storm and the
// buffer-blocked alarm, and lets go; the server then works off the backlog
// and the storm ends.
//
// At the end, after a SIGTERM: exit 0 with no sanitizer report; every
// record the plain clients sent is in tbl_alarm_log exactly once (each
// carries a sequence number of its own in its location), beside the
// buffer-blocked alarm's rows; every line of the acknowledged stream is
// acknowledged and stored exactly once with its key; both storms came and
// went; every acknowledged alarm was escalated; every idle client was
// closed by the server; and the resident set of the last third of the
// restarted server's run stays within a generous factor of its middle
// third's (the first third is the warm-up).
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fmhost/sqlapi.h"
#include "support/alarm_line.h"
#include "support/db_value.h"
#include "support/fmcorr_command.h"
#include "support/json_field.h"
#include "support/loopback.h"
#include "support/metrics_text.h"
#include "support/proc_status.h"
#include "support/serve_child.h"
#include "support/settings_file.h"
#include "support/sqlite_write_lock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace fmcc_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
// The sanitizer builds store several times slower: the same shape at a
// rate they sustain.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kCalmPerClient = 100;    // records a second, each client
constexpr int kBurstPerClient = 2500;  // records sent at once, each client
#else
constexpr int kCalmPerClient = 500;
constexpr int kBurstPerClient = 4000;
#endif
constexpr int kBuffCntLimit = 2000;  // the storm threshold of the run
// The server stops reading its clients at twice the storm threshold; a
// forced storm's burst goes well beyond that.
constexpr int kStormBurst = 4 * kBuffCntLimit;
constexpr int kForcedStorms = 2;
constexpr int kCycleSeconds = 10;  // a burst at the start of each
constexpr int kAckGroup = 6, kAckAlarm = 600, kAckStrategy = 1;
constexpr int kFreqGroup = 8, kFreqAlarms = 10;  // alarms 800..809
constexpr int kIdleSeconds = 4;                  // the server's idle time-out
constexpr int kIdleClients = 3;  // connected at once, sending nothing
constexpr int kSlowClients = 2;  // a line every kSlowMs each
constexpr int kSlowMs = 300;
constexpr int kAckChunk = 20;         // acknowledged lines every 100 ms
constexpr long kAckCsn = 1500000000;  // the acknowledged stream's Csns
const char kAckStream[] = "soak-ack";

int SoakSeconds() {
  const char* s = std::getenv("FMCC_SOAK_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : 180;
}

class ServeSoak : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    const Result r = Fmcorr({"init"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const fs::path conf = dir_ / "fmcorr.conf";
    SetSetting(conf, "/orva/ifms/system/BuffCntLimit",
               std::to_string(kBuffCntLimit));
    SetSetting(conf, "/orva/ifms/correlation/AckNotClearInterval", "2");
    SetSetting(conf, "/orva/ifms/correlation/EngineNum", "2");
  }
  void TearDown() override {
    serve_.reset();
    if (HasFailure()) tmp_.Keep();
  }

  Result Fmcorr(const std::vector<std::string>& args) {
    return RunFmcorr(FMCORR_BIN, dir_, args);
  }

  // `n` lines, each with a sequence number of its own taken from `seq_`.
  // Now and then a clear follows an earlier raise of the frequency group
  // (same Csn, kept in `pendingClear`), so clears wait behind covered
  // alarms.
  std::string Lines(int n, long* pendingClear) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
      const long s = ++seq_;
      const std::string where = "Soak=" + std::to_string(s);
      if (*pendingClear != 0 && s % 10 == 0) {
        lines +=
            Record(9, *pendingClear, kFreqGroup,
                   800 + static_cast<int>(*pendingClear % kFreqAlarms), where);
        *pendingClear = 0;
      } else if (s % 5 == 0) {
        lines += Record(1, s, kFreqGroup,
                        800 + static_cast<int>(s % kFreqAlarms), where);
        *pendingClear = s;
        ++raises_;
      } else {
        lines += Record(1, s, 7, 100 + static_cast<int>(s % 50), where);
        ++raises_;
      }
      ++sent_;
    }
    return lines;
  }

  // One client: a connection per cycle; a burst at the cycle's start, then
  // a steady rate.
  void Client(int id, Clock::time_point end) {
    long pendingClear = 0;
    auto make = [&](int n) { return Lines(n, &pendingClear); };
    while (Clock::now() < end) {
      const auto cycleEnd = Clock::now() + std::chrono::seconds(kCycleSeconds);
      const int fd = Connect(port_);
      if (fd < 0) {
        Problem("client " + std::to_string(id) + " cannot connect");
        return;
      }
      bool ok = SendAll(fd, make(kBurstPerClient));
      constexpr int kChunk = 25;
      const auto step =
          std::chrono::microseconds(1000000 * kChunk / kCalmPerClient);
      auto next = Clock::now();
      while (ok && Clock::now() < std::min(cycleEnd, end)) {
        ok = SendAll(fd, make(kChunk));
        next += step;
        std::this_thread::sleep_until(next);
      }
      shutdown(fd, SHUT_WR);
      const std::string answers = ReadToEnd(fd, std::chrono::seconds(120));
      close(fd);
      if (!ok || !answers.empty())
        Problem("client " + std::to_string(id) + ": " +
                (ok ? answers : std::string("send failed")));
    }
  }

  // Rule batches over the remote interface: a frequency rule added,
  // updated and deleted, on each alarm of the frequency group in turn. A
  // batch the server refuses (its database busy past the time-out) is
  // counted; a rule whose delete was refused is deleted again later.
  void Rules(Clock::time_point end) {
    std::vector<long> left;
    auto remove = [&](long id) {
      const Result del =
          Fmcorr({"simple", "delete", "--remote", serve_->At(), "--kind",
                  "frequency", "--id", std::to_string(id)});
      ++(del.rc == 0 ? batches_ : refusedBatches_);
      if (del.rc != 0) left.push_back(id);
    };
    for (int i = 0; Clock::now() < end; ++i) {
      const std::string alarm = std::to_string(800 + i % kFreqAlarms);
      std::vector<long> again;
      again.swap(left);
      for (long id : again) remove(id);
      const Result add =
          Fmcorr({"--json", "simple", "add", "--remote", serve_->At(), "--kind",
                  "frequency", "--group", std::to_string(kFreqGroup), "--alarm",
                  alarm, "--seconds", "5", "--times", "3"});
      const long id = JsonInt(add.out, "id");
      if (add.rc != 0 || id <= 0) {
        ++refusedBatches_;
        continue;
      }
      ++batches_;
      const Result upd =
          Fmcorr({"simple", "update", "--remote", serve_->At(), "--kind",
                  "frequency", "--id", std::to_string(id), "--times", "4"});
      ++(upd.rc == 0 ? batches_ : refusedBatches_);
      remove(id);
    }
    for (int tries = 0; !left.empty() && tries < 10; ++tries) {
      std::vector<long> again;
      again.swap(left);
      for (long id : again) remove(id);
    }
    if (!left.empty()) Problem("frequency rules not deleted in 10 tries");
  }

  // Acknowledged, uncleared alarms of the ack rule's alarm, five every
  // half second, acknowledged long enough ago to be escalated. Their CSNs
  // go on from the last call (each half of the run calls it): a CSN again
  // would be refused by the table's key.
  void CurrentAlarms(Clock::time_point end) {
    for (long& csn = nextCurrentCsn_; Clock::now() < end;) {
      for (int i = 0; i < 5; ++i, ++csn) {
        std::string error;
        const std::string sql =
            "insert into tbl_cur_alm (Csn, GroupId, AlarmId, Severity, "
            "AckStatus, ClearStatus, AckUtcTime, Location, NeType) values (" +
            std::to_string(csn) + ", " + std::to_string(kAckGroup) + ", " +
            std::to_string(kAckAlarm) + ", 4, 1, 0, " +
            std::to_string(std::time(nullptr) - 100) +
            ", 'Cur=" + std::to_string(csn) + "', 5) returning Csn";
        // Another writer may hold the database past the time-out; the
        // alarm then is simply not there.
        if (DbLong(db_, sql, &error) == csn) ++currentAlarms_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  // A forced storm (see the top of the file): at `at` it waits until no
  // storm is on and the buffer-blocked alarm is down, takes the write lock,
  // sends its burst on a connection of its own (from a thread of its own:
  // the server stops reading it once the backlog is full) and waits until
  // the server counts a new storm with the alarm raised.
  void Storm(int k, Clock::time_point at) {
    {
      std::this_thread::sleep_until(at);
      const std::string name = "forced storm " + std::to_string(k);
      double episodes = -1;
      if (!WaitFor(
              [&] {
                const std::string m = serve_->Metrics();
                episodes = Sample(m, "fmcorr_storm_episodes_total");
                return Sample(m, "fmcorr_storm_state") == 1 &&
                       Sample(m, "fmcorr_buffer_blocked") == 0;
              },
              std::chrono::seconds(120))) {
        Problem(name + ": the last storm does not end");
        return;
      }
      SqliteWriteLock lock(db_);
      std::string error;
      if (!lock.Take(std::chrono::seconds(60), &error)) {
        Problem(name + ": no write lock: " + error);
        return;
      }
      std::thread burst([this, name] {
        long pendingClear = 0;
        const std::string lines = Lines(kStormBurst, &pendingClear);
        const int fd = Connect(port_);
        if (fd < 0) {
          Problem(name + ": cannot connect");
          return;
        }
        const bool ok = SendAll(fd, lines);
        shutdown(fd, SHUT_WR);
        const std::string answers = ReadToEnd(fd, std::chrono::seconds(120));
        close(fd);
        if (!ok || !answers.empty())
          Problem(name + ": " + (ok ? answers : std::string("send failed")));
      });
      const bool came = WaitFor(
          [&] {
            const std::string m = serve_->Metrics();
            return Sample(m, "fmcorr_storm_episodes_total") > episodes &&
                   Sample(m, "fmcorr_buffer_blocked") == 1;
          },
          std::chrono::seconds(60));
      lock.Release();
      burst.join();
      if (came)
        ++forcedStorms_;
      else
        Problem(name + ": no storm while the database was locked\n" +
                serve_->Metrics());
    }
  }

  // A client that sends a line every kSlowMs on one connection.
  void Slow(int id, Clock::time_point end) {
    const int fd = Connect(port_);
    if (fd < 0) {
      Problem("slow client " + std::to_string(id) + " cannot connect");
      return;
    }
    long pendingClear = 0;
    bool ok = true;
    auto next = Clock::now();
    while (ok && Clock::now() < end) {
      ok = SendAll(fd, Lines(1, &pendingClear));
      next += std::chrono::milliseconds(kSlowMs);
      std::this_thread::sleep_until(next);
    }
    shutdown(fd, SHUT_WR);
    const std::string answers = ReadToEnd(fd, std::chrono::seconds(120));
    close(fd);
    if (!ok || !answers.empty())
      Problem("slow client " + std::to_string(id) + ": " +
              (ok ? answers : std::string("send failed")));
  }

  // Clients that connect and send nothing, kIdleClients at a time, until
  // `end`: each must be closed by the server, with nothing said, within
  // its idle time-out and a margin.
  void Idle(Clock::time_point end) {
    const auto limit = std::chrono::seconds(kIdleSeconds + 30);
    while (Clock::now() < end) {
      std::vector<int> fds;
      for (int i = 0; i < kIdleClients; ++i) {
        const int fd = Connect(port_);
        if (fd < 0) {
          Problem("idle client cannot connect");
          break;
        }
        fds.push_back(fd);
      }
      const auto opened = Clock::now();
      for (int fd : fds) {
        const std::string got = ReadToEnd(fd, limit);
        if (!got.empty()) Problem("an idle client was told: " + got);
        if (Clock::now() - opened >= limit)
          Problem("an idle client was not closed");
        else
          ++idleClosed_;
        close(fd);
      }
    }
  }

  // The acknowledged lines from..to: line i is a record of its own, Csn
  // kAckCsn + i, location "Ack=i".
  static std::string AckLines(long from, long to) {
    std::string lines;
    for (long i = from; i <= to; ++i)
      lines += Record(1, kAckCsn + i, 5, 500, "Ack=" + std::to_string(i));
    return lines;
  }

  // The acknowledged client: kAckChunk new lines every 100 ms until the
  // end of the run (ackEnd_, set once the second half has begun), reading
  // the OKs as they come. When the connection is lost it connects again (to
  // the port of the server then running) and sends from the line after its
  // last OK. At the end it closes its side and waits for the last OK.
  void AckClient() {
    long next = 1, acked = 0;
    auto ended = [&](Clock::time_point now) {
      return now.time_since_epoch().count() >= ackEnd_.load();
    };
    Clock::time_point giveUp = Clock::time_point::max();
    for (;;) {
      int fd = -1;
      while (fd < 0 && Clock::now() < giveUp) {
        fd = Connect(port_);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (fd < 0) {
        Problem("the acknowledged client cannot connect");
        break;
      }
      ++ackConnections_;
      if (acked + 1 < next) ackResent_ += next - 1 - acked;
      std::string out = std::string("ACK ") + kAckStream + " " +
                        std::to_string(acked + 1) + "\n" +
                        AckLines(acked + 1, next - 1);
      std::string in;
      bool lost = false, shut = false;
      auto due = Clock::now();
      while (!lost && Clock::now() < giveUp) {
        const auto now = Clock::now();
        if (ended(now) && giveUp == Clock::time_point::max())
          giveUp = now + std::chrono::seconds(180);
        if (!ended(now) && now >= due) {
          out += AckLines(next, next + kAckChunk - 1);
          next += kAckChunk;
          due += std::chrono::milliseconds(100);
        }
        if (ended(now) && out.empty() && !shut) {
          shutdown(fd, SHUT_WR);
          shut = true;
        }
        pollfd p{fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)),
                 0};
        if (poll(&p, 1, 20) < 0) break;
        if (p.revents & POLLOUT) {
          const ssize_t n =
              send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0)
            out.erase(0, static_cast<size_t>(n));
          else if (n < 0 && errno != EAGAIN && errno != EINTR)
            lost = true;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[4096];
          const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            lost = true;
          else if (n > 0)
            in.append(buf, static_cast<size_t>(n));
          for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
            const std::string line = in.substr(0, nl);
            in.erase(0, nl + 1);
            if (line.compare(0, 3, "OK ") == 0)
              acked = std::max(acked, std::atol(line.c_str() + 3));
            else
              Problem("the acknowledged client was told: " + line);
          }
        }
      }
      close(fd);
      if (shut && lost && acked == next - 1) break;  // the last OK came
      if (Clock::now() >= giveUp) {
        Problem("the acknowledged client gave up: " + std::to_string(acked) +
                " of " + std::to_string(next - 1) + " lines acknowledged");
        break;
      }
    }
    ackLines_ = next - 1;
    ackAcked_ = acked;
  }

  // Every second, the resident set of the server then running, kept per
  // run of the server.
  void Sampler(const std::atomic<bool>& stop) {
    while (!stop) {
      const int run = run_.load();
      const long kib = StatusKiB(pid_.load(), "VmRSS:");
      if (kib > 0) {
        std::lock_guard<std::mutex> l(mu_);
        rss_[run].push_back(kib);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  // One half of the run: the feeders, the slow and idle clients, the rule
  // batches, the current alarms, and a forced storm in its middle, all
  // until `end`.
  void Half(int storm, Clock::time_point end) {
    const auto storm_at = Clock::now() + (end - Clock::now()) / 2;
    std::vector<std::thread> work;
    for (int c = 0; c < kClients; ++c)
      work.emplace_back([this, c, end] { Client(c, end); });
    for (int c = 0; c < kSlowClients; ++c)
      work.emplace_back([this, c, end] { Slow(c, end); });
    work.emplace_back([this, end] { Idle(end); });
    work.emplace_back([this, end] { Rules(end); });
    work.emplace_back([this, end] { CurrentAlarms(end); });
    work.emplace_back([this, storm, storm_at] { Storm(storm, storm_at); });
    for (std::thread& t : work) t.join();
  }

  // Starts the server (again) and publishes its port and pid.
  bool StartServer(std::string* why) {
    if (!serve_->Start({"--idle-seconds", std::to_string(kIdleSeconds)}, why))
      return false;
    port_ = serve_->alarmPort();
    pid_ = serve_->pid();
    return true;
  }

  void Problem(const std::string& what) {
    std::lock_guard<std::mutex> l(mu_);
    if (problems_.size() < 20) problems_.push_back(what);
  }

  TempDir tmp_{"fmcorr-soak-"};
  fs::path dir_ = tmp_ / "var", db_ = dir_ / "fmcorr.db";
  std::unique_ptr<ServeChild> serve_;
  std::atomic<int> port_{0}, run_{0};
  std::atomic<pid_t> pid_{0};
  std::atomic<long> seq_{0}, sent_{0}, raises_{0}, batches_{0},
      refusedBatches_{0}, currentAlarms_{0}, idleClosed_{0};
  std::atomic<long> ackLines_{0}, ackAcked_{0}, ackResent_{0};
  long nextCurrentCsn_ = 1000000000;  // CurrentAlarms' thread only
  // The end of the acknowledged client's sending (steady clock ticks).
  std::atomic<Clock::rep> ackEnd_{std::numeric_limits<Clock::rep>::max()};
  std::atomic<int> ackConnections_{0};
  std::atomic<int> forcedStorms_{0};
  std::mutex mu_;
  std::vector<long> rss_[2];  // per run of the server
  std::vector<std::string> problems_;
};

TEST_F(ServeSoak, StoresEverythingWithFlatMemory) {
  const int seconds = SoakSeconds();
  serve_ = std::make_unique<ServeChild>(FMCORR_BIN, dir_, tmp_ / "serve.out");
  // A small quarantine, so that under AddressSanitizer the resident set
  // shows the server's own memory rather than freed blocks held back.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         ((asan != nullptr ? std::string(asan) + ":" : std::string()) +
          "quarantine_size_mb=16")
             .c_str(),
         1);
  std::string why;
  ASSERT_TRUE(StartServer(&why)) << why;
  const Result ack = Fmcorr(
      {"simple", "add", "--remote", serve_->At(), "--kind", "ack", "--group",
       std::to_string(kAckGroup), "--alarm", std::to_string(kAckAlarm),
       "--seconds", "1", "--strategy", std::to_string(kAckStrategy)});
  ASSERT_EQ(ack.rc, 0) << ack.err;

  // Each half lasts half the soak's time, whatever the kill and the restart
  // take between them.
  const auto half = std::chrono::seconds(seconds) / 2;
  std::atomic<bool> stopSampler{false};
  std::thread sampler([&] { Sampler(stopSampler); });
  std::thread acked([this] { AckClient(); });
  // Should an assertion end the test early, the threads end too.
  struct Join {
    std::function<void()> f;
    ~Join() { f(); }
  } join{[&] {
    Clock::rep now = Clock::now().time_since_epoch().count();
    if (ackEnd_.load() > now) ackEnd_ = now;
    stopSampler = true;
    if (acked.joinable()) acked.join();
    if (sampler.joinable()) sampler.join();
  }};

  // The first half, then the kill.
  Half(1, Clock::now() + half);
  const std::string soakRows =
      "select count(*) from tbl_alarm_log where Location like 'Soak=%'";
  const long sentBefore = sent_.load();
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string m = serve_->Metrics();
        return DbLong(db_, soakRows) == sentBefore &&
               Sample(m, "fmcorr_storm_state") == 1 &&
               Sample(m, "fmcorr_buffer_blocked") == 0;
      },
      std::chrono::seconds(180)))
      << "sent " << sentBefore << ", stored " << DbLong(db_, soakRows) << "\n"
      << serve_->Metrics();
  const double stormsBefore = serve_->Figure("fmcorr_storm_episodes_total");
  {
    SqliteWriteLock lock(db_);
    ASSERT_TRUE(lock.Take(std::chrono::seconds(60), &why)) << why;
    // Records of the acknowledged client are read and cannot be committed.
    const double received = serve_->Figure("fmcorr_records_received_total");
    EXPECT_TRUE(WaitFor(
        [&] {
          return serve_->Figure("fmcorr_records_received_total") >=
                 received + 100;
        },
        std::chrono::seconds(60)))
        << serve_->Metrics();
    serve_->Stop(SIGKILL, std::chrono::seconds(30));
  }
  run_ = 1;
  ASSERT_TRUE(StartServer(&why)) << why;
  const long runAfter = JsonInt(serve_->output(), "run_id");

  const auto end = Clock::now() + half;
  ackEnd_ = end.time_since_epoch().count();
  Half(2, end);
  acked.join();
  stopSampler = true;
  sampler.join();
  for (const std::string& p : problems_) ADD_FAILURE() << p;

  // Everything sent is worked off and every acknowledged alarm escalated
  // before the stop.
  const long sent = sent_.load();
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string m = serve_->Metrics();
        return DbLong(db_, soakRows) == sent &&
               Sample(m, "fmcorr_storm_state") == 1 &&
               Sample(m, "fmcorr_buffer_blocked") == 0;
      },
      std::chrono::seconds(180)))
      << "sent " << sent << "\n"
      << serve_->Metrics();
  const std::string notEscalated =
      "select count(*) from tbl_cur_alm where GroupId = " +
      std::to_string(kAckGroup) + " and Severity <> " +
      std::to_string(kAckStrategy);
  EXPECT_TRUE(WaitFor([&] { return DbLong(db_, notEscalated) == 0; },
                      std::chrono::seconds(60)))
      << DbLong(db_, notEscalated) << " acknowledged alarms not escalated";
  const std::string metrics = serve_->Metrics();
  const double escalations =
      Sample(metrics, "fmcorr_ack_not_cleared_escalations_total");
  const double storms =
      stormsBefore + Sample(metrics, "fmcorr_storm_episodes_total");
  // The frequency store and its table agree: every rule was deleted.
  const Result list = Fmcorr({"--json", "simple", "list", "--remote",
                              serve_->At(), "--kind", "frequency"});
  EXPECT_EQ(list.rc, 0) << list.err;
  EXPECT_EQ(list.out, "[]\n");
  EXPECT_EQ(DbLong(db_,
                   "select count(*) from tbl_simple_correlation where "
                   "CorelationCategory = 1"),
            0);
  EXPECT_GE(Sample(metrics, "fmcorr_alarm_connections_idle_closed_total"),
            kIdleClients);

  ASSERT_TRUE(serve_->Stop(SIGTERM, std::chrono::seconds(300)))
      << "no exit after SIGTERM";
  const std::string out = serve_->output();
  EXPECT_EQ(serve_->exitCode(), 0) << out;
  for (const char* report : {"AddressSanitizer", "LeakSanitizer",
                             "runtime error:", "ThreadSanitizer"})
    EXPECT_EQ(out.find(report), std::string::npos) << out;
  const long bufferRows = JsonInt(out, "buffer_alarm_records");
  EXPECT_EQ(JsonInt(out, "lost"), 0) << out;

  // Exactly once: as many rows as records, each sequence number once, and
  // 1..sent all there; the raises' Csns are unique too.
  const std::string mine = " from tbl_alarm_log where Location like 'Soak=%'";
  EXPECT_EQ(DbLong(db_, "select count(*)" + mine), sent);
  EXPECT_EQ(DbLong(db_, "select count(distinct Location)" + mine), sent);
  EXPECT_EQ(
      DbLong(db_, "select min(cast(substr(Location, 6) as integer))" + mine),
      1);
  EXPECT_EQ(
      DbLong(db_, "select max(cast(substr(Location, 6) as integer))" + mine),
      sent);
  EXPECT_EQ(DbLong(db_, "select count(distinct Csn)" + mine + " and Kind = 1"),
            raises_.load());
  EXPECT_EQ(DbLong(db_,
                   "select count(*) from tbl_alarm_log where GroupId = 0 and "
                   "RunId = " +
                       std::to_string(runAfter)),
            bufferRows);
  // The acknowledged stream: every line acknowledged in the end, and
  // stored exactly once with its key, through the kill and the resend.
  const long ackLines = ackLines_.load();
  EXPECT_EQ(ackAcked_.load(), ackLines);
  EXPECT_GT(ackResent_.load(), 0) << "nothing was in flight at the kill";
  EXPECT_GE(ackConnections_.load(), 2);
  const std::string ackRows =
      " from tbl_alarm_log where Stream = '" + std::string(kAckStream) + "'";
  EXPECT_EQ(DbLong(db_, "select count(*)" + ackRows), ackLines);
  EXPECT_EQ(DbLong(db_, "select count(*)" + ackRows +
                            " and Location = 'Ack=' || StreamLine and "
                            "StreamLine between 1 and " +
                            std::to_string(ackLines)),
            ackLines);
  EXPECT_EQ(DbLong(db_,
                   "select count(*) from tbl_alarm_log where Location "
                   "like 'Ack=%'"),
            ackLines);
  EXPECT_GE(idleClosed_.load(), 2 * kIdleClients);
  EXPECT_EQ(forcedStorms_.load(), kForcedStorms);
  EXPECT_GE(storms, kForcedStorms);
  EXPECT_GT(bufferRows, 0) << "the buffer-blocked alarm never rose";
  EXPECT_GT(escalations, 0);

  // Memory, of the restarted server: its warm-up is the first third.
  std::vector<long> rss;
  {
    std::lock_guard<std::mutex> l(mu_);
    rss = rss_[1];
  }
  ASSERT_GE(rss.size(), 6u) << "too few resident-set samples";
  const size_t third = rss.size() / 3;
  const long middle =
      *std::max_element(rss.begin() + third, rss.begin() + 2 * third);
  const long last = *std::max_element(rss.begin() + 2 * third, rss.end());
  EXPECT_LE(last, middle * 3 / 2 + 16 * 1024)
      << "the resident set grows: middle third peak " << middle
      << " KiB, last third peak " << last << " KiB";

  std::cout << "soak: " << seconds << " s, " << kClients << " clients at "
            << kCalmPerClient << " records/s each, bursts of "
            << kBurstPerClient << " each every " << kCycleSeconds << " s, "
            << kSlowClients << " slow and " << kIdleClients << " idle clients; "
            << sent << " records sent, "
            << DbLong(db_, "select count(*) from tbl_alarm_log")
            << " rows stored (" << bufferRows
            << " buffer-blocked alarm rows after the restart); " << storms
            << " storms (" << forcedStorms_.load() << " forced); "
            << batches_.load() << " rule batches done, "
            << refusedBatches_.load() << " refused; " << currentAlarms_.load()
            << " acknowledged alarms, " << escalations << " escalations; "
            << idleClosed_.load() << " idle clients closed\n"
            << "soak: acknowledged stream: " << ackLines << " lines over "
            << ackConnections_.load() << " connections, " << ackResent_.load()
            << " resent after the kill, " << JsonInt(out, "duplicates")
            << " duplicates passed over after the restart\n"
            << "soak: resident set (KiB), one a second, before the kill:";
  for (long k : rss_[0]) std::cout << " " << k;
  std::cout << "\nsoak: after the restart:";
  for (long k : rss) std::cout << " " << k;
  std::cout << "\nsoak: middle third peak " << middle
            << " KiB, last third peak " << last << " KiB" << std::endl;
}

}  // namespace
