/*
 * Picks the engine for a record and keeps an alarm's records together. With several engines, a
 * raise's engine is remembered by CSN until its clear, so a later SetRules does not move the
 * alarm; records of unknown CSNs go where the current rules send them. order_ lists remembered
 * raises oldest first, for dropping the oldest when the table is full.
 */
#include "fmcorr_engine/router.h"

#include <algorithm>

namespace fmengine {

Router::Router(int engines, size_t maxTracked)
    : engines_(std::max(1, engines)),
      maxTracked_(std::max<size_t>(1, maxTracked)),
      rules_(RuleSet::Empty()) {}

void Router::SetRules(std::shared_ptr<const RuleSet> rules) {
  rules_ = rules ? std::move(rules) : RuleSet::Empty();
}

int Router::Route(const AlmRecord_t& r) {
  const int32_t csn = static_cast<int32_t>(r.getCsn());
  auto it = engineOf_.find(csn);
  if (it != engineOf_.end()) {
    const int e = it->second.engine;
    // A raise again of a known alarm stays where the alarm is; the clear
    // ends it.
    if (r.getKind() == kAlmKindClear) engineOf_.erase(it);
    return e;
  }
  const int e = rules_->EngineFor(r, engines_);
  if (r.getKind() == kAlmKindNew && engines_ > 1) {
    while (engineOf_.size() >= maxTracked_ && !order_.empty()) {
      const auto [c, s] = order_.front();
      order_.pop_front();
      auto known = engineOf_.find(c);
      // A CSN cleared and raised again has a newer seq; its old entry must not evict it.
      if (known != engineOf_.end() && known->second.seq == s) {
        engineOf_.erase(known);
        ++forgotten_;
      }
    }
    engineOf_[csn] = Known{e, ++seq_};
    order_.emplace_back(csn, seq_);
    // With maxTracked_ 1000 this runs above 3024 entries.
    if (order_.size() > 2 * maxTracked_ + 1024) {
      // Drop the entries of cleared alarms so that order_ stays bounded.
      std::deque<std::pair<int32_t, uint64_t>> kept;
      for (const auto& [c, s] : order_) {
        auto known = engineOf_.find(c);
        if (known != engineOf_.end() && known->second.seq == s)
          kept.emplace_back(c, s);
      }
      order_.swap(kept);
    }
  }
  return e;
}

}  // namespace fmengine
