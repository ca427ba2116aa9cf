// A row of tbl_simple_correlation read back into a rule, for tests that
// compare the table with a store.
#ifndef FMCC_TESTS_SUPPORT_SIMPLE_RULE_ROW_H_
#define FMCC_TESTS_SUPPORT_SIMPLE_RULE_ROW_H_

#include "fm_correlate_common/simple_cor_rule.h"
#include "fmhost/sqlapi.h"

namespace fmcc_test {

// The columns 0..8 of `cmd`'s current row, selected as RuleID, GroupID,
// AlarmID, Enabled, SecondTimes, Times, Strategy, AlarmCategory, Comments.
inline Orvafm::SimpleCorRule SimpleRuleFromRow(SACommand& cmd) {
  Orvafm::SimpleCorRule r;
  r.RuleID = static_cast<int32_t>(cmd.Field(0).asLong());
  r.GroupID = static_cast<int32_t>(cmd.Field(1).asLong());
  r.AlarmID = static_cast<int32_t>(cmd.Field(2).asLong());
  r.Enabled = static_cast<int32_t>(cmd.Field(3).asLong());
  r.SecondTimes = static_cast<int32_t>(cmd.Field(4).asLong());
  r.Times = static_cast<int32_t>(cmd.Field(5).asLong());
  r.Strategy = static_cast<int32_t>(cmd.Field(6).asLong());
  r.AlarmCategory = static_cast<int32_t>(cmd.Field(7).asLong());
  r.Comments = cmd.Field(8).asString();
  return r;
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_SIMPLE_RULE_ROW_H_
