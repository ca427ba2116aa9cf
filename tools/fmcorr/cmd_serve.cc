// fmcorr serve: the library running as an FM server runs it, until SIGINT
// or SIGTERM. The remote rule interface (CORBA), an alarm port feeding the
// correlation pipeline, and metrics.
//
// Start: the database pool, the rule stores (advanced and the three simple
// kinds; the acknowledged-not-cleared store registers its timer task), the
// location parser manager, the remote interface, the alarm port, then the
// pipeline and the metrics endpoint; then one line (JSON with --json) names
// the addresses.
//
// Stop, on the first SIGINT/SIGTERM (taken by a thread of its own with
// sigtimedwait; no work in a signal handler): the alarm port stops
// accepting and takes what its clients had sent by then, the pipeline
// drains every buffer into tbl_alarm_log, the metrics endpoint closes, the
// timer task is unregistered, the ORB shuts down, and the singletons are
// destroyed, users before what they use, the database pool last. A second
// signal ends the drain early: the alarm port closes its connections
// unread, nothing more is stored, and the process exits 1 naming the
// records not stored.
//
// Descriptors: the soft limit is raised to the hard limit at the start, and
// the service refuses to start when its connection bounds (alarm port,
// remote interface, metrics) and a reserve for the rest do not fit in it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/exposer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "alarm_listener.h"
#include "alarm_pipeline.h"
#include "arg_checks.h"
#include "cluster_intake.h"
#include "commands.h"
#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/correlate_buff.h"
#include "fm_correlate_common/location_parser_mgr.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/rule_parser.h"
#include "fm_correlate_common/simple_cor_servant.h"
#include "fmhost/audit.h"
#include "fmhost/change_listener.h"
#include "fmhost/corba_server.h"
#include "fmhost/cur_alm_mgr.h"
#include "fmhost/db_maintain.h"
#include "fmhost/event_sender.h"
#include "fmhost/orva_setting_op.h"
#include "fmhost/remote_key.h"
#include "fmhost/setting.h"
#include "fmhost/trace.h"
#include "jetstream.h"
#include "merged_source.h"
#include "rule_sync.h"
#include "rules_json.h"
#include "run_report.h"
#include "serve_metrics.h"
#include "serve_rules.h"
#include "simple_rules.h"
#include "status_page.h"

namespace fmcorr {

namespace {

struct ServeArgs {
  int alarmPort = 0;
  std::string alarmBind = "127.0.0.1";
  std::string metrics = "127.0.0.1:0";
  int maxConnections = 64;
  int idleSeconds = 60;
  int maxRemoteConnections = 128;
  int engines = 0;  // 0: the setting
  int drainSeconds = 30;
  long ackEvery = 1000;
  int ackMs = 200;
  // The JetStream intake: the cluster's URLs (empty: none), the stream, the
  // lease bucket, this process's name, the lease time.
  std::string nats;
  std::string stream = "FM_ALARMS";
  std::string leaseBucket = "FM_LEASES";
  std::string node;
  int leaseMs = 6000;
};

// The metrics endpoint's workers and the connections it queues for them.
constexpr int kMetricsThreads = 4;
constexpr int kMetricsQueue = 16;
constexpr int kMetricsRequestMs = 5000;
// Descriptors kept for everything but the connections: the database, the
// trace and set-aside files, pipes, the listening sockets, the ORB's own.
constexpr int kReserveDescriptors = 128;

void Trace(int level, const std::string& text) {
  int module = 16;
  auto* tc = Orvacommon::TraceClient::Instance();
  if (tc->checkValid(level, module))
    tc->trace(level, module, tc->setBodyEx(text));
}

// The library's singletons and the host services, destroyed in the order
// the library needs whichever way RunServe ends.
class Services {
 public:
  Services() {
    OpenDatabaseOrThrow();
    // A store that could not read its table would serve as if it had no
    // rules.
    Orvafmdb::CFMDBTools::clearLastError();
    if (const long rc = Orvafm::CCorRuleLog::Instance()->LoadResult();
        rc != Orvafm::kResultOk)
      throw CommandError("cannot read the rules from tbl_cor_rule (result " +
                         std::to_string(rc) + ")" + DatabaseSaid());
    for (int kind = 1; kind <= 3; ++kind)
      if (const int rc = SimpleStore(kind)->loadResult();
          rc != Orvafm::kResultOk)
        throw CommandError(
            std::string("cannot read the ") + SimpleKindName(kind) +
            " rules: " + Orvafm::ResultCodeText(rc) + DatabaseSaid());
    Orvafm::LocationParserMgr::instance();
    eventSub_ = CCommonEventSender::instance()->subscribe(
        [this](const FMEvent_t&) { ++events_; });
  }
  ~Services() {
    CCommonEventSender::instance()->unsubscribe(eventSub_);
    // The acknowledged-not-cleared store unregisters its task (waiting for
    // a run under way) before it goes.
    DestroySimpleStores();
    Orvafm::CCorRuleLog::Destroy();
    Orvafm::CRuleParser::Destroy();
    Orvafm::LocationParserMgr::destroy();
    // Drained by now; nothing reads their sizes any more.
    Orvafm::CCorrelateBuff::Destroy();
    CurAlmMgr::destroy();
    Orvafmdb::CDBMaintain::destroy();
  }
  long events() const { return events_.load(); }

 private:
  int eventSub_ = -1;
  std::atomic<long> events_{0};
};

// Takes SIGINT and SIGTERM (blocked in every thread): the first calls
// `stop` (the sources stop taking records), a second one `force` (the
// sources close unread, `forced` is set for the pipeline). Calls `tick`
// every second meanwhile (the rules are refreshed).
class StopWatcher {
 public:
  StopWatcher(const sigset_t& signals, std::function<void()> stop,
              std::function<void()> force, std::function<void()> tick)
      : signals_(signals),
        stop_(std::move(stop)),
        force_(std::move(force)),
        tick_(std::move(tick)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StopWatcher() {
    quit_ = true;
    thread_.join();
  }
  int signal() const { return signal_.load(); }
  const std::atomic<bool>* forced() const { return &forced_; }

 private:
  void Run() {
    const timespec wait{0, 250 * 1000 * 1000};
    auto ticked = std::chrono::steady_clock::now();
    while (!quit_) {
      const int s = sigtimedwait(&signals_, nullptr, &wait);
      if (s == SIGINT || s == SIGTERM) {
        const char* name = s == SIGINT ? "SIGINT" : "SIGTERM";
        if (signal_.load() == 0) {
          signal_ = s;
          Trace(3, std::string("fmcorr serve: ") + name + ", stopping");
          stop_();
        } else {
          Trace(3, std::string("fmcorr serve: ") + name +
                       " again, ending the drain now");
          forced_ = true;
          force_();
          return;
        }
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - ticked >= std::chrono::seconds(1)) {
        tick_();
        ticked = now;
      }
    }
  }

  sigset_t signals_;
  std::function<void()> stop_, force_, tick_;
  std::atomic<bool> quit_{false}, forced_{false};
  std::atomic<int> signal_{0};
  std::thread thread_;
};

ServeFigures ReadFigures(const PipelineCounters& c, const AlarmListener& l,
                         const Services& s,
                         const Orvafm::SimpleCorServant& servant, int engines,
                         const RuleSync& sync, const ClusterIntake* cluster) {
  ServeFigures f;
  f.recordsReceived = c.read;
  f.linesRefused = l.refusedLines();
  f.recordsStored = c.stored;
  f.recordsStoredLost = c.storedLost;
  f.databaseLost = c.databaseLost;
  f.bufferAlarmRecords = c.bufferAlarmRecords;
  f.bypassed = c.bypassed;
  f.correlation = c.Correlation();
  for (const auto& [kind, fig] : f.correlation.byKind) {
    f.held += fig.held;
    f.released += fig.released;
    f.correlated += fig.correlated;
  }
  for (int e = 0; e < engines; ++e)
    f.inBuffer.push_back(Orvafm::CCorrelateBuff::Instance(e)->GetInBuffSize());
  f.outBuffer = Orvafm::CCorrelateBuff::GetOutBuffSize();
  f.stormState = static_cast<int>(Orvafm::CCorrelateBuff::GetStormState());
  f.stormEpisodes = c.stormEpisodes;
  f.bufferBlocked = c.bufferBlocked;
  f.advancedRules = static_cast<long>(sync.AdvancedCount());
  for (int kind = 1; kind <= 3; ++kind) {
    std::vector<Orvafm::SimpleCorRule> rules;
    SimpleStore(kind)->getAllRules(rules);
    f.simpleRules[kind - 1] = static_cast<long>(rules.size());
  }
  if (CurAlmMgr* m = CurAlmMgr::instance("tbl_cur_alm"))
    f.escalations = m->escalatedCount();
  f.auditWritten = CFMAudit::Instance()->writtenCount();
  f.auditFailed = CFMAudit::Instance()->failedCount();
  f.events = s.events();
  f.databaseErrors = Orvafmdb::CFMDBTools::errorCount();
  f.storeWriteErrors = c.writeErrors;
  f.recordsSetAside = c.setAside;
  f.recordsDuplicate = c.duplicates;
  f.ackConnections = l.ackConnections();
  f.idleClosed = l.idleClosed();
  f.connections = l.openConnections();
  f.connectionsRefused = l.refusedConnections();
  f.remoteCallsRefused = servant.refusedCalls();
  f.remoteTextsCut = servant.textsCut();
  f.ruleChanges = sync.applied();
  if (cluster != nullptr) cluster->Figures(&f);
  return f;
}

void PrintReady(const Globals& g, const Orvaremote::CorbaServer& server,
                const AlarmListener& listener, const ServeArgs& a,
                int metricsPort, long runId, const ClusterIntake* cluster) {
  const std::string metricsHost = a.metrics.substr(0, a.metrics.rfind(':'));
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("host", server.host());
    w.Field("port", server.port());
    w.Field("corbaloc", server.corbaloc());
    w.Field("alarm_host", a.alarmBind);
    w.Field("alarm_port", listener.port());
    w.Field("metrics_host", metricsHost);
    w.Field("metrics_port", metricsPort);
    w.Field("pid", static_cast<int64_t>(getpid()));
    w.Field("run_id", runId);
    if (cluster != nullptr) {
      w.Field("node", cluster->node());
      w.Field("stream", a.stream);
    }
    w.EndObject();
    PrintJson(w);
  } else {
    std::printf(
        "serving the rule interface at %s:%d (%s)\n"
        "alarms on %s:%d, metrics on http://%s:%d/metrics; run %ld; stop "
        "with Ctrl-C\n",
        server.host().c_str(), server.port(), server.corbaloc().c_str(),
        a.alarmBind.c_str(), listener.port(), metricsHost.c_str(), metricsPort,
        runId);
    if (cluster != nullptr)
      std::printf("alarms from the stream %s as node %s\n", a.stream.c_str(),
                  cluster->node().c_str());
  }
  std::fflush(stdout);
}

void PrintStopped(const Globals& g, const PipelineSummary& s, long refusedLines,
                  int stopSignal) {
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("stopped", stopSignal == SIGINT    ? "SIGINT"
                       : stopSignal == SIGTERM ? "SIGTERM"
                                               : "");
    w.Field("run_id", s.runId);
    w.Field("received", s.read);
    w.Field("refused_lines", refusedLines);
    w.Field("stored", s.stored);
    w.Field("buffer_alarm_records", s.bufferAlarmRecords);
    w.Field("generated", s.generated);
    w.Field("set_aside", s.setAside);
    w.Field("duplicates", s.duplicates);
    if (s.setAside > 0) w.Field("set_aside_file", s.setAsideFile);
    w.Field("stored_lost", s.storedLost);
    w.Field("lost", s.lost());
    w.EndObject();
    PrintJson(w);
  } else {
    std::printf(
        "stopped: run %ld, %ld records received, %ld lines refused, %ld rows "
        "stored with RunId %ld (%ld buffer-blocked alarm records, %ld made "
        "by the engines), %ld duplicates passed over, %ld lost\n",
        s.runId, s.read, refusedLines, s.stored, s.runId, s.bufferAlarmRecords,
        s.generated, s.duplicates, s.lost());
    if (s.setAside > 0)
      std::printf(
          "%ld records the table refused are set aside in %s (mend them and "
          "replay the file)\n",
          s.setAside, s.setAsideFile.c_str());
  }
  std::fflush(stdout);
}

// Refuses to serve what could not be served: records the output buffer
// would drop, no access key, connection bounds beyond the descriptor limit
// (raised as far as it goes first).
void CheckCanServe(const ServeArgs& a) {
  if (!COrvaSettingOP::instance()->getIsSaveDB())
    throw CommandError(
        "/orva/ifms/correlation/IsSaveDB is 0: the output buffer would drop "
        "every record; set it to 1 to serve");
  {
    std::string keyFile, key;
    OrvaSetting::Setting::instance()->getParamValue(Orvaremote::kKeyFileSetting,
                                                    keyFile);
    if (keyFile.empty() || Orvaremote::ReadKeyFile(keyFile, key) != 0)
      throw CommandError("no access key: the key file (setting " +
                         std::string(Orvaremote::kKeyFileSetting) +
                         ") cannot be read; run 'fmcorr init'");
    explicit_bzero(&key[0], key.size());
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  const long metricsBudget = kMetricsThreads + kMetricsQueue;
  const long need = static_cast<long>(a.maxConnections) +
                    a.maxRemoteConnections + metricsBudget +
                    kReserveDescriptors;
  if (lim.rlim_cur != RLIM_INFINITY && static_cast<long>(lim.rlim_cur) < need)
    throw CommandError(
        "the descriptor limit is " + std::to_string(lim.rlim_cur) +
        ", the connection bounds need " + std::to_string(need) +
        " (alarm port " + std::to_string(a.maxConnections) +
        ", remote interface " + std::to_string(a.maxRemoteConnections) +
        ", metrics " + std::to_string(metricsBudget) + ", reserve " +
        std::to_string(kReserveDescriptors) +
        "); raise the limit (ulimit -n) or lower --max-connections or "
        "--max-remote-connections");
}

// The remote rule interface, served by the ORB from the construction on.
// The destructor shuts the ORB down, then records the refused calls
// counted since their peer's last audit record.
class RemoteInterface {
 public:
  explicit RemoteInterface(const ServeArgs& a) {
    Orvaremote::CorbaServer::Options so;
    so.maxConnections = a.maxRemoteConnections;
    so.idleSeconds = a.idleSeconds > 0 ? a.idleSeconds : 180;
    // What the alarm port and the metrics may hold, and half the reserve.
    so.reserveDescriptors = a.maxConnections + kMetricsThreads + kMetricsQueue +
                            kReserveDescriptors / 2;
    if (server_.start(&servant_, Orvafm::SimpleCorServant::kObjectKey, so) != 0)
      throw CommandError(
          "cannot start the remote interface (see the trace file)");
  }
  ~RemoteInterface() {
    server_.shutdown();
    servant_.flushRefusals();
  }
  RemoteInterface(const RemoteInterface&) = delete;
  RemoteInterface& operator=(const RemoteInterface&) = delete;

  const Orvafm::SimpleCorServant& servant() const { return servant_; }
  const Orvaremote::CorbaServer& server() const { return server_; }

 private:
  Orvafm::SimpleCorServant servant_;
  Orvaremote::CorbaServer server_;
};

// Unregisters the acknowledged-not-cleared store's timer task when it goes
// (~Services would, but only after the ORB is down).
struct TimerTaskStop {
  TimerTaskStop() = default;
  TimerTaskStop(const TimerTaskStop&) = delete;
  TimerTaskStop& operator=(const TimerTaskStop&) = delete;
  ~TimerTaskStop() {
    Orvafm::AckNotClearMgr::instance()->UnRegisterTimerTask();
  }
};

// The metrics endpoint, opened once the pipeline runs; the destructor
// closes it.
class MetricsEndpoint {
 public:
  MetricsEndpoint() = default;
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;
  ~MetricsEndpoint() {
    if (!exposer_) return;
    exposer_.reset();
    Trace(3, "fmcorr serve: the metrics endpoint is closed");
  }

  // Serves `metrics` on HOST:PORT `at`; returns the port. Throws
  // CommandError when it cannot.
  // `callbacks` (null: none), the server's request callbacks, must outlive
  // the endpoint.
  int Open(const std::string& at, std::shared_ptr<ServeMetrics> metrics,
           const CivetCallbacks* callbacks) {
    try {
      // A request must arrive whole within kMetricsRequestMs, so that
      // clients that send half a request hold a worker only that long.
      exposer_ = std::make_unique<prometheus::Exposer>(
          std::vector<std::string>{
              "listening_ports", at, "num_threads",
              std::to_string(kMetricsThreads), "connection_queue",
              std::to_string(kMetricsQueue), "request_timeout_ms",
              std::to_string(kMetricsRequestMs)},
          callbacks);
    } catch (const std::exception& e) {
      throw CommandError("cannot serve metrics on " + at + ": " + e.what());
    }
    metrics_ = std::move(metrics);
    exposer_->RegisterCollectable(metrics_);
    const std::vector<int> ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
  }

 private:
  std::shared_ptr<ServeMetrics> metrics_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

// How a run of the service ended.
struct ServeOutcome {
  PipelineSummary summary;
  long refusedLines = 0;
  int stopSignal = 0;
  bool forced = false;  // by a second signal
};

// One run of the service. The members are declared in the order the
// service starts them and are destroyed in reverse, which is the order it
// stops in: the metrics endpoint closes (and with it /status and /rules),
// the status page's timeline goes, the stop watcher ends, the alarm port
// closes, the JetStream intake gives its leases back and closes, the timer
// task is unregistered, the ORB shuts down, the rule-change listener stops,
// and the library's singletons go, the database pool last (~Services).
class Service {
 public:
  // Starts everything but the pipeline. REQUIRES: the stop signals are
  // blocked in every thread. Throws CommandError.
  Service(const Globals& g, const ServeArgs& a, int engines,
          std::string setAsideFile)
      : g_(g),
        a_(a),
        engines_(engines),
        setAsideFile_(std::move(setAsideFile)),
        rules_(
            [](const std::string& line) { Trace(3, "fmcorr serve: " + line); }),
        sync_(
            [](const std::string& line) { Trace(3, "fmcorr serve: " + line); },
            nullptr),
        ruleListener_([this](const fmhost::RuleChange& c) {
          // The stores first, then the engines' rules built from them.
          sync_.Apply(c);
          rules_.Refresh();
        }),
        remote_(a) {
    // On PostgreSQL the listener follows every process's rule changes (and
    // reads everything at its connect); on SQLite the rules are this
    // process's and the table's own, read once here and every second.
    listening_ = ruleListener_.Start();
    if (!listening_) sync_.Apply(fmhost::RuleChange::Everything());
    // The advanced rules of the engines are built from the table, and those
    // the service shows from the sync: the process-wide store would keep
    // what it read at the start.
    Orvafm::CCorRuleLog::Destroy();
    AlarmListener::Options lo;
    lo.host = a.alarmBind;
    lo.port = a.alarmPort;
    lo.maxConnections = a.maxConnections;
    lo.idleSeconds = a.idleSeconds;
    lo.ackEvery = a.ackEvery;
    lo.ackMs = a.ackMs;
    // Records in flight are bounded by the backlog; so are a connection's
    // lines waiting to be acknowledged.
    lo.maxUnacked =
        std::max<long>(lo.ackEvery, static_cast<long>(DefaultBacklogLimit()));
    lo.onEvent = [](const std::string& line) {
      Trace(3, "fmcorr serve: " + line);
    };
    std::string error;
    if (!listener_.Listen(lo, &error)) throw CommandError(error);
    if (!a.nats.empty()) StartCluster();
  }

  // Runs the pipeline from the alarm port (and the stream) until a stop
  // signal (`stop`) and the drain; the metrics endpoint opens once the
  // pipeline runs. Throws CommandError as RunPipeline does.
  ServeOutcome Run(const sigset_t& stop) {
    PipelineConfig cfg;
    cfg.command = "serve";
    cfg.engines = engines_;
    cfg.counters = &counters_;
    cfg.destroyBuffers = false;
    // Records taken are never dropped: a batch the database refuses is held
    // and tried again while the service runs (the backlog then stops the
    // alarm port from reading at twice the storm threshold), and at the stop
    // for at most --drain-seconds.
    cfg.holdOnStoreFailure = true;
    cfg.drainRetryMs = a_.drainSeconds * 1000;
    cfg.setAsideFile = setAsideFile_;
    cfg.backlogLimit = DefaultBacklogLimit();
    cfg.rules = [this] { return rules_.Current(); };
    cfg.clockFollowsWall = true;
    cfg.onEvent = [](const std::string& line) {
      Trace(3, "fmcorr serve: " + line);
    };
    auto figures = [this] {
      return ReadFigures(counters_, listener_, services_, remote_.servant(),
                         engines_, sync_, cluster_ ? &*cluster_ : nullptr);
    };
    status_.emplace(StatusOptions(figures));
    cfg.timeline = status_->timeline();
    cfg.ruleAlarms = status_->ruleAlarms();
    cfg.onStarted = [this, figures] {
      const int port =
          metrics_.Open(a_.metrics, std::make_shared<ServeMetrics>(figures),
                        status_->Callbacks());
      PrintReady(g_, remote_.server(), listener_, a_, port,
                 counters_.runId.load(), cluster_ ? &*cluster_ : nullptr);
    };
    watcher_.emplace(
        stop,
        [this] {
          listener_.RequestStop();
          if (cluster_) cluster_->RequestStop();
        },
        [this] {
          listener_.StopNow();
          if (cluster_) cluster_->StopNow();
        },
        [this] {
          if (!listening_) {
            fmhost::RuleChange advanced;
            advanced.kind = fmhost::RuleChange::kAdvanced;
            advanced.all = true;
            sync_.Apply(advanced);
          }
          rules_.Refresh();
        });
    cfg.abandon = watcher_->forced();
    RecordSource* source = &listener_;
    std::optional<MergedSource> merged;
    if (cluster_) {
      merged.emplace(listener_, cluster_->intake(), kIntakeConn);
      source = &*merged;
    }
    ServeOutcome out;
    out.summary = RunPipeline(*source, cfg);
    Trace(3, "fmcorr serve: the buffers are drained, " +
                 std::to_string(out.summary.stored) + " rows stored");
    // Every record taken is done: the partitions go to the others now.
    if (cluster_) cluster_->Stop();
    out.stopSignal = watcher_->signal();
    out.forced = watcher_->forced()->load();
    out.refusedLines = listener_.refusedLines();
    return out;
  }

 private:
  // The JetStream intake. The acknowledged-not-cleared task runs only while
  // this process holds its lease: the store registered it when it was made,
  // so it is taken back until then. (The store's first run, at once, may
  // have run meanwhile; a severity is written only over the one read, so no
  // alarm is escalated twice.)
  void StartCluster() {
    std::vector<std::string> urls;
    std::string error;
    if (!ParseNatsUrls(a_.nats, &urls, &error)) throw CommandError(error);
    Orvafm::AckNotClearMgr::instance()->UnRegisterTimerTask();
    ClusterIntake::Options co;
    co.urls = urls;
    co.stream = a_.stream;
    co.bucket = a_.leaseBucket;
    co.node = a_.node;
    co.leaseMs = a_.leaseMs;
    co.ackTask = [](bool held) {
      Orvafm::AckNotClearMgr* m = Orvafm::AckNotClearMgr::instance();
      if (!held)
        m->UnRegisterTimerTask();
      else if (m->timerId() == -1)
        m->RegisterTimerTask();
      Trace(3, std::string("fmcorr serve: the acknowledged-not-cleared task ") +
                   (held ? "runs here" : "is left to another process"));
    };
    co.onEvent = [](const std::string& line) {
      Trace(3, "fmcorr serve: " + line);
    };
    cluster_.emplace(std::move(co));
  }

  // What /status shows: the figures /metrics reads, the names of the
  // current rules, the buffers' limits of the settings; /rules.
  StatusPage::Options StatusOptions(std::function<ServeFigures()> figures) {
    StatusPage::Options o;
    o.engines = engines_;
    o.startEpochMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const unsigned limit = static_cast<unsigned>(
        std::max(0, OrvaSetting::Setting::instance()->getParamValueWithDefault(
                        "/orva/ifms/system/BuffCntLimit", 100000)));
    o.limits = LimitsOf(limit, static_cast<unsigned>(limit * 0.8),
                        static_cast<unsigned>(limit * 0.3));
    o.what = "fmcorr serve, " + std::to_string(engines_) + " engine" +
             (engines_ == 1 ? "" : "s") + ", the last hour";
    o.figures = std::move(figures);
    o.names = [this](const fmengine::EngineStats& s) {
      RuleNames names;
      const std::shared_ptr<const fmengine::RuleSet> set = rules_.Current();
      if (set)
        for (const auto& [key, f] : s.byRule)
          names[key] = set->RuleName(key.first, key.second);
      return names;
    };
    o.rules = [this] {
      std::vector<Orvafm::SimpleCorRule> simple[3];
      for (int k = 1; k <= 3; ++k) simple[k - 1] = sync_.Simple(k);
      return RulesJson(sync_.Advanced(), simple);
    };
    return o;
  }

  const Globals& g_;
  const ServeArgs& a_;
  const int engines_;
  const std::string setAsideFile_;

  Services services_;
  ServeRules rules_;
  RuleSync sync_;
  fmhost::ChangeListener ruleListener_;
  bool listening_ = false;
  RemoteInterface remote_;
  TimerTaskStop timerTaskStop_;
  AlarmListener listener_;
  std::optional<ClusterIntake> cluster_;
  PipelineCounters counters_;
  std::optional<StopWatcher> watcher_;
  std::optional<StatusPage> status_;  // answered until metrics_ closes
  MetricsEndpoint metrics_;
};

void RunServe(const Globals& g, const ServeArgs& a) {
  const WorkDir wd = OpenOrThrow(g);
  CheckCanServe(a);
  const int engines =
      a.engines > 0 ? a.engines : COrvaSettingOP::instance()->getCorEngineNum();
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/correlation/EngineNum", std::to_string(engines));

  // The stop signals are blocked before any thread starts, so that only
  // the watcher takes them; a client gone away must not end the process.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  ServeOutcome out;
  {
    Service service(g, a, engines, wd.Path(kSetAsideFile));
    out = service.Run(stop);
  }
  const PipelineSummary& summary = out.summary;
  PrintStopped(g, summary, out.refusedLines, out.stopSignal);
  if (out.forced)
    throw CommandError("the stop was forced by a second signal: " +
                       std::to_string(summary.lost()) +
                       " records received were not stored");
  if (summary.lost() != 0)
    throw CommandError(
        std::to_string(summary.lost()) + " records lost: received " +
        std::to_string(summary.read) + ", stored " +
        std::to_string(summary.stored - summary.bufferAlarmRecords -
                       summary.generated) +
        (summary.duplicates > 0
             ? ", " + std::to_string(summary.duplicates) + " duplicates"
             : std::string()) +
        (summary.storeError.empty()
             ? std::string()
             : "; the database refused the rest: " + summary.storeError));
}

}  // namespace

void AddServeCommand(CLI::App& app, Globals& g) {
  auto a = std::make_shared<ServeArgs>();
  auto* sub = app.add_subcommand(
      "serve",
      "Run as a server until SIGINT/SIGTERM: the remote rule interface "
      "(CORBA) on the endpoint of the setting /orva/ifms/remote/Endpoint "
      "(loopback by default; callers need the access key of the key file), "
      "an alarm port that takes records as lines of the replay format "
      "(header line optional; a malformed line is answered 'ERR <line> "
      "<reason>' and dropped; a first line 'ACK <stream> [<first line>]' "
      "asks for 'OK <line>' once every line up to it is stored, and a "
      "record sent again in the same stream is stored once) into the "
      "correlation pipeline and tbl_alarm_log, and metrics in the Prometheus "
      "text format. Prints the "
      "addresses once it is ready; on a stop signal, stores everything "
      "received before it exits");
  sub->add_option("--alarm-port", a->alarmPort,
                  "TCP port of the alarm port (default 0: a free port)")
      ->check(InRange(0L, 65535L));
  sub->add_option("--alarm-bind", a->alarmBind,
                  "IPv4 address of the alarm port (default 127.0.0.1)")
      ->check(Ipv4Address());
  sub->add_option("--max-connections", a->maxConnections,
                  "Clients of the alarm port at once (default 64)")
      ->check(InRange(1L, 4096L));
  sub->add_option("--idle-seconds", a->idleSeconds,
                  "Close a connection of the alarm port or the remote "
                  "interface that has been idle this long (default 60; 0: "
                  "keep idle alarm connections)")
      ->check(InRange(0L, 86400L));
  sub->add_option("--max-remote-connections", a->maxRemoteConnections,
                  "Connections of the remote interface at once (default "
                  "128)")
      ->check(InRange(1L, 65536L));
  sub->add_option("--metrics", a->metrics,
                  "HOST:PORT of the metrics endpoint, /metrics, and of the "
                  "status page of the last hour, /status (default "
                  "127.0.0.1:0: a free port)")
      ->check(HostPort());
  AddEnginesOption(sub, &a->engines);
  sub->add_option("--drain-seconds", a->drainSeconds,
                  "At a stop, how long to keep trying to store records the "
                  "database refuses before exiting with the count of those "
                  "not stored (default 30)")
      ->check(InRange(0L, 86400L));
  sub->add_option("--ack-every", a->ackEvery,
                  "Acknowledged mode: answer OK at least every so many lines "
                  "stored (default 1000)")
      ->check(InRange(1L, 1000000L));
  sub->add_option("--nats", a->nats,
                  "Also take alarms from the alarm stream of a JetStream "
                  "cluster, URL[,URL...] (nats://HOST[:PORT]): the stream's "
                  "partitions are shared with the other processes of the "
                  "cluster by leases; see docs/cluster.md");
  sub->add_option("--stream", a->stream,
                  "With --nats: the alarm stream (default FM_ALARMS; created "
                  "when missing, 12 partitions)")
      ->check(NatsName());
  sub->add_option("--lease-bucket", a->leaseBucket,
                  "With --nats: the key-value bucket of the leases (default "
                  "FM_LEASES)")
      ->check(NatsName());
  sub->add_option("--node", a->node,
                  "With --nats: this process's name among the holders of the "
                  "leases, unique in the cluster (default <host name>-<pid>)")
      ->check(NatsName());
  sub->add_option("--lease-ms", a->leaseMs,
                  "With --nats: a lease not renewed this long is taken by the "
                  "others (default 6000)")
      ->check(InRange(1000L, 600000L));
  sub->add_option("--ack-ms", a->ackMs,
                  "Acknowledged mode: answer OK at most this many "
                  "milliseconds after a line is stored (default 200)")
      ->check(InRange(1L, 60000L));
  sub->callback([&g, a] { g.action = [&g, a] { RunServe(g, *a); }; });
}

}  // namespace fmcorr
