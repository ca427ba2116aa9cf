// fmcorr replay: a stream of alarm records through the correlation buffers.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ack_sender.h"
#include "alarm_pipeline.h"
#include "arg_checks.h"
#include "commands.h"
#include "correlation_report.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fmhost/db_maintain.h"
#include "fmhost/orva_setting_op.h"
#include "fmhost/setting.h"
#include "report_page.h"
#include "rule_alarms.h"
#include "run_report.h"
#include "simple_rules.h"
#include "storm_generator.h"
#include "text_table.h"
#include "timeline.h"

namespace fmcorr {

namespace {

// Runs alarm records through the correlation pipeline and reports what became of them, or with
// --to sends the file to a running server instead. RunReplayCommand opens the working directory,
// loads the rules, picks a RecordSource (FileSource or SyntheticSource) and hands it to
// RunPipeline with a PipelineConfig. The resulting PipelineSummary goes to PrintSummary, which
// writes JSON or tables and, when asked, the report page from the same figures. Settings a run
// overrides have to be set before the pipeline starts, and lost records make the command fail
// after the summary is out.
struct ReplayArgs {
  std::string file;
  long synthetic = 0;
  int engines = 0;       // 0: the setting
  long engineRate = -1;  // -1: planned (synthetic) or none (file)
  double seconds = 3.0;
  uint64_t seed = 1;
  std::string to;  // HOST:PORT of a running serve
  std::string stream;
  int retrySeconds = 60;
  std::string report;  // --report FILE.html
};

// Turns the CSV reader's results into the pipeline's: a malformed line is kRefused and reading can
// go on, while a bad or absent header is kFatal. The name is put before header errors only, to
// tell which input they concern.
class FileSource : public RecordSource {
 public:
  FileSource(std::istream& in, std::string name) : reader_(in), name_(name) {}
  Status Next(ReplayRecord* r, int64_t* dueUs, std::string* error) override {
    switch (reader_.Next()) {
      case ReplayCsvReader::kRecord:
        *r = reader_.record();
        *dueUs = 0;
        return kRecord;
      case ReplayCsvReader::kRefused:
        *error = reader_.error();
        return kRefused;
      case ReplayCsvReader::kBadHeader:
        *error = name_ + ": " + reader_.error();
        return kFatal;
      case ReplayCsvReader::kEnd:
        // An input that ends before any header, such as an empty file, is an error and not a run
        // of zero records.
        if (!reader_.headerSeen()) {
          *error = name_ + ": no header line (" + kReplayHeader +
                   ", optionally followed by ,time)";
          return kFatal;
        }
        return kEnd;
    }
    // Every case above returns, so this is reached only with a value outside the four.
    return kEnd;
  }

 private:
  ReplayCsvReader reader_;
  std::string name_;
};

// Yields the generated storm with the due times that spread it over the run. The phase the
// generator reports is dropped, and the unnamed error argument shows that this source neither
// refuses a record nor fails.
class SyntheticSource : public RecordSource {
 public:
  SyntheticSource(const StormPlan& plan, uint64_t seed) : gen_(plan, seed) {}
  Status Next(ReplayRecord* r, int64_t* dueUs, std::string*) override {
    StormPhase phase;
    return gen_.Next(r, dueUs, &phase) ? kRecord : kEnd;
  }

 private:
  StormGenerator gen_;
};

// The settings hold text, so the number is written in decimal, 12 as "12".
void Set(const std::string& key, long value) {
  OrvaSetting::Setting::instance()->setParamValue(key, std::to_string(value));
}

// The enabled rules, compiled for the engines; the stores are not needed
// afterwards. Rules the engines cannot run are named on standard error.
std::shared_ptr<const fmengine::RuleSet> LoadRules() {
  OpenDatabaseOrThrow();
  // Cleared before the load, so that an older database error is not taken for the cause if this
  // load fails.
  Orvafmdb::CFMDBTools::clearLastError();
  std::vector<std::string> skipped;
  std::string error;
  std::shared_ptr<const fmengine::RuleSet> rules = fmengine::RuleSet::Load(
      fmengine::RuleSelection(), fmengine::RuleSetOptions::FromSettings(),
      &skipped, &error);
  // Released before the result is tested, so a failed load gives the stores back as well.
  Orvafm::CCorRuleLog::Destroy();
  DestroySimpleStores();
  if (!rules) throw CommandError(error + DatabaseSaid());
  // A skipped rule does not stop the run. The note goes to standard error because standard output
  // may be carrying the JSON document.
  for (const std::string& s : skipped)
    std::fprintf(stderr, "fmcorr: rule left out: %s\n", s.c_str());
  return rules;
}

std::string Num(long n) { return std::to_string(n); }

// Three decimals, for JSON.
double Milli(double v) {
  // The cast cuts toward zero and does not round: 1.2349 becomes 1234.9, then 1234, then 1.234.
  return static_cast<double>(static_cast<long>(v * 1000)) / 1000;
}

// What a summary shows of a run: the run, where its records came from
// (`what`), its settings, and what holds it back (`pacing`; empty: nothing
// does), from which its wall time and records/s follow while the CPU time
// shows the cost.
struct SummaryOf {
  // All four members are references, so an object of this type must not outlive the variables it
  // was made from; PrintSummary keeps it on its stack.
  const PipelineSummary& s;
  const std::string& what;
  const PipelineConfig& cfg;
  const std::string& pacing;

  // 6000 records in 3 seconds give 2000 a second; a run that took no measurable time gives 0
  // instead of dividing by zero.
  double rate() const { return s.seconds > 0 ? s.read / s.seconds : 0; }
  // Half a CPU second over 10000 records is 50 microseconds each. The guard covers a source that
  // held no records.
  double cpuUsPerRecord() const {
    return s.read > 0 ? s.cpuSeconds * 1e6 / static_cast<double>(s.read) : 0;
  }
};

void WriteEvents(JsonWriter& w, const std::vector<PipelineEvent>& events) {
  w.BeginArray();
  for (const PipelineEvent& e : events) {
    w.BeginObject();
    w.Field("at", Milli(e.atSec));
    w.Field("what", e.what);
    // The kind of event decides which one extra member is written: a storm event carries `state`,
    // a buffer alarm `raised`, everything else `text`. Readers of the JSON have to look at `what`
    // first.
    if (e.what == "storm_state") {
      w.Field("state", e.state);
    } else if (e.what == "buffer_alarm") {
      w.Field("raised", e.raised);
    } else {
      w.Field("text", e.text);
    }
    w.Field("total", static_cast<int64_t>(e.total));
    w.EndObject();
  }
  w.EndArray();
}

// The summary for --json, into `w`; the report page's summary pairs are
// its members (JsonWriter::CollectPairs).
void WriteSummaryJson(JsonWriter& w, const SummaryOf& sum) {
  const PipelineSummary& s = sum.s;
  const std::string& pacing = sum.pacing;
  w.BeginObject();
  w.Field("run_id", s.runId);
  w.Field("source", sum.what);
  w.Field("engines", s.engines);
  w.Key("settings");
  w.BeginObject();
  w.Field("BuffCntLimit", s.buffCntLimit);
  w.Field("high_water_mark", s.highWaterMark);
  w.Field("low_water_mark", s.lowWaterMark);
  w.Field("GetInBuffLimit", s.getInBuffLimit);
  w.Field("GetOutBuffLimit", s.getOutBuffLimit);
  w.Field("engine_rate", sum.cfg.engineRate);
  w.EndObject();
  w.Field("read", s.read);
  // Here the count is the length of the list itself, so the array that follows is complete; only
  // the table output cuts the list short.
  w.Field("refused", static_cast<int64_t>(s.refused.size()));
  w.Key("refused_lines");
  w.BeginArray();
  for (const std::string& r : s.refused) w.String(r);
  w.EndArray();
  w.Field("stored", s.stored);
  w.Field("buffer_alarm_records", s.bufferAlarmRecords);
  w.Field("generated", s.generated);
  w.Field("bypassed", s.bypassed);
  w.Field("correlated", s.correlated);
  w.Field("held", s.held);
  w.Field("released", s.released);
  w.Key("correlation");
  w.BeginObject();
  WriteCorrelationMembers(w, s.correlation, s.ruleNames);
  w.Field("late", s.correlation.late);
  w.Field("follow_ups", s.correlation.followUps);
  w.Field("rule_changes", s.correlation.ruleChanges);
  w.EndObject();
  w.Field("storm_episodes", s.stormEpisodes);
  w.Field("buffer_alarms_raised", s.alarmsRaised);
  w.Field("buffer_alarms_cleared", s.alarmsCleared);
  w.Field("peak_total", static_cast<int64_t>(s.peakTotal));
  w.Field("seconds", Milli(s.seconds));
  w.Field("records_per_second", static_cast<int64_t>(sum.rate()));
  w.Field("paced", !pacing.empty());
  // Left out when nothing held the run back; `paced` is there either way, so a reader can test
  // that instead of looking for the member.
  if (!pacing.empty()) w.Field("pacing", pacing);
  w.Field("cpu_seconds", Milli(s.cpuSeconds));
  w.Field("cpu_us_per_record", Milli(sum.cpuUsPerRecord()));
  w.Field("set_aside", s.setAside);
  if (s.setAside > 0) w.Field("set_aside_file", s.setAsideFile);
  w.Field("lost", s.lost());
  w.Key("events");
  WriteEvents(w, s.events);
  w.EndObject();
}

// The summary for people: a table of the figures, the rules' tables, the
// refused lines.
void PrintSummaryTable(const SummaryOf& sum) {
  const PipelineSummary& s = sum.s;
  const std::string& pacing = sum.pacing;
  const double rate = sum.rate();
  std::printf("replay of %s, %d engine%s, run %ld\n", sum.what.c_str(),
              s.engines, s.engines == 1 ? "" : "s", s.runId);
  TextTable t({"", "", ""});
  t.AlignRight(1);
  t.AddRow({"records read", Num(s.read), ""});
  t.AddRow({"refused", Num(static_cast<long>(s.refused.size())),
            s.refused.empty() ? "" : "malformed lines, skipped (below)"});
  // The note splits the stored rows by origin: with 1010 rows, 4 of them buffer alarms and 6 made
  // by the engines, it reads 1000 records + 4 buffer-blocked alarm records + 6 made by the
  // engines. The last part is dropped when it would be 0.
  t.AddRow(
      {"stored", Num(s.stored),
       "rows of tbl_alarm_log with RunId " + Num(s.runId) + ": " +
           Num(s.stored - s.bufferAlarmRecords - s.generated) + " records + " +
           Num(s.bufferAlarmRecords) + " buffer-blocked alarm records" +
           (s.generated > 0 ? " + " + Num(s.generated) + " made by the engines"
                            : std::string())});
  // The note gives half of BuffCntLimit by integer division, so a limit of 1000 shows 500 and one
  // of 1001 shows 500 too.
  t.AddRow({"bypassed", Num(s.bypassed),
            "skipped correlation: their engine's input buffer held more "
            "than " +
                Num(s.buffCntLimit / 2)});
  t.AddRow({"correlated", Num(s.correlated), "records a rule decided for"});
  t.AddRow({"held", Num(s.held), "alarms held waiting for a root"});
  t.AddRow({"released", Num(s.released), "of them, released as they were"});
  t.AddRow({"late", Num(s.correlation.late),
            "too late for their window: passed on uncorrelated"});
  t.AddRow({"storm episodes", Num(s.stormEpisodes),
            "times the total passed BuffCntLimit " + Num(s.buffCntLimit)});
  t.AddRow({"buffer alarms", Num(s.alarmsRaised),
            "raised above " + Num(s.highWaterMark) + ", " +
                Num(s.alarmsCleared) + " cleared below " +
                Num(s.lowWaterMark)});
  t.AddRow({"peak total", Num(static_cast<long>(s.peakTotal)),
            "most records in all buffers at a tick"});
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%.2f s, %.0f records/s", s.seconds, rate);
  t.AddRow(
      {"time", "",
       std::string(buf) + (pacing.empty() ? "" : ", set by the pacing below")});
  if (!pacing.empty()) t.AddRow({"paced", "", pacing});
  // `buf` can be used again because the time row has already copied its text into a string.
  std::snprintf(buf, sizeof(buf), "%.2f s user + system, %.1f us per record%s",
                s.cpuSeconds, sum.cpuUsPerRecord(),
                pacing.empty() ? "" : ": the cost without the pacing");
  t.AddRow({"cpu", "", buf});
  if (s.setAside > 0)
    t.AddRow({"set aside", Num(s.setAside),
              "refused by the table, kept in " + s.setAsideFile});
  // Any nonzero figure is shown as missing rows, and this is tested before the set-aside case:
  // records kept in the file are accounted for, lost ones are not.
  t.AddRow({"lost", Num(s.lost()),
            s.lost() != 0    ? "MISSING ROWS"
            : s.setAside > 0 ? "every record read is stored or set aside"
                             : "every record read is stored"});
  std::string table = t.Render();
  // The table was built with three empty titles, so its first line says nothing and is cut through
  // the line break. If there were no line break, find gives npos, adding 1 wraps to 0 and nothing
  // is erased.
  table.erase(0, table.find('\n') + 1);  // no header row
  std::printf("%s", table.c_str());
  // What the rules did, by kind and by the rules that correlated most.
  std::printf("\n%s", KindTable(s.correlation).c_str());
  // Empty text means there is no table to show, and then the blank line before it is left out too.
  const std::string rules = RuleTable(s.correlation, s.ruleNames, 50);
  if (!rules.empty()) std::printf("\n%s", rules.c_str());
  constexpr size_t kShown = 50;
  for (size_t i = 0; i < s.refused.size() && i < kShown; ++i)
    std::printf("refused %s\n", s.refused[i].c_str());
  if (s.refused.size() > kShown)
    std::printf("... and %zu more refused lines (all of them with --json)\n",
                s.refused.size() - kShown);
}

// The summary as --json or the table says, and the report page when the
// run has one (`timeline` and `alarms` set): its summary pairs are the
// members of the JSON summary. Throws CommandError when the page cannot be
// written (after the summary is printed).
void PrintSummary(const Globals& g, const PipelineSummary& s,
                  const std::string& what, const PipelineConfig& cfg,
                  const std::string& pacing, const std::string& report) {
  const SummaryOf sum{s, what, cfg, pacing};
  std::vector<std::pair<std::string, std::string>> pairs;
  JsonWriter w;
  // Has to be set before the summary is written, as the pairs are gathered while the writer works.
  // The JSON is built even when the table is printed, because the report page takes its summary
  // from these pairs.
  w.CollectPairs(&pairs);
  WriteSummaryJson(w, sum);
  if (g.json)
    PrintJson(w);
  else
    PrintSummaryTable(sum);
  // Both are needed: the path says where the page goes, and the timeline is recorded during the
  // run, so it cannot be made up afterwards.
  if (report.empty() || cfg.timeline == nullptr) return;
  // Pushes the summary out before the page is made, so it is already visible if writing the page
  // throws.
  std::fflush(stdout);
  ReportInput in;
  in.title = "fmcorr replay";
  in.what = "replay of " + what + ", " + Num(s.engines) + " engine" +
            (s.engines == 1 ? "" : "s") + ", run " + Num(s.runId);
  in.timeline = cfg.timeline->Snapshot();
  in.limits = LimitsOf(s.buffCntLimit, s.highWaterMark, s.lowWaterMark);
  in.summary = std::move(pairs);
  in.rules = ReportRules(
      s.correlation, s.ruleNames,
      cfg.ruleAlarms != nullptr ? cfg.ruleAlarms->Snapshot() : RuleAlarmMap());
  WriteReportFile(report, RenderReportPage(in));
}

// replay FILE --to HOST:PORT: the file to a running serve in the
// acknowledged mode (ack_sender.h).
void SendToServer(const Globals& g, const ReplayArgs& a) {
  if (a.file.empty() || a.file == "-")
    throw UsageError(
        "replay --to needs a FILE (it is read again to resend from the last "
        "acknowledged line)");
  AckSendOptions o;
  // The last colon divides the text: for "host:7000" it is at index 4, so the host is the first 4
  // characters and the port is read from index 5. This relies on the HostPort check of --to having
  // run, since atoi reports no errors.
  const size_t colon = a.to.rfind(':');
  o.host = a.to.substr(0, colon);
  o.port = std::atoi(a.to.c_str() + colon + 1);
  o.file = a.file;
  o.stream = a.stream;
  o.retrySeconds = a.retrySeconds;
  // With --json the events stay unprinted, so that the document is the only thing this function
  // writes to standard output.
  if (!g.json)
    o.onEvent = [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
  const AckSendResult r = SendAcknowledged(o);
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("to", a.to);
    w.Field("stream", r.stream);
    w.Field("lines", r.lines);
    w.Field("acknowledged", r.acknowledged);
    w.Field("refused", r.refused);
    w.Field("sent", r.sent);
    w.Field("connections", r.connections);
    w.Key("refusals");
    w.BeginArray();
    for (const std::string& e : r.refusals) w.String(e);
    w.EndArray();
    if (!r.error.empty()) w.Field("error", r.error);
    w.EndObject();
    PrintJson(w);
  } else {
    std::printf(
        "sent %s to %s as stream %s: %ld lines, %ld acknowledged (%ld of "
        "them refused), %ld lines sent over %d connections\n",
        a.file.c_str(), a.to.c_str(), r.stream.c_str(), r.lines, r.acknowledged,
        r.refused, r.sent, r.connections);
    for (const std::string& e : r.refusals)
      std::printf("refused %s\n", e.c_str());
    // The result may list fewer refusals than it counted; the difference is given as a number.
    if (r.refused > static_cast<long>(r.refusals.size()))
      std::printf("... and %ld more refused lines\n",
                  r.refused - static_cast<long>(r.refusals.size()));
    std::fflush(stdout);
  }
  // Thrown after the output, so a transfer that broke off still shows how many lines were
  // acknowledged.
  if (!r.error.empty()) throw CommandError(r.error);
}

void RunReplayCommand(const Globals& g, const ReplayArgs& a) {
  // Decided before the working directory is opened: sending to a server needs neither a local
  // database nor rules here.
  if (!a.to.empty()) return SendToServer(g, a);
  if (a.file.empty() && a.synthetic == 0)
    throw UsageError("replay needs a FILE or --synthetic N");
  const WorkDir wd = OpenOrThrow(g);
  auto* op = COrvaSettingOP::instance();
  // Checked before any rule is loaded or record read, because with saving off the run could only
  // lose its records.
  if (!op->getIsSaveDB())
    throw CommandError(
        "/orva/ifms/correlation/IsSaveDB is 0: the output buffer would drop "
        "every record; set it to 1 to replay");
  const int engines = a.engines > 0 ? a.engines : op->getCorEngineNum();
  // Stored before LoadRules, which takes its rule options from the settings, so that a number
  // given with --engines is in place by then.
  Set("/orva/ifms/correlation/EngineNum", engines);

  PipelineConfig cfg;
  cfg.engines = engines;
  // The default of -1 means the option was not given and becomes 0, no bound, for a file. A
  // synthetic run replaces it with the planned rate below, while a typed 0 stays 0 in both cases.
  cfg.engineRate = a.engineRate < 0 ? 0 : a.engineRate;
  // Live display only makes sense on a terminal; with output going to a file or pipe, or with
  // --json, it is off.
  cfg.live = !g.json && isatty(STDOUT_FILENO);
  cfg.setAsideFile = wd.Path(kSetAsideFile);
  if (!g.json)
    cfg.onEvent = [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
  const std::shared_ptr<const fmengine::RuleSet> rules = LoadRules();
  // Each call gives the same set, so the rules stay as loaded for the whole replay. The lambda
  // holds its own shared pointer, which keeps the set alive as long as the configuration.
  cfg.rules = [rules] { return rules; };

  std::unique_ptr<RecordSource> source;
  std::ifstream file;
  std::string what;
  std::string pacing;
  if (a.synthetic > 0) {
    const StormPlan plan = PlanStorm(a.synthetic, engines, a.seconds);
    // The planned limits replace the configured ones for this run and must be in place before
    // RunPipeline is called.
    Set("/orva/ifms/system/BuffCntLimit", plan.buffCntLimit);
    Set("/orva/ifms/system/GetInBuffLimit", plan.getInBuffLimit);
    Set("/orva/ifms/system/GetOutBuffLimit", plan.getOutBuffLimit);
    // Only when --engine-rate was not given: a typed rate, 0 included, wins over the plan.
    if (a.engineRate < 0) cfg.engineRate = plan.engineRate;
    source = std::make_unique<SyntheticSource>(plan, a.seed);
    what = Num(plan.records) + " synthetic records (a storm)";
    cfg.command = "replay --synthetic " + Num(plan.records);
    char secs[32];
    // %g leaves out needless zeros: 3.0 is shown as 3 and 0.5 as 0.5.
    std::snprintf(secs, sizeof(secs), "%g", a.seconds);
    pacing =
        std::string("records offered over about ") + secs + " s (--seconds)";
  } else if (a.file == "-") {
    source = std::make_unique<FileSource>(std::cin, "stdin");
    what = "stdin";
    cfg.command = "replay -";
  } else {
    file.open(a.file, std::ios::binary);
    if (!file) throw CommandError("cannot open " + a.file);
    source = std::make_unique<FileSource>(file, a.file);
    what = a.file;
    cfg.command = "replay " + a.file;
  }
  // Tested on the final rate, planned or typed. A storm with 500 records/s reads "records offered
  // over about 3 s (--seconds), each engine at most 500 records/s (--engine-rate)"; a file with
  // the same rate gets the second half alone, and without a rate `pacing` stays empty, meaning
  // unpaced.
  if (cfg.engineRate > 0)
    pacing += (pacing.empty() ? "" : ", ") +
              std::string("each engine at most ") + Num(cfg.engineRate) +
              " records/s (--engine-rate)";
  // The reader waits while the buffers hold this many, as the alarm port
  // of serve does: memory stays bounded however long the file.
  cfg.backlogLimit = DefaultBacklogLimit();
  TimelineOptions to;
  to.engines = engines;
  to.resolutionMs = cfg.freshMs;
  // Both recorders live in this scope because the configuration holds plain pointers to them,
  // which RunPipeline is given and PrintSummary reads afterwards. They are attached only for
  // --report; otherwise the pointers are left as they were and no page is made.
  Timeline timeline(to);
  RuleAlarmLog alarms(kReportMaxAlarmsPerRule, kReportMaxAlarms);
  if (!a.report.empty()) {
    cfg.timeline = &timeline;
    cfg.ruleAlarms = &alarms;
  }
  const PipelineSummary s = RunPipeline(*source, cfg);
  std::string reportError;
  // A page that cannot be written is remembered and not thrown at once, so that it cannot hide
  // lost records. If both happen, the lost-records error carries the page's error after a
  // semicolon; if only the page failed, its error is thrown last.
  try {
    PrintSummary(g, s, what, cfg, pacing, a.report);
  } catch (const CommandError& e) {
    reportError = e.what();
  }
  if (s.lost() != 0)
    throw CommandError(
        Num(s.lost()) + " records lost: read " + Num(s.read) + ", stored " +
        Num(s.stored - s.bufferAlarmRecords - s.generated) + ", set aside " +
        Num(s.setAside) + (reportError.empty() ? "" : "; " + reportError));
  if (!reportError.empty()) throw CommandError(reportError);
}

}  // namespace

void AddReplayCommand(CLI::App& app, Globals& g) {
  // Shared because the options keep references into it while parsing and the action reads it after
  // this function has returned. `g` is held by plain reference and has to outlive the stored
  // action.
  auto a = std::make_shared<ReplayArgs>();
  auto* sub = app.add_subcommand(
      "replay",
      "Drive alarm records through the correlation buffers as a server does "
      "and store them in tbl_alarm_log. FILE is CSV with the header " +
          std::string(kReplayHeader) +
          " (the location is the rest of the line, or a quoted field), or "
          "that header followed by ',time': then every line ends in when "
          "the alarm event occurred, in UTC, after its last comma (seconds "
          "since 1970 with up to 3 decimals, or ISO 8601 such as "
          "2026-12-25T08:00:00.250Z; empty: no time). Kinds: 1 new alarm, 2 "
          "acknowledgement, 9 clear, 20 change; a record goes to the "
          "engine where the alarms a rule relates to it meet, every record "
          "of one CSN to its raise's engine). A malformed line is "
          "reported with its number and skipped. A synthetic storm is paced: "
          "its records are offered over about --seconds and each engine "
          "correlates at most --engine-rate records a second, so its "
          "records/s follow from these; the summary's cpu line (process CPU "
          "time, user + system, and per record) gives the cost");
  auto* file =
      sub->add_option("FILE", a->file, "The CSV file ('-': standard input)");
  // The smallest accepted value is 100, so a `synthetic` of 0 can stand for "not given" in
  // RunReplayCommand.
  sub->add_option("--synthetic", a->synthetic,
                  "Generate a storm of N records instead (the buffer limits "
                  "and the engines' rate are worked out for it)")
      ->check(InRange(100L, 100000000L))
      ->excludes(file);
  AddEnginesOption(sub, &a->engines);
  // Negative values are refused here, which keeps the default of -1 free to mean that no rate was
  // typed.
  sub->add_option("--engine-rate", a->engineRate,
                  "Records per second one engine correlates, standing for "
                  "the cost of real correlation (0: no bound; default: none "
                  "for a file, planned for --synthetic)")
      ->check(AtLeast(0));
  sub->add_option("--seconds", a->seconds,
                  "About how long a synthetic storm runs (default 3): its "
                  "records are offered over this time, which sets its "
                  "records/s")
      ->check(InRange(0.5, 3600.0));
  sub->add_option("--seed", a->seed, "Seed of the synthetic storm");
  auto* to =
      sub->add_option(
             "--to", a->to,
             "Send FILE to the alarm port of a running 'fmcorr serve' at "
             "HOST:PORT in its acknowledged mode instead, resending from the "
             "last acknowledged line after a lost connection; exits 1 unless "
             "every line is acknowledged")
          ->check(HostPort());
  sub->add_option("--stream", a->stream,
                  "With --to: the stream name the server keys the records "
                  "by (default: the file's name and a hash of its content)")
      ->needs(to)
      ->check(CLI::Validator(
          [](std::string& in) {
            // Accepts 1 to 128 bytes from 0x21 to 0x7e, so blanks, control bytes and non-ASCII
            // text are refused. An explicitly empty name fails as well, which leaves an empty
            // `stream` to mean the option was not given.
            const bool ok = !in.empty() && in.size() <= 128 &&
                            std::all_of(in.begin(), in.end(), [](char c) {
                              return static_cast<unsigned char>(c) > 0x20 &&
                                     static_cast<unsigned char>(c) < 0x7f;
                            });
            return ok ? std::string()
                      : "must be 1 to 128 printable bytes without blanks";
          },
          "NAME"));
  sub->add_option("--retry-seconds", a->retrySeconds,
                  "With --to: give up once this long passes without an "
                  "acknowledgement (default 60)")
      ->needs(to)
      ->check(InRange(1L, 86400L));
  sub->add_option("--report", a->report,
                  "Write the run's report page to FILE.html as well: one "
                  "self-contained HTML page with the run's timeline (the "
                  "buffers against their limits, the storm states, the "
                  "buffer-blocked alarm, the rates, what the rules did), the "
                  "summary and the rules with their alarms")
      ->excludes(to);
  // Sending reads a file, so a generated storm cannot be combined with it; --synthetic already
  // excludes FILE in the same way.
  to->excludes("--synthetic");
  // Parsing only stores the action. The replay starts when the action is called, with the options
  // as they stand then.
  sub->callback([&g, a] { g.action = [&g, a] { RunReplayCommand(g, *a); }; });
}

}  // namespace fmcorr
