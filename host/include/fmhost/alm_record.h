// The host's alarm record and its reference-counted handle.
#ifndef FMHOST_ALM_RECORD_H_
#define FMHOST_ALM_RECORD_H_

#include <cstdint>
#include <string>

#include "fmhost/export.h"
#include "fmhost/fm_smart_point.h"

// The record kinds (AlmRecord_t::getKind). A record of kAlmKindNew raises an
// alarm; the records that follow the raise carry its CSN.
inline constexpr int kAlmKindNew = 1;      // the alarm is raised
inline constexpr int kAlmKindAck = 2;      // it is acknowledged
inline constexpr int kAlmKindClear = 9;    // it is cleared; its last record
inline constexpr int kAlmKindChange = 20;  // its fields change (severity...)

// True for the kinds that follow a raise: acknowledgement, clear, change.
constexpr bool AlmKindFollowsRaise(int kind) {
  return kind == kAlmKindAck || kind == kAlmKindClear || kind == kAlmKindChange;
}

// What a correlation engine decided for a record; the host stores it with
// the record. A record that no rule touched keeps the defaults.
struct AlmCorrelation_t {
  // The kind of rule that decided: 0 none, 1 frequency, 2 intermittent,
  // 4 advanced.
  int32_t ruleKind = 0;
  int32_t ruleId = 0;  // the rule's id within its kind
  // The record's root (the alarm it was folded into or attached to), when
  // hasRoot.
  bool hasRoot = false;
  int32_t rootCsn = 0;
  bool suppressed = false;  // kept out of the current alarms
  int32_t count = 0;        // raises or cycles counted, where a rule counts
  // The engine's word for what happened, a code of the engine's (0 none).
  int32_t result = 0;

  bool operator==(const AlmCorrelation_t& o) const {
    return ruleKind == o.ruleKind && ruleId == o.ruleId &&
           hasRoot == o.hasRoot && rootCsn == o.rootCsn &&
           suppressed == o.suppressed && count == o.count && result == o.result;
  }
};

// One alarm record as the receivers deliver it. The record kind is the
// first member. Plain value type; not thread-safe. A record carries the
// reference count of its handles (AlmRecordPtr); copying or assigning a
// record leaves the counts alone.
class FMHOST_EXPORT AlmRecord_t {
 public:
  AlmRecord_t() = default;
  virtual ~AlmRecord_t() = default;

  signed char getKind() const { return kind_; }
  long getCsn() const { return csn_; }
  long getGroupId() const { return groupId_; }
  long getAlarmId() const { return alarmId_; }
  long getNeType() const { return neType_; }
  char getSeverity() const { return severity_; }
  char getAckStatus() const { return ackStatus_; }
  char getClearStatus() const { return clearStatus_; }
  // Time of acknowledgement, seconds since 1970 UTC.
  long getAckUtcTime() const { return ackUtcTime_; }
  const std::string& getLocation() const { return location_; }
  // When the alarm event occurred: milliseconds since 1970 UTC; 0 unknown.
  int64_t getOccurTime() const { return occurTime_; }
  const AlmCorrelation_t& getCorrelation() const { return correlation_; }

  void setKind(signed char v) { kind_ = v; }
  void setCsn(long v) { csn_ = static_cast<int32_t>(v); }
  void setGroupId(long v) { groupId_ = static_cast<int32_t>(v); }
  void setAlarmId(long v) { alarmId_ = static_cast<int32_t>(v); }
  void setNeType(long v) { neType_ = static_cast<int32_t>(v); }
  void setSeverity(char v) { severity_ = v; }
  void setAckStatus(char v) { ackStatus_ = v; }
  void setClearStatus(char v) { clearStatus_ = v; }
  void setAckUtcTime(long v) { ackUtcTime_ = v; }
  void setLocation(const std::string& v) { location_ = v; }
  void setOccurTime(int64_t v) { occurTime_ = v; }
  void setCorrelation(const AlmCorrelation_t& v) { correlation_ = v; }
  AlmCorrelation_t* mutableCorrelation() { return &correlation_; }

 private:
  signed char kind_ = 0;
  int32_t csn_ = 0;
  int32_t groupId_ = 0;
  int32_t alarmId_ = 0;
  int32_t neType_ = 0;
  char severity_ = 0;
  char ackStatus_ = 0;
  char clearStatus_ = 0;
  FMSmartPointRefCount refs_;  // of the handles; not part of the value
  int64_t ackUtcTime_ = 0;
  int64_t occurTime_ = 0;
  std::string location_;
  AlmCorrelation_t correlation_;

  friend struct FMSmartPointCountOf<AlmRecord_t>;
};

template <>
struct FMSmartPointCountOf<AlmRecord_t> {
  static constexpr bool kInPlace = true;
  static FMSmartPointRefCount& Of(AlmRecord_t& record) { return record.refs_; }
};

typedef FMSmartPoint<AlmRecord_t, FMSmartPointPoolLockStrategy<10>>
    AlmRecordPtr;

#endif  // FMHOST_ALM_RECORD_H_
