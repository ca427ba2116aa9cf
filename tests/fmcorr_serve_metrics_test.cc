// The engines' figures in serve's metrics, read in the text form a scrape
// gets: each figure under its own name and rule kind.
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fmcorr_engine/result.h"
#include "serve_metrics.h"
#include "support/metrics_text.h"

namespace {

using fmcc_test::Sample;
using fmcorr::MetricFamilies;
using fmcorr::ServeFigures;

std::string Scrape(const ServeFigures& f) {
  return prometheus::TextSerializer().Serialize(MetricFamilies(f));
}

// Every figure of every kind a different number, so that a figure read from
// the wrong field or kind shows.
fmengine::RuleFigures Figures(long base) {
  fmengine::RuleFigures f;
  f.matched = base + 1;
  f.correlated = base + 2;
  f.suppressed = base + 3;
  f.episodes = base + 4;
  f.held = base + 5;
  f.released = base + 6;
  f.generated = base + 7;
  f.folded = base + 8;
  return f;
}

TEST(ServeMetrics, EngineFiguresByRuleKind) {
  ServeFigures f;
  f.correlation.byKind[fmengine::kFrequencyRule] = Figures(100);
  f.correlation.byKind[fmengine::kAdvancedRule] = Figures(400);
  f.correlation.late = 11;
  f.correlation.followUps = 12;
  f.correlation.ruleChanges = 13;
  f.correlation.forgotten = 14;
  f.correlation.holding = 21;
  f.correlation.openEpisodes = 22;
  f.correlation.openKeys = 23;
  f.correlation.trackedAlarms = 24;
  const std::string text = Scrape(f);

  struct Case {
    const char* figure;
    long frequency, intermittent, advanced;
  };
  // Intermittent has no figures: its samples are there, at 0.
  const Case cases[] = {
      {"matched", 101, 0, 401},    {"correlated", 102, 0, 402},
      {"suppressed", 103, 0, 403}, {"episodes", 104, 0, 404},
      {"held", 105, 0, 405},       {"released", 106, 0, 406},
      {"generated", 107, 0, 407},  {"folded", 108, 0, 408},
  };
  for (const Case& c : cases) {
    const std::string name = std::string("fmcorr_rule_") + c.figure + "_total";
    SCOPED_TRACE(name);
    EXPECT_NE(text.find("# TYPE " + name + " counter\n"), std::string::npos)
        << text;
    EXPECT_EQ(Sample(text, name + "{kind=\"frequency\"}"), c.frequency);
    EXPECT_EQ(Sample(text, name + "{kind=\"intermittent\"}"), c.intermittent);
    EXPECT_EQ(Sample(text, name + "{kind=\"advanced\"}"), c.advanced);
    // The ack rules act on the current alarms, not in the engines.
    EXPECT_EQ(Sample(text, name + "{kind=\"ack\"}"), -1);
  }

  const struct {
    const char* name;
    const char* type;
    long value;
  } single[] = {
      {"fmcorr_records_late_total", "counter", 11},
      {"fmcorr_records_follow_up_total", "counter", 12},
      {"fmcorr_rule_set_changes_total", "counter", 13},
      {"fmcorr_tracked_alarms_forgotten_total", "counter", 14},
      {"fmcorr_correlation_holding_records", "gauge", 21},
      {"fmcorr_correlation_open_episodes", "gauge", 22},
      {"fmcorr_correlation_open_windows", "gauge", 23},
      {"fmcorr_correlation_tracked_alarms", "gauge", 24},
  };
  for (const auto& s : single) {
    SCOPED_TRACE(s.name);
    EXPECT_NE(text.find(std::string("# TYPE ") + s.name + " " + s.type + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(Sample(text, s.name), s.value);
  }
}

// Before the engines have done anything every sample is there, at 0: a
// dashboard's series exist from the first scrape on.
TEST(ServeMetrics, EngineFiguresAreThereBeforeAnyRecord) {
  const std::string text = Scrape(ServeFigures());
  for (const char* kind : {"frequency", "intermittent", "advanced"})
    EXPECT_EQ(Sample(text, std::string("fmcorr_rule_correlated_total{kind=\"") +
                               kind + "\"}"),
              0)
        << kind;
  EXPECT_EQ(Sample(text, "fmcorr_records_late_total"), 0);
  EXPECT_EQ(Sample(text, "fmcorr_correlation_holding_records"), 0);
}

// The samples as a page's summary pairs: each under its name and labels as
// the text form writes them, integers without a decimal point.
TEST(ServeMetrics, PairsAreTheSamplesUnderTheirNames) {
  ServeFigures f;
  f.recordsStored = 12345678;
  f.inBuffer = {3, 0};
  f.stormState = 2;
  const std::vector<prometheus::MetricFamily> families = MetricFamilies(f);
  const std::vector<std::pair<std::string, std::string>> pairs =
      fmcorr::MetricPairs(families);
  const std::string text = prometheus::TextSerializer().Serialize(families);
  size_t samples = 0;
  for (const auto& fam : families) samples += fam.metric.size();
  EXPECT_EQ(pairs.size(), samples);
  for (const auto& [key, value] : pairs) {
    SCOPED_TRACE(key);
    EXPECT_EQ(std::stod(value), Sample(text, key));
    EXPECT_EQ(value.find_first_of(".e"), std::string::npos);
  }
  const std::map<std::string, std::string> m(pairs.begin(), pairs.end());
  EXPECT_EQ(m.at("fmcorr_records_stored_total"), "12345678");
  EXPECT_EQ(m.at("fmcorr_input_buffer_records{engine=\"0\"}"), "3");
  EXPECT_EQ(m.at("fmcorr_storm_state"), "2");
}

}  // namespace
