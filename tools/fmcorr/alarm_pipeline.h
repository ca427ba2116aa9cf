// The alarm pipeline: drives a stream of alarm records through the correlation
// buffers the way an FM server does, and stores what comes out.
//
//   source -> reader (this thread) -> receiver threads: AddInRecords on the
//   engine of each record (fmengine::Router: records a rule relates meet,
//   every record of one CSN on its raise's engine)
//   -> K engine threads: FetchInRecords, a fmengine::CorrelationEngine
//   each, which hands its results to AddOutRecords
//   -> output thread: FetchOutRecords, rows of tbl_alarm_log in batched
//   transactions, each row with the id of the run (a row of tbl_run made
//   when the run starts). A record whose origin has a stream (see
//   RecordOrigin) is stored with its key in the columns Stream and
//   StreamLine; the table's unique index over them makes a record sent
//   again after a failure a duplicate, counted and not stored twice. Once a
//   batch is committed (or its refused rows set aside), the source is told
//   which of its records are done.
//   A timer thread calls FreshBufferSize every `freshMs` and reports the
//   storm-state changes and the buffer-blocked alarm raised or cleared.
//
// A record without an occurrence time takes the time the reader took it
// (the engines' windows run on the records' own times; docs/rules.md).
// At the end of the source the engines release what they hold.
//
// When the management centre's buffer-blocked alarm is raised or cleared,
// the pipeline stores it as a record of its own (kind 1 raised, 9 cleared;
// group id 0, the alarm id and network-element type of the settings); it
// overtakes everything waiting in the output buffer.
//
// Nothing is lost: at the end the input buffers are worked off, the engines
// end their holds, the output buffer is drained into the table, and only
// then are the buffers destroyed; the rows stored are counted against the
// records read.
//
// An SQLite database file that is deleted, replaced or overwritten while
// the run goes on (found before and after each batch, and every second
// while idle) is an outage that does not end: the rows committed into it
// are counted back as not stored, an event "database_lost" says so, and
// the records are held (holdOnStoreFailure) until the source ends, then
// counted in lost(); without holdOnStoreFailure the run fails. A database
// put back at the path is another file: the run does not write to it.
//
// The same pipeline serves a finite file (fmcorr replay) and live input
// (fmcorr serve): a live source says kIdle when nothing is waiting, and the
// records read so far are handed on at once; the run ends when the source
// says kEnd.
#ifndef FMCORR_ALARM_PIPELINE_H_
#define FMCORR_ALARM_PIPELINE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fmcorr_engine/engine_stats.h"
#include "fmcorr_engine/rule_set.h"
#include "replay_csv.h"
#include "rule_alarms.h"
#include "timeline.h"

namespace fmcorr {

// Where a record came from, for a source that is told when its records are
// done (RecordSource::Done) and whose records carry a key of their own.
struct RecordOrigin {
  uint64_t conn = 0;  // the source's name for where it read it; 0: none
  long line = 0;      // the record's line in `stream`
  // The row's key is (stream, line): a row whose key is stored already is
  // passed over as a duplicate. Null: no key (every record is stored).
  std::shared_ptr<const std::string> stream;
};

// Where the records come from.
class RecordSource {
 public:
  enum Status { kRecord, kRefused, kIdle, kEnd, kFatal };
  virtual ~RecordSource() = default;
  // kRecord: `record` and `dueUs` (microseconds from the start before which
  // it is not offered; 0: at once). kRefused: `error` names the line and
  // why. kIdle: no record is waiting now (the reader hands on what it holds
  // and asks again; the source should have waited a moment before saying
  // so). kFatal: `error` says why the stream cannot be read. Called on the
  // thread that runs RunPipeline only.
  virtual Status Next(ReplayRecord* record, int64_t* dueUs,
                      std::string* error) = 0;
  // How long Next may wait for a record before it says kIdle, from now on
  // (a source that waits for records from elsewhere; one that never waits
  // may ignore it). Called on the thread of Next.
  virtual void SetIdleWait(std::chrono::milliseconds /*wait*/) {}
  // True once the source has been asked to end (it will soon say kEnd).
  // The reader then stops waiting for a backlog to shrink. Any thread.
  virtual bool StopRequested() const { return false; }
  // The origin of the record the last kRecord of Next returned (the
  // default: none). Called on the thread of Next, right after it.
  virtual RecordOrigin LastOrigin() const { return {}; }
  // Told of records whose origin names a connection (conn != 0), once each
  // is done: its row committed to tbl_alarm_log, found there already (a
  // duplicate), or set aside. Called on the output thread, never for a
  // record that was not done; a record not stored is never reported.
  virtual void Done(const std::vector<RecordOrigin>& /*done*/) {}
};

// Figures of a run while it goes on; every member may be read from any
// thread at any time.
struct PipelineCounters {
  std::atomic<long> read{0};    // records accepted from the source
  std::atomic<long> stored{0};  // rows added to tbl_alarm_log
  // Of them, rows committed into a database file since found gone or
  // broken (no longer stored).
  std::atomic<long> storedLost{0};
  std::atomic<long> bypassed{0};            // records that skipped correlation
  std::atomic<long> bufferAlarmRecords{0};  // buffer-blocked alarm records
  std::atomic<long> writeErrors{0};         // refused batch writes (retried)
  std::atomic<long> setAside{0};    // records the table refused, in the file
  std::atomic<long> duplicates{0};  // keyed records stored already: passed
  std::atomic<bool> storeFailing{false};   // a batch waits for the database
  std::atomic<bool> bufferBlocked{false};  // the buffer-blocked alarm is up
  // The SQLite file the run started on is gone or broken (for good).
  std::atomic<bool> databaseLost{false};
  std::atomic<int> stormEpisodes{0};
  std::atomic<long> runId{0};  // set once the run has its row in tbl_run

  // What the engines did so far, summed over them: while the run goes on
  // from the engines themselves, afterwards their last figures. Any thread.
  fmengine::EngineStats Correlation() const;
  // For the pipeline: where Correlation() reads from while the run goes
  // on; null: keep `last` from now on.
  void SetCorrelationSource(std::function<fmengine::EngineStats()> source,
                            const fmengine::EngineStats& last = {});

 private:
  mutable std::mutex correlationMu_;
  std::function<fmengine::EngineStats()> correlationSource_;
  fmengine::EngineStats correlationLast_;
};

struct PipelineConfig {
  // What the run is, for its row of tbl_run ("replay FILE", "serve").
  std::string command = "replay";
  int engines = 1;      // 1..5
  int receivers = 0;    // 0: one per engine, at most 2
  long engineRate = 0;  // records per second per engine; 0: no bound
  int freshMs = 100;    // period of FreshBufferSize
  bool live = false;    // a progress line (for a terminal)
  // The rules the engines apply, asked before each batch by the reader and
  // by every engine thread (so it must be thread-safe and cheap); a set
  // other than the last one is taken at once (the engines take it at their
  // next batch). Null, or null returned: no rule.
  std::function<std::shared_ptr<const fmengine::RuleSet>()> rules;
  // True (a server): an engine that waits moves its clock on by the wall
  // time since its last record, so that no hold or window stays open on a
  // quiet network. False (a replay): the clock moves with the records only.
  bool clockFollowsWall = false;
  // Called for each event as it happens (on the timer thread), if set.
  std::function<void(const std::string&)> onEvent;
  // Called once every thread of the run is going and the buffers exist,
  // before the first record is read (on the thread of RunPipeline), if set.
  std::function<void()> onStarted;
  // Where the run keeps its live figures; null: a counters object of its
  // own. Must outlive the run.
  PipelineCounters* counters = nullptr;
  // False: the buffers are drained but not destroyed at the end (the caller
  // destroys them, once nothing reads their sizes any more).
  bool destroyBuffers = true;
  // A batch the database refuses. False: three tries 100 ms apart, then the
  // run fails (CommandError). True (a server, which must not lose what it
  // took): the output stage holds the batch and tries again, 100 ms after
  // the first refusal and doubling up to 1 s between tries, for as long as
  // the source goes on; the backlog grows meanwhile (see backlogLimit).
  // Once the source has ended, or was asked to stop while the backlog held
  // the reader, it tries for at most `drainRetryMs` more;
  // then the run ends without an exception, the records not stored counted
  // in PipelineSummary::lost() and the database's last error in storeError.
  bool holdOnStoreFailure = false;
  int drainRetryMs = 30000;
  // Where records go that the table refuses for what they hold (a value the
  // database cannot store, a constraint of the site's): appended to this
  // file in the replay format, with their times (see set_aside_file.h), so
  // that they can be mended and replayed; the rest of their batch is
  // stored. Such a refusal would come back on every try. Empty: they are
  // handled like any other refused write (above).
  std::string setAsideFile;
  // The reader stops taking records from the source while the buffers hold
  // this many or more, until they hold fewer (0: no bound). A live source
  // then slows its clients down. The bound holds after the source has been
  // asked to stop too; the drainRetryMs of a refused batch then count from
  // the first such wait (when the database still refuses rows then, what
  // the source has left is counted as read and not stored).
  unsigned long backlogLimit = 0;
  // When set and it becomes true: the run ends as soon as it can, storing
  // nothing more. The reader takes what the source still hands out without
  // offering it to the engines; the output stage ends after the batch under
  // way. The run then ends without an exception like a drain the database
  // refused (see holdOnStoreFailure): every record read and not stored is
  // counted in PipelineSummary::lost(). Must outlive the run.
  const std::atomic<bool>* abandon = nullptr;
  // When set: every tick of the timer (and the two last ones) adds a
  // sample, from the timer thread, or from the thread of RunPipeline once
  // the timer has stopped, and one more once the output stage has ended
  // (the buffers empty, every row stored counted): the buffers' sizes,
  // the storm state, the buffer-blocked alarm, the counters (read, stored,
  // bypassed; held and, per rule kind, correlated, folded, suppressed and
  // episodes from the engines). Must outlive the run.
  Timeline* timeline = nullptr;
  // When set: the output stage adds every batch it stores (the records a
  // rule decided for). Must outlive the run.
  RuleAlarmLog* ruleAlarms = nullptr;
};

struct PipelineEvent {
  double atSec = 0;
  std::string what;         // "storm_state", "buffer_alarm", "store_failing",
                            // "store_recovered", "row_set_aside" or
                            // "database_lost"
  int state = 0;            // storm_state: the new state
  bool raised = false;      // buffer_alarm: raised (true) or cleared
  unsigned long total = 0;  // records in all buffers at the time
  std::string text;         // one line for people
};

struct PipelineSummary {
  long runId = 0;                    // the RunId of the run's rows
  long read = 0;                     // records accepted from the source
  std::vector<std::string> refused;  // "line N: why", in order
  long stored = 0;                   // rows of the run in tbl_alarm_log
  long bufferAlarmRecords = 0;       // of them, the buffer-blocked alarm's
  long bypassed = 0;                 // records that skipped correlation
  // Totals of `correlation` over the rule kinds: alarms held waiting for a
  // root, of them released as they were, records a rule decided for.
  long held = 0;
  long released = 0;
  long correlated = 0;
  int stormEpisodes = 0;  // times the storm state became 2
  int alarmsRaised = 0;   // buffer-blocked alarm raised / cleared
  int alarmsCleared = 0;
  unsigned long peakTotal = 0;  // most records in all buffers at a tick
  unsigned buffCntLimit = 0;    // the settings the run used
  unsigned highWaterMark = 0;
  unsigned lowWaterMark = 0;
  unsigned getInBuffLimit = 0;
  unsigned getOutBuffLimit = 0;
  int engines = 0;
  double seconds = 0;     // wall time of the run
  double cpuSeconds = 0;  // CPU time of the process meanwhile, user + system
  std::vector<PipelineEvent> events;
  // With holdOnStoreFailure: why the last records could not be stored
  // (empty when everything was); also why the database file was lost.
  std::string storeError;
  // Rows the run committed into an SQLite file since found deleted,
  // replaced or overwritten; not in `stored`.
  long storedLost = 0;
  // Records the table refused, kept in setAsideFile instead.
  long setAside = 0;
  std::string setAsideFile;  // set when setAside > 0
  // Records whose key (RecordOrigin::stream, line) the table held already,
  // from this run or an earlier one: not stored again.
  long duplicates = 0;
  // What the engines did, summed over them, and the names of the rules it
  // names ((kind, id) -> name).
  fmengine::EngineStats correlation;
  std::map<std::pair<int32_t, int32_t>, std::string> ruleNames;

  // Records the engines made (clears with their root, alarms entered again
  // at the end of an intermittent episode); stored like the others.
  long generated = 0;

  // Records neither in the table nor set aside: read + buffer alarm
  // records + generated - stored - set aside - duplicates.
  long lost() const {
    return read + bufferAlarmRecords + generated - stored - setAside -
           duplicates;
  }
};

// The backlog a run keeps at most when its source can wait: twice the
// setting /orva/ifms/system/BuffCntLimit (default 100000), so that a storm
// still comes and goes while memory stays bounded however long the source.
unsigned long DefaultBacklogLimit();

// Runs the pipeline. The settings (engine count and buffer limits included)
// must be in place. Throws CommandError when the database cannot be opened
// or written, or the source fails; the buffers are then destroyed all the
// same.
PipelineSummary RunPipeline(RecordSource& source, const PipelineConfig& config);

}  // namespace fmcorr

#endif  // FMCORR_ALARM_PIPELINE_H_
