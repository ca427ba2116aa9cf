// WindowCounter: how many events of one key fell in a sliding window.
//
// Exact mode keeps the events' times (at most `keep` of the newest, sorted,
// so that events up to the lateness out of order still count right).
// Bucket mode keeps 32 counts of window/32 each: its memory does not grow
// with the events the window holds, and its edge is exact to a bucket.
#ifndef FMCORR_ENGINE_WINDOW_COUNTER_H_
#define FMCORR_ENGINE_WINDOW_COUNTER_H_

#include <algorithm>
#include <cstdint>
#include <vector>

namespace fmengine {

class WindowCounter {
 public:
  static constexpr int kBuckets = 32;

  WindowCounter() = default;
  WindowCounter(bool bucketed, int64_t windowMs, size_t keep)
      : bucketed_(bucketed),
        windowMs_(std::max<int64_t>(1, windowMs)),
        keep_(std::max<size_t>(1, keep)) {
    if (bucketed_) slots_.resize(kBuckets);
  }

  // Adds an event at `t` and returns the events in (t - window, t].
  int64_t Add(int64_t t) {
    if (!bucketed_) {
      auto pos = std::upper_bound(times_.begin(), times_.end(), t);
      times_.insert(pos, t);
      if (times_.size() > keep_)
        times_.erase(times_.begin(),
                     times_.begin() + static_cast<long>(times_.size() - keep_));
      return CountAt(t);
    }
    const int64_t width = BucketWidth();
    const int64_t b = FloorDiv(t, width);
    Slot& s = slots_[static_cast<size_t>(Mod(b, kBuckets))];
    if (s.index != b) {
      s.index = b;
      s.count = 0;
    }
    ++s.count;
    newest_ = std::max(newest_, t);
    return CountAt(t);
  }

  // The events in (t - window, t].
  int64_t CountAt(int64_t t) const {
    if (!bucketed_) {
      auto hi = std::upper_bound(times_.begin(), times_.end(), t);
      auto lo = std::upper_bound(times_.begin(), times_.end(), t - windowMs_);
      return hi - lo;
    }
    const int64_t b = FloorDiv(t, BucketWidth());
    int64_t n = 0;
    for (const Slot& s : slots_)
      if (s.index > b - kBuckets && s.index <= b) n += s.count;
    return n;
  }

  // The newest event's time (INT64_MIN when none).
  int64_t newest() const {
    if (!bucketed_) return times_.empty() ? INT64_MIN : times_.back();
    return newest_;
  }

  // Forgets the events before `horizon` (exact mode).
  void Prune(int64_t horizon) {
    auto lo = std::lower_bound(times_.begin(), times_.end(), horizon);
    times_.erase(times_.begin(), lo);
  }

  void Clear() {
    times_.clear();
    for (Slot& s : slots_) s = Slot();
    newest_ = INT64_MIN;
  }

  size_t bytes() const {
    return sizeof(*this) + times_.capacity() * sizeof(int64_t) +
           slots_.capacity() * sizeof(Slot);
  }

 private:
  struct Slot {
    int64_t index = INT64_MIN;
    int64_t count = 0;
  };
  int64_t BucketWidth() const {
    return std::max<int64_t>(1, (windowMs_ + kBuckets - 1) / kBuckets);
  }
  static int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
  }
  static int64_t Mod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

  bool bucketed_ = false;
  int64_t windowMs_ = 1;
  size_t keep_ = 1;
  std::vector<int64_t> times_;
  std::vector<Slot> slots_;
  int64_t newest_ = INT64_MIN;
};

}  // namespace fmengine

#endif  // FMCORR_ENGINE_WINDOW_COUNTER_H_
