// A soak of `fmcorr serve`: for FMCC_SOAK_SECONDS (default 180) several
// clients feed its alarm port at a steady rate with a burst far beyond the
// storm threshold now and then, rule batches change the frequency rules
// over the remote interface, and acknowledged alarms keep arriving in the
// current-alarm table for the acknowledged-not-cleared task (run every 2 s
// here) to escalate. The server's resident set is sampled every second.
//
// The storms do not depend on the machine's speed: at the start of the
// middle and of the last third the test itself holds the records back. It
// takes the database's write lock, so that the server's output stage holds
// its batch and the buffers fill, sends a burst beyond the backlog the
// server keeps, waits until the server reports the storm and the
// buffer-blocked alarm, and lets go; the server then works off the backlog
// and the storm ends.
//
// At the end, after a SIGTERM: exit 0 with no sanitizer report; every
// record sent is in tbl_alarm_log exactly once (each carries a sequence
// number of its own in its location), beside the buffer-blocked alarm's
// rows; both storms came and went; every acknowledged alarm was escalated;
// and the resident set of the last third of the run stays within a
// generous factor of the middle third's (the first third is the warm-up).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fmhost/sqlapi.h"
#include "soak/serve_child.h"

namespace {

using namespace fmcc_soak;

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

int SoakSeconds() {
  const char* s = std::getenv("FMCC_SOAK_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : 180;
}

class ServeSoak : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fmcorr-soak-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    dir_ = tmp_ / "var";
    db_ = dir_ / "fmcorr.db";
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
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(tmp_, ec);
  }

  Result Fmcorr(const std::vector<std::string>& args) {
    static std::atomic<int> n{0};
    return RunFmcorr(FMCORR_BIN, dir_, args,
                     tmp_ / ("run" + std::to_string(n++)));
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
      const int fd = Connect(serve_->alarmPort());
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
  // half second, acknowledged long enough ago to be escalated.
  void CurrentAlarms(Clock::time_point end) {
    for (long csn = 1000000000; Clock::now() < end;) {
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

  // The forced storms (see the top of the file): each waits until no storm
  // is on and the buffer-blocked alarm is down, takes the write lock, sends
  // its burst on a connection of its own (from a thread of its own: the
  // server stops reading it once the backlog is full) and waits until the
  // server counts a new storm with the alarm raised.
  void Storms(Clock::time_point start, Clock::time_point end) {
    const auto third = (end - start) / 3;
    for (int k = 1; k <= kForcedStorms; ++k) {
      std::this_thread::sleep_until(start + k * third);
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
        const int fd = Connect(serve_->alarmPort());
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

  void Sampler(const std::atomic<bool>& stop) {
    while (!stop) {
      const long kib = ResidentKiB(serve_->pid());
      if (kib > 0) {
        std::lock_guard<std::mutex> l(mu_);
        rss_.push_back(kib);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  void Problem(const std::string& what) {
    std::lock_guard<std::mutex> l(mu_);
    if (problems_.size() < 20) problems_.push_back(what);
  }

  fs::path tmp_, dir_, db_;
  std::unique_ptr<ServeChild> serve_;
  std::atomic<long> seq_{0}, sent_{0}, raises_{0}, batches_{0},
      refusedBatches_{0}, currentAlarms_{0};
  std::atomic<int> forcedStorms_{0};
  std::mutex mu_;
  std::vector<long> rss_;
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
  ASSERT_TRUE(serve_->Start({}, &why)) << why;
  const Result ack = Fmcorr(
      {"simple", "add", "--remote", serve_->At(), "--kind", "ack", "--group",
       std::to_string(kAckGroup), "--alarm", std::to_string(kAckAlarm),
       "--seconds", "1", "--strategy", std::to_string(kAckStrategy)});
  ASSERT_EQ(ack.rc, 0) << ack.err;

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::atomic<bool> stopSampler{false};
  std::thread sampler([&] { Sampler(stopSampler); });
  std::vector<std::thread> work;
  for (int c = 0; c < kClients; ++c)
    work.emplace_back([this, c, end] { Client(c, end); });
  work.emplace_back([this, end] { Rules(end); });
  work.emplace_back([this, end] { CurrentAlarms(end); });
  work.emplace_back([this, start, end] { Storms(start, end); });
  for (std::thread& t : work) t.join();
  stopSampler = true;
  sampler.join();
  for (const std::string& p : problems_) ADD_FAILURE() << p;

  // Everything sent is worked off and every acknowledged alarm escalated
  // before the stop.
  const long sent = sent_.load();
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string m = serve_->Metrics();
        return Sample(m, "fmcorr_records_stored_total") ==
                   sent + Sample(m, "fmcorr_buffer_alarm_records_total") &&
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
  const double storms = Sample(metrics, "fmcorr_storm_episodes_total");
  // The frequency store and its table agree: every rule was deleted.
  const Result list = Fmcorr({"--json", "simple", "list", "--remote",
                              serve_->At(), "--kind", "frequency"});
  EXPECT_EQ(list.rc, 0) << list.err;
  EXPECT_EQ(list.out, "[]\n");
  EXPECT_EQ(DbLong(db_,
                   "select count(*) from tbl_simple_correlation where "
                   "CorelationCategory = 1"),
            0);

  ASSERT_TRUE(serve_->Stop(SIGTERM, std::chrono::seconds(300)))
      << "no exit after SIGTERM";
  const std::string out = serve_->output();
  EXPECT_EQ(serve_->exitCode(), 0) << out;
  for (const char* report : {"AddressSanitizer", "LeakSanitizer",
                             "runtime error:", "ThreadSanitizer"})
    EXPECT_EQ(out.find(report), std::string::npos) << out;
  const long bufferRows = JsonInt(out, "buffer_alarm_records");
  EXPECT_EQ(JsonInt(out, "received"), sent) << out;
  EXPECT_EQ(JsonInt(out, "lost"), 0) << out;

  // Exactly once: as many rows as records, each sequence number once, and
  // 1..sent all there; the raises' Csns are unique too.
  const std::string mine = " from tbl_alarm_log where GroupId <> 0";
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
  EXPECT_EQ(DbLong(db_, "select count(*) from tbl_alarm_log where GroupId = 0"),
            bufferRows);
  EXPECT_EQ(forcedStorms_.load(), kForcedStorms);
  EXPECT_GE(storms, kForcedStorms);
  EXPECT_GT(bufferRows, 0) << "the buffer-blocked alarm never rose";
  EXPECT_GT(escalations, 0);

  // Memory: the warm-up is the first third.
  std::vector<long> rss;
  {
    std::lock_guard<std::mutex> l(mu_);
    rss = rss_;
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
            << kBurstPerClient << " each every " << kCycleSeconds << " s; "
            << sent << " records sent, "
            << DbLong(db_, "select count(*) from tbl_alarm_log")
            << " rows stored (" << bufferRows << " buffer-blocked alarm rows); "
            << storms << " storms (" << forcedStorms_.load() << " forced); "
            << batches_.load() << " rule batches done, "
            << refusedBatches_.load() << " refused; " << currentAlarms_.load()
            << " acknowledged alarms, " << escalations << " escalations\n"
            << "soak: resident set (KiB), one a second:";
  for (long k : rss) std::cout << " " << k;
  std::cout << "\nsoak: middle third peak " << middle
            << " KiB, last third peak " << last << " KiB" << std::endl;
}

}  // namespace
