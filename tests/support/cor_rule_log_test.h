// Test support: the advanced rule store's alarm-list text, reached without
// a database. Shared by the unit tests and the fuzz target.
#ifndef FMCC_TESTS_SUPPORT_COR_RULE_LOG_TEST_H_
#define FMCC_TESTS_SUPPORT_COR_RULE_LOG_TEST_H_

#include <list>
#include <string>

#include "fm_correlate_common/alm_rule_log.h"

namespace Orvafm {

// The store's friend: owns a store made directly (never through
// Instance(), so no table is read) and calls its private text reader and
// writer. One thread uses an object at a time.
class CCorRuleLogTest {
 public:
  CCorRuleLogTest() : log_(new CCorRuleLog()) {}
  ~CCorRuleLogTest() { delete log_; }
  CCorRuleLogTest(const CCorRuleLogTest&) = delete;
  CCorRuleLogTest& operator=(const CCorRuleLogTest&) = delete;

  std::string Write(const std::list<AlarmInfo_t>& alarms) {
    return log_->convertAlmInfo2String(alarms);
  }
  long Read(std::list<AlarmInfo_t>& alarms, std::string text) {
    return log_->convertString2AlmInfo(alarms, text);
  }

 private:
  CCorRuleLog* log_;
};

}  // namespace Orvafm

#endif  // FMCC_TESTS_SUPPORT_COR_RULE_LOG_TEST_H_
