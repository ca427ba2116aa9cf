// Five engines on five threads, each with its own stream, while another
// thread changes their rules and reads their figures: every record comes
// out once, and the figures add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fmcorr_engine/correlation_engine.h"
#include "fmcorr_engine/engine_stats.h"
#include "fmcorr_engine/result.h"
#include "fmcorr_engine/rule_set.h"
#include "support/engine_mixed.h"
#include "support/engine_rows.h"
#include "support/trace_capture.h"

namespace {

constexpr int kEngines = 5;
constexpr int kRounds = 12;  // of the mixed stream, 200 s apart
constexpr int kBatch = 3;
// The rule thread's n-th change comes before batch (n - 1) * kBlock of every
// engine, and it makes change n + 1 only once every engine has processed a
// batch after change n: each engine takes every change, mid-stream, while
// the rule thread runs beside it.
constexpr int kBlock = 10;

struct Lane {
  std::vector<AlmRecordPtr> in;
  std::vector<AlmRecordPtr> out;  // filled on the engine's thread
  std::unique_ptr<fmengine::CorrelationEngine> engine;
  std::atomic<long> batches{0};  // processed so far
};

long Generated(const fmengine::EngineStats& s) {
  long n = 0;
  for (const auto& [kind, f] : s.byKind) n += f.generated;
  return n;
}

void WaitUntil(const std::atomic<long>& value, long atLeast) {
  while (value.load() < atLeast) std::this_thread::yield();
}

TEST(EngineConcurrency, FiveEnginesWhileTheRulesChange) {
  fmcc_test::ResetSettings();
  const auto all = fmcc_test::MixedRules();
  // Without rule 8 and the intermittent rule: their episodes close and
  // what was held for rule 8 goes on at each change.
  const auto some = fmcc_test::Build({fmcc_test::MixedLinkRule()},
                                     {fmcc_test::Frequency(4, 2, 2001, 3, 60)});

  std::vector<Lane> lanes(kEngines);
  for (int e = 0; e < kEngines; ++e) {
    Lane& lane = lanes[e];
    for (int round = 0; round < kRounds; ++round)
      for (const fmcc_test::In& in : fmcc_test::MixedStream(
               4, 200.0 * round, 100000 * (e + 1) + 1000 * round))
        lane.in.push_back(fmcc_test::Record(in));
    fmengine::EngineOptions o;
    o.engine = e;
    o.output = [&lane](std::list<AlmRecordPtr>& records) {
      lane.out.insert(lane.out.end(), records.begin(), records.end());
    };
    lane.engine = std::make_unique<fmengine::CorrelationEngine>(o);
    lane.engine->SetRules(all);
  }
  const long batches =
      (static_cast<long>(lanes[0].in.size()) + kBatch - 1) / kBatch;
  const long changes = batches / kBlock;
  ASSERT_GE(changes, 10);

  std::atomic<long> made{0};  // rule changes made by the rule thread
  std::vector<std::thread> threads;
  for (Lane& lane : lanes)
    threads.emplace_back([&lane, &made, changes] {
      for (size_t i = 0; i < lane.in.size(); i += kBatch) {
        const long b = lane.batches.load();
        WaitUntil(made, std::min(changes, b / kBlock + 1));
        std::list<AlmRecordPtr> batch;
        for (size_t j = i; j < i + kBatch && j < lane.in.size(); ++j)
          batch.push_back(lane.in[j]);
        lane.engine->Process(&batch);
        EXPECT_TRUE(batch.empty());
        lane.batches.store(b + 1);
      }
      lane.engine->Finish();
    });
  // The figures read meanwhile only grow, and never pass the input.
  threads.emplace_back([&] {
    std::vector<long> seen(kEngines, 0);
    for (long n = 1; n <= changes; ++n) {
      for (Lane& lane : lanes) WaitUntil(lane.batches, (n - 2) * kBlock + 1);
      for (int e = 0; e < kEngines; ++e) {
        lanes[e].engine->SetRules(n % 2 == 1 ? some : all);
        const fmengine::EngineStats s = lanes[e].engine->Stats();
        EXPECT_GE(s.records, seen[e]);
        EXPECT_LE(s.records, static_cast<long>(lanes[e].in.size()));
        seen[e] = s.records;
      }
      made.store(n);
    }
  });
  for (std::thread& t : threads) t.join();

  fmengine::EngineStats total;
  for (int e = 0; e < kEngines; ++e) {
    SCOPED_TRACE("engine " + std::to_string(e));
    Lane& lane = lanes[e];
    std::map<const AlmRecord_t*, int> times;
    for (const AlmRecordPtr& r : lane.out) ++times[r.get()];
    std::set<const AlmRecord_t*> inputs;
    for (const AlmRecordPtr& r : lane.in) inputs.insert(r.get());
    long made = 0;
    for (const auto& [record, n] : times) {
      EXPECT_EQ(n, 1) << "handed on " << n << " times: CSN "
                      << record->getCsn();
      if (inputs.count(record) == 0) {
        ++made;
        const int32_t result = record->getCorrelation().result;
        EXPECT_TRUE(result == fmengine::kReentered ||
                    result == fmengine::kClearedWithRoot)
            << "a record made with result " << fmengine::ResultName(result);
      }
    }
    for (const AlmRecordPtr& r : lane.in)
      EXPECT_EQ(times.count(r.get()), 1u)
          << "lost: CSN " << r->getCsn() << " kind " << int{r->getKind()};
    EXPECT_EQ(lane.out.size(), lane.in.size() + made);

    const fmengine::EngineStats s = lane.engine->Stats();
    EXPECT_EQ(s.records, static_cast<long>(lane.in.size()));
    EXPECT_EQ(Generated(s), made);
    EXPECT_GE(s.ruleChanges, changes - 1);  // the first may not count
    EXPECT_LE(s.ruleChanges, changes + 1);
    EXPECT_FALSE(lane.engine->Holding());
    EXPECT_EQ(s.holding, 0);
    EXPECT_EQ(s.openEpisodes, 0);
    total.Add(s);
  }
  long records = 0;
  for (const Lane& lane : lanes) records += lane.in.size();
  EXPECT_EQ(total.records, records);
  long byKind = 0, byRule = 0;
  for (const auto& [kind, f] : total.byKind) byKind += f.correlated;
  for (const auto& [rule, f] : total.byRule) byRule += f.correlated;
  EXPECT_EQ(byKind, byRule) << "the figures by kind and by rule differ";
  EXPECT_GT(byKind, 0);
}

}  // namespace
