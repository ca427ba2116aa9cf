/*
 * Reads two record sources in turn on one thread and presents them as a single one. Next loops
 * until a source gives something to pass on, using run_ to decide when to switch and idle_ to tell
 * when both are quiet. Done splits finished records by secondBit_ and returns them to their
 * sources.
 */
#include "merged_source.h"

namespace fmcorr {

MergedSource::MergedSource(RecordSource& first, RecordSource& second,
                           uint64_t secondBit)
    : sources_{&first, &second}, secondBit_(secondBit) {}

RecordSource::Status MergedSource::Next(ReplayRecord* record, int64_t* dueUs,
                                        std::string* error) {
  for (;;) {
    if (ended_[0] && ended_[1]) return kEnd;
    // Setting run_ to kRun anywhere below forces a switch on the next pass. If the other source
    // has ended, the current one simply starts a new run.
    if (ended_[current_] || run_ >= kRun) {
      if (!ended_[1 - current_]) current_ = 1 - current_;
      run_ = 0;
    }
    const int other = 1 - current_;
    sources_[current_]->SetIdleWait(busy_[other] && !ended_[other]
                                        ? std::chrono::milliseconds(0)
                                        : kIdleSlice);
    const Status s = sources_[current_]->Next(record, dueUs, error);
    busy_[current_] = s == kRecord;
    switch (s) {
      case kRecord:
        last_ = sources_[current_]->LastOrigin();
        ++run_;
        idle_ = 0;
        return s;
      case kRefused:
      case kFatal:
        idle_ = 0;
        return s;
      case kEnd:
        ended_[current_] = true;
        run_ = kRun;  // the other one next
        continue;
      case kIdle:
        run_ = kRun;
        // Both idle in a row, or the other one has ended.
        if (++idle_ >= 2 || ended_[1 - current_]) {
          idle_ = 0;
          return kIdle;
        }
        continue;
    }
  }
}

bool MergedSource::StopRequested() const {
  return sources_[0]->StopRequested() || sources_[1]->StopRequested();
}

// Order within each source is kept, and a source with nothing finished is not called.
void MergedSource::Done(const std::vector<RecordOrigin>& done) {
  std::vector<RecordOrigin> mine[2];
  for (const RecordOrigin& o : done)
    mine[(o.conn & secondBit_) != 0 ? 1 : 0].push_back(o);
  for (int i = 0; i < 2; ++i)
    if (!mine[i].empty()) sources_[i]->Done(mine[i]);
}

}  // namespace fmcorr
