// The identity of an alarm type: group id and alarm id.
#ifndef FMHOST_ALARM_INFO_H_
#define FMHOST_ALARM_INFO_H_

#include <cstdint>

struct AlarmInfo_t {
  int32_t groupId = 0;
  int32_t alarmId = 0;

  AlarmInfo_t() = default;
  AlarmInfo_t(int32_t group, int32_t alarm) : groupId(group), alarmId(alarm) {}
};

// Host ordering: by group id, then alarm id (both signed).
inline bool operator<(const AlarmInfo_t& a, const AlarmInfo_t& b) {
  if (a.groupId != b.groupId) return a.groupId < b.groupId;
  return a.alarmId < b.alarmId;
}
inline bool operator==(const AlarmInfo_t& a, const AlarmInfo_t& b) {
  return a.groupId == b.groupId && a.alarmId == b.alarmId;
}
inline bool operator!=(const AlarmInfo_t& a, const AlarmInfo_t& b) {
  return !(a == b);
}

#endif  // FMHOST_ALARM_INFO_H_
