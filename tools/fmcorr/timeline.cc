/*
 * Turns a stream of samples into a bounded history of buckets and events. Add does the work under
 * the mutex: it notes changes of state, folds the sample into the last bucket or appends one,
 * doubles the width when the buckets run out, and trims to the window. The private helpers it
 * calls rely on that lock and must not take it again. Snapshot copies the result out, and
 * BucketRate derives rates from such a copy.
 */
#include "timeline.h"

#include <algorithm>

namespace fmcorr {

const int32_t kTimelineKindNumbers[kTimelineKinds] = {1, 2, 4};

void TakeEngineFigures(const fmengine::EngineStats& s, TimelineCounters* c) {
  c->held = 0;
  for (int k = 0; k < kTimelineKinds; ++k) {
    auto f = s.byKind.find(kTimelineKindNumbers[k]);
    KindCounters& kc = c->kinds[k];
    if (f == s.byKind.end()) {
      // A kind without figures is zeroed, so values from an earlier call with the same counters do
      // not linger.
      kc = KindCounters();
      continue;
    }
    c->held += f->second.held;
    kc.correlated = f->second.correlated;
    kc.folded = f->second.folded;
    kc.suppressed = f->second.suppressed;
    kc.episodes = f->second.episodes;
  }
}

namespace {

TimelineOptions Checked(TimelineOptions o) {
  o.engines = std::clamp(o.engines, 1, kTimelineMaxEngines);
  // At least 1, because Floor divides by the width.
  o.resolutionMs = std::max<int64_t>(o.resolutionMs, 1);
  o.maxBuckets = std::max<size_t>(o.maxBuckets, 2);
  o.windowMs = std::max<int64_t>(o.windowMs, 0);
  return o;
}

// The start of the bucket of width `w` that holds time `t` (t >= 0).
int64_t Floor(int64_t t, int64_t w) { return t - t % w; }

// `a` takes in the later bucket `b`.
void Merge(TimelineBucket& a, const TimelineBucket& b) {
  a.fromMs = std::min(a.fromMs, b.fromMs);
  a.toMs = std::max(a.toMs, b.toMs);
  // Last sample time and counters are taken over, not compared, so b must be the later one.
  a.lastAtMs = b.lastAtMs;
  a.samples += b.samples;
  a.totalMax = std::max(a.totalMax, b.totalMax);
  a.totalMin = std::min(a.totalMin, b.totalMin);
  for (int e = 0; e < kTimelineMaxEngines; ++e)
    a.engineInMax[e] = std::max(a.engineInMax[e], b.engineInMax[e]);
  a.outMax = std::max(a.outMax, b.outMax);
  a.stormStates |= b.stormStates;
  a.alarmUp = a.alarmUp || b.alarmUp;
  a.counters = b.counters;
}

}  // namespace

double BucketRate(const TimelineSnapshot& s, size_t i,
                  const std::function<long(const TimelineCounters&)>& get) {
  const TimelineBucket& b = s.buckets[i];
  const TimelineCounters& before = i == 0 ? s.base : s.buckets[i - 1].counters;
  // Measured between last samples, not bucket edges, because the counters were read then: 150 to
  // 400 over 500 ms gives 500 per second.
  const int64_t beforeMs = i == 0 ? s.baseAtMs : s.buckets[i - 1].lastAtMs;
  const int64_t ms = b.lastAtMs - beforeMs;
  if (ms <= 0) return 0;
  return static_cast<double>(get(b.counters) - get(before)) * 1000.0 /
         static_cast<double>(ms);
}

Timeline::Timeline(const TimelineOptions& options)
    : options_(Checked(options)), widthMs_(options_.resolutionMs) {}

void Timeline::Add(const TimelineSample& sample) {
  std::lock_guard<std::mutex> l(mu_);
  // Time never runs backwards here, which keeps buckets and events in order.
  const int64_t at = std::max<int64_t>(samples_ == 0 ? 0 : lastAtMs_,
                                       std::max<int64_t>(sample.atMs, 0));
  ++samples_;
  lastAtMs_ = at;

  // The clamp also keeps the shift into stormStates below within 32 bits.
  const int state = std::clamp(sample.stormState, 0, 31);
  if (state != lastState_) {
    TimelineEvent e;
    e.atMs = at;
    e.what = TimelineEvent::kStormState;
    e.state = state;
    e.total = sample.total;
    AddEvent(e);
    lastState_ = state;
  }
  if (sample.bufferAlarm != lastAlarm_) {
    TimelineEvent e;
    e.atMs = at;
    e.what = TimelineEvent::kBufferAlarm;
    e.raised = sample.bufferAlarm;
    e.total = sample.total;
    AddEvent(e);
    lastAlarm_ = sample.bufferAlarm;
  }

  TimelineBucket b;
  b.fromMs = Floor(at, widthMs_);
  b.toMs = b.fromMs + widthMs_;
  b.lastAtMs = at;
  b.samples = 1;
  b.totalMax = b.totalMin = sample.total;
  for (int e = 0; e < options_.engines; ++e)
    b.engineInMax[e] = sample.engineIn[e];
  b.outMax = sample.out;
  b.stormStates = 1u << state;
  b.alarmUp = sample.bufferAlarm;
  b.counters = sample.counters;

  // A new bucket when the width would leave more than maxBuckets: coarser
  // buckets until the sample fits into the last one or there is room.
  while (!buckets_.empty() && at >= buckets_.back().toMs &&
         buckets_.size() >= options_.maxBuckets)
    Coarsen();
  if (!buckets_.empty() && at < buckets_.back().toMs) {
    Merge(buckets_.back(), b);
  } else {
    // Coarsen may have widened the buckets since b was built: for time 300, a width gone from 100
    // to 200 moves the start from 300 to 200.
    b.fromMs = Floor(at, widthMs_);
    b.toMs = b.fromMs + widthMs_;
    buckets_.push_back(b);
  }
  if (options_.windowMs > 0) DropOutsideWindow(at);
}

void Timeline::AddEvent(const TimelineEvent& e) {
  if (events_.size() < options_.maxEvents) {
    events_.push_back(e);
    return;
  }
  ++eventsDropped_;
  // With a window the oldest event makes way; for a whole run the new one is discarded. Either way
  // one is counted.
  if (options_.windowMs > 0 && !events_.empty()) {
    events_.pop_front();
    events_.push_back(e);
  }
}

void Timeline::Coarsen() {
  widthMs_ *= 2;
  std::deque<TimelineBucket> merged;
  for (const TimelineBucket& b : buckets_) {
    // Only buckets sharing an aligned start merge: going from 100 to 200, those at 200 and 300
    // join, but those at 0 and 200 stay apart. One pass may therefore free nothing, hence the loop
    // in Add.
    const int64_t from = Floor(b.fromMs, widthMs_);
    if (!merged.empty() && merged.back().fromMs == from) {
      Merge(merged.back(), b);
    } else {
      merged.push_back(b);
      merged.back().fromMs = from;
    }
    merged.back().toMs = from + widthMs_;
  }
  buckets_.swap(merged);
}

void Timeline::DropOutsideWindow(int64_t nowMs) {
  const int64_t start = nowMs - options_.windowMs;
  while (buckets_.size() > 1 && buckets_.front().toMs <= start) {
    // Saved before the bucket goes, so the rate of the new first bucket still has its
    // predecessor's counters and time.
    base_ = buckets_.front().counters;
    baseAtMs_ = buckets_.front().lastAtMs;
    buckets_.pop_front();
  }
  while (!events_.empty() && events_.front().atMs < start) events_.pop_front();
}

TimelineSnapshot Timeline::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  TimelineSnapshot s;
  s.engines = options_.engines;
  s.resolutionMs = options_.resolutionMs;
  s.widthMs = widthMs_;
  s.windowMs = options_.windowMs;
  s.endMs = lastAtMs_;
  s.startMs = options_.windowMs > 0
                  ? std::max<int64_t>(0, lastAtMs_ - options_.windowMs)
                  : 0;
  s.samples = samples_;
  s.base = base_;
  s.baseAtMs = baseAtMs_;
  s.buckets.assign(buckets_.begin(), buckets_.end());
  s.events.assign(events_.begin(), events_.end());
  s.eventsDropped = eventsDropped_;
  return s;
}

}  // namespace fmcorr
