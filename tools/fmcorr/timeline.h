// The shape of a run over time, for its report page: one sample per tick of
// the run's timer (the buffers' sizes, the storm state, the buffer-blocked
// alarm, cumulative counters), kept in a bounded number of buckets, and the
// exact times of the storm-state changes and of the buffer-blocked alarm's
// raises and clears.
//
// Buckets. A bucket covers [fromMs, toMs), aligned to the current width
// (fromMs a multiple of it); it starts at `resolutionMs` (the tick). When a
// sample would need a bucket more than `maxBuckets`, the width doubles and
// neighbours merge: a merged bucket keeps the highest value of each gauge
// and the lowest total, every storm state seen in it, whether the alarm was
// up at any of its samples, and the cumulative counters of its last sample.
// So a peak, a dip or a storm of one tick is never thinned away, and the
// counters of the last bucket are those of the last sample. Rates follow
// from the differences of the counters between buckets (BucketRate).
//
// Whole run (windowMs 0): the buckets cover the run from time 0; a 3-hour
// run at 100 ms ends with widths of 6.4 s, at most maxBuckets buckets.
// Sliding (windowMs > 0, a server): buckets that end before the last
// sample's time minus the window are dropped; the counters of the last one
// dropped are the snapshot's `base`. The width never shrinks again.
//
// Events: derived from the samples (a sample whose storm state or alarm
// differs from the sample before; the run starts in storm state 1, alarm
// down). At most maxEvents are kept. Whole run: the first maxEvents, later
// ones are counted in eventsDropped, not kept. Sliding: the newest
// maxEvents within the window; events pushed out early are counted in
// eventsDropped, those older than the window are dropped silently.
//
// Memory is bounded by maxBuckets and maxEvents whatever the run's length:
// about 0.5 MB at the defaults (232 bytes a bucket, 32 an event), twice
// that while a snapshot is taken.
//
// Threads: Add is called by one writer thread (the run's timer thread);
// Snapshot may be called by any thread at any time. Both take the
// timeline's mutex; Snapshot copies (at most maxBuckets buckets) under it.
#ifndef FMCORR_TIMELINE_H_
#define FMCORR_TIMELINE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "fmcorr_engine/engine_stats.h"

namespace fmcorr {

constexpr int kTimelineMaxEngines = 5;
// The rule kinds a timeline counts, in this order: frequency (1),
// intermittent (2), advanced (4).
constexpr int kTimelineKinds = 3;
extern const int32_t kTimelineKindNumbers[kTimelineKinds];

// The storm states of the correlation buffers (CCorrelateBuff).
constexpr int kStormNormal = 1;
constexpr int kStormOn = 2;
constexpr int kStormEnding = 3;

// What the rules of one kind did so far.
struct KindCounters {
  long correlated = 0;
  long folded = 0;  // repeats folded or marked (results folded, repeat)
  long suppressed = 0;
  long episodes = 0;
};

// Cumulative counters since the run's start; they never go down.
struct TimelineCounters {
  long read = 0;
  long stored = 0;
  long bypassed = 0;
  long held = 0;
  KindCounters kinds[kTimelineKinds];  // in kTimelineKindNumbers order
};

struct TimelineSample {
  int64_t atMs = 0;         // since the run's start; an earlier time than the
                            // sample before counts as that sample's time
  unsigned long total = 0;  // in all the buffers
  unsigned long engineIn[kTimelineMaxEngines] = {};  // per engine's input
  unsigned long out = 0;                             // the output buffer
  int stormState = kStormNormal;                     // 0..31
  bool bufferAlarm = false;  // the buffer-blocked alarm is up
  TimelineCounters counters;
};

struct TimelineBucket {
  int64_t fromMs = 0;  // [fromMs, toMs)
  int64_t toMs = 0;
  int64_t lastAtMs = 0;  // the time of its last sample
  long samples = 0;
  unsigned long totalMax = 0;
  unsigned long totalMin = 0;
  unsigned long engineInMax[kTimelineMaxEngines] = {};
  unsigned long outMax = 0;
  uint32_t stormStates = 0;   // bit (1 << s) for every storm state s seen
  bool alarmUp = false;       // up at any of its samples
  TimelineCounters counters;  // at its last sample

  bool Saw(int stormState) const {
    return stormState >= 0 && stormState < 32 &&
           (stormStates >> stormState & 1u) != 0;
  }
};

struct TimelineEvent {
  enum What { kStormState, kBufferAlarm };
  int64_t atMs = 0;
  What what = kStormState;
  int state = 0;        // kStormState: the new state
  bool raised = false;  // kBufferAlarm: raised (true) or cleared
  unsigned long total = 0;
};

struct TimelineOptions {
  int engines = 1;             // 1..kTimelineMaxEngines (clamped)
  int64_t resolutionMs = 100;  // the first width; at least 1
  size_t maxBuckets = 2000;    // at least 2
  size_t maxEvents = 1000;
  int64_t windowMs = 0;  // 0: the whole run; > 0: sliding
};

struct TimelineSnapshot {
  int engines = 1;
  int64_t resolutionMs = 100;
  int64_t widthMs = 100;  // the buckets' width now
  int64_t windowMs = 0;
  // The span to show: [startMs, endMs]. Whole run: from 0 to the last
  // sample. Sliding: the window that ends at the last sample.
  int64_t startMs = 0;
  int64_t endMs = 0;
  long samples = 0;  // samples fed since the start
  // The counters before the first bucket and their time (zero at 0 for a
  // whole run).
  TimelineCounters base;
  int64_t baseAtMs = 0;
  std::vector<TimelineBucket> buckets;  // in time order
  std::vector<TimelineEvent> events;    // in time order
  long eventsDropped = 0;
};

// Sets c->held and c->kinds from the engines' figures `s` (summed over
// them).
void TakeEngineFigures(const fmengine::EngineStats& s, TimelineCounters* c);

// Per second, of the counter `get` picks: the difference to the bucket
// before (for the first, to `base`) over the time between their last
// samples; 0 when that time is 0. REQUIRES: i < s.buckets.size().
double BucketRate(const TimelineSnapshot& s, size_t i,
                  const std::function<long(const TimelineCounters&)>& get);

class Timeline {
 public:
  explicit Timeline(const TimelineOptions& options = TimelineOptions());
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // One sample; from one writer thread.
  void Add(const TimelineSample& sample);
  // A copy of what is kept; any thread.
  TimelineSnapshot Snapshot() const;

 private:
  void AddEvent(const TimelineEvent& e);
  void Coarsen();
  void DropOutsideWindow(int64_t nowMs);

  const TimelineOptions options_;
  mutable std::mutex mu_;
  // All below guarded by mu_.
  int64_t widthMs_;
  std::deque<TimelineBucket> buckets_;
  std::deque<TimelineEvent> events_;
  long eventsDropped_ = 0;
  long samples_ = 0;
  int64_t lastAtMs_ = 0;
  int lastState_ = kStormNormal;
  bool lastAlarm_ = false;
  TimelineCounters base_;
  int64_t baseAtMs_ = 0;
};

}  // namespace fmcorr

#endif  // FMCORR_TIMELINE_H_
