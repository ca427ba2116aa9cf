// The host's alarm record and its reference-counted handle.
#ifndef FMHOST_ALM_RECORD_H_
#define FMHOST_ALM_RECORD_H_

#include <cstdint>
#include <string>

#include "fmhost/fm_smart_point.h"

// One alarm record as the receivers deliver it. The record kind is the
// first member. Plain value type; not thread-safe. A record carries the
// reference count of its handles (AlmRecordPtr); copying or assigning a
// record leaves the counts alone.
class AlmRecord_t {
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
  std::string location_;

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
