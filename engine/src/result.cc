/*
 * Gives the fixed names of correlation results and rule kinds, with an empty string for a number
 * that has none.
 */
#include "fmcorr_engine/result.h"

namespace fmengine {

const char* ResultName(int32_t result) {
  // The position is the result number: 1 gives "root", 12 gives "released". A name put in the
  // middle would shift those after it.
  static const char* const kNames[] = {"",
                                       "root",
                                       "correlated",
                                       "frequent",
                                       "folded",
                                       "repeat",
                                       "intermittent",
                                       "flapping",
                                       "reentered",
                                       "cleared_with_root",
                                       "follow_up",
                                       "late",
                                       "released"};
  // The bound follows the table's size, so 13 and negative numbers get "" instead of reading
  // outside it.
  if (result < 0 ||
      result >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0])))
    return "";
  return kNames[result];
}

const char* RuleKindName(int32_t kind) {
  switch (kind) {
    case kFrequencyRule:
      return "frequency";
    case kIntermittentRule:
      return "intermittent";
    case kAckNotClearedRule:
      return "ack";
    case kAdvancedRule:
      return "advanced";
    default:
      return "";
  }
}

}  // namespace fmengine
