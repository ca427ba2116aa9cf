// The simple-rule store: 300 adds, 300 updates and 300 deletes through
// setRule of the alarm-frequency store on an SQLite file, against the same
// 900 statements (same texts, the comment bound) through the SQLite C API
// on a file of the same schema with the same pragmas. Every statement
// commits by itself on both sides.
//
// On the disk (the scratch directory in /tmp) both sides wait for the
// disk's sync of each commit (918 fdatasync each in a run of one
// iteration), so that pair shows that latency more than either side's own cost.
// The same pair on a directory in RAM (/dev/shm, see RamScratchDir), where a
// sync costs nothing, measures the cost of the code.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/simple_cor_rule.h"

namespace {

using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

std::size_t RuleCount() { return fmcc_bench::Size(300, 5); }

// Rule k of the workload: an alarm of its own, a comment as operators write.
SimpleCorRule MakeRule(std::size_t k, int32_t seconds) {
  Orvafm::AlarmFrequencyRule r;
  r.Enabled = 1;
  r.GroupID = static_cast<int32_t>(1 + k % 12);
  r.AlarmID = static_cast<int32_t>(2000 + k);
  r.SecondTimes = seconds;
  r.Times = static_cast<int32_t>(3 + k % 7);
  r.Strategy = static_cast<int32_t>(k % 3);
  r.AlarmCategory = 1;
  r.Comments = "flapping link alarm on the core ring, ticket NOC-" +
               std::to_string(4000 + k) + " (it's noisy)";
  return r;
}

// The file `name` in the scratch directory on the disk, or in RAM.
std::string DbPath(bool ram, const std::string& name) {
  return ram ? fmcc_bench::RamScratchPath(name) : fmcc_bench::ScratchPath(name);
}

void Ours(benchmark::State& state, bool ram) {
  fmcc_bench::UseLibraryDatabase(DbPath(ram, "simple.db"));
  Orvafm::AlarmFrequencyRuleCfg::destroy();
  Orvafm::AlarmFrequencyRuleCfg* store =
      Orvafm::AlarmFrequencyRuleCfg::instance();
  const std::size_t n = RuleCount();
  std::vector<SimpleCorRule> rules;
  for (std::size_t k = 0; k < n; ++k) rules.push_back(MakeRule(k, 60));
  for (auto _ : state) {
    bool ok = true;
    for (auto& r : rules) {
      long id = 0;
      ok &= store->setRule(SimpleCorRuleCfg::OP_ADD, r, id) == 33000;
      r.RuleID = static_cast<int32_t>(id);
    }
    for (auto& r : rules) {
      long id = 0;
      r.SecondTimes = r.SecondTimes == 60 ? 120 : 60;
      ok &= store->setRule(SimpleCorRuleCfg::OP_UPDATE, r, id) == 33000;
    }
    for (auto& r : rules) {
      long id = 0;
      ok &= store->setRule(SimpleCorRuleCfg::OP_DELETE, r, id) == 33000;
    }
    if (!ok) {
      state.SkipWithError("a store operation failed");
      break;
    }
  }
  Orvafm::AlarmFrequencyRuleCfg::destroy();
  state.SetItemsProcessed(state.iterations() * 3 * n);
}

// The statement texts of the store, built the same way.
std::string Insert(const SimpleCorRule& r) {
  auto num = [](int32_t v) { return std::to_string(v); };
  return "insert into tbl_simple_correlation(Enabled, RuleID, GroupID, "
         "AlarmID, SecondTimes, Strategy, Comments, Times, "
         "CorelationCategory, AlarmCategory) values(" +
         num(r.Enabled) + ", " + num(r.RuleID) + ", " + num(r.GroupID) + ", " +
         num(r.AlarmID) + ", " + num(r.SecondTimes) + ", " + num(r.Strategy) +
         ", :Comments, " + num(r.Times) + ", " + num(r.CorelationCategory) +
         ", " + num(r.AlarmCategory) + ")";
}

std::string Update(const SimpleCorRule& r) {
  auto num = [](int32_t v) { return std::to_string(v); };
  return "update tbl_simple_correlation set  Enabled = " + num(r.Enabled) +
         ", GroupID = " + num(r.GroupID) + ", AlarmID = " + num(r.AlarmID) +
         ", SecondTimes = " + num(r.SecondTimes) + ", Times = " + num(r.Times) +
         ", Strategy = " + num(r.Strategy) +
         ", AlarmCategory = " + num(r.AlarmCategory) +
         ", Comments = :Comments where RuleID = " + num(r.RuleID) +
         " and CorelationCategory = " + num(r.CorelationCategory);
}

std::string Delete(const SimpleCorRule& r) {
  return "delete from tbl_simple_correlation where RuleID = " +
         std::to_string(r.RuleID) +
         " and CorelationCategory = " + std::to_string(r.CorelationCategory);
}

// One statement, the comment bound when the text has it; true when it
// changed exactly one row.
bool Run(sqlite3* db, const std::string& sql, const std::string* comments) {
  sqlite3_stmt* st = nullptr;
  fmcc_bench::CheckSqlite(
      sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st,
                         nullptr),
      db, "prepare");
  if (comments != nullptr)
    sqlite3_bind_text(st, 1, comments->data(),
                      static_cast<int>(comments->size()), SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE && sqlite3_changes(db) == 1;
}

void CApi(benchmark::State& state, bool ram) {
  fmcc_bench::PlainSqlite conn(DbPath(ram, "simple_plain.db"));
  fmcc_bench::CreateSchema(conn);
  const std::size_t n = RuleCount();
  std::vector<SimpleCorRule> rules;
  for (std::size_t k = 0; k < n; ++k) rules.push_back(MakeRule(k, 60));
  int32_t nextId = 0;
  for (auto _ : state) {
    bool ok = true;
    for (auto& r : rules) {
      r.RuleID = ++nextId;
      ok &= Run(conn.db(), Insert(r), &r.Comments);
    }
    for (auto& r : rules) {
      r.SecondTimes = r.SecondTimes == 60 ? 120 : 60;
      ok &= Run(conn.db(), Update(r), &r.Comments);
    }
    for (auto& r : rules) ok &= Run(conn.db(), Delete(r), nullptr);
    if (!ok) {
      state.SkipWithError("a statement failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 3 * n);
}

BENCHMARK_CAPTURE(Ours, disk, false)
    ->Name(
        "simple_rule_store/ours:setRule/300_add_300_update_300_delete_sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(CApi, disk, false)
    ->Name(
        "simple_rule_store/base:sqlite3_C_API/"
        "300_add_300_update_300_delete_sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Ours, ram, true)
    ->Name(
        "simple_rule_store/ours:setRule_in_RAM/"
        "300_add_300_update_300_delete_sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(CApi, ram, true)
    ->Name(
        "simple_rule_store/base:sqlite3_C_API_in_RAM/"
        "300_add_300_update_300_delete_sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
