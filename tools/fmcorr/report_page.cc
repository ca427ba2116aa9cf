/*
 * Renders a report as one HTML page with its style and SVG charts inline. RenderReportPage builds
 * a Page over the input, and Render runs the section methods in page order, each appending to the
 * one string o_; Headline opens the main element that Render closes, so the order matters. Charts
 * turns the timeline's buckets into series with one value per bucket, and DrawChart scales them
 * and paints bands, grid, marks and lines in that order. Strings from the input go through
 * HtmlText, which escapes and shortens them; labels, colours and units set in the code are written
 * as they stand.
 */
#include "report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <tuple>
#include <vector>

#include "fmcorr_engine/result.h"
#include "utf8_sequence.h"

namespace fmcorr {

namespace {

// Bounds of the texts, escaped.
constexpr size_t kMaxTitle = 200;
constexpr size_t kMaxWhat = 400;
constexpr size_t kMaxKey = 100;
constexpr size_t kMaxValue = 300;
constexpr size_t kMaxRuleName = 160;
constexpr size_t kMaxAlarmTime = 48;
constexpr size_t kMaxAlarmResult = 32;

std::string Num(long v) { return std::to_string(v); }
std::string Num(unsigned long v) { return std::to_string(v); }
std::string Int(int v) { return std::to_string(v); }

// One decimal, for coordinates.
std::string Coord(double v) {
  // 12.34 becomes "12.3" and 12.0 becomes "12", which keeps long path data short.
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f", v);
  std::string s = buf;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
    s.resize(s.size() - 2);
  return s;
}

// 12, 1.5k, 12k, 1.2M: for axis labels.
std::string Compact(double v) {
  char buf[32];
  const double a = std::fabs(v);
  // Rounded to one decimal of the unit before printing, and %g then drops a trailing zero: 1234567
  // gives round(12.35) / 10 = "1.2M", 12000 gives "12k".
  if (a >= 1e6)
    std::snprintf(buf, sizeof(buf), "%gM", std::round(v / 1e5) / 10);
  else if (a >= 1e3)
    std::snprintf(buf, sizeof(buf), "%gk", std::round(v / 1e2) / 10);
  else if (a >= 10 || a == 0)
    std::snprintf(buf, sizeof(buf), "%.0f", v);
  else
    std::snprintf(buf, sizeof(buf), "%g", std::round(v * 100) / 100);
  return buf;
}

// A time on the axis: clock time (UTC) when the start is known, else the
// time since the start.
std::string TimeLabel(int64_t ms, int64_t stepMs, int64_t startEpochMs) {
  char buf[48];
  if (startEpochMs > 0) {
    const int64_t t = startEpochMs + ms;
    // Seconds within the UTC day, so the clock starts again at midnight. The added 86400 keeps the
    // result from going negative. With a start of 1798185600000 and ms = 90000 it is 28890, shown
    // as "08:01:30" for a step of 15 s.
    const int day = static_cast<int>(((t / 1000) % 86400 + 86400) % 86400);
    if (stepMs >= 60000)
      std::snprintf(buf, sizeof(buf), "%02d:%02d", day / 3600, day / 60 % 60);
    else if (stepMs >= 1000)
      std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", day / 3600,
                    day / 60 % 60, day % 60);
    else
      std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%d", day / 3600,
                    day / 60 % 60, day % 60, static_cast<int>(t % 1000 / 100));
    return buf;
  }
  // The step decides how fine the label is, so that neighbouring ticks read differently: 2500
  // gives "2.5 s" at a step of 500. Coarser steps use the shortest form that holds the value:
  // 75000 gives "1:15".
  if (stepMs < 1000) {
    std::snprintf(buf, sizeof(buf), "%.1f s", static_cast<double>(ms) / 1000);
  } else if (ms < 60000 && stepMs < 60000) {
    std::snprintf(buf, sizeof(buf), "%d s", static_cast<int>(ms / 1000));
  } else if (ms < 3600000) {
    std::snprintf(buf, sizeof(buf), "%d:%02d", static_cast<int>(ms / 60000),
                  static_cast<int>(ms / 1000 % 60));
  } else {
    std::snprintf(
        buf, sizeof(buf), "%d:%02d:%02d", static_cast<int>(ms / 3600000),
        static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60));
  }
  return buf;
}

// The time of an event, to a tenth of a second: clock time (UTC) when the
// start is known, else "12.3 s", "4:05.6", "1:02:03.4" since the start.
std::string EventTime(int64_t ms, int64_t startEpochMs) {
  // A step of 100 ms selects the form of TimeLabel that has tenths.
  if (startEpochMs > 0) return TimeLabel(ms, 100, startEpochMs);
  char buf[48];
  // Cut, not rounded: 245678 gives tenth 6, second 5 and minute 4, so "4:05.6".
  const int tenth = static_cast<int>(ms / 100 % 10);
  const int sec = static_cast<int>(ms / 1000 % 60);
  if (ms < 60000)
    std::snprintf(buf, sizeof(buf), "%d.%d s", sec, tenth);
  else if (ms < 3600000)
    std::snprintf(buf, sizeof(buf), "%d:%02d.%d", static_cast<int>(ms / 60000),
                  sec, tenth);
  else
    std::snprintf(buf, sizeof(buf), "%d:%02d:%02d.%d",
                  static_cast<int>(ms / 3600000),
                  static_cast<int>(ms / 60000 % 60), sec, tenth);
  return buf;
}

// "2 s", "1.5 min": a span for people.
std::string TimeSpan(int64_t ms) {
  char buf[32];
  // Values below a minute keep their milliseconds, larger ones one decimal: 1500 gives "1.5 s",
  // and 90000 gives round(15) / 10 = "1.5 min".
  if (ms < 60000)
    std::snprintf(buf, sizeof(buf), "%g s", static_cast<double>(ms) / 1000);
  else if (ms < 3600000)
    std::snprintf(buf, sizeof(buf), "%g min",
                  std::round(static_cast<double>(ms) / 6000) / 10);
  else
    std::snprintf(buf, sizeof(buf), "%g h",
                  std::round(static_cast<double>(ms) / 360000) / 10);
  return buf;
}

// A step of 1, 2 or 5 times a power of ten, so that `max` takes about
// `ticks` steps.
double NiceStep(double max, int ticks) {
  // Zero has no logarithm; a step of 1 gives a chart without values an axis from 0 to 1.
  if (max <= 0) return 1;
  const double raw = max / ticks;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  // f is the raw step's leading part, from 1 up to 10, and is rounded up to the next nice number.
  // For max 870 and 5 ticks raw is 174, p 100 and f 1.74, so the step is 200.
  const double f = raw / p;
  return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * p;
}

// The step of the time axis: at most ten labels.
int64_t TimeStep(int64_t spanMs) {
  // Ascending, so the first step that fits is the finest. A span of 90000 ms gives 18 at 5 s and 9
  // at 10 s, so 10 s is taken.
  static const int64_t kSteps[] = {
      100,     200,     500,     1000,     2000,     5000,     10000,
      15000,   30000,   60000,   120000,   300000,   600000,   900000,
      1800000, 3600000, 7200000, 10800000, 21600000, 43200000, 86400000};
  for (int64_t s : kSteps)
    if (spanMs / s <= 10) return s;
  // Beyond the table the step doubles from one day: 30 days give 30, then 15, then 7, so a label
  // every four days.
  int64_t s = 86400000;
  while (spanMs / s > 10) s *= 2;
  return s;
}

const char* StormWord(int state) {
  switch (state) {
    case kStormNormal:
      return "normal";
    case kStormOn:
      return "storm";
    case kStormEnding:
      return "storm ending";
    default:
      return "unknown";
  }
}

const char* KindWord(int32_t kind) {
  // An empty name stands for a kind without a word. The result is read at once, so it must not be
  // null.
  const char* w = fmengine::RuleKindName(kind);
  return *w != '\0' ? w : "other";
}

// "advanced rule 3 NAME": a name that begins with the label (a simple
// rule's "frequency rule 2 (1, 1001)") stands for it.
std::string RuleHeading(const ReportRule& r) {
  // The comparison uses the unescaped name, and escaping comes after it. The label itself is a
  // fixed word and a number, which need no escaping.
  const std::string label =
      std::string(KindWord(r.kind)) + " rule " + std::to_string(r.id);
  if (r.name.empty()) return label;
  if (r.name.compare(0, label.size(), label) == 0)
    return HtmlText(r.name, kMaxRuleName);
  return label + " " + HtmlText(r.name, kMaxRuleName);
}

// ---- charts ----

struct Series {
  // The label is escaped when written, but the colour and class go into the markup as they are and
  // must stay constants of the code.
  std::string label;
  std::string color;
  std::string cls;            // line (default), dashed, area
  std::vector<double> value;  // per bucket
};

// Sizes are in SVG view units, not screen pixels: the style stretches each chart to the width of
// its card. The id and the unit are written unescaped.
struct Chart {
  std::string id;
  std::string title;
  std::string unit;  // of the y axis
  int width = 1200;
  int height = 250;
  std::vector<Series> series;
  // Horizontal lines: (value, label, colour).
  std::vector<std::tuple<double, std::string, std::string>> marks;
  bool bands = false;  // the storm bands and alarm marks with their classes
};

// Margins around the plot, in view units: the left one holds the y labels, the bottom one the time
// labels. A chart of 1200 by 250 has a plot of 1124 by 210.
constexpr int kLeft = 62;
constexpr int kRight = 14;
constexpr int kTop = 14;
constexpr int kBottom = 26;

// Charts picks an engine's colour with e % 5, so the number of entries and that 5 must change
// together.
const char* const kPalette[] = {"#2f6fdb", "#8e44ad", "#00897b", "#c0612b",
                                "#6d7a12"};

// Holds references to the input and its timeline, so the input must outlive it. An object serves
// one Render, which moves the finished text out.
class Page {
 public:
  explicit Page(const ReportInput& in) : in_(in), s_(in.timeline) {
    viewStart_ = s_.startMs;
    // The last sample gets a width of one resolution. The view is at least 1 ms long, so X never
    // divides by zero, even for an empty timeline.
    viewEnd_ = std::max(s_.endMs + s_.resolutionMs, viewStart_ + 1);
  }
  std::string Render();

 private:
  void Head();
  void Headline();
  void Charts();
  void DrawChart(const Chart& c);
  void StepPath(const Series& s, double yMax, int plotW, int plotH);
  void Bands(const Chart& c, int plotW, int plotH);
  void Events();
  void Summary();
  void Rules();
  // Per bucket, the rate of the counter `get` over the group of buckets of
  // `spanMs` it is in.
  std::vector<double> Rate(
      const std::function<long(const TimelineCounters&)>& get,
      int64_t spanMs) const;
  // Times outside the view land on its edge. With a view from 0 to 10000 ms and a plot 1124 wide,
  // 2500 ms gives 62 + 281 = 343.
  double X(int64_t ms, int plotW) const {
    return kLeft + static_cast<double>(std::clamp(ms, viewStart_, viewEnd_) -
                                       viewStart_) *
                       plotW / static_cast<double>(viewEnd_ - viewStart_);
  }
  // Returns the first pair with the key, or null if there is none. The pointer leads into the
  // input's summary and is not to be kept beyond it.
  const std::string* Find(const std::string& key) const {
    for (const auto& [k, v] : in_.summary)
      if (k == key) return &v;
    return nullptr;
  }

  const ReportInput& in_;
  const TimelineSnapshot& s_;
  int64_t viewStart_;
  int64_t viewEnd_;
  // The page so far. Sections only append, so a method that opens an element must leave it for
  // itself or a later step to close.
  std::string o_;
};

// Ends with the body element open. The class names in the style sheet are the ones later methods
// write into the markup, and data-state="3" is matched there as text, so a renamed class or
// changed state number has to be changed in both places.
void Page::Head() {
  o_ +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
      "charset=\"utf-8\">\n";
  // Zero or less leaves the tag out, and the page then does not reload itself.
  if (in_.refreshSeconds > 0)
    o_ += "<meta http-equiv=\"refresh\" content=\"" + Int(in_.refreshSeconds) +
          "\">\n";
  o_ += "<title>" + HtmlText(in_.title, kMaxTitle) + "</title>\n";
  o_ +=
      "<style>\n"
      "body{font:14px/1.4 system-ui,-apple-system,'Segoe "
      "UI',sans-serif;margin:0;background:#eef1f5;color:#1c2530}\n"
      "header{background:#1d2b3a;color:#fff;padding:14px 28px}\n"
      "header h1{font-size:20px;margin:0 0 2px}\n"
      "header p{margin:0;color:#b8c4d0;font-size:13px}\n"
      "main{max-width:1240px;margin:0 auto;padding:8px 20px 30px}\n"
      ".card{background:#fff;border:1px solid #d5dbe2;border-radius:6px;"
      "margin:12px 0;padding:10px 14px}\n"
      "h2{font-size:15px;margin:2px 0 6px}\n"
      "h3{font-size:13px;margin:4px 0}\n"
      ".figs{display:flex;gap:10px;flex-wrap:wrap;margin:12px 0 0}\n"
      ".fig{flex:1 1 0;min-width:110px;background:#fff;border:1px solid "
      "#d5dbe2;border-radius:6px;padding:8px 14px}\n"
      ".fig b{display:block;font-size:22px;font-variant-numeric:tabular-nums}"
      "\n"
      ".fig span{font-size:12px;color:#5b6773}\n"
      ".fig.warn b{color:#b3261e}\n"
      ".legend{font-size:12px;color:#36424e;margin:0 0 4px}\n"
      ".legend span{display:inline-block;margin-right:16px}\n"
      ".sw{display:inline-block;width:16px;height:0;border-top:3px solid;"
      "vertical-align:middle;margin-right:5px}\n"
      ".sw.dashed{border-top-style:dashed}\n"
      ".box{display:inline-block;width:14px;height:10px;vertical-align:"
      "middle;margin-right:5px}\n"
      "svg{display:block;width:100%;height:auto}\n"
      "svg text{font-size:11px;fill:#4f5b67}\n"
      "svg .grid{stroke:#e3e7ec;stroke-width:1}\n"
      "svg .axis{stroke:#8a96a3;stroke-width:1}\n"
      "svg .line{fill:none;stroke-width:1.6}\n"
      "svg .dashed{fill:none;stroke-width:1.2;stroke-dasharray:4 3}\n"
      "svg .area{stroke:none;opacity:.18}\n"
      "svg .storm-band{fill:#e5484d;opacity:.16}\n"
      "svg .storm-band[data-state=\"3\"]{fill:#f5a524;opacity:.3}\n"
      "svg .storm-shade{fill:#e5484d;opacity:.09}\n"
      "svg .alarm-up{fill:#f76b15}\n"
      ".row{display:flex;gap:12px}\n"
      ".row>.card{flex:1;min-width:0}\n"
      "table{border-collapse:collapse;font-size:12.5px}\n"
      "th{font-weight:600;color:#4f5b67;background:#f5f7f9}\n"
      "td,th{padding:3px 9px;border-bottom:1px solid #eceff3;text-align:left;"
      "vertical-align:top}\n"
      "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}\n"
      ".sums{display:flex;gap:18px;flex-wrap:wrap;align-items:flex-start}\n"
      ".sums td:first-child{color:#4f5b67}\n"
      ".alarms{display:flex;gap:12px;flex-wrap:wrap}\n"
      ".alarms>section{border:1px solid #e1e5ea;border-radius:5px;"
      "padding:6px 10px;width:370px}\n"
      ".alarms>section:target{border-color:#2f6fdb;box-shadow:0 0 0 2px "
      "#c7d9f8}\n"
      ".note{color:#66727e;font-size:12px;margin:4px 0 0}\n"
      "a{color:#2360c5}\n"
      "</style>\n</head>\n<body>\n";
}

// Leaves the main element open for the sections that follow; Render closes it.
void Page::Headline() {
  o_ += "<header><h1>" + HtmlText(in_.title, kMaxTitle) + "</h1><p>" +
        HtmlText(in_.what, kMaxWhat) + "</p></header>\n<main>\n";
  // The figures an operator looks at first, when the summary has them.
  struct Fig {
    const char* key;
    const char* label;
    bool warnWhenNonZero;
  };
  // The keys are looked up in the summary by exact text, and the order here is the order on the
  // page.
  static const Fig kFigs[] = {
      {"read", "records read", false},
      {"stored", "stored", false},
      {"bypassed", "bypassed", true},
      {"correlated", "correlated", false},
      {"storm_episodes", "storm episodes", true},
      {"buffer_alarms_raised", "buffer alarms", true},
      {"peak_total", "peak in buffers", false},
      {"lost", "lost", true},
  };
  std::string figs;
  for (const Fig& f : kFigs) {
    const std::string* v = Find(f.key);
    if (!v) continue;
    // Values are text, so a figure counts as zero only when it is exactly "0".
    const bool warn = f.warnWhenNonZero && *v != "0";
    figs += std::string("<div class=\"fig") + (warn ? " warn" : "") + "\"><b>" +
            HtmlText(*v, kMaxValue) + "</b><span>" + f.label + "</span></div>";
  }
  if (!figs.empty()) o_ += "<div class=\"figs\">" + figs + "</div>\n";
}

// Draws a series as a staircase: each bucket's value is a level from the bucket's start to its
// end. The first loop reduces the buckets to segments, the second writes the segments as path
// commands.
void Page::StepPath(const Series& s, double yMax, int plotW, int plotH) {
  const double base = kTop + plotH;
  // SVG's y grows downwards, so values are taken off the base line. Values above yMax stop at the
  // top edge.
  const auto Y = [&](double v) {
    return base - std::clamp(v / yMax, 0.0, 1.0) * plotH;
  };
  // One level per pixel column (the highest of the buckets in it); columns
  // of one level are one segment.
  struct Segment {
    double x0, x1, y;
  };
  std::vector<Segment> segs;
  size_t i = 0;
  // Values belong to buckets by index; the smaller size guards against a series of another length.
  const size_t n = std::min(s.value.size(), s_.buckets.size());
  while (i < n) {
    // Buckets that end before the view would all be clamped onto its left edge.
    if (s_.buckets[i].toMs <= viewStart_) {
      ++i;
      continue;
    }
    const double x0 = X(s_.buckets[i].fromMs, plotW);
    const int col = static_cast<int>(x0);
    double v = s.value[i];
    size_t j = i + 1;
    // Buckets join only while they start in the same whole column and follow each other without a
    // gap. With 11240 equal buckets on a plot 1124 wide about ten share a column, and the highest
    // is drawn, so a short peak is not lost.
    while (j < n && static_cast<int>(X(s_.buckets[j].fromMs, plotW)) == col &&
           s_.buckets[j].fromMs == s_.buckets[j - 1].toMs) {
      v = std::max(v, s.value[j]);
      ++j;
    }
    const double x1 = X(s_.buckets[j - 1].toMs, plotW);
    // Rounded to the tenth that Coord prints, so the equality test below compares what will be
    // drawn.
    const double y = std::round(Y(v) * 10) / 10;
    // A level that continues stretches the last segment instead of adding one. Half a unit of
    // slack hides the rounding between neighbouring columns.
    if (!segs.empty() && segs.back().y == y && x0 <= segs.back().x1 + 0.5)
      segs.back().x1 = x1;
    else
      segs.push_back({x0, x1, y});
    i = j;
  }
  if (segs.empty()) return;
  const bool area = s.cls == "area";
  std::string d;
  double firstX = 0;
  for (size_t k = 0; k < segs.size(); ++k) {
    const Segment& g = segs[k];
    // A gap wider than half a unit starts a new subpath, so time without samples is left blank.
    // Two touching segments, 62 to 70 at height 100 and 70 to 80 at height 90, give "M62
    // 100H70V90H80".
    if (k == 0 || g.x0 > segs[k - 1].x1 + 0.5) {
      // An area has to go back down to the base line and close before the next part begins.
      if (k > 0 && area) d += "V" + Coord(base) + "H" + Coord(firstX) + "Z";
      d += "M" + Coord(g.x0) + " " + Coord(area ? base : g.y);
      if (area) d += "V" + Coord(g.y);
      firstX = g.x0;
    } else {
      d += "V" + Coord(g.y);
    }
    d += "H" + Coord(g.x1);
  }
  // The loop closes an area only when another part follows, so the last one is closed here.
  if (area) d += "V" + Coord(base) + "H" + Coord(firstX) + "Z";
  o_ += "<path class=\"" + (s.cls.empty() ? std::string("line") : s.cls) +
        "\" data-series=\"" + HtmlText(s.label, kMaxKey) + "\" " +
        (area ? "fill" : "stroke") + "=\"" + s.color + "\" d=\"" + d + "\"/>\n";
}

// Paints what was going on behind the curves: storm spans, and on a chart with bands set also the
// buffer alarm. It has to run before the lines are drawn, because SVG paints in document order.
void Page::Bands(const Chart& c, int plotW, int plotH) {
  const std::vector<TimelineBucket>& b = s_.buckets;
  // Calls `f(from, to)` for each run of consecutive buckets `in` holds. A
  // span without a bucket is a span without a sample (a tick that came
  // late): nothing changed in it, so a run goes on across it.
  const auto Runs = [&](const std::function<bool(const TimelineBucket&)>& in,
                        const std::function<void(int64_t, int64_t)>& f) {
    size_t i = 0;
    while (i < b.size()) {
      // Runs begin at the first matching bucket that reaches into the view.
      if (!in(b[i]) || b[i].toMs <= viewStart_) {
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < b.size() && in(b[j])) ++j;
      // The ends are cut to the view, so the times written into the page match the part that is
      // drawn.
      f(std::max(b[i].fromMs, viewStart_), std::min(b[j - 1].toMs, viewEnd_));
      i = j;
    }
  };
  const std::string top = Int(kTop);
  // Each state has its own pass. The ending state comes second and lies on top where the two
  // overlap in a bucket.
  for (int state : {kStormOn, kStormEnding}) {
    if (!c.bands && state != kStormOn) continue;
    Runs([state](const TimelineBucket& x) { return x.Saw(state); },
         [&](int64_t from, int64_t to) {
           const double x0 = X(from, plotW);
           // At least one unit wide, or a brief storm on a long time axis would vanish.
           const double w = std::max(1.0, X(to, plotW) - x0);
           const std::string geometry = " x=\"" + Coord(x0) + "\" y=\"" + top +
                                        "\" width=\"" + Coord(w) +
                                        "\" height=\"" + Int(plotH) + "\"";
           if (!c.bands) {
             o_ += "<rect class=\"storm-shade\"" + geometry + "/>\n";
             return;
           }
           // The data attributes hold the times in full milliseconds, while the coordinates are
           // rounded to a tenth of a unit.
           o_ += "<rect class=\"storm-band\" data-state=\"" + Int(state) +
                 "\" data-from-ms=\"" + std::to_string(from) +
                 "\" data-to-ms=\"" + std::to_string(to) + "\"" + geometry +
                 "><title>" + StormWord(state) + " from " +
                 EventTime(from, in_.startEpochMs) + " to " +
                 EventTime(to, in_.startEpochMs) + "</title></rect>\n";
         });
  }
  if (!c.bands) return;
  // The buffer alarm: a strip along the top while it was up, and a mark at
  // each raise and clear.
  Runs([](const TimelineBucket& x) { return x.alarmUp; },
       [&](int64_t from, int64_t to) {
         const double x0 = X(from, plotW);
         o_ += "<rect class=\"alarm-up\" x=\"" + Coord(x0) + "\" y=\"" + top +
               "\" width=\"" + Coord(std::max(1.0, X(to, plotW) - x0)) +
               "\" height=\"4\"/>\n";
       });
  // The strip comes from the buckets, the marks from the events, which hold the exact time and the
  // total at that moment.
  for (const TimelineEvent& e : s_.events) {
    if (e.what != TimelineEvent::kBufferAlarm) continue;
    const std::string x = Coord(X(e.atMs, plotW));
    const double xv = X(e.atMs, plotW);
    const std::string colour = e.raised ? "#c4320a" : "#1a7f37";
    const char* word = e.raised ? "raised" : "cleared";
    // Within 90 units of the right edge the text goes to the left of its line, so it is not cut
    // off. On a chart 1200 wide that is from x = 1096.
    const bool right = xv < kLeft + plotW - 90;
    o_ += std::string("<g class=\"alarm-mark\" data-raised=\"") +
          (e.raised ? "1" : "0") + "\" data-at-ms=\"" + std::to_string(e.atMs) +
          "\"><line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + top +
          "\" y2=\"" + Int(kTop + plotH) + "\" stroke=\"" + colour +
          "\" stroke-width=\"1.4\" stroke-dasharray=\"2 2\"/><path d=\"M" + x +
          " " + Int(kTop + 4) + "l-5 -8h10z\" fill=\"" + colour +
          "\"/><text x=\"" + Coord(right ? xv + 7 : xv - 7) + "\" y=\"" +
          Int(kTop + 16) + "\" text-anchor=\"" + (right ? "start" : "end") +
          "\" style=\"fill:" + colour + "\">alarm " + word +
          "</text><title>buffer-blocked alarm " + word + " at " +
          EventTime(e.atMs, in_.startEpochMs) + ", " + Num(e.total) +
          " in the buffers</title></g>\n";
  }
}

// Writes the legend and then the SVG of one chart. The scale is fixed first, since the grid, the
// marks and the series all use the same yMax.
void Page::DrawChart(const Chart& c) {
  const int plotW = c.width - kLeft - kRight;
  const int plotH = c.height - kTop - kBottom;
  double max = 0;
  for (const Series& s : c.series)
    for (double v : s.value) max = std::max(max, v);
  // Marks take part in the scale, with 5% of headroom, so a limit is visible even when the values
  // stay far below it.
  for (const auto& m : c.marks) max = std::max(max, std::get<0>(m) * 1.05);
  const double step = NiceStep(max, 5);
  // Rounded up to whole steps. A highest mark of 1000 gives max 1050, step 500 and yMax 1500. It
  // is never below one step, so the divisions by yMax hold when every value is zero.
  const double yMax = std::max(step, std::ceil(max / step) * step);

  o_ += "<div class=\"legend\">";
  for (const Series& s : c.series) {
    // The area shares its label with the line drawn over it, and would appear twice.
    if (s.cls == "area") continue;
    o_ += "<span><i class=\"sw" +
          std::string(s.cls == "dashed" ? " dashed" : "") +
          "\" style=\"border-color:" + s.color + "\"></i>" +
          HtmlText(s.label, kMaxKey) + "</span>";
  }
  for (const auto& m : c.marks)
    o_ +=
        "<span><i class=\"sw dashed\" style=\"border-color:" + std::get<2>(m) +
        "\"></i>" + std::get<1>(m) + " " +
        Num(static_cast<unsigned long>(std::get<0>(m))) + "</span>";
  if (c.bands)
    o_ +=
        "<span><i class=\"box\" style=\"background:#f4c3c4\"></i>storm (state "
        "2)</span><span><i class=\"box\" style=\"background:#fbd9a0\"></i>"
        "storm ending (3)</span><span><i class=\"box\" "
        "style=\"background:#f76b15;height:4px\"></i>buffer-blocked alarm "
        "up</span>";
  o_ += "</div>\n";

  o_ += "<svg id=\"" + c.id + "\" viewBox=\"0 0 " + Int(c.width) + " " +
        Int(c.height) +
        "\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"" +
        HtmlText(c.title, kMaxKey) + "\">\n";
  Bands(c, plotW, plotH);
  // The y axis: grid lines and labels.
  for (double v = 0; v <= yMax + step / 2; v += step) {
    const std::string y = Coord(kTop + plotH - v / yMax * plotH);
    o_ += "<line class=\"grid\" x1=\"" + Int(kLeft) + "\" x2=\"" +
          Int(kLeft + plotW) + "\" y1=\"" + y + "\" y2=\"" + y +
          "\"/><text x=\"" + Int(kLeft - 6) + "\" y=\"" +
          Coord(kTop + plotH - v / yMax * plotH + 4) +
          "\" text-anchor=\"end\">" + Compact(v) + "</text>\n";
  }
  const std::string mid = Int(kTop + plotH / 2);
  o_ += "<text x=\"12\" y=\"" + mid + "\" transform=\"rotate(-90 12 " + mid +
        ")\" text-anchor=\"middle\">" + c.unit + "</text>\n";
  // The time axis.
  const int64_t tstep = TimeStep(viewEnd_ - viewStart_);
  // Starts at the first multiple of the step at or after the view's start: 12300 with a step of
  // 5000 gives 15000. Ticks are multiples of time since the start, also when their labels show
  // clock time.
  for (int64_t t = (viewStart_ + tstep - 1) / tstep * tstep; t <= viewEnd_;
       t += tstep) {
    const double xv = X(t, plotW);
    const std::string x = Coord(xv);
    // The labels at the ends stay inside the chart.
    const char* anchor = xv > kLeft + plotW - 24 ? "end"
                         : xv < kLeft + 24       ? "start"
                                                 : "middle";
    o_ += "<line class=\"axis\" x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" +
          Int(kTop + plotH) + "\" y2=\"" + Int(kTop + plotH + 4) +
          "\"/><text x=\"" + x + "\" y=\"" + Int(kTop + plotH + 16) +
          "\" text-anchor=\"" + anchor + "\">" +
          TimeLabel(t, tstep, in_.startEpochMs) + "</text>\n";
  }
  for (const auto& m : c.marks) {
    const double yv =
        kTop + plotH - std::min(std::get<0>(m) / yMax, 1.0) * plotH;
    const std::string y = Coord(yv);
    // The label sits 4 units above its line, at the right end of the plot.
    o_ += "<line x1=\"" + Int(kLeft) + "\" x2=\"" + Int(kLeft + plotW) +
          "\" y1=\"" + y + "\" y2=\"" + y + "\" stroke=\"" + std::get<2>(m) +
          "\" stroke-width=\"1.2\" stroke-dasharray=\"6 4\"/><text x=\"" +
          Int(kLeft + plotW - 4) + "\" y=\"" + Coord(yv - 4) +
          "\" text-anchor=\"end\" style=\"fill:" + std::get<2>(m) + "\">" +
          std::get<1>(m) + "</text>\n";
  }
  // Drawn after the grid and the marks so that the curves stay on top of them.
  for (const Series& s : c.series) StepPath(s, yMax, plotW, plotH);
  const std::string bottom = Int(kTop + plotH);
  o_ += "<line class=\"axis\" x1=\"" + Int(kLeft) + "\" x2=\"" +
        Int(kLeft + plotW) + "\" y1=\"" + bottom + "\" y2=\"" + bottom +
        "\"/><line class=\"axis\" x1=\"" + Int(kLeft) + "\" x2=\"" +
        Int(kLeft) + "\" y1=\"" + Int(kTop) + "\" y2=\"" + bottom +
        "\"/>\n</svg>\n";
}

// Counters are running totals, so a rate is the difference between the group's last counters and
// those just before the group, divided by the time between the two samples. Each bucket of a group
// gets the same value, which StepPath then draws as one level.
std::vector<double> Page::Rate(
    const std::function<long(const TimelineCounters&)>& get,
    int64_t spanMs) const {
  const std::vector<TimelineBucket>& b = s_.buckets;
  // The groups' first buckets; a short last group joins the one before it.
  std::vector<size_t> starts;
  // A group is the buckets whose start falls into the same multiple of spanMs; a multiple without
  // buckets makes no group.
  for (size_t i = 0; i < b.size(); ++i)
    if (i == 0 || b[i].fromMs / spanMs != b[i - 1].fromMs / spanMs)
      starts.push_back(i);
  // A last group that covers less than half a span would give a jumpy rate. With at least two
  // groups its first bucket has one before it, so the index stays valid.
  if (starts.size() > 1 &&
      b.back().lastAtMs - b[starts.back() - 1].lastAtMs < spanMs / 2)
    starts.pop_back();
  // An end marker, so that group g runs from starts[g] to starts[g + 1]. Without buckets it is the
  // sole entry and the loop below does nothing.
  starts.push_back(b.size());
  std::vector<double> v(b.size(), 0.0);
  for (size_t g = 0; g + 1 < starts.size(); ++g) {
    const size_t i = starts[g], j = starts[g + 1];
    // The first group has no bucket before it and counts from the snapshot's base instead, so
    // totals gathered before the view are not taken for a burst.
    const TimelineCounters& before = i == 0 ? s_.base : b[i - 1].counters;
    const int64_t beforeMs = i == 0 ? s_.baseAtMs : b[i - 1].lastAtMs;
    const int64_t ms = b[j - 1].lastAtMs - beforeMs;
    // 1500 more records over 2000 ms give 750 per second. Two samples at the same time give 0
    // rather than a division by zero.
    const double r =
        ms > 0 ? static_cast<double>(get(b[j - 1].counters) - get(before)) *
                     1000.0 / static_cast<double>(ms)
               : 0.0;
    std::fill(v.begin() + static_cast<long>(i),
              v.begin() + static_cast<long>(j), r);
  }
  return v;
}

void Page::Charts() {
  const std::vector<TimelineBucket>& b = s_.buckets;
  // Reads one value from each bucket, in bucket order, as StepPath expects.
  const auto Gauge =
      [&](const std::function<double(const TimelineBucket&)>& get) {
        std::vector<double> v;
        v.reserve(b.size());
        for (const TimelineBucket& x : b) v.push_back(get(x));
        return v;
      };
  // Rates over spans of at least a second (and a two-hundredth of the time
  // shown), aligned to the buckets: the rate of a single tick is noise.
  const int64_t w = s_.widthMs;
  // Rounded up to a multiple of the bucket width, which must be above zero. With 300 ms buckets
  // and a view of 60000 ms the largest candidate is 1000, and (1000 + 299) / 300 * 300 = 1200.
  const int64_t rateSpan =
      (std::max<int64_t>({1000, (viewEnd_ - viewStart_) / 200, w}) + w - 1) /
      w * w;
  std::string resolution =
      "one sample per " + std::to_string(s_.resolutionMs) + " ms";
  // A bucket wider than the resolution can hold several samples, so the note says what is drawn
  // for them.
  if (w > s_.resolutionMs)
    resolution += ", shown in buckets of " + TimeSpan(w) +
                  " (the highest and the lowest of each)";

  Chart total;
  total.id = "chart-total";
  total.title = "Records in the buffers";
  total.unit = "records";
  total.bands = true;
  // The area is added before the line, so that the line is painted over it.
  total.series.push_back(
      {"in all buffers", "#2f6fdb", "area", Gauge([](const TimelineBucket& x) {
         return static_cast<double>(x.totalMax);
       })});
  // The new element is built, with its copy of the values, before push_back can move the vector's
  // storage.
  total.series.push_back(
      {"in all buffers", "#2f6fdb", "", total.series.back().value});
  // With one sample per bucket the lowest and the highest would be the same curve.
  if (w > s_.resolutionMs)
    total.series.push_back({"lowest in a bucket", "#7fa6ea", "dashed",
                            Gauge([](const TimelineBucket& x) {
                              return static_cast<double>(x.totalMin);
                            })});
  const ReportLimits& l = in_.limits;
  // A limit of zero or less gets no mark, and so does not stretch the scale either.
  if (l.buffCntLimit > 0)
    total.marks.emplace_back(static_cast<double>(l.buffCntLimit),
                             "BuffCntLimit", "#c4320a");
  if (l.highWaterMark > 0)
    total.marks.emplace_back(static_cast<double>(l.highWaterMark),
                             "high water mark", "#d97706");
  if (l.lowWaterMark > 0)
    total.marks.emplace_back(static_cast<double>(l.lowWaterMark),
                             "low water mark", "#1a7f37");
  o_ += "<section class=\"card\"><h2>Records in the buffers</h2>\n";
  DrawChart(total);
  o_ += "<p class=\"note\">" + resolution + "</p></section>\n";

  Chart buffers;
  buffers.id = "chart-buffers";
  buffers.title = "Each buffer";
  buffers.unit = "records";
  buffers.width = 600;
  buffers.height = 200;
  // e is captured by value and indexes engineInMax, so the snapshot's engine count must stay
  // within that array.
  for (int e = 0; e < s_.engines; ++e)
    buffers.series.push_back({"engine " + Int(e) + " input", kPalette[e % 5],
                              "", Gauge([e](const TimelineBucket& x) {
                                return static_cast<double>(x.engineInMax[e]);
                              })});
  buffers.series.push_back(
      {"output buffer", "#1c2530", "dashed", Gauge([](const TimelineBucket& x) {
         return static_cast<double>(x.outMax);
       })});
  Chart rates;
  rates.id = "chart-rates";
  rates.title = "Records per second";
  rates.unit = "records/s";
  rates.width = 600;
  rates.height = 200;
  rates.series.push_back(
      {"read", "#2f6fdb", "",
       Rate([](const TimelineCounters& c) { return c.read; }, rateSpan)});
  rates.series.push_back(
      {"stored", "#1a7f37", "",
       Rate([](const TimelineCounters& c) { return c.stored; }, rateSpan)});
  rates.series.push_back(
      {"bypassed", "#c4320a", "",
       Rate([](const TimelineCounters& c) { return c.bypassed; }, rateSpan)});
  rates.series.push_back(
      {"held", "#8e44ad", "dashed",
       Rate([](const TimelineCounters& c) { return c.held; }, rateSpan)});
  o_ +=
      "<div class=\"row\"><section class=\"card\"><h2>Input buffers and the "
      "output buffer</h2>\n";
  DrawChart(buffers);
  o_ += "</section><section class=\"card\"><h2>Records per second</h2>\n";
  DrawChart(rates);
  o_ += "<p class=\"note\">averaged over " + TimeSpan(rateSpan) +
        "</p></section></div>\n";

  o_ += "<div class=\"row\">";
  // k indexes both the kind numbers and the counters' kinds, so the two must be in the same order.
  // The word of the kind becomes part of the chart's id, which is unique only if the kinds have
  // different words.
  for (int k = 0; k < kTimelineKinds; ++k) {
    Chart kc;
    kc.id = std::string("chart-kind-") + KindWord(kTimelineKindNumbers[k]);
    kc.title = std::string(KindWord(kTimelineKindNumbers[k])) + " rules";
    kc.unit = "per second";
    kc.width = 400;
    kc.height = 170;
    kc.series.push_back(
        {"correlated", "#2f6fdb", "",
         Rate([k](const TimelineCounters& c) { return c.kinds[k].correlated; },
              rateSpan)});
    kc.series.push_back(
        {"folded", "#00897b", "",
         Rate([k](const TimelineCounters& c) { return c.kinds[k].folded; },
              rateSpan)});
    kc.series.push_back(
        {"suppressed", "#c0612b", "dashed",
         Rate([k](const TimelineCounters& c) { return c.kinds[k].suppressed; },
              rateSpan)});
    kc.series.push_back(
        {"episodes", "#8e44ad", "",
         Rate([k](const TimelineCounters& c) { return c.kinds[k].episodes; },
              rateSpan)});
    o_ += "<section class=\"card\"><h2>" + kc.title + "</h2>\n";
    DrawChart(kc);
    o_ += "<p class=\"note\">per second, averaged over " + TimeSpan(rateSpan) +
          "</p></section>";
  }
  o_ += "</div>\n";
}

// Lists the timeline's events in the order they are stored, up to a limit.
void Page::Events() {
  o_ += "<section class=\"card\" id=\"events\"><h2>Events</h2>\n";
  // If events were dropped something did happen, so the sentence that there was none needs both to
  // be zero.
  if (s_.events.empty() && s_.eventsDropped == 0) {
    o_ += "<p class=\"note\">No storm and no buffer-blocked alarm.</p>";
  } else {
    o_ +=
        "<table><tr><th>time</th><th>event</th><th class=\"n\">in the "
        "buffers</th></tr>\n";
    const size_t n = std::min(s_.events.size(), kReportMaxEvents);
    for (size_t i = 0; i < n; ++i) {
      const TimelineEvent& e = s_.events[i];
      std::string what;
      if (e.what == TimelineEvent::kStormState)
        what = "storm state " + Int(e.state) + " (" + StormWord(e.state) + ")";
      else
        what = std::string("buffer-blocked alarm ") +
               (e.raised ? "raised" : "cleared");
      o_ += "<tr class=\"event\" data-at-ms=\"" + std::to_string(e.atMs) +
            "\"><td>" + EventTime(e.atMs, in_.startEpochMs) + "</td><td>" +
            what + "</td><td class=\"n\">" + Num(e.total) + "</td></tr>\n";
    }
    o_ += "</table>\n";
    // Adds the events the timeline dropped to those cut off by the limit here: 12 dropped and 30
    // cut make "42 more events".
    const long more =
        s_.eventsDropped + static_cast<long>(s_.events.size() - n);
    if (more > 0)
      o_ += "<p class=\"note\">" + Num(more) +
            " more events, counted and not kept.</p>\n";
  }
  o_ += "</section>\n";
}

void Page::Summary() {
  o_ += "<section class=\"card\" id=\"summary\"><h2>Summary</h2>\n";
  const size_t n = std::min(in_.summary.size(), kReportMaxSummaryPairs);
  // Three columns of pairs, filled top to bottom.
  const size_t perColumn = (n + 2) / 3;
  o_ += "<div class=\"sums\">";
  // perColumn is n / 3 rounded up: 10 pairs make columns of 4, 4 and 2, while 4 pairs make two
  // columns of 2. An empty summary gives 0, and the first test then keeps the loop from running
  // forever.
  for (size_t c = 0; perColumn > 0 && c * perColumn < n; ++c) {
    o_ += "<table>\n";
    for (size_t i = c * perColumn; i < std::min(n, (c + 1) * perColumn); ++i) {
      // Used both as text and inside the data-key attribute, which works because HtmlText escapes
      // quotes as well.
      const std::string key = HtmlText(in_.summary[i].first, kMaxKey);
      o_ += "<tr><td>" + key + "</td><td class=\"n\" data-key=\"" + key +
            "\">" + HtmlText(in_.summary[i].second, kMaxValue) + "</td></tr>\n";
    }
    o_ += "</table>";
  }
  o_ += "</div>\n";
  if (in_.summary.size() > n)
    o_ += "<p class=\"note\">" + std::to_string(in_.summary.size() - n) +
          " more figures in the JSON summary.</p>\n";
  o_ += "</section>\n";
}

// Writes a table of the rules' figures and then a section of alarms for each rule in it. The last
// column of the table links to these sections.
void Page::Rules() {
  o_ += "<section class=\"card\" id=\"rules\"><h2>Rules</h2>\n";
  if (in_.rules.empty()) {
    o_ += "<p class=\"note\">No rule did anything.</p></section>\n";
    return;
  }
  // Same order as the values in v below, and the loop over k counts to 7; a new figure needs all
  // three changed.
  static const char* const kFigures[] = {"matched",  "correlated", "suppressed",
                                         "episodes", "held",       "released",
                                         "generated"};
  o_ += "<table><tr><th>kind</th><th class=\"n\">id</th><th>name</th>";
  for (const char* f : kFigures)
    o_ += std::string("<th class=\"n\">") + f + "</th>";
  o_ += "<th>alarms</th></tr>\n";
  // The table and the alarm sections use the same n, so each link has its target.
  const size_t n = std::min(in_.rules.size(), kReportMaxRules);
  for (size_t i = 0; i < n; ++i) {
    const ReportRule& r = in_.rules[i];
    // Built from kind and id in the same way for the link here and the section below. Two rules
    // with the same pair would share an anchor.
    const std::string anchor =
        "rule-" + std::to_string(r.kind) + "-" + std::to_string(r.id);
    const fmengine::RuleFigures& f = r.figures;
    const long v[] = {f.matched, f.correlated, f.suppressed, f.episodes,
                      f.held,    f.released,   f.generated};
    o_ += "<tr id=\"row-" + anchor + "\"><td>" + KindWord(r.kind) +
          "</td><td class=\"n\">" + std::to_string(r.id) + "</td><td>" +
          HtmlText(r.name, kMaxRuleName) + "</td>";
    for (size_t k = 0; k < 7; ++k)
      o_ += std::string("<td class=\"n\" data-figure=\"") + kFigures[k] +
            "\">" + Num(v[k]) + "</td>";
    // The count can be larger than the list of alarms, or be unset; the larger of the two is
    // shown.
    o_ +=
        "<td><a href=\"#" + anchor + "\">" +
        Num(std::max<long>(r.alarmCount, static_cast<long>(r.alarms.size()))) +
        "</a></td></tr>\n";
  }
  o_ += "</table>\n";
  if (in_.rules.size() > n)
    o_ += "<p class=\"note\">" + std::to_string(in_.rules.size() - n) +
          " more rules in the JSON summary.</p>\n";
  o_ +=
      "</section>\n<section class=\"card\"><h2>Alarms by rule</h2>\n"
      "<div class=\"alarms\">\n";
  // Alarms listed so far on the whole page, counted against kReportMaxAlarms.
  size_t alarms = 0;
  for (size_t i = 0; i < n; ++i) {
    const ReportRule& r = in_.rules[i];
    const std::string anchor =
        "rule-" + std::to_string(r.kind) + "-" + std::to_string(r.id);
    o_ += "<section id=\"" + anchor + "\"><h3>" + RuleHeading(r) + "</h3>\n";
    // The smallest of what the rule has, the limit per rule and what is left for the page. As
    // shown never exceeds what is left, the subtraction cannot wrap below zero. Earlier rules use
    // up the allowance first.
    const size_t shown = std::min(
        {r.alarms.size(), kReportMaxAlarmsPerRule, kReportMaxAlarms - alarms});
    if (shown > 0) {
      o_ +=
          "<table><tr><th class=\"n\">csn</th><th>time</th><th>result</th>"
          "</tr>\n";
      for (size_t a = 0; a < shown; ++a) {
        const ReportAlarm& al = r.alarms[a];
        o_ += "<tr><td class=\"n\">" + std::to_string(al.csn) + "</td><td>" +
              HtmlText(al.time, kMaxAlarmTime) + "</td><td>" +
              HtmlText(al.result, kMaxAlarmResult) + "</td></tr>\n";
      }
      o_ += "</table>\n";
    }
    alarms += shown;
    const long total =
        std::max<long>(r.alarmCount, static_cast<long>(r.alarms.size()));
    // A rule reached after the page's allowance is used up still gets its section, with the number
    // of its alarms in place of a table. With 50 alarms and 20 shown the note reads "... and 30
    // more."
    if (total > static_cast<long>(shown))
      o_ += "<p class=\"note\">" +
            (shown == 0 ? Num(total) + " alarms, not listed here."
                        : "... and " + Num(total - static_cast<long>(shown)) +
                              " more.") +
            "</p>\n";
    o_ += "</section>\n";
  }
  o_ += "</div></section>\n";
}

// Runs once per object: the sections append in the order in which they appear, and the closing
// tags here match those opened by Head and Headline.
std::string Page::Render() {
  Head();
  Headline();
  Charts();
  Events();
  Summary();
  Rules();
  o_ += "</main>\n</body>\n</html>\n";
  // o_ is a member, which a plain return would copy; the move leaves it without a defined content.
  return std::move(o_);
}

}  // namespace

// Makes a string fit for both element text and quoted attributes. maxBytes limits the result after
// escaping, so an "&" takes five bytes of it; 0 means no limit.
std::string HtmlText(const std::string& s, size_t maxBytes) {
  static const char kEllipsis[] = "...";
  static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  // Where each character written ends, to shorten at a character.
  std::vector<size_t> ends;
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::string piece;
    // Bytes that form no UTF-8 sequence, and control characters other than tab and line feed,
    // become the replacement character. A carriage return is replaced too.
    if (n == 0 ||
        (n == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F))) {
      piece = kReplacement;
    } else if (n > 1) {
      piece = s.substr(i, n);
    } else if (c == '&') {
      piece = "&amp;";
    } else if (c == '<') {
      piece = "&lt;";
    } else if (c == '>') {
      piece = "&gt;";
    } else if (c == '"') {
      piece = "&quot;";
    } else if (c == '\'') {
      piece = "&#39;";
    } else {
      piece.assign(1, static_cast<char>(c));
    }
    // An invalid byte is passed over alone, so reading starts afresh at the next one and the loop
    // always advances.
    i += n == 0 ? 1 : n;
    // Tested before the piece is added, so out never exceeds the limit. For "abcdefghijkl" and a
    // limit of 10 the eleventh letter does not fit; ends is cut back to 7 and the result is
    // "abcdefg...", 10 bytes.
    if (maxBytes > 0 && out.size() + piece.size() > maxBytes) {
      while (!ends.empty() && ends.back() + 3 > maxBytes) ends.pop_back();
      // ends holds whole pieces, so neither an entity such as "&amp;" nor a multi-byte character
      // is split.
      out.resize(ends.empty() ? 0 : ends.back());
      // With a limit below 3 there is no room for the dots, and the text before them has been cut
      // to nothing, so the result is empty.
      if (maxBytes >= 3) out += kEllipsis;
      return out;
    }
    out += piece;
    ends.push_back(out.size());
  }
  return out;
}

// The temporary Page refers to the input only during this call; the returned string stands on its
// own.
std::string RenderReportPage(const ReportInput& input) {
  return Page(input).Render();
}

}  // namespace fmcorr
