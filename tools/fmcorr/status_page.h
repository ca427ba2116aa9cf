// fmcorr serve's /status: the report page of the service for the last hour,
// answered on the metrics port next to /metrics.
//
// The page is rendered on the request's own thread (the metrics endpoint's
// workers) from snapshots: the service's sliding timeline, the alarms each
// rule decided for, and the figures /metrics shows (its summary pairs are
// the metric samples, "fmcorr_records_stored_total" and so on). Taking the
// snapshots holds the timeline's and the alarm log's mutex only while
// they are copied, so a page request never stalls the pipeline for longer
// than a copy of at most a few thousand entries. The page names no
// connection string, key or path.
//
// The endpoint's HTTP server calls BeginRequest for every request before
// anything else; it answers GET /status (HTTP 200, text/html, no-store, a
// page that the browser loads again every kStatusRefreshSeconds), GET /rules
// (HTTP 200, application/json: the rules the process holds now, see
// Options::rules) and any other method on either (405), and leaves
// everything else (/metrics) to the exposer. What the caller sent is never read
// beyond the request line and headers the server parsed (within its own bound),
// nor kept.
//
// Threads: any number of requests at once. Ownership: the timeline and the
// alarm log are the page's; the page must outlive the endpoint that
// serves it (Callbacks).
#ifndef FMCORR_STATUS_PAGE_H_
#define FMCORR_STATUS_PAGE_H_

#include <CivetServer.h>

#include <cstdint>
#include <functional>
#include <string>

#include "correlation_report.h"
#include "report_page.h"
#include "rule_alarms.h"
#include "serve_metrics.h"
#include "timeline.h"

namespace fmcorr {

constexpr int64_t kStatusWindowMs = 3600 * 1000;  // the last hour
constexpr int kStatusRefreshSeconds = 5;

class StatusPage {
 public:
  struct Options {
    int engines = 1;
    int64_t startEpochMs = 0;  // the pipeline's start, for clock times
    ReportLimits limits;
    std::string what;  // "serve, 2 engines, run 7"
    // The figures, as /metrics reads them; thread-safe.
    std::function<ServeFigures()> figures;
    // The names of the rules the figures name; thread-safe.
    std::function<RuleNames(const fmengine::EngineStats&)> names;
    // The body of /rules, a JSON object; thread-safe. Null: /rules is
    // left to the exposer (404).
    std::function<std::string()> rules;
  };
  explicit StatusPage(Options options);
  StatusPage(const StatusPage&) = delete;
  StatusPage& operator=(const StatusPage&) = delete;
  ~StatusPage();

  // For PipelineConfig::timeline and ::ruleAlarms.
  Timeline* timeline() { return &timeline_; }
  RuleAlarmLog* ruleAlarms() { return &alarms_; }

  // The page now. Any thread.
  std::string Render() const;

  // Callbacks for the endpoint's server that answer /status with this
  // page. One page serves at a time in a process: the last one made.
  const CivetCallbacks* Callbacks() const { return &callbacks_; }

 private:
  static int BeginRequest(mg_connection* conn);

  const Options options_;
  Timeline timeline_;
  RuleAlarmLog alarms_;
  CivetCallbacks callbacks_;
};

}  // namespace fmcorr

#endif  // FMCORR_STATUS_PAGE_H_
