// Rule import: what `fmcorr rules import DIR` does with a directory of
// 10,000 rule files (the sample rule of config/rules, each with a name and
// a root alarm of its own), through the program's own import (fmcorr_core:
// ListRuleFiles, ImportRuleFiles) into an empty rule table, against the
// limit of that work: the same rule texts, already in memory, converted by
// one XmlRuleToFormRule call and inserted in one transaction through the
// SQLite C API. Ours also reads the files and their headers, checks each
// rule against the rule vocabulary and for duplicates and loads the
// (empty) store, as the program must.
//
// Files and database are in RAM (/dev/shm when the machine has it), so that
// neither side waits on a disk's sync. Both sides hold the XML platform for
// their run, as the program does for its life.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmhost/setting.h"
#include "fmhost/xml_platform.h"
#include "rule_import.h"

namespace {

namespace fs = std::filesystem;

std::size_t FileCount() { return fmcc_bench::Size(10000, 20); }

// A directory in RAM, removed at exit.
class RamDir {
 public:
  RamDir() {
    std::string base = "/dev/shm";
    std::error_code ec;
    if (!fs::is_directory(base, ec)) base = fmcc_bench::ScratchDir();
    std::string tmpl = base + "/fmcc-bench-import-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) tmpl = fmcc_bench::ScratchDir();
    dir_ = tmpl;
  }
  ~RamDir() {
    std::error_code ec;
    if (dir_ != fmcc_bench::ScratchDir()) fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

const RamDir& Ram() {
  static const RamDir ram;
  return ram;
}

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The rule files, written once per process: "rNNNNN.xml", rule NNNNN named
// "Link down NNNNN" with root alarm (1, 100000 + NNNNN).
const std::string& RuleDir() {
  static const std::string dir = [] {
    std::ifstream in(std::string(FMCC_SOURCE_DIR) +
                     "/config/rules/link-down.xml");
    std::ostringstream sample;
    sample << in.rdbuf();
    const std::string d = Ram().dir() + "/rules";
    fs::create_directories(d);
    for (std::size_t i = 0; i < FileCount(); ++i) {
      char n[24];
      std::snprintf(n, sizeof(n), "%05zu", i);
      std::ofstream(d + "/r" + n + ".xml") << Replace(
          Replace(sample.str(), "name: Link down",
                  std::string("name: Link down ") + n),
          "value=\"1001\"", "value=\"" + std::to_string(100000 + i) + "\"");
    }
    return d;
  }();
  return dir;
}

// The library's database, in RAM, with an empty rule table.
const std::string& Database() {
  static const std::string path = [] {
    const std::string p = Ram().dir() + "/import.db";
    fmcc_bench::PlainSqlite conn(p);
    fmcc_bench::CreateSchema(conn);
    return p;
  }();
  return path;
}

void EmptyTable() {
  fmcc_bench::PlainSqlite conn(Database());
  conn.Exec("delete from tbl_cor_rule");
}

void Ours(benchmark::State& state) {
  const std::string& dir = RuleDir();
  fmcc_bench::UseLibraryDatabase(Database());
  // The import checks every rule against the shipped rule vocabulary, which
  // the parser reads anew in each round, as each command does.
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/correlation/RuleRestrictFile",
      std::string(FMCC_SOURCE_DIR) + "/config/rule-restriction.xml");
  fmhost::XmlPlatformHold xml;
  for (auto _ : state) {
    state.PauseTiming();
    EmptyTable();
    Orvafm::CCorRuleLog::Destroy();
    Orvafm::CRuleParser::Destroy();
    state.ResumeTiming();
    // As the command runs: files listed, imported, store and parser gone.
    std::vector<std::string> files;
    fmcorr::ImportOutcome out;
    std::string error;
    const bool done =
        fmcorr::ListRuleFiles({dir}, &files, &error) &&
        fmcorr::ImportRuleFiles(files, fmcorr::ImportOptions(), &out, &error);
    Orvafm::CRuleParser::Destroy();
    Orvafm::CCorRuleLog::Destroy();
    if (!done || out.imported != FileCount()) {
      state.SkipWithError(("the import failed: " + error).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * FileCount());
}

// The alarm-list text as the store writes it: "group-alarm," per alarm.
std::string AlarmText(const std::list<AlarmInfo_t>& alarms) {
  std::string t;
  for (const auto& a : alarms)
    t += std::to_string(a.groupId) + "-" + std::to_string(a.alarmId) + ",";
  return t;
}

void Limit(benchmark::State& state) {
  // The rule texts as the files hold them.
  std::list<Orvafm::CorrelateRule_t> rules;
  {
    std::vector<std::string> files;
    std::string error;
    fmcorr::ListRuleFiles({RuleDir()}, &files, &error);
    long id = 0;
    for (const std::string& f : files) {
      std::ifstream in(f);
      std::ostringstream text;
      text << in.rdbuf();
      Orvafm::CorrelateRule_t r;
      r.id.setAdvRuleID(++id);
      r.ruleName = fs::path(f).stem().string();
      r.xmlRule = text.str();
      r.rulePeriod = 60;
      r.rulePriority = 1;
      r.ruleLoad = 1;
      rules.push_back(r);
    }
  }
  Database();
  fmhost::XmlPlatformHold xml;
  fmcc_bench::PlainSqlite conn(Database());
  for (auto _ : state) {
    state.PauseTiming();
    conn.Exec("delete from tbl_cor_rule");
    state.ResumeTiming();
    Orvafm::CRuleParser parser;
    std::list<Orvafm::RuleFormal_t> formal;
    std::map<long, std::list<long>> errors;
    if (parser.XmlRuleToFormRule(rules, formal, errors) != 33000 ||
        formal.size() != rules.size()) {
      state.SkipWithError("conversion failed");
      break;
    }
    sqlite3_stmt* st = nullptr;
    conn.Exec("begin");
    fmcc_bench::CheckSqlite(
        sqlite3_prepare_v2(conn.db(),
                           "insert into tbl_cor_rule values(?,?,?,?,?,?,?,?)",
                           -1, &st, nullptr),
        conn.db(), "prepare");
    auto f = formal.begin();
    for (const auto& r : rules) {
      std::list<AlarmInfo_t> alarms;
      for (const auto& o : (f++)->content.objects) alarms.push_back(o.alarm);
      const std::string text = AlarmText(alarms);
      sqlite3_bind_int(st, 1, static_cast<int>(r.id.getRuleID()));
      sqlite3_bind_int(st, 2, r.rulePriority);
      sqlite3_bind_int(st, 3, r.ruleLoad);
      sqlite3_bind_int(st, 4, r.rulePeriod);
      sqlite3_bind_text(st, 5, r.ruleName.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 6, r.xmlRule.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 7, "", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 8, text.c_str(), -1, SQLITE_TRANSIENT);
      fmcc_bench::CheckSqlite(sqlite3_step(st), conn.db(), "insert",
                              SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    conn.Exec("commit");
  }
  state.SetItemsProcessed(state.iterations() * rules.size());
}

BENCHMARK(Ours)
    ->Name("rule_import/ours:fmcorr_rules_import/10000_rule_files_sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Limit)
    ->Name(
        "rule_import/limit:one_conversion_call_one_transaction/"
        "10000_rule_files_sqlite")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
