// MergedSource: two record sources read as one by the pipeline (the alarm
// port and the JetStream intake of fmcorr serve).
//
// Next takes from one source while it has records (at most kRun in a row,
// so that neither starves the other), then from the other; it says kIdle
// only after both said kIdle in a row, and kEnd once both have said kEnd. A
// source is asked without waiting (SetIdleWait(0)) while the other one has
// records, so that a quiet source never slows a busy one down; while both
// are quiet each waits up to kIdleSlice in turn. kRefused and kFatal are passed
// on as they come. The origins of the second source's records carry `secondBit`
// in their connection number, and the first's never do: Done hands each
// source the origins of its own records.
//
// Threads: as RecordSource: Next and LastOrigin on the reader thread, Done
// on the output thread, StopRequested on any.
#ifndef FMCORR_MERGED_SOURCE_H_
#define FMCORR_MERGED_SOURCE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "alarm_pipeline.h"

namespace fmcorr {

class MergedSource : public RecordSource {
 public:
  static constexpr int kRun = 256;
  static constexpr std::chrono::milliseconds kIdleSlice{20};

  // Both sources must outlive this object.
  MergedSource(RecordSource& first, RecordSource& second, uint64_t secondBit);

  Status Next(ReplayRecord* record, int64_t* dueUs,
              std::string* error) override;
  bool StopRequested() const override;
  RecordOrigin LastOrigin() const override { return last_; }
  void Done(const std::vector<RecordOrigin>& done) override;

 private:
  RecordSource* sources_[2];
  const uint64_t secondBit_;
  bool ended_[2] = {false, false};
  int current_ = 0;
  int run_ = 0;                    // records taken from current_ in a row
  int idle_ = 0;                   // sources that said kIdle in a row
  bool busy_[2] = {false, false};  // the last Next of each gave a record
  RecordOrigin last_;
};

}  // namespace fmcorr

#endif  // FMCORR_MERGED_SOURCE_H_
