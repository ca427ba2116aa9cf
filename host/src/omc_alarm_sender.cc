/*
 * Traces the alarms it is given and keeps their codes in memory, in order of arrival, until the
 * history is cleared. One mutex guards the list.
 */
#include "fmhost/omc_alarm_sender.h"

#include <mutex>

#include "fmhost/setting.h"
#include "fmhost/trace.h"

struct OMCAlarmSender::Rep {
  std::mutex mu;
  std::vector<int> sent;
};

OMCAlarmSender::OMCAlarmSender() : rep_(new Rep) {}

OMCAlarmSender* OMCAlarmSender::instance() {
  static OMCAlarmSender* sender = new OMCAlarmSender;
  return sender;
}

long OMCAlarmSender::getRptBufBlkAlmID() {
  // The buffers ask with every batch.
  thread_local OrvaSetting::CachedInt id;
  // Each thread has its own cached object, so threads do not share it.
  return id.Get("/orva/ifms/omc/BufBlkAlarmId", 0);
}

int OMCAlarmSender::SendOMCAlarm(int what) {
  int level = 3, module = 16;
  auto* tc = Orvacommon::TraceClient::Instance();
  if (tc->checkValid(level, module)) {
    // Any code other than 1 is traced as cleared.
    tc->trace(level, module,
              tc->setBody("OMCAlarmSender::SendOMCAlarm, alarm %d (%s)", what,
                          what == 1 ? "buffer blocked" : "buffer cleared"));
  }
  std::lock_guard<std::mutex> l(rep_->mu);
  rep_->sent.push_back(what);
  return 0;
}

std::vector<int> OMCAlarmSender::history() {
  std::lock_guard<std::mutex> l(rep_->mu);
  // The copy is made under the lock, so the caller can walk it while new alarms arrive.
  return rep_->sent;
}

void OMCAlarmSender::clearHistory() {
  std::lock_guard<std::mutex> l(rep_->mu);
  rep_->sent.clear();
}
