// The dry run of fmcorr rules test: a recorded stream (the replay format)
// through K correlation engines with a rule set, on the records' own time,
// without buffers or database. Every record is routed as a host routes it
// (fmengine::Router), handed to its engine in batches, and whatever the
// engines hand back is looked at: the records a rule decided for are kept
// with the line they came from, and the engines' figures summed.
//
// The engines run one after the other on the calling thread, so that a run
// gives the same result every time.
#ifndef FMCORR_RULES_TEST_H_
#define FMCORR_RULES_TEST_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "fmcorr_engine/correlation_engine.h"
#include "fmcorr_engine/engine_stats.h"
#include "fmcorr_engine/rule_set.h"
#include "fmhost/alm_record.h"
#include "timeline.h"

namespace fmcorr {

struct RulesTestOptions {
  int engines = 1;     // REQUIRES: 1 <= engines
  size_t batch = 256;  // records handed to the engines at a time
  // Collect the explanations of this CSN (the engines explain every record
  // then, which costs a text per record).
  bool explain = false;
  int32_t explainCsn = 0;
  // When set: a sample after each batch the engines took and one at the
  // end, on the records' own time (since the first record's; a record
  // before the latest seen counts as at that time). There are no buffers:
  // their sizes are 0, the storm state normal, the alarm down; `read` is
  // the records handed to the engines, `stored` those handed back, held
  // and the figures per kind the engines'. Must outlive the run.
  Timeline* timeline = nullptr;
};

// A record that a rule decided for, as an engine handed it on.
struct RuleDecision {
  long line = 0;  // its line in the stream; 0: made by the engine
  int32_t csn = 0;
  int32_t kind = 0;     // record kind: 1 raise, 2 ack, 9 clear, 20 change
  int64_t occurMs = 0;  // the time it was correlated on
  AlmCorrelation_t correlation;
};

struct RulesTestResult {
  long records = 0;                  // records read and handed to engines
  std::vector<std::string> refused;  // "line N: why", in order
  // Wall time from the first record read to the last result.
  double seconds = 0;
  fmengine::EngineStats stats;  // summed over the engines
  // Every record handed on with a result, in the order of the stream:
  // by line, a record made by an engine right after the record its engine
  // handed on before it.
  std::vector<RuleDecision> decisions;
  // Records handed to the engines and not handed back after Finish (the
  // engines drop nothing: anything but 0 is a fault of theirs).
  long kept = 0;

  // With RulesTestOptions::explain: the explanations of the CSN in the
  // order given, and what the stream holds of it.
  std::vector<fmengine::Explanation> explanations;
  long explainRecords = 0;  // records of the CSN read
  // The alarm identity of its first record (when explainRecords > 0).
  int32_t explainGroup = 0;
  int32_t explainAlarm = 0;
};

// The occurrence time a record is correlated on: its own, or, for a record
// without one (0), `arrivalMs`, the time it was read.
void StampOccurTime(AlmRecord_t* record, int64_t arrivalMs);

// Runs the stream of `in` through the engines with `rules`. Refused lines
// are kept in the result and the run goes on. False with `error` (naming
// `name`) when the stream has no header or a bad one; nothing is run then.
bool RunRulesTest(std::istream& in, const std::string& name,
                  std::shared_ptr<const fmengine::RuleSet> rules,
                  const RulesTestOptions& options, RulesTestResult* result,
                  std::string* error);

}  // namespace fmcorr

#endif  // FMCORR_RULES_TEST_H_
