// Router: picks the engine of each record as the host reads them.
//
// Every record of one alarm (one CSN) goes to the engine its raise went to,
// even when the rules change in between (the engines' hold-back and the
// buffers' bypass bound rely on it): the router remembers the engine of
// each alarm raised and not yet cleared, up to a bound, and forgets it at
// the clear. A record of an alarm it does not know (raised before, or let
// go at the bound) goes where the current rules send it
// (RuleSet::EngineFor).
//
// Not thread-safe: one router belongs to the one thread that reads the
// records.
#ifndef FMCORR_ENGINE_ROUTER_H_
#define FMCORR_ENGINE_ROUTER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "fmcorr_engine/export.h"
#include "fmcorr_engine/rule_set.h"
#include "fmhost/alm_record.h"

namespace fmengine {

class FMCORR_ENGINE_EXPORT Router {
 public:
  // REQUIRES: 1 <= engines; maxTracked >= 1.
  Router(int engines, size_t maxTracked = 1000000);

  // The rules to route by from now on; null: the empty set.
  void SetRules(std::shared_ptr<const RuleSet> rules);

  // The engine of `record`.
  int Route(const AlmRecord_t& record);

  // Alarms remembered now, and how many were let go at the bound.
  size_t tracked() const { return engineOf_.size(); }
  long forgotten() const { return forgotten_; }

 private:
  int engines_;
  size_t maxTracked_;
  std::shared_ptr<const RuleSet> rules_;
  struct Known {
    int engine;
    uint64_t seq;  // which raise of the CSN (an alarm may be raised again)
  };
  std::unordered_map<int32_t, Known> engineOf_;
  // Raises in order, for the bound; an entry whose seq is not the CSN's
  // current one is of an alarm cleared since, and is passed over.
  std::deque<std::pair<int32_t, uint64_t>> order_;
  uint64_t seq_ = 0;
  long forgotten_ = 0;
};

}  // namespace fmengine

#endif  // FMCORR_ENGINE_ROUTER_H_
