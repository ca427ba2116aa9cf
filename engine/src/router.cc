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
    const int e = it->second;
    // A raise again of a known alarm stays where the alarm is; the clear
    // ends it.
    if (r.getKind() == 9) engineOf_.erase(it);
    return e;
  }
  const int e = rules_->EngineFor(r, engines_);
  if (r.getKind() == 1 && engines_ > 1) {
    // Entries of alarms cleared meanwhile are still in order_; they are
    // passed over when they come up.
    while (engineOf_.size() >= maxTracked_ && !order_.empty()) {
      if (engineOf_.erase(order_.front()) != 0) ++forgotten_;
      order_.pop_front();
    }
    engineOf_.emplace(csn, e);
    order_.push_back(csn);
    if (order_.size() > 2 * maxTracked_ + 1024) {
      // Drop the entries of cleared alarms so that order_ stays bounded.
      std::deque<int32_t> kept;
      for (int32_t c : order_)
        if (engineOf_.count(c) != 0) kept.push_back(c);
      order_.swap(kept);
    }
  }
  return e;
}

}  // namespace fmengine
