// The report page: what it marks for scripts (storm bands, alarm marks,
// summary cells, rule links), the escaping of every outside text, the
// bounds of its lists and its size for a long run.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "report_page.h"
#include "timeline.h"

namespace fmcorr {
namespace {

constexpr int64_t kTick = 100;

// A run of `ticks` ticks with `engines` engines; a storm from `stormFrom` to
// `stormTo` (ticks, state 3 for the tick after) and the buffer alarm up
// from `alarmFrom` to `alarmTo`. The timer misses tick `missed` (0: none),
// as a loaded machine makes it.
TimelineSnapshot Run(long ticks, int engines, long stormFrom, long stormTo,
                     long alarmFrom, long alarmTo, long missed = 0) {
  TimelineOptions o;
  o.engines = engines;
  Timeline t(o);
  for (long i = 1; i <= ticks; ++i) {
    if (i == missed) continue;
    TimelineSample s;
    s.atMs = i * kTick;
    const bool storm = i >= stormFrom && i <= stormTo;
    s.total = storm ? 1500 : 200 + static_cast<unsigned long>(i % 17);
    for (int e = 0; e < engines; ++e)
      s.engineIn[e] = s.total / static_cast<unsigned long>(engines + 1);
    s.out = s.total / 10;
    s.stormState = storm              ? kStormOn
                   : i == stormTo + 1 ? kStormEnding
                                      : kStormNormal;
    s.bufferAlarm = i >= alarmFrom && i <= alarmTo;
    s.counters.read = 50 * i;
    s.counters.stored = 48 * i;
    s.counters.bypassed = storm ? 2 * i : 0;
    for (int k = 0; k < kTimelineKinds; ++k)
      s.counters.kinds[k].correlated = i * (k + 1);
    t.Add(s);
  }
  return t.Snapshot();
}

ReportInput SmallInput() {
  ReportInput in;
  in.title = "fmcorr replay";
  in.what = "replay of storm.csv, 2 engines, run 7";
  in.timeline = Run(60, 2, 10, 24, 12, 30);
  in.limits = {1000, 800, 400};
  in.summary = {{"read", "3000"},
                {"stored", "2880"},
                {"settings.BuffCntLimit", "1000"},
                {"storm_episodes", "1"}};
  ReportRule r;
  r.kind = 4;
  r.id = 3;
  r.name = "link down";
  r.figures.matched = 12;
  r.figures.correlated = 9;
  r.alarms = {{101, "2026-12-25 09:00:01", "root"},
              {102, "2026-12-25 09:00:02", "correlated"}};
  r.alarmCount = 2;
  in.rules.push_back(r);
  return in;
}

// The values of attribute `attr` of the elements whose opening tag starts
// with `tagStart`, in page order.
std::vector<std::string> Attrs(const std::string& page,
                               const std::string& tagStart,
                               const std::string& attr) {
  std::vector<std::string> out;
  for (size_t at = page.find(tagStart); at != std::string::npos;
       at = page.find(tagStart, at + 1)) {
    const size_t end = page.find('>', at);
    const std::string tag = page.substr(at, end - at);
    const size_t a = tag.find(" " + attr + "=\"");
    if (a == std::string::npos) continue;
    const size_t v = a + attr.size() + 3;
    out.push_back(tag.substr(v, tag.find('"', v) - v));
  }
  return out;
}

TEST(HtmlText, EscapesAndReplaces) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"plain", 0, "plain"},
      {"<script>alert(\"x\")</script>", 0,
       "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
      {"a & b's", 0, "a &amp; b&#39;s"},
      // Valid UTF-8 passes; anything else, and control characters, become
      // U+FFFD; tab and newline stay.
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", 0,
       "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\x80\xC3(\xED\xA0\x80", 0,
       "\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("a\0b\x01\x7f\tc\n", 8), 0,
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\tc\n"},
      // Shortened at a whole character or escape, "..." within the bound.
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefghi", 8, "abcde..."},
      {"ab<<<<", 8, "ab..."},
      {"ab<<<<", 9, "ab&lt;..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6, "\xC3\xA9..."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 7, "\xC3\xA9\xC3\xA9..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HtmlText(c.in, c.max), c.out) << c.in << " / " << c.max;
}

// Nothing from outside reaches the page as markup: rule names, summary
// keys and values, alarm texts, the title.
TEST(ReportPage, EscapesEveryOutsideText) {
  ReportInput in = SmallInput();
  const std::string evil = "<script>alert('x')</script>\"><b onload=\"x";
  in.title = evil;
  in.what = evil;
  in.summary.push_back({evil, evil});
  in.rules[0].name = evil;
  in.rules[0].alarms.push_back({103, evil, evil});
  const std::string page = RenderReportPage(in);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<b onload"), std::string::npos);
  EXPECT_EQ(page.find("'x'"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;"),
            std::string::npos);
  // The key stays one attribute value.
  const std::vector<std::string> keys = Attrs(page, "<td ", "data-key");
  ASSERT_EQ(keys.size(), in.summary.size());
  EXPECT_EQ(keys.back(), HtmlText(evil, 100));
}

TEST(ReportPage, MarksStormBandsAlarmsSummaryAndRules) {
  const std::string page = RenderReportPage(SmallInput());
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(page.find("http-equiv=\"refresh\""), std::string::npos);
  // Self-contained: nothing is fetched.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);

  // The storm from tick 10 to 24 and its end at 25; one tick is 100 ms.
  EXPECT_EQ(Attrs(page, "<rect class=\"storm-band\"", "data-state"),
            (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(Attrs(page, "<rect class=\"storm-band\"", "data-from-ms"),
            (std::vector<std::string>{"1000", "2500"}));
  EXPECT_EQ(Attrs(page, "<rect class=\"storm-band\"", "data-to-ms"),
            (std::vector<std::string>{"2500", "2600"}));
  EXPECT_EQ(Attrs(page, "<g class=\"alarm-mark\"", "data-raised"),
            (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(Attrs(page, "<g class=\"alarm-mark\"", "data-at-ms"),
            (std::vector<std::string>{"1200", "3100"}));

  for (const char* cell :
       {"data-key=\"read\">3000<", "data-key=\"stored\">2880<",
        "data-key=\"settings.BuffCntLimit\">1000<",
        "data-key=\"storm_episodes\">1<"})
    EXPECT_NE(page.find(cell), std::string::npos) << cell;

  // The rule's row links to its alarms.
  EXPECT_NE(page.find("<tr id=\"row-rule-4-3\">"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"#rule-4-3\">2</a>"), std::string::npos);
  EXPECT_NE(page.find("<section id=\"rule-4-3\">"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\">102</td><td>2026-12-25 "
                      "09:00:02</td><td>correlated</td>"),
            std::string::npos);
  EXPECT_NE(page.find("data-figure=\"correlated\">9<"), std::string::npos);

  // The same input, the same page.
  EXPECT_EQ(RenderReportPage(SmallInput()), page);
}

// A tick the timer missed leaves a span without a sample in the storm;
// the storm and the alarm went on through it, so each is one run.
TEST(ReportPage, AMissedTickDoesNotSplitABand) {
  ReportInput in = SmallInput();
  in.timeline = fmcorr::Run(60, 2, 10, 24, 12, 30, /*missed=*/15);
  const std::string page = RenderReportPage(in);
  EXPECT_EQ(Attrs(page, "<rect class=\"storm-band\"", "data-from-ms"),
            (std::vector<std::string>{"1000", "2500"}));
  EXPECT_EQ(Attrs(page, "<rect class=\"storm-band\"", "data-to-ms"),
            (std::vector<std::string>{"2500", "2600"}));
  EXPECT_EQ(Attrs(page, "<rect class=\"alarm-up\"", "x").size(), 1u);
}

// With the run's start known, times are clock times (UTC); without it,
// times since the start.
TEST(ReportPage, TimesAreClockTimesWhenTheStartIsKnown) {
  ReportInput in = SmallInput();
  const std::string since = RenderReportPage(in);
  EXPECT_NE(since.find("<td>1.2 s</td><td>buffer-blocked alarm raised"),
            std::string::npos);
  EXPECT_NE(since.find(">5 s</text>"), std::string::npos);
  in.startEpochMs = 1798189200000;  // 2026-12-25 09:00:00 UTC
  const std::string clock = RenderReportPage(in);
  EXPECT_NE(clock.find("<td>09:00:01.2</td><td>buffer-blocked alarm raised"),
            std::string::npos);
  EXPECT_NE(clock.find(">09:00:05</text>"), std::string::npos);
}

// serve's page: the last hour only; a storm that began before the window
// is drawn from the window's start.
TEST(ReportPage, SlidingWindowShowsItsHour) {
  TimelineOptions o;
  o.windowMs = 3600 * 1000;
  Timeline t(o);
  constexpr long kTicks = 2 * 3600 * 10;
  for (long i = 1; i <= kTicks; ++i) {
    TimelineSample s;
    s.atMs = i * kTick;
    s.total = 10;
    s.stormState =
        i > kTicks / 2 - 100 && i <= kTicks / 2 + 600 ? kStormOn : kStormNormal;
    t.Add(s);
  }
  ReportInput in;
  in.timeline = t.Snapshot();
  in.refreshSeconds = 10;
  const std::string page = RenderReportPage(in);
  const std::string start = std::to_string(in.timeline.startMs);
  EXPECT_EQ(Attrs(page, "<rect class=\"storm-band\"", "data-from-ms"),
            std::vector<std::string>{start});
  const std::vector<std::string> to =
      Attrs(page, "<rect class=\"storm-band\"", "data-to-ms");
  ASSERT_EQ(to.size(), 1u);
  // The bucket of the storm's last tick, at the window's width.
  const int64_t last = (kTicks / 2 + 600) * kTick;
  EXPECT_EQ(std::stoll(to[0]),
            last - last % in.timeline.widthMs + in.timeline.widthMs);
}

// A run that ended before its first tick (or a dry run without one) has
// empty charts and no band.
TEST(ReportPage, AnEmptyRunDrawsEmptyCharts) {
  ReportInput in;
  in.title = "fmcorr rules test";
  const std::string page = RenderReportPage(in);
  EXPECT_NE(page.find("<svg id=\"chart-total\""), std::string::npos);
  EXPECT_EQ(page.find("class=\"storm-band\""), std::string::npos);
  EXPECT_EQ(page.find("class=\"alarm-mark\""), std::string::npos);
  EXPECT_NE(page.find("No storm and no buffer-blocked alarm."),
            std::string::npos);
  EXPECT_NE(page.find("No rule did anything."), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

TEST(ReportPage, RefreshOnlyWhenAsked) {
  ReportInput in = SmallInput();
  in.refreshSeconds = 15;
  EXPECT_NE(
      RenderReportPage(in).find("<meta http-equiv=\"refresh\" content=\"15\">"),
      std::string::npos);
}

TEST(ReportPage, ListsAreBounded) {
  ReportInput in = SmallInput();
  in.rules.clear();
  for (int id = 1; id <= static_cast<int>(kReportMaxRules) + 5; ++id) {
    ReportRule r;
    r.kind = 1;
    r.id = id;
    for (int a = 0; a < 40; ++a) r.alarms.push_back({a, "t", "folded"});
    r.alarmCount = 100;
    in.rules.push_back(r);
  }
  for (int i = 0; i < static_cast<int>(kReportMaxSummaryPairs) + 3; ++i)
    in.summary.push_back({"k" + std::to_string(i), "1"});
  const std::string page = RenderReportPage(in);
  EXPECT_EQ(Attrs(page, "<tr id=\"row-rule-", "id").size(), kReportMaxRules);
  EXPECT_NE(page.find("5 more rules"), std::string::npos);
  EXPECT_EQ(Attrs(page, "<td ", "data-key").size(), kReportMaxSummaryPairs);
  EXPECT_NE(page.find("7 more figures"), std::string::npos);
  // Per rule at most kReportMaxAlarmsPerRule, over all kReportMaxAlarms.
  size_t rows = 0;
  for (size_t at = page.find("<td>folded</td>"); at != std::string::npos;
       at = page.find("<td>folded</td>", at + 1))
    ++rows;
  EXPECT_EQ(rows, kReportMaxAlarms);
  EXPECT_NE(page.find("<section id=\"rule-1-1\"><h3>frequency rule 1</h3>"),
            std::string::npos);
  EXPECT_NE(page.find("... and 75 more."), std::string::npos);
  EXPECT_NE(page.find("100 alarms, not listed here."), std::string::npos);
}

// The bound the page states: a 3-hour run at 100 ms (what a 10M-record
// replay at 1,000 records/s takes) with five engines, storms and alarms
// flapping, and every list at its bound with texts that escape the most.
TEST(ReportPage, StaysUnderItsSizeBound) {
  ReportInput in;
  const std::string quotes(400, '"');
  in.title = quotes;
  in.what = quotes;
  TimelineOptions o;
  o.engines = kTimelineMaxEngines;
  Timeline t(o);
  for (long i = 1; i <= 3 * 3600 * 10; ++i) {
    TimelineSample s;
    s.atMs = i * kTick;
    s.total = static_cast<unsigned long>((i * 7919) % 200000);
    for (int e = 0; e < kTimelineMaxEngines; ++e)
      s.engineIn[e] = static_cast<unsigned long>((i * (e + 3)) % 40000);
    s.out = static_cast<unsigned long>(i % 9000);
    s.stormState = 1 + static_cast<int>(i % 3);
    s.bufferAlarm = i % 2 == 0;
    s.counters.read = i * static_cast<long>(i % 1000);
    s.counters.stored = s.counters.read / 2;
    s.counters.bypassed = s.counters.read / 3;
    s.counters.held = s.counters.read / 5;
    for (int k = 0; k < kTimelineKinds; ++k) {
      s.counters.kinds[k].correlated = s.counters.read / (k + 2);
      s.counters.kinds[k].folded = s.counters.read / (k + 4);
      s.counters.kinds[k].suppressed = s.counters.read / (k + 6);
      s.counters.kinds[k].episodes = i;
    }
    t.Add(s);
  }
  in.timeline = t.Snapshot();
  ASSERT_EQ(in.timeline.events.size(), TimelineOptions().maxEvents);
  in.limits = {100000, 80000, 40000};
  for (size_t i = 0; i < kReportMaxSummaryPairs + 10; ++i)
    in.summary.push_back({std::string(200, '&'), quotes});
  for (size_t id = 0; id < kReportMaxRules + 10; ++id) {
    ReportRule r;
    r.kind = 4;
    r.id = static_cast<int32_t>(2000000000 - id);
    r.name = quotes;
    r.figures = {999999999, 999999999, 999999999, 999999999,
                 999999999, 999999999, 999999999};
    for (size_t a = 0; a < kReportMaxAlarmsPerRule; ++a)
      r.alarms.push_back({INT64_MIN, quotes, quotes});
    r.alarmCount = 1000000000;
    in.rules.push_back(r);
  }
  const std::string page = RenderReportPage(in);
  RecordProperty("page_bytes", static_cast<int>(page.size()));
  EXPECT_LT(page.size(), kReportPageBound);

  // The charts alone, for the same run without lists.
  ReportInput charts;
  charts.timeline = in.timeline;
  charts.limits = in.limits;
  const std::string chartPage = RenderReportPage(charts);
  RecordProperty("chart_page_bytes", static_cast<int>(chartPage.size()));
  EXPECT_LT(chartPage.size(), kReportPageBound / 2);
}

}  // namespace
}  // namespace fmcorr
