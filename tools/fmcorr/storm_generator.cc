#include "storm_generator.h"

#include <algorithm>
#include <cstdio>

#include "fmhost/alm_record.h"

namespace fmcorr {

namespace {

constexpr int kGroups = 8;
constexpr int kAlarmsPerGroup = 40;
constexpr int kNeTypes = 20;

}  // namespace

StormPlan PlanStorm(long records, int engines, double seconds) {
  StormPlan p;
  p.records = std::max(records, 100L);
  p.engines = std::clamp(engines, 1, 5);
  if (seconds <= 0) seconds = 3.0;
  p.lead = std::max(10L, p.records * 2 / 100);
  p.tail = p.records * 8 / 100;
  p.burst = p.records - p.lead - p.tail;

  // The storm threshold: the burst share of one engine is eight times half of
  // it, so each input buffer passes the bypass mark early in the burst, and
  // the records that keep queueing behind it (acknowledgements and clears of
  // waiting alarms) carry the total past the threshold.
  p.buffCntLimit =
      static_cast<unsigned>(std::max(10L, p.burst / (4L * p.engines)));
  p.getInBuffLimit = std::clamp(p.buffCntLimit / 20u, 10u, 200u);
  p.getOutBuffLimit = 200;

  // Phases: the lead over the first tenth of the time, the burst at once,
  // the tail over the last three tenths; the engines have the six tenths in
  // between to work through what the burst leaves them (at most 80% of it,
  // the rest bypasses them).
  const double leadSec = seconds * 0.1;
  const double drainSec = seconds * 0.6;
  const double tailSec = seconds * 0.3;
  p.engineRate =
      std::max(50L, static_cast<long>(0.8 * static_cast<double>(p.burst) /
                                      (p.engines * drainSec)));
  p.calmRate = std::max(
      1L, static_cast<long>(std::max(p.lead / leadSec, p.tail / tailSec)));
  p.burstStartUs = static_cast<int64_t>(leadSec * 1e6);
  p.tailStartUs = static_cast<int64_t>((leadSec + drainSec) * 1e6);
  p.endUs = static_cast<int64_t>((leadSec + drainSec + tailSec) * 1e6);
  return p;
}

StormGenerator::StormGenerator(const StormPlan& plan, uint64_t seed)
    : plan_(plan), state_(seed * 0x9E3779B97F4A7C15ull + 1) {
  open_.reserve(static_cast<size_t>(plan.burst / 2 + 16));
}

uint64_t StormGenerator::Rand() {
  // splitmix64: the same stream on every platform.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void StormGenerator::NewAlarm(ReplayRecord* r) {
  Open a;
  a.csn = nextCsn_++;
  a.groupId = static_cast<int32_t>(1 + Below(kGroups));
  a.alarmId = static_cast<int32_t>(1001 + (a.groupId - 1) * 100 +
                                   Below(kAlarmsPerGroup));
  a.neType = static_cast<int32_t>(1 + Below(kNeTypes));
  a.severity = static_cast<int>(1 + Below(4));
  a.acked = false;
  char loc[96];
  std::snprintf(loc, sizeof(loc), "Frame=%u, Slot=%u, Port=%u",
                static_cast<unsigned>(Below(4)),
                static_cast<unsigned>(1 + Below(16)),
                static_cast<unsigned>(1 + Below(8)));
  a.location = loc;

  r->kind = kAlmKindNew;
  r->csn = a.csn;
  r->groupId = a.groupId;
  r->alarmId = a.alarmId;
  r->neType = a.neType;
  r->severity = a.severity;
  r->ackStatus = 0;
  r->clearStatus = 0;
  r->ackUtcTime = 0;
  r->location = a.location;
  open_.push_back(std::move(a));
}

void StormGenerator::FollowUp(size_t index, int kind, ReplayRecord* r) {
  Open& a = open_[index];
  if (kind == kAlmKindAck) a.acked = true;
  if (kind == kAlmKindChange) a.severity = 1 + static_cast<int>(Below(4));
  r->kind = kind;
  r->csn = a.csn;
  r->groupId = a.groupId;
  r->alarmId = a.alarmId;
  r->neType = a.neType;
  r->severity = a.severity;
  r->ackStatus = a.acked ? 1 : 0;
  r->clearStatus = kind == kAlmKindClear ? 1 : 0;
  r->ackUtcTime = a.acked ? baseTime_ + produced_ / 100 : 0;
  r->location = a.location;
  if (kind == kAlmKindClear) {
    open_[index] = std::move(open_.back());
    open_.pop_back();
  }
}

bool StormGenerator::Next(ReplayRecord* r, int64_t* dueUs, StormPhase* phase) {
  if (produced_ >= plan_.records) return false;
  const long i = produced_;
  if (i < plan_.lead) {
    // Calm: every other record clears the alarm raised just before.
    *phase = StormPhase::kLead;
    *dueUs = plan_.burstStartUs * i / plan_.lead;
    if (i % 2 == 1 && !open_.empty())
      FollowUp(open_.size() - 1, kAlmKindClear, r);
    else
      NewAlarm(r);
  } else if (i < plan_.lead + plan_.burst) {
    // The storm: new alarms dominate at first (90%) and give way to the
    // operators' acknowledgements and the clears (90% at the end).
    *phase = StormPhase::kBurst;
    *dueUs = plan_.burstStartUs;
    const double x =
        static_cast<double>(i - plan_.lead) / static_cast<double>(plan_.burst);
    const double pNew = 0.9 - 0.8 * x;
    const double u = static_cast<double>(Below(1000000)) / 1e6;
    if (open_.empty() || u < pNew) {
      NewAlarm(r);
    } else {
      const size_t k = static_cast<size_t>(Below(open_.size()));
      const uint64_t what = Below(100);
      const int kind = what < 35
                           ? (open_[k].acked ? kAlmKindClear : kAlmKindAck)
                           : (what < 90 ? kAlmKindClear : kAlmKindChange);
      FollowUp(k, kind, r);
    }
  } else {
    // Calm again: one new alarm in four, the rest clear what is left.
    *phase = StormPhase::kTail;
    const long j = i - plan_.lead - plan_.burst;
    *dueUs = plan_.tailStartUs +
             (plan_.endUs - plan_.tailStartUs) * j / std::max(1L, plan_.tail);
    if (open_.empty() || j % 4 == 0)
      NewAlarm(r);
    else
      FollowUp(static_cast<size_t>(Below(open_.size())), kAlmKindClear, r);
  }
  ++produced_;
  return true;
}

}  // namespace fmcorr
