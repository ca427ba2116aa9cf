// What a correlation engine decided for a record, as it is stored with the
// record (AlmRecord_t::getCorrelation, the columns CorKind, CorRuleId,
// CorRootCsn, Suppressed, CorCount and CorResult of tbl_alarm_log).
#ifndef FMCORR_ENGINE_RESULT_H_
#define FMCORR_ENGINE_RESULT_H_

#include <cstdint>

#include "fmcorr_engine/export.h"

namespace fmengine {

// AlmCorrelation_t::ruleKind.
enum RuleKind : int32_t {
  kNoRule = 0,
  kFrequencyRule = 1,
  kIntermittentRule = 2,
  kAckNotClearedRule = 3,  // applied to the current alarms, never to a record
  kAdvancedRule = 4,
};

// AlmCorrelation_t::result.
enum Result : int32_t {
  kNoResult = 0,
  kRoot = 1,             // a root's raise: an episode of the rule opened
  kCorrelated = 2,       // a correlative raise within a root's episode
  kFrequent = 3,         // the raise that reached a frequency threshold
  kFolded = 4,           // a repeat folded into the frequent raise
  kRepeat = 5,           // a repeat counted and marked, not folded
  kIntermittent = 6,     // the clear that completed the cycles of an episode
  kFlapping = 7,         // a raise or clear within an intermittent episode
  kReentered = 8,        // made by the engine: an alarm still raised when
                         // its intermittent episode ended, entered again
  kClearedWithRoot = 9,  // made by the engine: the clear of an alarm
                         // attached to a root that cleared
  kFollowUp = 10,        // an acknowledgement, clear or change that
                         // follows its raise's fate
  kLate = 11,            // older than the lateness allows where its window
                         // is closed: passed on uncorrelated
  kReleased = 12,        // held for a root that did not come: as it was
};

// The word for a result ("root", "correlated", ...; "" for kNoResult and
// for a code that is not one).
FMCORR_ENGINE_EXPORT const char* ResultName(int32_t result);
// The word for a rule kind ("frequency", "intermittent", "ack",
// "advanced"; "" for none).
FMCORR_ENGINE_EXPORT const char* RuleKindName(int32_t kind);

}  // namespace fmengine

#endif  // FMCORR_ENGINE_RESULT_H_
