// A run's report page from what the run kept: the rules table with each
// rule's alarms (from the engines' figures, the rules' names and the alarms
// the output stage logged), the buffers' limits, and the page written to its
// file. Shared by fmcorr replay, rules test and serve's /status.
//
// Thread-safe: no shared state.
#ifndef FMCORR_RUN_REPORT_H_
#define FMCORR_RUN_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "correlation_report.h"
#include "fmcorr_engine/engine_stats.h"
#include "report_page.h"
#include "rule_alarms.h"

namespace fmcorr {

// Every rule of `s.byRule`, in (kind, id) order, with its name and with the
// alarms `alarms` holds of it (at most the page's bounds; alarmCount the
// rule's count in `alarms`, at least the number shown).
std::vector<ReportRule> ReportRules(const fmengine::EngineStats& s,
                                    const RuleNames& names,
                                    const RuleAlarmMap& alarms);

// Milliseconds since 1970 as "2026-12-25 08:00:00.250" (UTC); "N ms" for
// a time gmtime cannot take.
std::string AlarmTimeText(int64_t ms);

// The limits of the buffers for the charts: BuffCntLimit and its 80% and
// 30% water marks, as the run used them.
ReportLimits LimitsOf(unsigned buffCntLimit, unsigned highWaterMark,
                      unsigned lowWaterMark);

// Writes `page` to `path` atomically (a file beside it, renamed over it).
// Throws CommandError naming the path and why when it cannot (nothing is
// left behind, and a file that was at `path` stays as it was).
void WriteReportFile(const std::string& path, const std::string& page);

}  // namespace fmcorr

#endif  // FMCORR_RUN_REPORT_H_
