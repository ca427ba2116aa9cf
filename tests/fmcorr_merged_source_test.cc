// MergedSource: two scripted sources read as one; what it says when, and
// whose records Done hands to whom.
#include "merged_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace {

using fmcorr::RecordOrigin;
using fmcorr::RecordSource;

// Says the statuses of its script in turn (a record's csn is its place in
// the script), then kEnd; keeps what Done handed it.
class Script : public RecordSource {
 public:
  Script(std::string script, uint64_t conn) : script_(script), conn_(conn) {}
  Status Next(fmcorr::ReplayRecord* record, int64_t* dueUs,
              std::string* error) override {
    *dueUs = 0;
    if (at_ == script_.size()) return kEnd;
    const char c = script_[at_++];
    if (c == 'r') {
      record->csn = static_cast<int32_t>(at_);
      last_ = RecordOrigin{conn_, static_cast<long>(at_), nullptr};
      return kRecord;
    }
    if (c == 'x') {
      *error = "line " + std::to_string(at_) + ": bad";
      return kRefused;
    }
    return c == 'i' ? kIdle : kEnd;
  }
  RecordOrigin LastOrigin() const override { return last_; }
  void SetIdleWait(std::chrono::milliseconds wait) override {
    waits_.push_back(wait.count());
  }
  std::vector<long> waits_;  // the wait set before each Next
  void Done(const std::vector<RecordOrigin>& done) override {
    done_.insert(done_.end(), done.begin(), done.end());
  }
  std::vector<RecordOrigin> done_;

 private:
  std::string script_;
  uint64_t conn_;
  size_t at_ = 0;
  RecordOrigin last_;
};

constexpr uint64_t kBit = uint64_t{1} << 40;

// What the merged source says until it ends: 'a'/'b' a record of the first
// or second source, 'i' idle, 'x' refused.
std::string Read(RecordSource& s) {
  std::string out;
  fmcorr::ReplayRecord r;
  int64_t due = 0;
  std::string error;
  for (int n = 0; n < 10000; ++n) {
    const RecordSource::Status st = s.Next(&r, &due, &error);
    if (st == RecordSource::kEnd) return out;
    if (st == RecordSource::kRecord)
      out += (s.LastOrigin().conn & kBit) != 0 ? 'b' : 'a';
    else
      out += st == RecordSource::kIdle ? 'i' : 'x';
  }
  return out + "...";
}

TEST(MergedSource, SaysWhatBothSaid) {
  struct Case {
    const char* first;
    const char* second;
    const char* merged;
  } cases[] = {
      {"", "", ""},
      {"rr", "", "aa"},
      {"", "rr", "bb"},
      // Idle only when both are idle in a row.
      {"ir", "ir", "iab"},
      {"i", "rri", "bb"},
      {"ri", "iri", "aibi"},
      // One has ended: its idle partner is idle on its own.
      {"", "ii", "ii"},
      // Refusals pass through.
      {"xr", "", "xa"},
      {"rir", "r", "aba"},
  };
  for (const Case& c : cases) {
    Script a(c.first, 1), b(c.second, kBit | 1);
    fmcorr::MergedSource m(a, b, kBit);
    EXPECT_EQ(Read(m), c.merged) << c.first << " + " << c.second;
  }
}

TEST(MergedSource, NeitherStarvesTheOther) {
  const std::string many(3 * fmcorr::MergedSource::kRun, 'r');
  Script a(many, 1), b(many, kBit | 1);
  fmcorr::MergedSource m(a, b, kBit);
  const std::string run(fmcorr::MergedSource::kRun, 'a');
  const std::string other(fmcorr::MergedSource::kRun, 'b');
  EXPECT_EQ(Read(m), run + other + run + other + run + other);
}

// A quiet source is asked without waiting while the other has records, and
// with the slice once both are quiet.
TEST(MergedSource, AQuietSourceDoesNotWaitWhileTheOtherHasRecords) {
  const std::string run(fmcorr::MergedSource::kRun, 'r');
  Script busy(run + run + "i", 1), quiet("iii", kBit | 1);
  fmcorr::MergedSource m(busy, quiet, kBit);
  EXPECT_EQ(Read(m), std::string(2 * fmcorr::MergedSource::kRun, 'a') + "i");
  const long slice = fmcorr::MergedSource::kIdleSlice.count();
  // After each run of records: no wait; once the first is quiet, or has
  // ended: the slice.
  EXPECT_EQ(quiet.waits_, (std::vector<long>{0, 0, slice, slice}));
}

TEST(MergedSource, DoneGoesToTheSourceOfEachRecord) {
  Script a("", 1), b("", kBit | 1);
  fmcorr::MergedSource m(a, b, kBit);
  m.Done({RecordOrigin{1, 1, nullptr}, RecordOrigin{kBit | 3, 7, nullptr},
          RecordOrigin{2, 2, nullptr}});
  ASSERT_EQ(a.done_.size(), 2u);
  EXPECT_EQ(a.done_[0].line, 1);
  EXPECT_EQ(a.done_[1].line, 2);
  ASSERT_EQ(b.done_.size(), 1u);
  EXPECT_EQ(b.done_[0].conn, kBit | 3);
}

}  // namespace
