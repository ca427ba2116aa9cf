// The correlation buffers under load: five engines, several receivers, one
// output thread and a timer thread moving a few hundred thousand records,
// with alarms under correlation holding back the records offered for them.
//
// Checks: every record reaches the output exactly once; the records offered
// for one alarm outside correlation keep their order; a record held for an
// alarm comes out after the engine's own record of that alarm; the
// buffer-blocked alarm alternates raise and clear.
//
// FMCC_BUFF_RECORDS sets the number of records the receivers send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fm_correlate_common/correlate_buff.h"
#include "fmhost/omc_alarm_sender.h"
#include "fmhost/setting.h"
#include "support/trace_capture.h"

#if defined(__SANITIZE_THREAD__)
#define FMCC_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FMCC_UNDER_TSAN 1
#endif
#endif

namespace {

using Orvafm::CCorrelateBuff;

constexpr int kEngines = 5;
constexpr int kReceivers = 4;
constexpr size_t kBatch = 50;
// Record kinds: 1 opens an alarm; 2, 9 and 20 change one; kNoCor marks the
// records offered outside correlation.
constexpr signed char kNoCor = 5;

size_t RecordCount() {
  if (const char* env = std::getenv("FMCC_BUFF_RECORDS")) {
    const long n = std::atol(env);
    if (n > 0) return static_cast<size_t>(n);
  }
#ifdef FMCC_UNDER_TSAN
  return 100000;
#else
  return 300000;
#endif
}

// The alarm an engine keeps under correlation for the whole run, one per
// receiver, so that every record offered for it is held back. Negative:
// below every real serial number, so it does not hold up the bypass.
long PinnedCsn(int engine, int receiver) {
  return -(1 + engine * kReceivers + receiver);
}

struct Offer {  // a record offered outside correlation
  long id;
  long csn;
  bool held;
};

struct Shared {
  size_t perReceiver = 0;
  long engineGate = 0;  // records sent before the engines start
  std::atomic<long> nextId{0};
  std::atomic<long> nextCsn{1};
  std::atomic<long> sent{0};
  std::atomic<long> bypassed{0};
  std::atomic<bool> receiversDone{false};
  std::atomic<bool> enginesDone{false};

  std::mutex mu;  // guards the two below, filled after each receiver's run
  std::vector<Offer> offers;
  std::map<long, long> openingIdByCsn;  // kind-1 record id per CSN
};

AlmRecordPtr Make(Shared& s, signed char kind, long csn, long seq) {
  auto* r = new AlmRecord_t;
  r->setKind(kind);
  r->setCsn(csn);
  r->setGroupId(seq);  // order of the records offered for one CSN
  r->setAlarmId(1001);
  r->setAckUtcTime(s.nextId.fetch_add(1));  // unique id
  s.sent.fetch_add(1);
  return AlmRecordPtr(r);
}

void Receiver(Shared& s, int self) {
  std::vector<Offer> offers;
  std::map<long, long> opening;
  std::map<long, long> nextSeq;              // per CSN this receiver offers for
  std::vector<std::pair<long, int>> recent;  // (CSN, engine) of openings
  size_t made = 0;
  unsigned round = 0;
  while (made < s.perReceiver) {
    const int engine = static_cast<int>((round + self) % kEngines);
    ++round;
    CCorrelateBuff* buff = CCorrelateBuff::Instance(engine);
    std::list<AlmRecordPtr> batch;
    for (size_t i = 0; i < kBatch && made < s.perReceiver; ++i, ++made) {
      if (!recent.empty() && i % 4 == 3) {
        // A change of an alarm this receiver opened on this engine or
        // another one.
        static const signed char kinds[] = {2, 9, 20};
        const long csn = recent[(made * 7) % recent.size()].first;
        batch.push_back(Make(s, kinds[made % 3], csn, 0));
      } else {
        const long csn = s.nextCsn.fetch_add(1);
        AlmRecordPtr r = Make(s, 1, csn, 0);
        opening[csn] = static_cast<long>(r->getAckUtcTime());
        batch.push_back(r);
        recent.emplace_back(csn, engine);
        if (recent.size() > 64) recent.erase(recent.begin());
      }
    }
    const size_t offered = batch.size();
    buff->AddInRecords(batch);
    s.bypassed.fetch_add(static_cast<long>(offered - batch.size()));

    // Records outside correlation: one for the pinned alarm, one for an
    // alarm of the last batches, offered to the engine that correlates it.
    const std::pair<long, int> targets[] = {
        {PinnedCsn(engine, self), engine},
        recent[recent.size() > 40 ? recent.size() - 40 : 0]};
    for (const auto& t : targets) {
      AlmRecordPtr r = Make(s, kNoCor, t.first, nextSeq[t.first]++);
      const long id = static_cast<long>(r->getAckUtcTime());
      const bool held = CCorrelateBuff::Instance(t.second)->AddNoCorRecords(r);
      if (!held) CCorrelateBuff::AddOutRecords({r});
      offers.push_back({id, t.first, held});
    }
  }
  std::lock_guard<std::mutex> l(s.mu);
  s.offers.insert(s.offers.end(), offers.begin(), offers.end());
  s.openingIdByCsn.insert(opening.begin(), opening.end());
}

void Engine(Shared& s, int engine) {
  CCorrelateBuff* buff = CCorrelateBuff::Instance(engine);
  // Start late, so that the input buffers overflow and new alarms bypass.
  while (s.sent.load() < s.engineGate && !s.receiversDone)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::list<AlmRecordPtr> in;
  std::vector<long> previous;  // still under correlation from the last round
  for (;;) {
    buff->FetchInRecords(in);
    if (in.empty()) {
      if (buff->getExitFlag()) break;
      continue;
    }
    std::vector<long> current;
    for (const auto& r : in) {
      if (r->getKind() == 1) {
        buff->AddCorrAlmCsn(r->getCsn());
        current.push_back(r->getCsn());
      }
    }
    CCorrelateBuff::AddOutRecords(in);  // the engine's results
    for (long csn : previous) buff->DelCorrAlmCsn(csn);
    previous.swap(current);
  }
  for (long csn : previous) buff->DelCorrAlmCsn(csn);
  for (int r = 0; r < kReceivers; ++r)
    buff->DelCorrAlmCsn(PinnedCsn(engine, r));
}

struct Seen {
  std::vector<int> count;      // per id
  std::vector<long> position;  // output position per id, last seen
  long orderViolations = 0;    // offered records of one CSN out of order
  long received = 0;
};

void Output(Shared& s, Seen& seen, size_t maxIds) {
  seen.count.assign(maxIds, 0);
  seen.position.assign(maxIds, -1);
  std::map<long, long> lastSeq;
  std::list<AlmRecordPtr> out;
  for (;;) {
    out.clear();  // an unforced fetch below the threshold leaves `out` as is
    CCorrelateBuff::FetchOutRecords(out, false);
    if (out.empty()) CCorrelateBuff::FetchOutRecords(out, true);
    for (const auto& r : out) {
      const long id = static_cast<long>(r->getAckUtcTime());
      if (id < 0 || static_cast<size_t>(id) >= maxIds) {
        ++seen.orderViolations;
        continue;
      }
      ++seen.count[id];
      seen.position[id] = seen.received++;
      if (r->getKind() == kNoCor) {
        auto it = lastSeq.find(r->getCsn());
        if (it != lastSeq.end() && r->getGroupId() <= it->second)
          ++seen.orderViolations;
        lastSeq[r->getCsn()] = r->getGroupId();
      }
    }
    if (out.empty() && s.enginesDone && CCorrelateBuff::GetOutBuffSize() == 0)
      break;
  }
}

TEST(CorrelateBuffConcurrency, EveryRecordArrivesOnceAndHeldRecordsKeepOrder) {
  CCorrelateBuff::Destroy();
  fmcc_test::ResetSettings();
  auto* set = OrvaSetting::Setting::instance();
  set->setParamValue("/orva/ifms/trace/level", "5");
  set->setParamValue("/orva/ifms/correlation/EngineNum", "5");
  // Small limits: input buffers overflow (bypass above 500 waiting) and the
  // totals cross the water marks (800 and 300).
  set->setParamValue("/orva/ifms/system/BuffCntLimit", "1000");
  set->setParamValue("/orva/ifms/system/GetInBuffLimit", "50");
  set->setParamValue("/orva/ifms/system/GetOutBuffLimit", "500");
  set->setParamValue("/orva/ifms/omc/BufBlkAlarmId", "9999");
  OMCAlarmSender::instance()->clearHistory();

  Shared s;
  s.perReceiver = RecordCount() / kReceivers;
  s.engineGate = static_cast<long>(RecordCount() / 5);
  for (int e = 0; e < kEngines; ++e) {
    for (int r = 0; r < kReceivers; ++r)
      CCorrelateBuff::Instance(e)->AddCorrAlmCsn(PinnedCsn(e, r));
  }
  // Every record plus two offered ones per batch, with room to spare.
  const size_t maxIds = RecordCount() * 2 + 1000;

  Seen seen;
  std::thread output(Output, std::ref(s), std::ref(seen), maxIds);
  std::vector<std::thread> engines;
  for (int e = 0; e < kEngines; ++e)
    engines.emplace_back(Engine, std::ref(s), e);
  std::atomic<long> timerRuns{0};
  std::thread timer([&] {
    while (!s.enginesDone) {
      CCorrelateBuff::FreshBufferSize();
      CCorrelateBuff::GetStormState();
      timerRuns.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r)
    receivers.emplace_back(Receiver, std::ref(s), r);
  for (auto& t : receivers) t.join();
  s.receiversDone = true;

  // Shutdown: exit flags, then wake every fetching thread.
  for (int e = 0; e < kEngines; ++e) {
    CCorrelateBuff::Instance(e)->setExitFlag(true);
    CCorrelateBuff::Instance(e)->WakeUpInThread();
  }
  for (auto& t : engines) t.join();
  s.enginesDone = true;
  CCorrelateBuff::Instance(0)->WakeUpOutThread();
  output.join();
  timer.join();

  const long sent = s.sent.load();
  ASSERT_LE(static_cast<size_t>(sent), maxIds);
  EXPECT_EQ(sent, seen.received);
  long missing = 0, doubled = 0;
  for (long id = 0; id < sent; ++id) {
    if (seen.count[id] == 0) ++missing;
    if (seen.count[id] > 1) ++doubled;
  }
  EXPECT_EQ(0, missing);
  EXPECT_EQ(0, doubled);
  EXPECT_EQ(0, seen.orderViolations);

  long held = 0, heldEarly = 0;
  for (const Offer& o : s.offers) {
    if (!o.held) continue;
    ++held;
    auto it = s.openingIdByCsn.find(o.csn);
    if (it == s.openingIdByCsn.end()) continue;  // a pinned alarm
    if (seen.position[o.id] < seen.position[it->second]) ++heldEarly;
  }
  // Every record offered for a pinned alarm was held.
  EXPECT_GE(held, static_cast<long>(s.offers.size() / 2));
  EXPECT_EQ(0, heldEarly);
  EXPECT_GT(s.bypassed.load(), 0);  // the engines started late

  const std::vector<int> history = OMCAlarmSender::instance()->history();
  for (size_t i = 0; i < history.size(); ++i)
    EXPECT_EQ(i % 2 == 0 ? 1 : 2, history[i]) << "alarm " << i;

  for (int e = 0; e < kEngines; ++e) {
    EXPECT_EQ(0u, CCorrelateBuff::Instance(e)->GetInBuffSize());
    EXPECT_EQ(0, CCorrelateBuff::Instance(e)->getMaxCsn());
  }
  std::printf("records %ld, bypassed %ld, held %ld, alarms %zu, timer %ld\n",
              sent, s.bypassed.load(), held, history.size(), timerRuns.load());
  CCorrelateBuff::Destroy();
}

}  // namespace
