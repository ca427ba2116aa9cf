// A record source of the replay pipeline that hands out the records of a
// vector, all due at once, then ends.
#ifndef FMCC_TESTS_SUPPORT_VECTOR_SOURCE_H_
#define FMCC_TESTS_SUPPORT_VECTOR_SOURCE_H_

#include <string>
#include <utility>
#include <vector>

#include "alarm_pipeline.h"

namespace fmcc_test {

class VectorSource : public fmcorr::RecordSource {
 public:
  explicit VectorSource(std::vector<fmcorr::ReplayRecord> records)
      : records_(std::move(records)) {}
  Status Next(fmcorr::ReplayRecord* record, int64_t* dueUs,
              std::string*) override {
    if (next_ == records_.size()) return kEnd;
    *record = records_[next_++];
    *dueUs = 0;
    return kRecord;
  }

 private:
  std::vector<fmcorr::ReplayRecord> records_;
  size_t next_ = 0;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_VECTOR_SOURCE_H_
