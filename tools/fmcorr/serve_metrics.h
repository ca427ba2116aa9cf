// The metrics of fmcorr serve in the Prometheus text format: the figures
// are read when a scrape asks for them, never kept twice.
//
//   auto metrics = std::make_shared<ServeMetrics>([&] { return Figures(); });
//   prometheus::Exposer exposer("127.0.0.1:0");
//   exposer.RegisterCollectable(metrics);
#ifndef FMCORR_SERVE_METRICS_H_
#define FMCORR_SERVE_METRICS_H_

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fmcorr_engine/engine_stats.h"

namespace fmcorr {

// One reading of everything the service shows.
struct ServeFigures {
  long recordsReceived = 0;  // records taken from the alarm port
  long linesRefused = 0;     // lines answered with an error
  long recordsStored = 0;    // rows added to tbl_alarm_log
  // Of them, rows in a database file since found gone or broken.
  long recordsStoredLost = 0;
  bool databaseLost = false;  // the database file is gone or broken
  long bufferAlarmRecords = 0;
  long bypassed = 0;
  long held = 0;
  long released = 0;
  long correlated = 0;
  std::vector<unsigned> inBuffer;  // records waiting, per engine
  unsigned outBuffer = 0;
  int stormState = 1;
  long stormEpisodes = 0;
  bool bufferBlocked = false;
  long advancedRules = 0;
  long simpleRules[3] = {0, 0, 0};  // frequency, intermittent, ack
  long escalations = 0;  // acknowledged-not-cleared severities changed
  long auditWritten = 0;
  long auditFailed = 0;
  long events = 0;
  long databaseErrors = 0;
  long storeWriteErrors = 0;  // refused writes to tbl_alarm_log (retried)
  long recordsSetAside = 0;   // records the table refused, kept in a file
  long recordsDuplicate = 0;  // records sent again, stored once already
  long ackConnections = 0;    // connections in the acknowledged mode
  long idleClosed = 0;        // alarm connections closed for being idle
  int connections = 0;
  long connectionsRefused = 0;
  long remoteCallsRefused = 0;  // remote calls refused for their key
  long remoteTextsCut = 0;      // user names of refused calls cut short
  long ruleChanges = 0;         // rule-change notifications applied
  // The JetStream intake (serve --nats); all 0 without it.
  bool cluster = false;         // the intake runs: the cluster families
  int partitions = 0;           // the stream's partitions
  int partitionsHeld = 0;       // of them, held by this process now
  int members = 0;              // processes holding leases, as last seen
  long leaseAcquisitions = 0;   // partition leases taken
  long leaseLosses = 0;         // partition leases lost (not given up)
  long streamReceived = 0;      // messages taken from the stream
  long streamRefused = 0;       // of them, not records (acknowledged)
  long streamAcknowledged = 0;  // acknowledged once done
  long streamRedelivered = 0;   // delivered again after a holder went
  long streamAstray = 0;        // deliveries lost on the way (remade)
  bool ackTaskHeld = false;     // the acknowledged-not-cleared task runs here
  // What the correlation engines did, summed over them: the figures by
  // rule kind, the late records, and what they hold now.
  fmengine::EngineStats correlation;
};

// The figures as metric families (names "fmcorr_...").
std::vector<prometheus::MetricFamily> MetricFamilies(const ServeFigures& f);

// Every sample of `families` as (key, value) for a page's summary: the key
// the metric's name with its labels as /metrics writes them
// ("fmcorr_input_buffer_records{engine=\"0\"}"), the value in the shortest
// form that reads back the same (integers without a decimal point).
std::vector<std::pair<std::string, std::string>> MetricPairs(
    const std::vector<prometheus::MetricFamily>& families);

class ServeMetrics : public prometheus::Collectable {
 public:
  // `read` is called on the exposer's threads, one scrape at a time or
  // several at once: it must be thread-safe.
  explicit ServeMetrics(std::function<ServeFigures()> read)
      : read_(std::move(read)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    return MetricFamilies(read_());
  }

 private:
  std::function<ServeFigures()> read_;
};

}  // namespace fmcorr

#endif  // FMCORR_SERVE_METRICS_H_
