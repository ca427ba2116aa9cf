// A run's report as one self-contained HTML page: no network and no other
// file (inline SVG and CSS, no script), for fmcorr replay and rules test
// (--report FILE.html) and for serve's /status (a sliding timeline and
// refreshSeconds: the browser loads it again).
//
// The page shows the run's timeline (the total in the buffers against the
// limits, the storm states as bands, the buffer-blocked alarm's raises and
// clears; each engine's input buffer and the output buffer; the rates of
// records read, stored, bypassed and held; per rule kind, what the rules
// did), its events, the summary as the caller gives it, and the rules with
// their figures, each linking to a list of its alarms.
//
// For tests and scripts, the page marks what it shows:
//   <rect class="storm-band" data-state="2" data-from-ms=".." data-to-ms="..">
//     (times since the run's start; one per run of buckets that saw the
//     state, for states 2 storm and 3 ending)
//   <g class="alarm-mark" data-raised="1|0" data-at-ms="..">
//   <td data-key="KEY">VALUE</td> for every summary pair
//   <tr id="row-rule-K-ID"> in the rules table, linking to #rule-K-ID, the
//     section of the rule's alarms.
//
// Every text from the caller is HTML-escaped; bytes that are not valid
// UTF-8, and control characters other than tab and newline, are written as
// U+FFFD. Texts are shortened (at a character, with "...") so that their
// escaped form stays within the bounds below.
//
// Size: the charts are drawn per pixel column (the highest value of the
// buckets in it), so their size does not depend on the number of buckets;
// with the bounds on the lists and texts, a page is under kReportPageBound
// bytes whatever the input (a 3-hour run at 100 ms with every list full
// included).
//
// The same input gives the same page, byte for byte (numbers are written
// with the C locale's decimal point; fmcorr never sets another locale).
// Thread-safe: no shared state.
#ifndef FMCORR_REPORT_PAGE_H_
#define FMCORR_REPORT_PAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fmcorr_engine/engine_stats.h"
#include "timeline.h"

namespace fmcorr {

// Bounds of what a page shows; past them, lists say how many more there
// were.
constexpr size_t kReportMaxSummaryPairs = 500;
constexpr size_t kReportMaxRules = 500;
constexpr size_t kReportMaxAlarmsPerRule = 25;
constexpr size_t kReportMaxAlarms = 3000;  // over all the rules
constexpr size_t kReportMaxEvents = 1000;  // the events table
constexpr size_t kReportPageBound = 2 * 1024 * 1024;

struct ReportLimits {
  unsigned long buffCntLimit = 0;   // the storm begins above it
  unsigned long highWaterMark = 0;  // the buffer alarm is raised above it
  unsigned long lowWaterMark = 0;   // and cleared below it
};

struct ReportAlarm {
  int64_t csn = 0;
  std::string time;    // as the caller writes times
  std::string result;  // the result word ("folded", "root", ...)
};

struct ReportRule {
  int32_t kind = 0;  // 1 frequency, 2 intermittent, 4 advanced
  int32_t id = 0;
  std::string name;
  fmengine::RuleFigures figures;
  // At most kReportMaxAlarmsPerRule are shown (and kReportMaxAlarms over
  // all rules); `alarmCount` is how many the rule had (at least
  // alarms.size()), for the line "... and N more".
  std::vector<ReportAlarm> alarms;
  long alarmCount = 0;
};

struct ReportInput {
  std::string title;  // "fmcorr replay"
  std::string what;   // what was run: "replay of FILE, 2 engines, run 7"
  // The run's start as milliseconds since the epoch, for clock times on
  // the time axis (UTC); 0: times since the start.
  int64_t startEpochMs = 0;
  TimelineSnapshot timeline;
  ReportLimits limits;
  // The summary in its order: (key, value as text), the keys those of the
  // JSON summary (nested ones joined with '.').
  std::vector<std::pair<std::string, std::string>> summary;
  std::vector<ReportRule> rules;  // in the order shown
  // > 0: the browser loads the page again after so many seconds.
  int refreshSeconds = 0;
};

std::string RenderReportPage(const ReportInput& input);

// `s` as HTML text or attribute value: & < > " ' escaped, invalid UTF-8 and
// control characters (but tab and newline) as U+FFFD; shortened with "..."
// so that the result has at most `maxBytes` bytes (0: no bound).
std::string HtmlText(const std::string& s, size_t maxBytes = 0);

}  // namespace fmcorr

#endif  // FMCORR_REPORT_PAGE_H_
