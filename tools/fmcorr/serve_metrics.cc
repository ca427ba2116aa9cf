/*
 * Turns one reading of the service's figures into Prometheus metric families, and flattens such
 * families into text pairs for a summary page. MetricFamilies drives the local builder Families,
 * which appends families and their samples in call order and hands the finished list over at the
 * end. MetricPairs works from that list alone, so a page built from it shows the same names,
 * labels and values as a scrape of the same reading. Nothing is kept between calls.
 */
#include "serve_metrics.h"

#include <charconv>
#include <cmath>
#include <string>

#include "fmcorr_engine/result.h"

namespace fmcorr {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Collects families in call order. Samples go to the family begun last, so each Begin is followed
// by all the Add calls of its family before the next Begin, Counter, Gauge or ByRuleKind.
class Families {
 public:
  // The figures come in as long, int, unsigned or bool and are widened to double here: whole
  // numbers stay exact up to 2^53, and a bool becomes 0 or 1.
  void Counter(const char* name, const char* help, double value) {
    Begin(name, help, MetricType::Counter);
    Add({}, value);
  }
  void Gauge(const char* name, const char* help, double value) {
    Begin(name, help, MetricType::Gauge);
    Add({}, value);
  }
  // A family whose samples Add gives.
  void Begin(const char* name, const char* help, MetricType type) {
    // The empty last member is the sample list. A family that gets no Add afterwards stays in the
    // result with no samples.
    out_.push_back({name, help, type, {}});
  }
  // Needs a family already begun: out_.back() on an empty list is undefined behaviour.
  void Add(std::vector<ClientMetric::Label> labels, double value) {
    ClientMetric m;
    m.label = std::move(labels);
    // ClientMetric has a separate member for each metric type, and readers pick the one that
    // matches the family's type, as MetricPairs does below. A value put in the other member would
    // show as 0.
    if (out_.back().type == MetricType::Counter)
      m.counter.value = value;
    else
      m.gauge.value = value;
    out_.back().metric.push_back(std::move(m));
  }
  // A counter family with one sample per rule kind the engines apply.
  void ByRuleKind(const char* name, const char* help,
                  const fmengine::EngineStats& s,
                  long fmengine::RuleFigures::*figure) {
    Begin(name, help, MetricType::Counter);
    // Walks a fixed list of kinds, not s.byKind, so that a kind without figures yet still gives a
    // sample of 0 and its series exists from the first scrape. The member pointer chooses the
    // figure: &F::held reads f->second.held for each kind found.
    for (int32_t kind : {fmengine::kFrequencyRule, fmengine::kIntermittentRule,
                         fmengine::kAdvancedRule}) {
      auto f = s.byKind.find(kind);
      Add({{"kind", fmengine::RuleKindName(kind)}},
          f == s.byKind.end() ? 0 : f->second.*figure);
    }
  }
  // Moves the list out, so it is the last call on a builder.
  std::vector<MetricFamily> Take() { return std::move(out_); }

 private:
  std::vector<MetricFamily> out_;
};

}  // namespace

// Every value comes from the one reading f, so the samples of one answer belong together. Metric
// names and label values are what scrapers and dashboards select by: renaming one ends the old
// series and starts another. A figure that can fall has to be a gauge, because Prometheus takes a
// drop in a counter for a restart of the process.
std::vector<MetricFamily> MetricFamilies(const ServeFigures& f) {
  Families m;
  m.Counter("fmcorr_records_received_total",
            "Alarm records taken from the alarm port", f.recordsReceived);
  m.Counter("fmcorr_lines_refused_total",
            "Lines of the alarm port answered with an error and dropped",
            f.linesRefused);
  m.Counter("fmcorr_records_stored_total",
            "Rows added to tbl_alarm_log (buffer-blocked alarm records "
            "included)",
            f.recordsStored);
  // Counted beside the stored rows and not subtracted from them, since a counter must not go down.
  // The rows still stored are the difference: 100 added and 30 lost leave 70.
  m.Counter("fmcorr_records_stored_lost_total",
            "Rows added to tbl_alarm_log whose database file was then found "
            "deleted, replaced or overwritten (no longer stored)",
            f.recordsStoredLost);
  m.Gauge("fmcorr_database_lost",
          "1 once the database file the service opened is gone or broken "
          "(records are held until the stop)",
          f.databaseLost);
  m.Counter("fmcorr_buffer_alarm_records_total",
            "Buffer-blocked alarm records stored", f.bufferAlarmRecords);
  m.Counter("fmcorr_records_bypassed_total",
            "Records that skipped correlation (full input buffer)", f.bypassed);
  m.Counter("fmcorr_records_held_total",
            "Records held behind an alarm under correlation", f.held);
  m.Counter("fmcorr_records_released_total",
            "Held records released behind their alarm", f.released);
  m.Counter("fmcorr_alarms_correlated_total", "Alarms put under correlation",
            f.correlated);
  m.Begin("fmcorr_input_buffer_records",
          "Records waiting in an engine's input buffer", MetricType::Gauge);
  // The label is the engine's index from 0, so inBuffer {4, 0, 7} gives engine="0" 4, engine="1" 0
  // and engine="2" 7. An empty vector leaves the family without samples.
  for (size_t e = 0; e < f.inBuffer.size(); ++e)
    m.Add({{"engine", std::to_string(e)}}, f.inBuffer[e]);
  m.Gauge("fmcorr_output_buffer_records",
          "Records waiting in the output buffer", f.outBuffer);
  m.Gauge("fmcorr_storm_state", "Storm state: 1 normal, 2 storm, 3 ending",
          f.stormState);
  m.Counter("fmcorr_storm_episodes_total", "Times a storm began",
            f.stormEpisodes);
  m.Gauge("fmcorr_buffer_blocked", "1 while the buffer-blocked alarm is raised",
          f.bufferBlocked);
  m.Begin("fmcorr_rules", "Correlation rules held, by kind", MetricType::Gauge);
  // One family split by label, so that a sum over kind gives all rules held. The indexes follow
  // the order of ServeFigures::simpleRules: 0 frequency, 1 intermittent, 2 ack; a change of that
  // order must be made here as well.
  m.Add({{"kind", "advanced"}}, f.advancedRules);
  m.Add({{"kind", "frequency"}}, f.simpleRules[0]);
  m.Add({{"kind", "intermittent"}}, f.simpleRules[1]);
  m.Add({{"kind", "ack"}}, f.simpleRules[2]);
  m.Counter("fmcorr_ack_not_cleared_escalations_total",
            "Acknowledged, not cleared alarms given a rule's severity",
            f.escalations);
  m.Counter("fmcorr_rule_changes_total",
            "Rule-change notifications of the shared database applied",
            f.ruleChanges);
  // Without the stream intake these families are left out altogether, not sent as 0, so a query
  // can tell a process without the intake from one that holds no partitions.
  if (f.cluster) {
    m.Gauge("fmcorr_partitions", "Partitions of the alarm stream",
            f.partitions);
    m.Gauge("fmcorr_partitions_held",
            "Partitions of the alarm stream this process holds",
            f.partitionsHeld);
    m.Gauge("fmcorr_cluster_members", "Processes holding leases, as last seen",
            f.members);
    m.Counter("fmcorr_partition_leases_acquired_total",
              "Partition leases taken", f.leaseAcquisitions);
    m.Counter("fmcorr_partition_leases_lost_total",
              "Partition leases lost without giving them up", f.leaseLosses);
    m.Counter("fmcorr_stream_records_received_total",
              "Messages taken from the alarm stream", f.streamReceived);
    m.Counter("fmcorr_stream_records_refused_total",
              "Messages of the alarm stream that are no record (acknowledged, "
              "not stored)",
              f.streamRefused);
    m.Counter("fmcorr_stream_records_acknowledged_total",
              "Messages of the alarm stream acknowledged once stored",
              f.streamAcknowledged);
    m.Counter("fmcorr_stream_records_redelivered_total",
              "Messages delivered again after their holder went",
              f.streamRedelivered);
    m.Counter("fmcorr_stream_deliveries_astray_total",
              "Deliveries of the stream lost on the way (the consumer made "
              "again from the first record not acknowledged)",
              f.streamAstray);
    m.Begin("fmcorr_lease_task_held",
            "1 while this process runs the task of the lease",
            MetricType::Gauge);
    m.Add({{"task", "ack-not-cleared"}}, f.ackTaskHeld ? 1 : 0);
  }
  // Both outcomes are sent even at 0, so a rate of failures can be computed before the first
  // failure happens.
  m.Begin("fmcorr_audit_records_total", "Audit records, by outcome",
          MetricType::Counter);
  m.Add({{"outcome", "written"}}, f.auditWritten);
  m.Add({{"outcome", "failed"}}, f.auditFailed);
  m.Counter("fmcorr_events_total", "Events sent", f.events);
  m.Counter("fmcorr_database_errors_total",
            "Database errors reported by the host", f.databaseErrors);
  m.Counter("fmcorr_store_write_errors_total",
            "Refused batch writes to tbl_alarm_log (each retried)",
            f.storeWriteErrors);
  m.Counter("fmcorr_records_set_aside_total",
            "Records tbl_alarm_log refused for what they hold, kept in the "
            "set-aside file",
            f.recordsSetAside);
  m.Counter("fmcorr_records_duplicate_total",
            "Records sent again in an acknowledged stream whose key "
            "tbl_alarm_log holds already: passed over, not stored twice",
            f.recordsDuplicate);
  m.Counter("fmcorr_alarm_ack_connections_total",
            "Connections of the alarm port in the acknowledged mode",
            f.ackConnections);
  m.Counter("fmcorr_alarm_connections_idle_closed_total",
            "Connections of the alarm port closed for being idle",
            f.idleClosed);
  m.Gauge("fmcorr_alarm_connections", "Clients connected to the alarm port",
          f.connections);
  m.Counter("fmcorr_alarm_connections_refused_total",
            "Clients turned away from the alarm port (too many)",
            f.connectionsRefused);
  m.Counter("fmcorr_remote_calls_refused_total",
            "Remote rule calls refused for a wrong or missing access key",
            f.remoteCallsRefused);
  m.Counter("fmcorr_remote_texts_cut_total",
            "User names of refused remote calls cut to 64 bytes before they "
            "were audited or traced",
            f.remoteTextsCut);
  // From here on the figures come from the engines' summed statistics. Some names resemble service
  // figures above but count other things: c.ruleChanges is rule sets taken by engines, while
  // f.ruleChanges is change notifications applied.
  const fmengine::EngineStats& c = f.correlation;
  using F = fmengine::RuleFigures;
  m.ByRuleKind("fmcorr_rule_matched_total",
               "Records of an alarm a rule names that the rule looked at, by "
               "rule kind",
               c, &F::matched);
  m.ByRuleKind("fmcorr_rule_correlated_total",
               "Records a rule decided for, by rule kind", c, &F::correlated);
  // Suppressed records are also in the correlated count, so the two are to be compared and not
  // added: 10 correlated with 4 suppressed means 6 decided for and not stored suppressed.
  m.ByRuleKind("fmcorr_rule_suppressed_total",
               "Records a rule decided for that were stored suppressed, by "
               "rule kind",
               c, &F::suppressed);
  m.ByRuleKind("fmcorr_rule_episodes_total",
               "Episodes rules opened (roots, frequent raises, intermittent "
               "episodes), by rule kind",
               c, &F::episodes);
  // Differs from fmcorr_records_held_total above, which counts records waiting behind an alarm
  // under correlation; this one counts raises a rule holds back until a root comes.
  m.ByRuleKind("fmcorr_rule_held_total",
               "Correlative raises held waiting for a root, by rule kind", c,
               &F::held);
  m.ByRuleKind("fmcorr_rule_released_total",
               "Held raises released as they were (no root came), by rule "
               "kind",
               c, &F::released);
  m.ByRuleKind("fmcorr_rule_generated_total",
               "Records the engines made for a rule (clears with the root, "
               "alarms entered again), by rule kind",
               c, &F::generated);
  m.ByRuleKind("fmcorr_rule_folded_total",
               "Of the records decided for, a frequency rule's repeats within "
               "its run (folded or marked), by rule kind",
               c, &F::folded);
  m.Counter("fmcorr_records_late_total",
            "Records too late for their window, passed on uncorrelated",
            c.late);
  m.Counter("fmcorr_records_follow_up_total",
            "Acknowledgements, clears and changes marked after their raise",
            c.followUps);
  m.Counter("fmcorr_rule_set_changes_total",
            "Rule sets the engines took while running", c.ruleChanges);
  m.Counter("fmcorr_tracked_alarms_forgotten_total",
            "Tracked alarms the engines let go at their bound", c.forgotten);
  // The last four are gauges because they give the present state and fall again as episodes and
  // windows close.
  m.Gauge("fmcorr_correlation_holding_records",
          "Records the engines hold now (waiting for a root)", c.holding);
  m.Gauge("fmcorr_correlation_open_episodes", "Episodes of rules open now",
          c.openEpisodes);
  m.Gauge("fmcorr_correlation_open_windows",
          "Keys with an open frequency or intermittent window now", c.openKeys);
  m.Gauge("fmcorr_correlation_tracked_alarms",
          "Alarms the engines keep track of now", c.trackedAlarms);
  return m.Take();
}

// Gives one pair per sample, in the order of the families and of the samples within each; a family
// without samples gives none.
std::vector<std::pair<std::string, std::string>> MetricPairs(
    const std::vector<MetricFamily>& families) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const MetricFamily& fam : families) {
    for (const ClientMetric& m : fam.metric) {
      std::string key = fam.name;
      // The braces appear only when there are labels: a plain sample stays fmcorr_events_total, a
      // labelled one becomes fmcorr_rules{kind="ack"}, and further labels are joined by commas
      // without spaces.
      if (!m.label.empty()) {
        key += '{';
        for (size_t i = 0; i < m.label.size(); ++i)
          key += (i > 0 ? "," : "") + m.label[i].name + "=\"" +
                 m.label[i].value + '"';
        key += '}';
      }
      const double v =
          fam.type == MetricType::Counter ? m.counter.value : m.gauge.value;
      // The bound keeps the cast within long long and in the range where a double holds whole
      // numbers exactly. 3.0 becomes "3"; 0.25, 1e15, infinity and NaN fail the test and go to
      // to_chars.
      if (v == std::floor(v) && std::fabs(v) < 1e15) {
        out.emplace_back(std::move(key),
                         std::to_string(static_cast<long long>(v)));
      } else {
        char buf[64];
        // to_chars writes no terminating zero, so the string ends at res.ptr. The shortest form of
        // a double takes at most 24 characters, well within the buffer.
        auto res = std::to_chars(buf, buf + sizeof(buf), v);
        out.emplace_back(std::move(key), std::string(buf, res.ptr));
      }
    }
  }
  return out;
}

}  // namespace fmcorr
