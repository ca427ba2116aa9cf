// EngineState: what one correlation engine keeps between batches (the
// alarms it tracks, the windows of the simple rules, the episodes of the
// advanced rules, the held alarms) and the work on each record. Runs on
// the engine's thread only; CorrelationEngine guards it.
#ifndef FMCORR_ENGINE_ENGINE_STATE_H_
#define FMCORR_ENGINE_ENGINE_STATE_H_

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiled_rules.h"
#include "fm_correlate_common/correlate_buff.h"
#include "fmcorr_engine/correlation_engine.h"
#include "fmcorr_engine/engine_stats.h"
#include "fmcorr_engine/rule_set.h"
#include "window_counter.h"

namespace fmengine {

class EngineState {
 public:
  explicit EngineState(const EngineOptions& options);
  ~EngineState();

  void SetRules(std::shared_ptr<const RuleSet> rules);
  void Process(std::list<AlmRecordPtr>* in);
  void Advance(int64_t nowMs);
  void Finish();

  int64_t clock() const { return clock_; }
  bool holding() const { return !holdOrder_.empty(); }
  // The figures, with the gauges of now.
  EngineStats Stats() const;

 private:
  // A source of a simple rule: the alarm identity and its location.
  struct Key {
    int32_t group = 0;
    int32_t alarm = 0;
    std::string location;
    bool operator==(const Key& o) const {
      return group == o.group && alarm == o.alarm && location == o.location;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct FrequencyState {
    int32_t ruleId = 0;
    WindowCounter raises;
    bool inRun = false;
    int32_t rootCsn = 0;
  };
  struct IntermittentState {
    int32_t ruleId = 0;
    WindowCounter cycles;
    bool inEpisode = false;
    int32_t rootCsn = 0;
    int64_t lastCycle = 0;
    int32_t episodeCycles = 0;
    bool hasOpen = false;  // an alarm of the key is raised: openCsn
    int32_t openCsn = 0;
  };
  // An alarm the engine tracks from its raise to its clear.
  struct Tracked {
    AlmRecordPtr raise;
    int64_t t = 0;
    uint64_t seq = 0;
    AlmCorrelation_t mark;  // what was decided for the raise
    bool held = false;
    int64_t holdUntil = 0;
    std::vector<int32_t> holdRules;    // rule ids it waits for
    std::vector<AlmRecordPtr> behind;  // its records held behind it
    // Alarms attached to it with ClearWithRoot: (csn, seq).
    std::vector<std::pair<int32_t, uint64_t>> clearChildren;
    bool root = false;  // it opened episodes
  };
  struct Episode {
    int32_t rootCsn = 0;
    int32_t rootObject = 0;
    int64_t t = 0;
    AlmRecordPtr root;
  };

  void OnRecord(const AlmRecordPtr& r);
  void OnRaise(const AlmRecordPtr& r, int64_t t, bool late);
  // The part of a raise's work after the advanced correlative check (or
  // after its hold): root episodes, intermittent and frequency rules; then
  // the raise is handed on and held alarms its episodes take are released.
  void FinishRaise(const AlmRecordPtr& r, int32_t csn, int64_t t, bool late,
                   bool decided);
  void OnFollowUp(const AlmRecordPtr& r, int64_t t, bool late);
  // Marks a follow-up and works out what it ends; `emit`: hand it on.
  void HandleFollowUp(const AlmRecordPtr& r, int64_t t, bool late, bool emit);

  Tracked& Track(int32_t csn, const AlmRecordPtr& r, int64_t t);
  void Hold(int32_t csn, Tracked& a, const std::vector<int>& rules);
  // Ends the hold of `csn`: correlated with `ep` of `rule` (object `cobj`)
  // or, with ep null, as it was.
  void Release(int32_t csn, const Episode* ep, const AdvancedRule* rule,
               int32_t cobj);
  // The best open episode a correlative raise belongs to.
  bool FindEpisode(const AlmRecord_t& r, int64_t t,
                   const std::vector<int>& rules, const Episode** ep,
                   const AdvancedRule** rule, int32_t* cobj);
  bool Relates(const AdvancedRule& rule, const Episode& ep,
               const AlmRecord_t& r, int64_t t, int32_t* cobj,
               std::string* why) const;
  bool Filters(const AdvancedRule& rule, int32_t object, const AlmRecord_t& r,
               std::string* why) const;
  void ApplyCorrelated(AlmRecord_t& r, Tracked& a, int32_t csn,
                       const Episode& ep, const AdvancedRule& rule,
                       int32_t cobj);
  // Held alarms that the new episode of `rule` takes, released in order.
  void TakeHeld(const AdvancedRule& rule, const Episode& ep);
  // Ends the episode at `at`; an alarm of the key still raised is entered
  // again.
  void EndIntermittent(const Key& key, IntermittentState& s, int64_t at);

  void Expire();
  void Prune();
  void Emit(const AlmRecordPtr& r) { out_.push_back(r); }
  void Flush();
  void Explain(const AlmRecord_t& r, int64_t t, int32_t kind, int32_t id,
               const std::string& text);
  RuleFigures& Fig(int32_t kind, int32_t id);
  // Marks a simple rule's record late (its window is no longer kept).
  void MarkLate(AlmRecord_t& r, int64_t t, int32_t kind, int32_t id);
  static void SetMark(AlmCorrelation_t* m, int32_t kind, int32_t id,
                      int32_t result, bool hasRoot, int32_t root,
                      bool suppressed, int32_t count);

  EngineOptions options_;
  const bool explaining_;  // texts are made only for the explain callback
  Orvafm::CCorrelateBuff* buffer_ = nullptr;  // null in a dry run
  std::shared_ptr<const RuleSet> rules_;
  std::unordered_map<int32_t, int64_t> periodOf_;  // advanced rule -> period
  bool rulesTaken_ = false;  // a set was taken since the start
  int64_t clock_ = INT64_MIN;
  int64_t lastPrune_ = INT64_MIN;
  long sincePrune_ = 0;
  uint64_t seq_ = 0;

  std::unordered_map<int32_t, Tracked> alarms_;
  std::deque<std::pair<int32_t, uint64_t>> alarmOrder_;
  std::unordered_map<Key, FrequencyState, KeyHash> frequency_;
  std::unordered_map<Key, IntermittentState, KeyHash> intermittent_;
  std::multimap<int64_t, Key> intermittentEnds_;  // lastCycle + window
  std::unordered_map<int32_t, std::deque<Episode>> episodes_;  // by rule id
  std::list<int32_t> holdOrder_;              // held CSNs in arrival order
  std::multimap<int64_t, int32_t> holdEnds_;  // holdUntil -> csn

  std::list<AlmRecordPtr> out_;
  EngineStats stats_;  // all but the figures by rule, which are kept in
  std::unordered_map<uint64_t, RuleFigures> figures_;  // (kind << 32) | id
};

}  // namespace fmengine

#endif  // FMCORR_ENGINE_ENGINE_STATE_H_
