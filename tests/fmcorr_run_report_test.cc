// What a report page is made from: the alarms each rule decided for, kept
// within their bounds however many come; the rules table built from the
// engines' figures and those alarms; the page written to its file in one
// step.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fmcorr_engine/result.h"
#include "rule_alarms.h"
#include "run_report.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace {

using fmcorr::DecidedAlarm;
using fmcorr::RuleAlarmLog;
using fmcorr::RuleAlarmMap;

AlmRecordPtr Decided(int64_t csn, int32_t kind, int32_t id, int32_t result) {
  auto* r = new AlmRecord_t;
  r->setCsn(csn);
  r->setOccurTime(1700000000000 + csn);
  AlmCorrelation_t c;
  c.ruleKind = kind;
  c.ruleId = id;
  c.result = result;
  r->setCorrelation(c);
  return AlmRecordPtr(r);
}

// Per rule the first `perRule`, over all rules the first `inAll`, and every
// alarm counted; records no rule decided for are passed over.
TEST(RuleAlarmLog, KeepsTheFirstAlarmsWithinItsBoundsAndCountsAll) {
  struct Case {
    const char* what;
    size_t perRule, inAll;
    int rules, perBatch, batches;
    size_t keptPerRule;  // of the first rule
    size_t keptLast;     // of the last rule
  };
  const Case cases[] = {
      {"under the bounds", 25, 3000, 2, 5, 2, 10, 10},
      {"per rule", 25, 3000, 3, 40, 3, 25, 25},
      {"in all", 25, 60, 4, 30, 1, 25, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuleAlarmLog log(c.perRule, c.inAll);
    int64_t csn = 0;
    for (int b = 0; b < c.batches; ++b) {
      std::vector<AlmRecordPtr> batch;
      for (int rule = 1; rule <= c.rules; ++rule)
        for (int i = 0; i < c.perBatch; ++i) {
          batch.push_back(Decided(++csn, fmengine::kFrequencyRule, rule,
                                  fmengine::kFolded));
          batch.push_back(Decided(++csn, 0, 0, 0));
        }
      log.Add(batch);
    }
    const RuleAlarmMap m = log.Snapshot();
    ASSERT_EQ(m.size(), static_cast<size_t>(c.rules));
    size_t kept = 0;
    for (const auto& [key, a] : m) {
      EXPECT_EQ(a.count, c.perBatch * c.batches) << key.second;
      EXPECT_LE(a.alarms.size(), c.perRule);
      kept += a.alarms.size();
    }
    EXPECT_LE(kept, c.inAll);
    EXPECT_EQ(m.begin()->second.alarms.size(), c.keptPerRule);
    EXPECT_EQ(m.rbegin()->second.alarms.size(), c.keptLast);
    const DecidedAlarm& first = m.begin()->second.alarms.front();
    EXPECT_EQ(first.csn, 1);
    EXPECT_EQ(first.occurMs, 1700000000001);
    EXPECT_EQ(first.result, fmengine::kFolded);
  }
}

TEST(RunReport, RulesTableHasEveryRuleWithItsNameAndAlarms) {
  fmengine::EngineStats s;
  s.byRule[{fmengine::kFrequencyRule, 2}].folded = 3;
  s.byRule[{fmengine::kAdvancedRule, 7}].episodes = 1;
  RuleAlarmLog log(25, 3000);
  log.Add(fmengine::kAdvancedRule, 7, {42, 1700000000250, fmengine::kRoot});
  const std::vector<fmcorr::ReportRule> rules = fmcorr::ReportRules(
      s, {{{fmengine::kAdvancedRule, 7}, "Link down"}}, log.Snapshot());
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].kind, fmengine::kFrequencyRule);
  EXPECT_EQ(rules[0].name, "");
  EXPECT_EQ(rules[0].figures.folded, 3);
  EXPECT_EQ(rules[0].alarmCount, 0);
  EXPECT_EQ(rules[1].name, "Link down");
  EXPECT_EQ(rules[1].alarmCount, 1);
  ASSERT_EQ(rules[1].alarms.size(), 1u);
  EXPECT_EQ(rules[1].alarms[0].csn, 42);
  EXPECT_EQ(rules[1].alarms[0].time, "2023-11-14 22:13:20.250");
  EXPECT_EQ(rules[1].alarms[0].result, "root");
}

// The page replaces a file at the path in one step; a directory that is
// not there is an error naming the path, and nothing is left behind.
TEST(RunReport, WritesThePageInOneStepOrSaysWhyNot) {
  fmcc_test::TempDir tmp("fmcorr-run-report-");
  ASSERT_TRUE(tmp.ok());
  const std::filesystem::path page = tmp / "report.html";
  fmcorr::WriteReportFile(page.string(), "old");
  fmcorr::WriteReportFile(page.string(), "<!DOCTYPE html>new");
  EXPECT_EQ(fmcc_test::Slurp(page), "<!DOCTYPE html>new");
  const std::filesystem::path missing = tmp / "none" / "report.html";
  try {
    fmcorr::WriteReportFile(missing.string(), "x");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
