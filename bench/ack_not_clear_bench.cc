// One run of the acknowledged-not-cleared task (AckNotClearMgr::TimeOut)
// over 100,000 current alarms and 300 rules, against the least a run must
// do, written against the SQLite C API (the limit): read every current
// alarm, all its columns, into a record, and write the new severities of
// the alarms the run changes in one transaction. The limit is told which
// alarms those are; it does no matching.
//
// The alarms are in the steady state of a task that runs every minute:
// alarms acknowledged long enough ago already carry their rule's severity;
// about 2% of the acknowledged alarms with a rule have just crossed their
// rule's age and are changed by this run (their severity is put back,
// untimed, after each run).
#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fmhost/alm_record.h"

namespace {

std::size_t AlarmCount() { return fmcc_bench::Size(100000, 200); }
constexpr int kRules = 300;

struct Workload {
  std::string path;
  // The alarms one run changes.
  struct Change {
    long csn;
    int before;  // the severity the run finds
    int after;   // the severity the run gives
  };
  std::vector<Change> changed;
};

int RuleSeconds(int k) { return 1800 + 6 * k; }
int RuleSeverity(int k) { return 1 + k % 4; }

const Workload& TheWorkload() {
  static const Workload w = [] {
    Workload w;
    w.path = fmcc_bench::ScratchPath("curalm.db");
    fmcc_bench::PlainSqlite conn(w.path);
    fmcc_bench::CreateSchema(conn);
    conn.Exec("begin");
    // Rules k = 0..299 on alarms (1 + k % 12, 3000 + k).
    for (int k = 0; k < kRules; ++k) {
      conn.Exec(
          "insert into tbl_simple_correlation(Enabled, RuleID, GroupID, "
          "AlarmID, AlarmCategory, SecondTimes, Times, CorelationCategory, "
          "Strategy, Comments) values(1, " +
          std::to_string(k + 1) + ", " + std::to_string(1 + k % 12) + ", " +
          std::to_string(3000 + k) + ", 1, " + std::to_string(RuleSeconds(k)) +
          ", 0, 3, " + std::to_string(RuleSeverity(k)) +
          ", 'raise after ack')");
    }
    sqlite3_stmt* st = nullptr;
    fmcc_bench::CheckSqlite(
        sqlite3_prepare_v2(conn.db(),
                           "insert into tbl_cur_alm(Csn, GroupId, AlarmId, "
                           "Severity, AckStatus, ClearStatus, AckUtcTime, "
                           "Location, NeType) values(?,?,?,?,?,?,?,?,?)",
                           -1, &st, nullptr),
        conn.db(), "prepare");
    std::mt19937 rng(515);
    const long now = static_cast<long>(std::time(nullptr));
    for (std::size_t i = 0; i < AlarmCount(); ++i) {
      const long csn = static_cast<long>(i + 1);
      // Half the alarms are of types that have a rule.
      const int k = static_cast<int>(rng() % (2 * kRules));
      const bool ruled = k < kRules;
      const int group = 1 + k % 12;
      const int alarm = 3000 + k;
      int severity = 1 + static_cast<int>(rng() % 4);
      const bool acked = rng() % 10 < 3;
      const bool cleared = rng() % 10 == 0;
      long ackTime = 0;
      if (acked) {
        const int seconds = ruled ? RuleSeconds(k) : 1800;
        const unsigned phase = rng() % 100;
        if (phase < 40) {  // not old enough yet
          ackTime = now - static_cast<long>(rng() % (seconds / 2));
        } else if (phase < 42) {  // just crossed: this run changes it
          ackTime = now - seconds - 5 - static_cast<long>(rng() % 55);
          if (ruled && severity == RuleSeverity(k)) severity = 1 + severity % 4;
        } else {  // changed by an earlier run
          ackTime = now - seconds - 600 - static_cast<long>(rng() % 6600);
          if (ruled) severity = RuleSeverity(k);
        }
        if (ruled && !cleared && phase >= 40 && phase < 42)
          w.changed.push_back({csn, severity, RuleSeverity(k)});
      }
      const std::string loc = "NE=ne-" + std::to_string(rng() % 5000) +
                              ", Rack=1, Shelf=" + std::to_string(rng() % 8) +
                              ", Slot=" + std::to_string(rng() % 18) +
                              ", Port=" + std::to_string(rng() % 48);
      sqlite3_bind_int64(st, 1, csn);
      sqlite3_bind_int(st, 2, group);
      sqlite3_bind_int(st, 3, alarm);
      sqlite3_bind_int(st, 4, severity);
      sqlite3_bind_int(st, 5, acked ? 1 : 0);
      sqlite3_bind_int(st, 6, cleared ? 1 : 0);
      sqlite3_bind_int64(st, 7, ackTime);
      sqlite3_bind_text(st, 8, loc.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 9, 10 + static_cast<int>(rng() % 30));
      fmcc_bench::CheckSqlite(sqlite3_step(st), conn.db(), "insert",
                              SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    conn.Exec("commit");
    return w;
  }();
  return w;
}

// Puts back the severities that a run changed.
void Restore(fmcc_bench::PlainSqlite& conn, const Workload& w) {
  conn.Exec("begin");
  for (const auto& c : w.changed)
    conn.Exec("update tbl_cur_alm set Severity = " + std::to_string(c.before) +
              " where Csn = " + std::to_string(c.csn));
  conn.Exec("commit");
}

void Ours(benchmark::State& state) {
  const Workload& w = TheWorkload();
  fmcc_bench::UseLibraryDatabase(w.path);
  Orvafm::AckNotClearMgr::destroy();
  Orvafm::AckNotClearMgr* mgr = Orvafm::AckNotClearMgr::instance();
  // Runs happen only here: the first timed run would otherwise race the
  // timer's own first run.
  mgr->UnRegisterTimerTask();
  fmcc_bench::PlainSqlite conn(w.path);
  Restore(conn, w);
  for (auto _ : state) {
    mgr->TimeOut(0);
    state.PauseTiming();
    Restore(conn, w);
    state.ResumeTiming();
  }
  Orvafm::AckNotClearMgr::destroy();
  state.counters["changed_per_run"] = static_cast<double>(w.changed.size());
  state.SetItemsProcessed(state.iterations() * AlarmCount());
}

// The least a run does: every alarm read the way the current-alarm manager
// offers it, all its columns into one record, one row at a time; then the
// new severities written with one prepared statement in one transaction.
void Limit(benchmark::State& state) {
  const Workload& w = TheWorkload();
  fmcc_bench::PlainSqlite conn(w.path);
  Restore(conn, w);
  sqlite3_stmt* update = nullptr;
  fmcc_bench::CheckSqlite(
      sqlite3_prepare_v2(conn.db(),
                         "update tbl_cur_alm set Severity = ? where Csn = ?",
                         -1, &update, nullptr),
      conn.db(), "prepare");
  AlmRecord_t a;
  std::string location;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    fmcc_bench::CheckSqlite(
        sqlite3_prepare_v2(conn.db(),
                           "select Csn, GroupId, AlarmId, Severity, AckStatus, "
                           "ClearStatus, AckUtcTime, Location, NeType from "
                           "tbl_cur_alm order by Csn",
                           -1, &st, nullptr),
        conn.db(), "prepare");
    std::size_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      a.setCsn(sqlite3_column_int64(st, 0));
      a.setGroupId(sqlite3_column_int(st, 1));
      a.setAlarmId(sqlite3_column_int(st, 2));
      a.setSeverity(static_cast<char>(sqlite3_column_int(st, 3)));
      a.setAckStatus(static_cast<char>(sqlite3_column_int(st, 4)));
      a.setClearStatus(static_cast<char>(sqlite3_column_int(st, 5)));
      a.setAckUtcTime(sqlite3_column_int64(st, 6));
      const unsigned char* loc = sqlite3_column_text(st, 7);
      if (loc != nullptr)
        location.assign(reinterpret_cast<const char*>(loc),
                        static_cast<std::size_t>(sqlite3_column_bytes(st, 7)));
      else
        location.clear();
      a.setLocation(location);
      a.setNeType(sqlite3_column_int(st, 8));
      benchmark::DoNotOptimize(a);
      ++rows;
    }
    sqlite3_finalize(st);
    if (rows != AlarmCount()) {
      state.SkipWithError("the select did not read every alarm");
      break;
    }
    conn.Exec("begin");
    for (const auto& c : w.changed) {
      sqlite3_bind_int(update, 1, c.after);
      sqlite3_bind_int64(update, 2, c.csn);
      fmcc_bench::CheckSqlite(sqlite3_step(update), conn.db(), "update",
                              SQLITE_DONE);
      sqlite3_reset(update);
    }
    conn.Exec("commit");
    state.PauseTiming();
    Restore(conn, w);
    state.ResumeTiming();
  }
  sqlite3_finalize(update);
  state.SetItemsProcessed(state.iterations() * AlarmCount());
}

// Each side runs for two seconds: in the default half second a few slow
// runs on a shared machine move the ratio by a fifth. Tiny workloads only
// check that the benchmarks run.
double MinSeconds() { return fmcc_bench::Tiny() ? 0.001 : 2.0; }

BENCHMARK(Ours)
    ->Name(
        "ack_not_clear/ours:AckNotClearMgr_TimeOut/"
        "100000_alarms_300_rules_steady_state")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(MinSeconds())
    ->UseRealTime();
BENCHMARK(Limit)
    ->Name(
        "ack_not_clear/limit:sqlite3_select_and_update_of_the_alarms/"
        "100000_alarms_300_rules_steady_state")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(MinSeconds())
    ->UseRealTime();

}  // namespace
