#include "serve_rules.h"

#include <list>
#include <vector>

#include "fm_correlate_common/alm_rule_log.h"
#include "fmhost/event_sender.h"
#include "simple_rules.h"

namespace fmcorr {

namespace {

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

uint64_t MixText(uint64_t h, const std::string& s) {
  return Mix(h, std::hash<std::string>()(s));
}

}  // namespace

ServeRules::ServeRules(std::function<void(const std::string&)> trace)
    : trace_(std::move(trace)) {
  rules_ = fmengine::RuleSet::Empty();
  Refresh();
  sub_ = CCommonEventSender::instance()->subscribe(
      [this](const FMEvent_t&) { Refresh(); });
}

ServeRules::~ServeRules() { CCommonEventSender::instance()->unsubscribe(sub_); }

std::shared_ptr<const fmengine::RuleSet> ServeRules::Current() const {
  std::lock_guard<std::mutex> l(mu_);
  return rules_;
}

long ServeRules::builds() const {
  std::lock_guard<std::mutex> l(mu_);
  return builds_;
}

uint64_t ServeRules::Fingerprint() const {
  uint64_t h = 1;
  std::list<Orvafm::CorrelateRule_t> adv;
  Orvafm::CCorRuleLog::Instance()->GetEnabledRules(adv);
  for (const Orvafm::CorrelateRule_t& r : adv) {
    h = Mix(h, static_cast<uint64_t>(r.id.getRuleID()));
    h = Mix(h, static_cast<uint64_t>(r.rulePriority));
    h = Mix(h, static_cast<uint64_t>(r.rulePeriod));
    h = MixText(h, r.ruleName);
    h = MixText(h, r.xmlRule);
  }
  for (const auto& [kind, r] : AllSimpleRules()) {
    if (kind != 1 && kind != 2) continue;
    for (int64_t v :
         {static_cast<int64_t>(kind), int64_t{r.RuleID}, int64_t{r.GroupID},
          int64_t{r.AlarmID}, int64_t{r.Enabled}, int64_t{r.SecondTimes},
          int64_t{r.Times}, int64_t{r.Strategy}})
      h = Mix(h, static_cast<uint64_t>(v));
  }
  return h;
}

void ServeRules::Refresh() {
  std::lock_guard<std::mutex> once(refreshMu_);
  const uint64_t f = Fingerprint();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (builds_ > 0 && f == fingerprint_) return;
  }
  std::vector<std::string> skipped;
  std::string error;
  std::shared_ptr<const fmengine::RuleSet> set = fmengine::RuleSet::Load(
      fmengine::RuleSelection(), fmengine::RuleSetOptions::FromSettings(),
      &skipped, &error);
  if (!set) {
    trace_(
        "the rules could not be loaded, the engines keep the rules they "
        "have: " +
        error);
    return;
  }
  for (const std::string& s : skipped) trace_("rule left out: " + s);
  trace_("rule set " + std::to_string(set->version()) + ": " +
         std::to_string(set->advancedCount()) + " advanced, " +
         std::to_string(set->frequencyCount()) + " frequency, " +
         std::to_string(set->intermittentCount()) + " intermittent rules");
  std::lock_guard<std::mutex> l(mu_);
  rules_ = std::move(set);
  fingerprint_ = f;
  ++builds_;
}

}  // namespace fmcorr
