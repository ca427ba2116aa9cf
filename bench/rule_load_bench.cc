// Rule load: creating the advanced rule store (CCorRuleLog::Instance, which
// reads the whole rule table) over a table of 100,000 rules, against a plain
// select of the same rows through the SQLite C API into structs.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "rule_workload.h"

namespace {

std::size_t RuleCount() { return fmcc_bench::Size(100000, 50); }

// Each load starts from a settled heap, as a server's single load at start
// does: the allocator's own tidying of what the previous iteration freed
// (merging its small free blocks, on the next large request) is done here,
// untimed, for both sides, instead of being charged to the next load.
void SettleHeap() { malloc_trim(0); }

// The alarm-list text as the store writes it: "group-alarm," per alarm.
std::string AlarmText(const std::list<AlarmInfo_t>& alarms) {
  std::string t;
  for (const auto& a : alarms)
    t += std::to_string(a.groupId) + "-" + std::to_string(a.alarmId) + ",";
  return t;
}

// The rule table file, written once per process.
const std::string& RuleTable() {
  static const std::string path = [] {
    const std::string p = fmcc_bench::ScratchPath("rules.db");
    fmcc_bench::PlainSqlite conn(p);
    fmcc_bench::CreateSchema(conn);
    conn.Exec("begin");
    sqlite3_stmt* st = nullptr;
    fmcc_bench::CheckSqlite(
        sqlite3_prepare_v2(conn.db(),
                           "insert into tbl_cor_rule values(?,?,?,?,?,?,?,?)",
                           -1, &st, nullptr),
        conn.db(), "prepare");
    for (const auto& r : fmcc_bench::MakeRules(RuleCount())) {
      const std::string alarms = AlarmText(r.almInfos);
      sqlite3_bind_int(st, 1, static_cast<int>(r.id.getRuleID()));
      sqlite3_bind_int(st, 2, r.rulePriority);
      sqlite3_bind_int(st, 3, r.ruleLoad);
      sqlite3_bind_int(st, 4, r.rulePeriod);
      sqlite3_bind_text(st, 5, r.ruleName.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 6, r.xmlRule.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 7, r.hmRule.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 8, alarms.c_str(), -1, SQLITE_TRANSIENT);
      fmcc_bench::CheckSqlite(sqlite3_step(st), conn.db(), "insert",
                              SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    conn.Exec("commit");
    return p;
  }();
  return path;
}

void Ours(benchmark::State& state) {
  const std::string& table = RuleTable();
  fmcc_bench::UseLibraryDatabase(table);
  Orvafm::CCorRuleLog::Destroy();
  for (auto _ : state) {
    Orvafm::CCorRuleLog* log = Orvafm::CCorRuleLog::Instance();
    const bool complete = log->getRuleCount() == static_cast<int>(RuleCount());
    state.PauseTiming();
    Orvafm::CCorRuleLog::Destroy();
    SettleHeap();
    state.ResumeTiming();
    if (!complete) {
      state.SkipWithError("the store did not load every rule");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * RuleCount());
}

struct PlainRule {
  int id, priority, load, period;
  std::string name, xml, hm, alarms;
};

std::string Text(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<size_t>(sqlite3_column_bytes(st, col)))
           : std::string();
}

void CApi(benchmark::State& state) {
  fmcc_bench::PlainSqlite conn(RuleTable());
  for (auto _ : state) {
    std::vector<PlainRule> rows;
    sqlite3_stmt* st = nullptr;
    fmcc_bench::CheckSqlite(
        sqlite3_prepare_v2(conn.db(),
                           "select RuleId, RulePriority, RuleLoad, "
                           "RulePeriod, RuleName, XmlRule, HmRule, AlmInfos "
                           "from tbl_cor_rule",
                           -1, &st, nullptr),
        conn.db(), "prepare");
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back(
          PlainRule{sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                    sqlite3_column_int(st, 2), sqlite3_column_int(st, 3),
                    Text(st, 4), Text(st, 5), Text(st, 6), Text(st, 7)});
    }
    sqlite3_finalize(st);
    const bool complete = rows.size() == RuleCount();
    state.PauseTiming();
    rows = std::vector<PlainRule>();
    SettleHeap();
    state.ResumeTiming();
    if (!complete) {
      state.SkipWithError("the select did not read every rule");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * RuleCount());
}

BENCHMARK(Ours)
    ->Name("rule_load/ours:CCorRuleLog_Instance/100000_rules_table_sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK(CApi)
    ->Name(
        "rule_load/base:sqlite3_select_into_structs/"
        "100000_rules_table_sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fmcc_bench::SeveralIterations);

}  // namespace
