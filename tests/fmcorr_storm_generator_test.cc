// The synthetic storm: its stream and the plan of settings it runs under.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_buff.h"
#include "fmhost/omc_alarm_sender.h"
#include "fmhost/setting.h"
#include "storm_generator.h"
#include "support/trace_capture.h"

namespace fmcorr {
namespace {

struct Stream {
  std::vector<ReplayRecord> records;
  std::vector<int64_t> due;
  std::vector<StormPhase> phase;
};

Stream Generate(const StormPlan& plan, uint64_t seed = 1) {
  StormGenerator gen(plan, seed);
  Stream s;
  ReplayRecord r;
  int64_t due;
  StormPhase ph;
  while (gen.Next(&r, &due, &ph)) {
    s.records.push_back(r);
    s.due.push_back(due);
    s.phase.push_back(ph);
  }
  return s;
}

struct Size {
  long records;
  int engines;
};

const Size kSizes[] = {{100, 1}, {6000, 2}, {50000, 5}, {300000, 5}};

TEST(StormGenerator, StreamIsACoherentLifeOfAlarms) {
  for (const Size& sz : kSizes) {
    SCOPED_TRACE(testing::Message() << sz.records << " records");
    const StormPlan plan = PlanStorm(sz.records, sz.engines);
    const Stream s = Generate(plan);
    ASSERT_EQ(static_cast<long>(s.records.size()), sz.records);
    EXPECT_EQ(plan.lead + plan.burst + plan.tail, sz.records);

    std::map<int32_t, ReplayRecord> open;  // raised, not cleared
    int32_t lastNew = 0;
    std::map<int, long> kinds;
    for (size_t i = 0; i < s.records.size(); ++i) {
      const ReplayRecord& r = s.records[i];
      ++kinds[r.kind];
      if (i > 0) {
        ASSERT_LE(s.due[i - 1], s.due[i]) << "due times go back at " << i;
        ASSERT_LE(static_cast<int>(s.phase[i - 1]),
                  static_cast<int>(s.phase[i]));
      }
      if (r.kind == 1) {
        ASSERT_GT(r.csn, lastNew) << "serial numbers grow with new alarms";
        lastNew = r.csn;
        open[r.csn] = r;
        continue;
      }
      ASSERT_TRUE(r.kind == 2 || r.kind == 9 || r.kind == 20) << r.kind;
      auto it = open.find(r.csn);
      ASSERT_NE(it, open.end()) << "kind " << r.kind << " for csn " << r.csn
                                << " that is not open, record " << i;
      // A follow-up names the same alarm at the same place.
      EXPECT_EQ(r.groupId, it->second.groupId);
      EXPECT_EQ(r.alarmId, it->second.alarmId);
      EXPECT_EQ(r.neType, it->second.neType);
      EXPECT_EQ(r.location, it->second.location);
      if (r.kind == 2) {
        EXPECT_EQ(r.ackStatus, 1);
        EXPECT_GT(r.ackUtcTime, 0);
      }
      if (r.kind == 9) {
        EXPECT_EQ(r.clearStatus, 1);
        open.erase(it);
      }
    }
    EXPECT_GT(kinds[1], 0);
    EXPECT_GT(kinds[9], 0);
    if (sz.records >= 1000) {
      EXPECT_GT(kinds[2], 0);
      EXPECT_GT(kinds[20], 0);
    }
  }
}

TEST(StormGenerator, SameSeedSameStreamOtherSeedAnother) {
  const StormPlan plan = PlanStorm(5000, 3);
  const Stream a = Generate(plan, 7);
  const Stream b = Generate(plan, 7);
  const Stream c = Generate(plan, 8);
  EXPECT_EQ(a.records, b.records);
  EXPECT_EQ(a.due, b.due);
  EXPECT_NE(a.records, c.records);
}

TEST(StormGenerator, BurstRampsFromNewAlarmsToTheirFollowUps) {
  const StormPlan plan = PlanStorm(20000, 2);
  const Stream s = Generate(plan);
  long newFirst = 0, newLast = 0, n = 0;
  const long quarter = plan.burst / 4;
  for (size_t i = 0; i < s.records.size(); ++i) {
    if (s.phase[i] != StormPhase::kBurst) continue;
    const bool isNew = s.records[i].kind == 1;
    if (n < quarter) newFirst += isNew;
    if (n >= plan.burst - quarter) newLast += isNew;
    ++n;
    EXPECT_EQ(s.due[i], plan.burstStartUs) << "the burst comes at once";
  }
  EXPECT_GT(newFirst, quarter * 7 / 10);
  EXPECT_LT(newLast, quarter * 3 / 10);
}

// Replays the burst against the input-buffer rule with engines that take
// nothing meanwhile: records go to engine csn % K; while more than half the
// buffer limit waits in an engine's buffer, a record newer than every alarm
// waiting there bypasses it. The plan must make every engine bypass and the
// input buffers together pass the storm threshold.
TEST(StormPlan, BurstOverfillsTheBuffersOfEveryEngine) {
  for (const Size& sz : kSizes) {
    SCOPED_TRACE(testing::Message()
                 << sz.records << " records, " << sz.engines << " engines");
    const StormPlan plan = PlanStorm(sz.records, sz.engines);
    const Stream s = Generate(plan);
    std::vector<long> waiting(sz.engines, 0);
    std::vector<int32_t> newest(sz.engines, 0);
    std::vector<long> bypassed(sz.engines, 0);
    long peakWaiting = 0, inputs = 0;
    for (size_t i = 0; i < s.records.size(); ++i) {
      if (s.phase[i] != StormPhase::kBurst) continue;
      const ReplayRecord& r = s.records[i];
      const int e = static_cast<int>(r.csn % sz.engines);
      if (waiting[e] > static_cast<long>(plan.buffCntLimit / 2) &&
          r.csn > newest[e]) {
        ++bypassed[e];
      } else {
        ++waiting[e];
        ++inputs;
        if (r.kind == 1) newest[e] = std::max(newest[e], r.csn);
      }
      peakWaiting = std::max(peakWaiting, inputs);
    }
    for (int e = 0; e < sz.engines; ++e)
      EXPECT_GT(bypassed[e], 0) << "engine " << e << " never bypassed";
    // What queues in the input buffers alone (the bypassed records are on
    // their way to storage) passes the storm threshold.
    EXPECT_GT(peakWaiting, static_cast<long>(plan.buffCntLimit));
    // The engines can work off their share in the time the plan gives them.
    const double drainSec = (plan.tailStartUs - plan.burstStartUs) / 1e6;
    EXPECT_GE(plan.engineRate * sz.engines * drainSec, 0.8 * plan.burst - 1);
    // Calm phases come slower than the engines work.
    EXPECT_LT(plan.calmRate, plan.engineRate * sz.engines);
    EXPECT_LE(plan.getInBuffLimit, 200u);
    EXPECT_GE(plan.getInBuffLimit, 10u);
  }
}

// The same against the real buffers: the burst offered with no engine
// fetching passes the storm threshold and the high water mark, and every
// engine lets new alarms bypass it.
TEST(StormPlan, BurstDrivesTheRealBuffersIntoAStorm) {
  fmcc_test::ResetSettings();
  const int engines = 3;
  const StormPlan plan = PlanStorm(12000, engines);
  auto* s = OrvaSetting::Setting::instance();
  s->setParamValue("/orva/ifms/correlation/EngineNum", std::to_string(engines));
  s->setParamValue("/orva/ifms/system/BuffCntLimit",
                   std::to_string(plan.buffCntLimit));
  s->setParamValue("/orva/ifms/system/GetInBuffLimit",
                   std::to_string(plan.getInBuffLimit));
  s->setParamValue("/orva/ifms/system/GetOutBuffLimit",
                   std::to_string(plan.getOutBuffLimit));
  OMCAlarmSender::instance()->clearHistory();
  const Stream st = Generate(plan);
  std::vector<long> bypassed(engines, 0);
  for (size_t i = 0; i < st.records.size(); ++i) {
    if (st.phase[i] != StormPhase::kBurst) continue;
    const int e = static_cast<int>(st.records[i].csn % engines);
    std::list<AlmRecordPtr> batch = {ToAlmRecord(st.records[i])};
    Orvafm::CCorrelateBuff::Instance(e)->AddInRecords(batch);
    bypassed[e] += batch.empty();
  }
  Orvafm::CCorrelateBuff::FreshBufferSize();
  EXPECT_EQ(Orvafm::CCorrelateBuff::GetStormState(), Orvafm::STORM_ON);
  EXPECT_GT(Orvafm::CCorrelateBuff::GetTotalInBuffSize(), plan.buffCntLimit);
  EXPECT_EQ(OMCAlarmSender::instance()->history(), std::vector<int>{1});
  for (int e = 0; e < engines; ++e) EXPECT_GT(bypassed[e], 0) << e;
  Orvafm::CCorrelateBuff::Destroy();
  fmcc_test::ResetSettings();
}

TEST(StormPlan, ClampsItsInputs) {
  const StormPlan small = PlanStorm(3, 9);
  EXPECT_EQ(small.records, 100);
  EXPECT_EQ(small.engines, 5);
  EXPECT_EQ(PlanStorm(1000, 0).engines, 1);
}

}  // namespace
}  // namespace fmcorr
