/*
 * Answers /status and /rules from inside the metrics server. The server's callback is a static
 * function, so it finds its page through the atomic pointer current, which the constructor sets
 * and the destructor clears. Each status request gathers fresh figures and snapshots in Render.
 */
#include "status_page.h"

#include <civetweb.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "run_report.h"

namespace fmcorr {

namespace {

// The page the server's callback answers with (StatusPage::Callbacks).
std::atomic<const StatusPage*> current{nullptr};

TimelineOptions SlidingHour(int engines) {
  TimelineOptions o;
  o.engines = engines;
  o.windowMs = kStatusWindowMs;
  return o;
}

// The given headers must each end in CR LF, as Content-Length follows them directly. The body goes
// out by mg_write with its size, so percent signs in it are not read as formats.
void Answer(mg_connection* conn, int code, const char* reason,
            const char* headers, const std::string& body) {
  mg_printf(conn,
            "HTTP/1.1 %d %s\r\n%sContent-Length: %zu\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
            code, reason, headers, body.size());
  mg_write(conn, body.data(), body.size());
}

}  // namespace

StatusPage::StatusPage(Options options)
    : options_(std::move(options)),
      timeline_(SlidingHour(options_.engines)),
      alarms_(kReportMaxAlarmsPerRule, kReportMaxAlarms) {
  callbacks_.begin_request = &StatusPage::BeginRequest;
  current = this;
}

StatusPage::~StatusPage() {
  const StatusPage* self = this;
  // Clears the pointer only if it still names this page; a page made later stays in service.
  current.compare_exchange_strong(self, nullptr);
}

std::string StatusPage::Render() const {
  // Read once, so the summary and the rules table show the same figures.
  const ServeFigures f = options_.figures();
  ReportInput in;
  in.title = "fmcorr serve";
  in.what = options_.what;
  in.startEpochMs = options_.startEpochMs;
  in.timeline = timeline_.Snapshot();
  in.limits = options_.limits;
  in.summary = MetricPairs(MetricFamilies(f));
  in.rules = ReportRules(f.correlation, options_.names(f.correlation),
                         alarms_.Snapshot());
  in.refreshSeconds = kStatusRefreshSeconds;
  return RenderReportPage(in);
}

int StatusPage::BeginRequest(mg_connection* conn) {
  const mg_request_info* r = mg_get_request_info(conn);
  const StatusPage* page = current.load();
  // Returning 0 hands the request on to the server's other handlers; a non-zero status says that
  // it was answered here.
  if (page == nullptr || r == nullptr || r->local_uri == nullptr) return 0;
  const bool status = std::strcmp(r->local_uri, "/status") == 0;
  const bool rules = std::strcmp(r->local_uri, "/rules") == 0 &&
                     static_cast<bool>(page->options_.rules);
  if (!status && !rules) return 0;  // the exposer's
  if (r->request_method == nullptr ||
      std::strcmp(r->request_method, "GET") != 0) {
    Answer(conn, 405, "Method Not Allowed",
           "Allow: GET\r\nContent-Type: text/plain; charset=utf-8\r\n",
           "only GET\n");
    return 405;
  }
  if (rules) {
    Answer(conn, 200, "OK", "Content-Type: application/json\r\n",
           page->options_.rules());
    return 200;
  }
  Answer(conn, 200, "OK", "Content-Type: text/html; charset=utf-8\r\n",
         page->Render());
  return 200;
}

}  // namespace fmcorr
