// Writes the report page of a synthetic run with a storm, and what a
// browser must show of it, for check_report.py:
//
//   report_page_sample DIR [TICKS]
//
// DIR/report.html: the page. DIR/expected.json: {"summary": the run's JSON
// summary, "storm_bands": [{"state", "from_ms", "to_ms"}], "alarm_marks":
// [{"raised", "at_ms"}], "tolerance_ms"}. The buffers fill past BuffCntLimit
// and drain again once, over TICKS ticks of 100 ms (default 600); the storm
// states and the buffer alarm follow the total as the correlation buffers
// decide them, and the bands expected are where the storm state was 2 and 3.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "json_writer.h"
#include "report_page.h"
#include "timeline.h"

namespace fmcorr {
namespace {

constexpr int64_t kTick = 100;
constexpr unsigned long kLimit = 1000, kHigh = 800, kLow = 400;

// The total at tick i of n: quiet, a rise to 1500, a plateau, a fall.
unsigned long TotalAt(long i, long n) {
  const double f = static_cast<double>(i) / static_cast<double>(n);
  double v = 60;
  if (f <= 0.2 || f > 0.75) v += (i * 37) % 41;  // steady while it crosses
  if (f > 0.2 && f <= 0.4) v += 1500 * (f - 0.2) / 0.2;
  if (f > 0.4 && f <= 0.55) v += 1500;
  if (f > 0.55 && f <= 0.75) v += 1500 * (0.75 - f) / 0.2;
  return static_cast<unsigned long>(v);
}

// A summary as (dotted key, JSON number) pairs, in order; nested members
// contiguous.
using Figures = std::vector<std::pair<std::string, long>>;

std::string NestedJson(const Figures& f) {
  JsonWriter w;
  w.BeginObject();
  std::vector<std::string> open;
  for (const auto& [key, value] : f) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
      const size_t dot = key.find('.', at);
      parts.push_back(key.substr(at, dot - at));
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    size_t common = 0;
    while (common < open.size() && common + 1 < parts.size() &&
           open[common] == parts[common])
      ++common;
    while (open.size() > common) {
      w.EndObject();
      open.pop_back();
    }
    for (size_t p = common; p + 1 < parts.size(); ++p) {
      w.Key(parts[p]);
      w.BeginObject();
      open.push_back(parts[p]);
    }
    w.Key(parts.back());
    w.Int(value);
  }
  for (; !open.empty(); open.pop_back()) w.EndObject();
  w.EndObject();
  return w.str();
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: report_page_sample DIR [TICKS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long ticks = argc > 2 ? std::max(50L, std::atol(argv[2])) : 600;

  TimelineOptions o;
  o.engines = 2;
  Timeline timeline(o);
  TimelineCounters c;
  int state = kStormNormal;
  bool alarm = false;
  int episodes = 0, raised = 0;
  unsigned long peak = 0;
  struct Band {
    int state;
    int64_t from, to;
  };
  std::vector<Band> bands;
  std::vector<std::pair<bool, int64_t>> marks;
  for (long i = 1; i <= ticks; ++i) {
    const int64_t at = i * kTick;
    const unsigned long total = TotalAt(i, ticks);
    peak = std::max(peak, total);
    // The buffers' storm control: storm above the limit, one tick of
    // "ending" once below it again.
    const int before = state;
    if (total > kLimit)
      state = kStormOn;
    else if (state == kStormOn)
      state = kStormEnding;
    else
      state = kStormNormal;
    if (state != before) {
      if (before == kStormOn || before == kStormEnding) bands.back().to = at;
      if (state == kStormOn || state == kStormEnding)
        bands.push_back({state, at, at});
      if (state == kStormOn) ++episodes;
    }
    if (!alarm && total > kHigh) {
      alarm = true;
      ++raised;
      marks.emplace_back(true, at);
    } else if (alarm && total < kLow) {
      alarm = false;
      marks.emplace_back(false, at);
    }
    const long in = 40 + i % 9;
    const bool bypass = state == kStormOn;
    c.read += in;
    c.bypassed += bypass ? in / 2 : 0;
    c.stored += in - (i % 3 == 0 ? 1 : 0);
    c.held += i % 5 == 0;
    c.kinds[0].correlated += i % 2;
    c.kinds[0].folded += i % 4 == 0;
    c.kinds[0].suppressed += i % 4 == 0;
    c.kinds[0].episodes += i % 50 == 0;
    c.kinds[2].correlated += bypass ? 0 : 3;
    c.kinds[2].episodes += i % 20 == 0;
    c.kinds[1].correlated += i % 30 == 0;
    TimelineSample s;
    s.atMs = at;
    s.total = total;
    s.engineIn[0] = total * 6 / 10;
    s.engineIn[1] = total * 3 / 10;
    s.out = total - s.engineIn[0] - s.engineIn[1];
    s.stormState = state;
    s.bufferAlarm = alarm;
    s.counters = c;
    timeline.Add(s);
  }
  if (!bands.empty() && (state == kStormOn || state == kStormEnding))
    bands.back().to = (ticks + 1) * kTick;

  const Figures figures = {
      {"run_id", 7},
      {"engines", 2},
      {"settings.BuffCntLimit", static_cast<long>(kLimit)},
      {"settings.high_water_mark", static_cast<long>(kHigh)},
      {"settings.low_water_mark", static_cast<long>(kLow)},
      {"read", c.read},
      {"stored", c.stored},
      {"bypassed", c.bypassed},
      {"held", c.held},
      {"correlated",
       c.kinds[0].correlated + c.kinds[1].correlated + c.kinds[2].correlated},
      {"correlation.by_kind.frequency.correlated", c.kinds[0].correlated},
      {"correlation.by_kind.frequency.episodes", c.kinds[0].episodes},
      {"correlation.by_kind.intermittent.correlated", c.kinds[1].correlated},
      {"correlation.by_kind.advanced.correlated", c.kinds[2].correlated},
      {"correlation.by_kind.advanced.episodes", c.kinds[2].episodes},
      {"storm_episodes", episodes},
      {"buffer_alarms_raised", raised},
      {"peak_total", static_cast<long>(peak)},
      {"lost", 0},
  };

  ReportInput in;
  in.title = "fmcorr replay";
  in.what = "replay of a synthetic storm, 2 engines, run 7 (" +
            std::to_string(ticks) + " ticks of 100 ms)";
  in.timeline = timeline.Snapshot();
  in.limits = {kLimit, kHigh, kLow};
  for (const auto& [key, value] : figures)
    in.summary.emplace_back(key, std::to_string(value));
  const struct {
    int32_t kind, id;
    const char* name;
    long correlated;
  } rules[] = {{4, 3, "link down <script>alert('x')</script> \"quoted\"",
                c.kinds[2].correlated},
               {1, 1, "frequency rule 1 (1, 1001)", c.kinds[0].correlated},
               {2, 5, "port flapping", c.kinds[1].correlated}};
  for (const auto& r : rules) {
    ReportRule row;
    row.kind = r.kind;
    row.id = r.id;
    row.name = r.name;
    row.figures.matched = r.correlated * 2;
    row.figures.correlated = r.correlated;
    for (int a = 0; a < 6; ++a)
      row.alarms.push_back({1000L * r.id + a,
                            "2026-12-25 09:00:0" + std::to_string(a) + " UTC",
                            a == 0 ? "root" : "correlated"});
    row.alarmCount = 6 + r.correlated;
    in.rules.push_back(row);
  }

  JsonWriter expected;
  expected.BeginObject();
  expected.Key("storm_bands");
  expected.BeginArray();
  for (const Band& b : bands) {
    expected.BeginObject();
    expected.Key("state");
    expected.Int(b.state);
    expected.Key("from_ms");
    expected.Int(b.from);
    expected.Key("to_ms");
    expected.Int(b.to);
    expected.EndObject();
  }
  expected.EndArray();
  expected.Key("alarm_marks");
  expected.BeginArray();
  for (const auto& [up, at] : marks) {
    expected.BeginObject();
    expected.Key("raised");
    expected.Bool(up);
    expected.Key("at_ms");
    expected.Int(at);
    expected.EndObject();
  }
  expected.EndArray();
  // Bands snap to the buckets once they are wider than a tick.
  expected.Key("tolerance_ms");
  expected.Int(in.timeline.widthMs - in.timeline.resolutionMs);
  expected.EndObject();
  // The summary member as the run's JSON summary writes it.
  std::string json = expected.str();
  json.insert(json.size() - 1, ",\"summary\":" + NestedJson(figures));

  std::ofstream page(dir + "/report.html", std::ios::binary);
  page << RenderReportPage(in);
  std::ofstream exp(dir + "/expected.json", std::ios::binary);
  exp << json << "\n";
  page.close();
  exp.close();
  if (!page || !exp) {
    std::fprintf(stderr, "report_page_sample: cannot write into %s\n",
                 dir.c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace fmcorr

int main(int argc, char** argv) { return fmcorr::Main(argc, argv); }
