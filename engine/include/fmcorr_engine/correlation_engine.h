// CorrelationEngine: one correlation engine, run by one engine thread.
//
// The host's fetch loop hands it what CCorrelateBuff::FetchInRecords gave
// (Process); the engine correlates the records with the current rule set
// and hands its results on in order: to CCorrelateBuff::AddOutRecords, or
// to the output given in the options (a dry run without buffers). What a
// rule decided is written into each record (AlmRecord_t::mutableCorrelation,
// codes of result.h); the record itself is changed only by an action that
// says so (RaiseSeverity). Nothing is dropped: a suppressed record is handed
// on, marked. docs/rules.md describes what each kind of rule does; in
// short:
//
// Time. Each record has its occurrence time (AlmRecord_t::getOccurTime;
// a record without one takes the engine's clock). The engine's clock is the
// latest record time it has seen, moved on by AdvanceClock. Windows,
// episodes and holds run on that clock, so a replay gives the same result
// on every run. A record older than the clock minus the lateness
// (RuleSetOptions::latenessMs) is late: it is correlated on its own time
// where the state its decision needs is still kept (episodes are kept the
// lateness past their period), and otherwise passed on uncorrelated, marked
// kLate and counted.
//
// Hold-back. A correlative raise of an advanced rule that finds no open
// episode of a root it relates to is held under correlation: the engine
// adds its CSN with AddCorrAlmCsn, so that its acknowledgements, clears and
// changes are held behind it (AddNoCorRecords), for at most the rule's
// period (capped by RuleSetOptions::maxHoldMs). When a root comes in time
// it is released right after the root, correlated; otherwise, once the
// clock passes its hold, as it was (kReleased). The records held behind it
// follow it (DelCorrAlmCsn), marked like it when it was suppressed or
// attached. Records the buffer's bypass sent past the engines never reach
// it: they are neither held nor correlated.
//
// Rule changes. SetRules may be called at any time from any thread; the
// engine takes the new set at the start of its next Process, AdvanceClock
// or Finish. Open episodes and windows of rules that are gone (deleted or
// disabled) close then; held alarms that no remaining rule could correlate
// are released as they were.
//
// Threads: Process, AdvanceClock, Finish and the explain callback run on
// the engine's one thread; SetRules and Stats may be called from any
// thread. Engines share nothing but the rule set and the location parser
// (LocationParserMgr, whose parser must be safe for concurrent calls).
//
// Records: every record of one CSN must reach the same engine (Router does
// that), and records of alarms a rule relates must meet on one engine
// (RuleSet::EngineFor).
#ifndef FMCORR_ENGINE_CORRELATION_ENGINE_H_
#define FMCORR_ENGINE_CORRELATION_ENGINE_H_

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "fmcorr_engine/engine_stats.h"
#include "fmcorr_engine/export.h"
#include "fmcorr_engine/result.h"
#include "fmcorr_engine/rule_set.h"
#include "fmhost/alm_record.h"

namespace fmengine {

// One line of why a record fared as it did, for the explain callback.
struct Explanation {
  int32_t csn = 0;
  int32_t recordKind = 0;  // 1 raise, 2 ack, 9 clear, 20 change
  int64_t timeMs = 0;      // the record's time
  int32_t ruleKind = 0;    // the rule looked at (0: none)
  int32_t ruleId = 0;
  std::string text;  // "rule 7 (Link down): condition 1 ... holds"
};

struct EngineOptions {
  int engine = 0;  // the engine's number: its CCorrelateBuff instance
  // Null: the host's buffers (hold-back through CCorrelateBuff::Instance(
  // engine), results to CCorrelateBuff::AddOutRecords). Set: results are
  // handed to it in order, and the engine holds the records behind a held
  // alarm itself; no buffer is touched (a dry run).
  std::function<void(std::list<AlmRecordPtr>& records)> output;
  // Set: told of every decision and of every rule that was looked at and
  // did not apply, and why. Costs a text per record; for dry runs.
  std::function<void(const Explanation&)> explain;
};

class EngineState;  // internal

class FMCORR_ENGINE_EXPORT CorrelationEngine {
 public:
  explicit CorrelationEngine(const EngineOptions& options);
  ~CorrelationEngine();
  CorrelationEngine(const CorrelationEngine&) = delete;
  CorrelationEngine& operator=(const CorrelationEngine&) = delete;

  // The rules to apply from the next batch on; null: no rule. Any thread.
  void SetRules(std::shared_ptr<const RuleSet> rules);

  // Correlates `in` (in arrival order; emptied) and hands on what may go on
  // now, in order.
  void Process(std::list<AlmRecordPtr>* in);

  // Moves the clock on to `nowMs` (never back) and hands on what comes due:
  // holds that end, intermittent episodes that end. A live host calls it
  // while the engine waits, with its last record's time plus the wall time
  // since it came, so that no hold or window stays open on a quiet network.
  void AdvanceClock(int64_t nowMs);

  // The stream has ended: every held alarm is released, every episode
  // ends, and what that gives is handed on. The engine may take records
  // again afterwards.
  void Finish();

  // True while alarms are held (Finish or the clock will release them).
  bool Holding() const;
  int64_t clock() const;

  // The figures so far. Any thread.
  EngineStats Stats() const;

 private:
  void TakeRules();

  std::unique_ptr<EngineState> state_;
  mutable std::mutex mu_;  // guards pending_ and the published figures
  std::shared_ptr<const RuleSet> pending_;
  bool hasPending_ = false;
};

}  // namespace fmengine

#endif  // FMCORR_ENGINE_CORRELATION_ENGINE_H_
