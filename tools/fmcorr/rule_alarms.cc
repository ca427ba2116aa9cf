/*
 * Both Add forms take the mutex and end in AddLocked, which counts every decision but keeps its
 * details only while both bounds allow; Snapshot copies the map under the same mutex.
 */
#include "rule_alarms.h"

namespace fmcorr {

void RuleAlarmLog::Add(const std::vector<AlmRecordPtr>& records) {
  std::lock_guard<std::mutex> l(mu_);
  for (const AlmRecordPtr& r : records) {
    const AlmCorrelation_t& c = r->getCorrelation();
    if (c.ruleKind != 0)
      AddLocked(c.ruleKind, c.ruleId,
                {r->getCsn(), r->getOccurTime(), c.result});
  }
}

void RuleAlarmLog::Add(int32_t kind, int32_t id, const DecidedAlarm& alarm) {
  std::lock_guard<std::mutex> l(mu_);
  AddLocked(kind, id, alarm);
}

void RuleAlarmLog::AddLocked(int32_t kind, int32_t id,
                             const DecidedAlarm& alarm) {
  RuleAlarms& a = rules_[{kind, id}];
  ++a.count;
  // The count has already gone up: with perRule_ 2, a third alarm gives count 3 and two kept.
  if (a.alarms.size() >= perRule_ || kept_ >= inAll_) return;
  a.alarms.push_back(alarm);
  ++kept_;
}

RuleAlarmMap RuleAlarmLog::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return rules_;
}

}  // namespace fmcorr
