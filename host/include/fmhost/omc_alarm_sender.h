// Sends alarms of the FM service itself to the management centre.
//
// This sender records what it is asked to send (history()) and traces it; a
// host with a real management centre replaces it.
#ifndef FMHOST_OMC_ALARM_SENDER_H_
#define FMHOST_OMC_ALARM_SENDER_H_

#include <vector>

#include "fmhost/export.h"

class FMHOST_EXPORT OMCAlarmSender {
 public:
  static OMCAlarmSender* instance();

  // "/orva/ifms/omc/BufBlkAlarmId", default 0.
  long getRptBufBlkAlmID();
  // 1 raises the buffer-blocked alarm, 2 clears it. Traced at level 3.
  int SendOMCAlarm(int what);

  // Every number sent so far, in order. Thread-safe.
  std::vector<int> history();
  void clearHistory();

 private:
  OMCAlarmSender();
  struct Rep;
  Rep* rep_;
};

#endif  // FMHOST_OMC_ALARM_SENDER_H_
