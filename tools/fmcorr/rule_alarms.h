// The alarms each rule decided for, as the output stage stores them: per
// rule (kind, id), the first `perRule` records (CSN, the record's time, the
// result), at most `inAll` over all the rules, and how many the rule had in
// all. Memory is bounded by the bounds and by the number of rules (a count
// per rule), however long the run.
//
// Threads: Add is called by the output stage; Snapshot by any thread. Both
// take the log's mutex; Add holds it once per batch.
#ifndef FMCORR_RULE_ALARMS_H_
#define FMCORR_RULE_ALARMS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "fmhost/alm_record.h"

namespace fmcorr {

struct DecidedAlarm {
  int64_t csn = 0;
  int64_t occurMs = 0;  // the record's time, ms since 1970 UTC (0: none)
  int32_t result = 0;   // fmengine::Result
};

struct RuleAlarms {
  std::vector<DecidedAlarm> alarms;  // the first ones, in the order stored
  long count = 0;                    // all the rule decided for
};

using RuleAlarmMap = std::map<std::pair<int32_t, int32_t>, RuleAlarms>;

class RuleAlarmLog {
 public:
  RuleAlarmLog(size_t perRule, size_t inAll)
      : perRule_(perRule), inAll_(inAll) {}
  RuleAlarmLog(const RuleAlarmLog&) = delete;
  RuleAlarmLog& operator=(const RuleAlarmLog&) = delete;

  // The records of a batch being stored; those without a rule (ruleKind 0)
  // are passed over.
  void Add(const std::vector<AlmRecordPtr>& records);
  // One alarm rule (kind, id) decided for.
  void Add(int32_t kind, int32_t id, const DecidedAlarm& alarm);
  RuleAlarmMap Snapshot() const;

 private:
  void AddLocked(int32_t kind, int32_t id, const DecidedAlarm& alarm);

  const size_t perRule_;
  const size_t inAll_;
  mutable std::mutex mu_;
  RuleAlarmMap rules_;  // guarded by mu_
  size_t kept_ = 0;     // guarded by mu_
};

}  // namespace fmcorr

#endif  // FMCORR_RULE_ALARMS_H_
