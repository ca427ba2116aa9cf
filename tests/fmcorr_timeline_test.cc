// The run's timeline: buckets that thin out without losing a peak, a dip
// or a storm of one tick, counters exact at the end, the sliding window of
// a server, the bounded events, and a reader beside the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "timeline.h"

namespace fmcorr {
namespace {

constexpr int64_t kTick = 100;

// The counters after tick `i`: each moves at a pace of its own.
TimelineCounters CountersAt(long i) {
  TimelineCounters c;
  c.read = 3 * i;
  c.stored = 3 * i - i % 7;
  c.bypassed = i / 5;
  c.held = i / 11;
  for (int k = 0; k < kTimelineKinds; ++k) {
    c.kinds[k].correlated = i / (k + 2);
    c.kinds[k].folded = i / (k + 3);
    c.kinds[k].suppressed = i / (k + 4);
    c.kinds[k].episodes = i / (k + 50);
  }
  return c;
}

TimelineSample Quiet(long i) {
  TimelineSample s;
  s.atMs = i * kTick;
  s.total = 1000 + static_cast<unsigned long>(i % 13);
  for (int e = 0; e < kTimelineMaxEngines; ++e)
    s.engineIn[e] = 100 + static_cast<unsigned long>(e);
  s.out = 50;
  s.counters = CountersAt(i);
  return s;
}

// The bucket that holds time `ms`, or null.
const TimelineBucket* BucketAt(const TimelineSnapshot& s, int64_t ms) {
  for (const TimelineBucket& b : s.buckets)
    if (b.fromMs <= ms && ms < b.toMs) return &b;
  return nullptr;
}

void ExpectCountersEq(const TimelineCounters& a, const TimelineCounters& b) {
  EXPECT_EQ(a.read, b.read);
  EXPECT_EQ(a.stored, b.stored);
  EXPECT_EQ(a.bypassed, b.bypassed);
  EXPECT_EQ(a.held, b.held);
  for (int k = 0; k < kTimelineKinds; ++k) {
    EXPECT_EQ(a.kinds[k].correlated, b.kinds[k].correlated) << k;
    EXPECT_EQ(a.kinds[k].folded, b.kinds[k].folded) << k;
    EXPECT_EQ(a.kinds[k].suppressed, b.kinds[k].suppressed) << k;
    EXPECT_EQ(a.kinds[k].episodes, b.kinds[k].episodes) << k;
  }
}

// A 3-hour run at 100 ms: 108,000 samples into 2,000 buckets at most.
TEST(Timeline, ThinningKeepsPeaksDipsShortStormsAndExactCounters) {
  TimelineOptions o;
  o.engines = 3;
  Timeline t(o);
  constexpr long kTicks = 3 * 3600 * 10;
  constexpr long kPeak = 54321, kDip = 77777, kStorm = 12345, kAlarm = 90001;
  for (long i = 1; i <= kTicks; ++i) {
    TimelineSample s = Quiet(i);
    if (i == kPeak) s.total = 99999;
    if (i == kDip) s.total = 3;
    if (i == kPeak + 1) s.engineIn[2] = 7777;
    if (i == kStorm) s.stormState = kStormOn;
    if (i == kStorm + 1) s.stormState = kStormEnding;
    if (i == kAlarm) s.bufferAlarm = true;
    t.Add(s);
  }
  const TimelineSnapshot s = t.Snapshot();
  ASSERT_LE(s.buckets.size(), o.maxBuckets);
  EXPECT_GT(s.buckets.size(), o.maxBuckets / 2);
  EXPECT_EQ(s.widthMs, 6400);
  EXPECT_EQ(s.samples, kTicks);
  EXPECT_EQ(s.startMs, 0);
  EXPECT_EQ(s.endMs, kTicks * kTick);

  // Contiguous, in order, each aligned to the width.
  long samples = 0;
  for (size_t i = 0; i < s.buckets.size(); ++i) {
    const TimelineBucket& b = s.buckets[i];
    EXPECT_EQ(b.fromMs % s.widthMs, 0) << i;
    EXPECT_EQ(b.toMs - b.fromMs, s.widthMs) << i;
    if (i > 0) {
      EXPECT_EQ(b.fromMs, s.buckets[i - 1].toMs) << i;
    }
    samples += b.samples;
  }
  EXPECT_EQ(samples, kTicks);

  const TimelineBucket* peak = BucketAt(s, kPeak * kTick);
  ASSERT_NE(peak, nullptr);
  EXPECT_EQ(peak->totalMax, 99999u);
  const TimelineBucket* dip = BucketAt(s, kDip * kTick);
  ASSERT_NE(dip, nullptr);
  EXPECT_EQ(dip->totalMin, 3u);
  EXPECT_EQ(dip->totalMax, 1012u);
  const TimelineBucket* engine = BucketAt(s, (kPeak + 1) * kTick);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->engineInMax[2], 7777u);
  EXPECT_EQ(engine->engineInMax[1], 101u);
  EXPECT_EQ(engine->engineInMax[3], 0u) << "only the engines configured";

  int stormBuckets = 0, alarmBuckets = 0;
  for (const TimelineBucket& b : s.buckets) {
    stormBuckets += b.Saw(kStormOn);
    alarmBuckets += b.alarmUp;
  }
  EXPECT_EQ(stormBuckets, 1);
  EXPECT_TRUE(BucketAt(s, kStorm * kTick)->Saw(kStormOn));
  EXPECT_TRUE(BucketAt(s, (kStorm + 1) * kTick)->Saw(kStormEnding));
  EXPECT_EQ(alarmBuckets, 1) << "up for one tick";
  EXPECT_TRUE(BucketAt(s, kAlarm * kTick)->alarmUp);

  // The last bucket has the last counters, and the rates add up to them.
  ExpectCountersEq(s.buckets.back().counters, CountersAt(kTicks));
  double read = 0, bypassed = 0;
  int64_t before = 0;
  for (size_t i = 0; i < s.buckets.size(); ++i) {
    const double sec =
        static_cast<double>(s.buckets[i].lastAtMs - before) / 1000;
    read += BucketRate(s, i, [](const TimelineCounters& c) { return c.read; }) *
            sec;
    bypassed +=
        BucketRate(s, i, [](const TimelineCounters& c) { return c.bypassed; }) *
        sec;
    before = s.buckets[i].lastAtMs;
  }
  EXPECT_NEAR(read, 3.0 * kTicks, 1e-6);
  EXPECT_NEAR(bypassed, kTicks / 5, 1e-6);

  // Events keep their exact times.
  ASSERT_EQ(s.events.size(), 5u);
  const struct {
    int64_t at;
    TimelineEvent::What what;
    int state;
    bool raised;
  } want[] = {
      {kStorm * kTick, TimelineEvent::kStormState, kStormOn, false},
      {(kStorm + 1) * kTick, TimelineEvent::kStormState, kStormEnding, false},
      {(kStorm + 2) * kTick, TimelineEvent::kStormState, kStormNormal, false},
      {kAlarm * kTick, TimelineEvent::kBufferAlarm, 0, true},
      {(kAlarm + 1) * kTick, TimelineEvent::kBufferAlarm, 0, false}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.events[i].atMs, want[i].at) << i;
    EXPECT_EQ(s.events[i].what, want[i].what) << i;
    if (want[i].what == TimelineEvent::kStormState) {
      EXPECT_EQ(s.events[i].state, want[i].state) << i;
    } else {
      EXPECT_EQ(s.events[i].raised, want[i].raised) << i;
    }
  }
  EXPECT_EQ(s.eventsDropped, 0);
}

// Ten samples into four buckets, worked by hand: the width doubles twice
// and each merged bucket keeps the highest and lowest of its samples.
TEST(Timeline, MergesNeighboursWhenFull) {
  TimelineOptions o;
  o.maxBuckets = 4;
  Timeline t(o);
  const unsigned long totals[] = {5, 9, 1, 4, 8, 2, 7, 3, 6, 10};
  for (long i = 0; i < 10; ++i) {
    TimelineSample s;
    s.atMs = i * kTick;
    s.total = totals[i];
    s.out = 10 - totals[i];
    s.counters.read = i + 1;
    t.Add(s);
  }
  const TimelineSnapshot s = t.Snapshot();
  EXPECT_EQ(s.widthMs, 400);
  const struct {
    int64_t from, to;
    long samples;
    unsigned long max, min, outMax;
    long read;
  } want[] = {{0, 400, 4, 9, 1, 9, 4},
              {400, 800, 4, 8, 2, 8, 8},
              {800, 1200, 2, 10, 6, 4, 10}};
  ASSERT_EQ(s.buckets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const TimelineBucket& b = s.buckets[i];
    EXPECT_EQ(b.fromMs, want[i].from) << i;
    EXPECT_EQ(b.toMs, want[i].to) << i;
    EXPECT_EQ(b.samples, want[i].samples) << i;
    EXPECT_EQ(b.totalMax, want[i].max) << i;
    EXPECT_EQ(b.totalMin, want[i].min) << i;
    EXPECT_EQ(b.outMax, want[i].outMax) << i;
    EXPECT_EQ(b.counters.read, want[i].read) << i;
  }
}

// Ticks that come late or with a clock that stepped back keep the order.
TEST(Timeline, TimeNeverGoesBack) {
  Timeline t;
  const int64_t times[] = {-50, 100, 250, 180, 300};
  for (int64_t at : times) {
    TimelineSample s;
    s.atMs = at;
    t.Add(s);
  }
  const TimelineSnapshot s = t.Snapshot();
  ASSERT_EQ(s.buckets.size(), 4u);
  EXPECT_EQ(s.buckets[0].fromMs, 0);
  EXPECT_EQ(s.buckets[1].fromMs, 100);
  EXPECT_EQ(s.buckets[2].fromMs, 200);
  EXPECT_EQ(s.buckets[2].samples, 2) << "180 counts at 250";
  EXPECT_EQ(s.buckets[2].lastAtMs, 250);
  EXPECT_EQ(s.buckets[3].fromMs, 300);
  EXPECT_EQ(s.endMs, 300);
}

// A server: an hour kept, older buckets dropped, rates still right at the
// start of the window.
TEST(Timeline, SlidingWindowKeepsTheLastHour) {
  TimelineOptions o;
  o.windowMs = 3600 * 1000;
  o.engines = 2;
  Timeline t(o);
  constexpr long kTicks = 5 * 3600 * 10;  // five hours
  for (long i = 1; i <= kTicks; ++i) {
    TimelineSample s;
    s.atMs = i * kTick;
    s.total = 10;
    s.counters.read = 4 * i;  // 40 per second
    // A storm in the first hour, gone from the window; one in the last.
    if (i == 3000 || i == kTicks - 3000) s.stormState = kStormOn;
    t.Add(s);
  }
  const TimelineSnapshot s = t.Snapshot();
  EXPECT_LE(s.buckets.size(), o.maxBuckets);
  EXPECT_EQ(s.endMs, kTicks * kTick);
  EXPECT_EQ(s.startMs, s.endMs - o.windowMs);
  ASSERT_FALSE(s.buckets.empty());
  EXPECT_LE(s.buckets.front().fromMs, s.startMs);
  EXPECT_GT(s.buckets.front().toMs, s.startMs);
  EXPECT_EQ(s.base.read, 4 * (s.baseAtMs / kTick));
  for (size_t i = 0; i < s.buckets.size(); ++i)
    EXPECT_NEAR(
        BucketRate(s, i, [](const TimelineCounters& c) { return c.read; }),
        40.0, 1e-9)
        << i;
  int storms = 0;
  for (const TimelineBucket& b : s.buckets) storms += b.Saw(kStormOn);
  EXPECT_EQ(storms, 1);
  // Both changes of the last storm; the first storm's are gone.
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].atMs, (kTicks - 3000) * kTick);
  EXPECT_EQ(s.events[1].atMs, (kTicks - 2999) * kTick);
  EXPECT_EQ(s.eventsDropped, 0);
}

// Past maxEvents: a whole run keeps the first ones, a server the newest;
// both count what they could not keep.
TEST(Timeline, EventsAreBounded) {
  const struct {
    int64_t windowMs;
    int64_t firstKeptMs;
  } cases[] = {{0, 100}, {3600 * 1000, 800}};
  for (const auto& c : cases) {
    TimelineOptions o;
    o.maxEvents = 3;
    o.windowMs = c.windowMs;
    Timeline t(o);
    for (long i = 1; i <= 10; ++i) {
      TimelineSample s;
      s.atMs = i * kTick;
      s.bufferAlarm = i % 2 == 1;  // raised, cleared, raised...
      t.Add(s);
    }
    const TimelineSnapshot s = t.Snapshot();
    ASSERT_EQ(s.events.size(), 3u) << c.windowMs;
    EXPECT_EQ(s.eventsDropped, 7) << c.windowMs;
    EXPECT_EQ(s.events[0].atMs, c.firstKeptMs) << c.windowMs;
    EXPECT_EQ(s.events[0].what, TimelineEvent::kBufferAlarm);
    EXPECT_EQ(s.events[0].raised, c.firstKeptMs / kTick % 2 == 1);
  }
}

// Readers beside the writer always see a whole timeline.
TEST(Timeline, SnapshotsWhileTheWriterAdds) {
  TimelineOptions o;
  o.maxBuckets = 64;
  Timeline t(o);
  constexpr long kTicks = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (long i = 1; i <= kTicks; ++i) {
      TimelineSample s = Quiet(i);
      t.Add(s);
    }
    done = true;
  });
  long snapshots = 0;
  while (!done || snapshots == 0) {
    const TimelineSnapshot s = t.Snapshot();
    ++snapshots;
    ASSERT_LE(s.buckets.size(), o.maxBuckets);
    long samples = 0;
    for (size_t i = 0; i < s.buckets.size(); ++i) {
      samples += s.buckets[i].samples;
      if (i > 0) {
        ASSERT_EQ(s.buckets[i].fromMs, s.buckets[i - 1].toMs);
        ASSERT_GE(s.buckets[i].counters.read, s.buckets[i - 1].counters.read);
      }
    }
    ASSERT_EQ(samples, s.samples);
  }
  writer.join();
  ExpectCountersEq(t.Snapshot().buckets.back().counters, CountersAt(kTicks));
}

}  // namespace
}  // namespace fmcorr
