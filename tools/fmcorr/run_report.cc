/*
 * Shapes what a run measured into the plain values the report page shows. ReportRules joins the
 * figures, names and logged alarms on the same (kind, id) key and has AlarmTimeText format the
 * time of each alarm; LimitsOf and WriteReportFile stand on their own. A failed write leaves here
 * as a CommandError.
 */
#include "run_report.h"

#include <cstdio>
#include <ctime>

#include "commands.h"
#include "file_util.h"
#include "fmcorr_engine/result.h"

namespace fmcorr {

std::vector<ReportRule> ReportRules(const fmengine::EngineStats& s,
                                    const RuleNames& names,
                                    const RuleAlarmMap& alarms) {
  std::vector<ReportRule> rules;
  rules.reserve(s.byRule.size());
  for (const auto& [key, f] : s.byRule) {
    ReportRule r;
    r.kind = key.first;
    r.id = key.second;
    // A rule missing from names or alarms still gets its row; the name, the alarm list and the
    // count then keep ReportRule's defaults.
    auto n = names.find(key);
    if (n != names.end()) r.name = n->second;
    r.figures = f;
    auto a = alarms.find(key);
    if (a != alarms.end()) {
      for (const DecidedAlarm& d : a->second.alarms)
        r.alarms.push_back(
            {d.csn, AlarmTimeText(d.occurMs), fmengine::ResultName(d.result)});
      r.alarmCount = a->second.count;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

std::string AlarmTimeText(int64_t ms) {
  // Rounds down, not toward zero, so that the millisecond part stays within 0 to 999 before 1970
  // too: -1 gives second -1 and 999 ms, shown as 1969-12-31 23:59:59.999.
  const time_t sec =
      static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  if (gmtime_r(&sec, &tm) == nullptr) return std::to_string(ms) + " ms";
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(ms - sec * 1000));
  return buf;
}

ReportLimits LimitsOf(unsigned buffCntLimit, unsigned highWaterMark,
                      unsigned lowWaterMark) {
  ReportLimits l;
  l.buffCntLimit = buffCntLimit;
  l.highWaterMark = highWaterMark;
  l.lowWaterMark = lowWaterMark;
  return l;
}

void WriteReportFile(const std::string& path, const std::string& page) {
  std::string error;
  if (!WriteFileAtomic(path, page, 0644, &error))
    throw CommandError("the report page: " + error);
}

}  // namespace fmcorr
