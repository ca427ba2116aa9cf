// The runs of the replay pipeline in tbl_run and tbl_alarm_log: each run
// gets an id of its own, its rows carry it, and its summary counts only
// them, whatever else writes to the table meanwhile.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alarm_log_writer.h"
#include "alarm_pipeline.h"
#include "fmhost/omc_alarm_sender.h"
#include "fmhost/setting.h"
#include "replay_csv.h"
#include "storm_generator.h"
#include "support/db_fixture.h"
#include "support/vector_source.h"

namespace fmcorr {
namespace {

using fmcc_test::VectorSource;

class StormSource : public RecordSource {
 public:
  explicit StormSource(const StormPlan& plan) : gen_(plan, 1) {}
  Status Next(ReplayRecord* r, int64_t* dueUs, std::string*) override {
    StormPhase phase;
    return gen_.Next(r, dueUs, &phase) ? kRecord : kEnd;
  }

 private:
  StormGenerator gen_;
};

class Runs : public fmcc_test::DbTest {
 protected:
  std::vector<ReplayRecord> Seven() {
    std::vector<ReplayRecord> out;
    for (int csn = 1; csn <= 7; ++csn) {
      ReplayRecord r;
      r.kind = 1;
      r.csn = csn;
      r.groupId = 3;
      r.alarmId = 300;
      r.location = "Port=" + std::to_string(csn);
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(Runs, EachRunHasAnIdOnItsRowsAndCountsOnlyThem) {
  PipelineConfig cfg;
  cfg.command = "replay seven.csv";
  // Another writer adds a row of its own while each run goes on.
  cfg.onStarted = [this] {
    Exec(
        "INSERT INTO tbl_alarm_log (Csn, Location, RunId) VALUES (99, "
        "'other', 999)");
  };
  std::vector<long> ids;
  for (int i = 0; i < 3; ++i) {
    VectorSource source(Seven());
    const PipelineSummary s = RunPipeline(source, cfg);
    EXPECT_EQ(s.read, 7);
    EXPECT_EQ(s.stored, 7);
    EXPECT_EQ(s.lost(), 0);
    ASSERT_GT(s.runId, 0);
    if (!ids.empty()) {
      EXPECT_GT(s.runId, ids.back());
    }
    ids.push_back(s.runId);
    EXPECT_EQ(CountRows("tbl_alarm_log", "RunId = " + std::to_string(s.runId) +
                                             " and Location like 'Port=%'"),
              7);
  }
  EXPECT_EQ(CountRows("tbl_alarm_log"), 3 * 8);
  EXPECT_EQ(CountRows("tbl_run", "Command = 'replay seven.csv'"), 3);
  EXPECT_EQ(CountRows("tbl_run", "StartedAt > 1600000000"), 3);
}

TEST_F(Runs, RunsThatStartAtOnceGetDifferentIds) {
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::vector<long>> got(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        got[t].push_back(StartRun("serve", &errors[t]));
    });
  for (auto& t : threads) t.join();
  std::set<long> ids;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "");
    for (long id : got[t]) {
      EXPECT_GT(id, 0);
      ids.insert(id);
    }
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(CountRows("tbl_run"), kThreads * kEach);
}

TEST_F(Runs, TheBufferBlockedAlarmRecordsAreRowsOfTheRun) {
  // A storm planned, as the synthetic replay plans it, to raise and clear
  // the buffer-blocked alarm.
  const StormPlan plan = PlanStorm(1000, 1, 0.5);
  auto* settings = OrvaSetting::Setting::instance();
  settings->setParamValue("/orva/ifms/system/BuffCntLimit",
                          std::to_string(plan.buffCntLimit));
  settings->setParamValue("/orva/ifms/system/GetInBuffLimit",
                          std::to_string(plan.getInBuffLimit));
  settings->setParamValue("/orva/ifms/system/GetOutBuffLimit",
                          std::to_string(plan.getOutBuffLimit));
  PipelineConfig cfg;
  cfg.engineRate = plan.engineRate;
  Timeline timeline;
  cfg.timeline = &timeline;
  StormSource source(plan);
  const PipelineSummary s = RunPipeline(source, cfg);
  ASSERT_EQ(s.bufferAlarmRecords, 2);
  // The timeline has the alarm's raise and clear at the times of the
  // summary's events, and its last sample sees the buffers empty with every
  // record counted.
  const TimelineSnapshot t = timeline.Snapshot();
  std::vector<std::pair<int64_t, bool>> want, got;
  for (const PipelineEvent& e : s.events)
    if (e.what == "buffer_alarm")
      want.push_back({static_cast<int64_t>(e.atSec * 1000), e.raised});
  for (const TimelineEvent& e : t.events)
    if (e.what == TimelineEvent::kBufferAlarm)
      got.push_back({e.atMs, e.raised});
  EXPECT_EQ(got, want);
  ASSERT_FALSE(t.buckets.empty());
  const TimelineBucket& last = t.buckets.back();
  EXPECT_EQ(last.totalMin, 0u);
  EXPECT_EQ(last.counters.read, s.read);
  EXPECT_EQ(last.counters.stored, s.stored);
  EXPECT_EQ(last.counters.bypassed, s.bypassed);
  EXPECT_EQ(s.lost(), 0);
  EXPECT_EQ(CountRows("tbl_alarm_log",
                      "GroupId = 0 and RunId = " + std::to_string(s.runId)),
            2);
  EXPECT_EQ(CountRows("tbl_alarm_log", "RunId = " + std::to_string(s.runId)),
            s.stored);
  EXPECT_EQ(s.stored, 1002);
}

}  // namespace
}  // namespace fmcorr
