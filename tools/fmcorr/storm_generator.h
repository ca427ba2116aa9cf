// A synthetic alarm storm for the replay.
//
// The stream has three phases:
//   lead   a calm start: alarms raised and cleared at a low rate;
//   burst  a storm: a ramp of new alarms, offered all at once, that turns
//          into their acknowledgements, changes and clears;
//   tail   a calm end, offered once the engines are expected to have worked
//          through the burst: a few new alarms and the clears of what the
//          storm left standing.
// Record kinds: 1 a new alarm, 2 its acknowledgement, 9 its clear, 20 a
// change of its severity. Acknowledgements, changes and clears carry the
// serial number (CSN) of their alarm, which is the next unused number when
// the alarm is raised, so CSNs grow with the new alarms. The stream is the
// same for the same count and seed.
//
// PlanStorm works out the settings under which the storm fills the buffers
// past the storm threshold (the total of all buffers exceeds BuffCntLimit),
// pushes each engine's input buffer past half of it (new alarms then bypass
// correlation) and crosses the high water mark (80%), so that the
// buffer-blocked alarm is raised; the calm tail and the final drain bring
// the total below the low water mark (30%), which clears it. It does so by
// bounding how fast an engine correlates (`engineRate`): the burst arrives
// much faster than the engines can take it.
#ifndef FMCORR_STORM_GENERATOR_H_
#define FMCORR_STORM_GENERATOR_H_

#include <cstdint>
#include <vector>

#include "replay_csv.h"

namespace fmcorr {

struct StormPlan {
  long records = 0;  // records in the whole stream
  int engines = 1;   // correlation engines (1..5)
  long lead = 0;     // records of each phase; they add up to `records`
  long burst = 0;
  long tail = 0;
  unsigned buffCntLimit = 0;  // /orva/ifms/system/BuffCntLimit
  unsigned getInBuffLimit = 200;
  unsigned getOutBuffLimit = 200;
  long engineRate = 0;       // records per second each engine correlates
  long calmRate = 0;         // records per second offered in the calm phases
  int64_t burstStartUs = 0;  // offset of the burst from the start
  int64_t tailStartUs = 0;   // offset of the tail from the start
  int64_t endUs = 0;         // offset of the last record
};

// The plan for `records` records (at least 100) over `engines` engines
// (1..5); the run takes about `seconds` seconds when the machine keeps up.
StormPlan PlanStorm(long records, int engines, double seconds = 3.0);

enum class StormPhase { kLead, kBurst, kTail };

class StormGenerator {
 public:
  explicit StormGenerator(const StormPlan& plan, uint64_t seed = 1);

  // The next record and the time (microseconds from the start) before which
  // it is not offered; false after the last record.
  bool Next(ReplayRecord* record, int64_t* dueUs, StormPhase* phase);

  long produced() const { return produced_; }

 private:
  struct Open {
    int32_t csn;
    int32_t groupId;
    int32_t alarmId;
    int32_t neType;
    int severity;
    bool acked;
    std::string location;
  };

  uint64_t Rand();
  // In [0, n).
  uint64_t Below(uint64_t n) { return Rand() % n; }
  void NewAlarm(ReplayRecord* r);
  // Follow-up of the open alarm at `index`: kind 2, 9 or 20. A clear
  // removes it from the open alarms.
  void FollowUp(size_t index, int kind, ReplayRecord* r);

  StormPlan plan_;
  uint64_t state_;
  long produced_ = 0;
  int32_t nextCsn_ = 1;
  int64_t baseTime_ = 1700000000;
  std::vector<Open> open_;
};

}  // namespace fmcorr

#endif  // FMCORR_STORM_GENERATOR_H_
