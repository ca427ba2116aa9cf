/*
 * Keeps an immutable rule set for the engines and replaces it when the rules change. Refresh reads
 * the advanced rules from the database and the simple ones from AllSimpleRules, compares their
 * fingerprint with that of the set in force and builds a new set only on a difference. It runs
 * once in the constructor, then on each event of the sender and whenever the owner calls it.
 * Current hands out a shared pointer, so a caller keeps its set alive across a swap.
 */
#include "serve_rules.h"

#include <list>
#include <vector>

#include "fm_correlate_common/alm_rule_log.h"
#include "fmhost/db_maintain.h"
#include "fmhost/event_sender.h"
#include "fmhost/sqlapi.h"
#include "simple_rules.h"

namespace fmcorr {

namespace {

// The result depends on the order of the values, so the same rules in another order give another
// fingerprint.
uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

uint64_t MixText(uint64_t h, const std::string& s) {
  return Mix(h, std::hash<std::string>()(s));
}

// The enabled advanced rules as the table holds them now: another process
// (`fmcorr rules import`, `rules enable`) may have changed it since the
// service's rule store was loaded. False with `error` when it cannot be
// read.
bool ReadAdvancedRules(std::list<Orvafm::CorrelateRule_t>* out,
                       std::string* error) {
  auto* db = Orvafmdb::CDBMaintain::instance();
  try {
    FMAutoTransaction tran(db->GetDBPool(), db->getConnPoolTimeOut());
    SAPooledConnection conn = tran.getConn();
    SACommand cmd(conn.ptr(),
                  "select RuleId, RulePriority, RuleLoad, RulePeriod, "
                  "RuleName, XmlRule from tbl_cor_rule where RuleLoad <> 0 "
                  "order by RuleId");
    cmd.Execute();
    while (cmd.FetchNext()) {
      Orvafm::CorrelateRule_t r;
      r.id.setAdvRuleID(cmd.Field("RuleId").asLong());
      r.rulePriority = static_cast<int32_t>(cmd.Field("RulePriority").asLong());
      r.ruleLoad = static_cast<signed char>(cmd.Field("RuleLoad").asLong());
      r.rulePeriod = static_cast<int32_t>(cmd.Field("RulePeriod").asLong());
      r.ruleName = cmd.Field("RuleName").asString();
      r.xmlRule = cmd.Field("XmlRule").asString();
      // A failure midway leaves the rows read so far in out, so the caller must drop the list on
      // false.
      out->push_back(std::move(r));
    }
    return true;
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "ServeRules::ReadAdvancedRules");
    *error = e.ErrText();
    return false;
  }
}

}  // namespace

ServeRules::ServeRules(std::function<void(const std::string&)> trace)
    : trace_(std::move(trace)) {
  // Set before the first Refresh, so that Current has an empty set to return even if that read
  // fails.
  rules_ = fmengine::RuleSet::Empty();
  Refresh();
  sub_ = CCommonEventSender::instance()->subscribe(
      [this](const FMEvent_t&) { Refresh(); });
}

// The handler captures this, so the subscription must end before the members go.
ServeRules::~ServeRules() { CCommonEventSender::instance()->unsubscribe(sub_); }

std::shared_ptr<const fmengine::RuleSet> ServeRules::Current() const {
  std::lock_guard<std::mutex> l(mu_);
  return rules_;
}

long ServeRules::builds() const {
  std::lock_guard<std::mutex> l(mu_);
  return builds_;
}

uint64_t ServeRules::Fingerprint(
    const std::list<Orvafm::CorrelateRule_t>& adv,
    const std::vector<Orvafm::SimpleCorRule>& simple) const {
  uint64_t h = 1;
  for (const Orvafm::CorrelateRule_t& r : adv) {
    h = Mix(h, static_cast<uint64_t>(r.id.getRuleID()));
    h = Mix(h, static_cast<uint64_t>(r.rulePriority));
    h = Mix(h, static_cast<uint64_t>(r.rulePeriod));
    h = MixText(h, r.ruleName);
    h = MixText(h, r.xmlRule);
  }
  for (const Orvafm::SimpleCorRule& r : simple) {
    for (int64_t v :
         {int64_t{r.CorelationCategory}, int64_t{r.RuleID}, int64_t{r.GroupID},
          int64_t{r.AlarmID}, int64_t{r.Enabled}, int64_t{r.SecondTimes},
          int64_t{r.Times}, int64_t{r.Strategy}})
      h = Mix(h, static_cast<uint64_t>(v));
  }
  return h;
}

void ServeRules::Refresh() {
  // Held from the read to the swap, so a slower Refresh cannot put older rules over newer ones. It
  // also guards lastError_.
  std::lock_guard<std::mutex> once(refreshMu_);
  std::list<Orvafm::CorrelateRule_t> adv;
  std::string error;
  if (!ReadAdvancedRules(&adv, &error)) {
    if (error != lastError_)
      trace_(
          "the advanced rules cannot be read, the engines keep the rules "
          "they have: " +
          error);
    lastError_ = error;
    return;
  }
  lastError_.clear();
  std::vector<Orvafm::SimpleCorRule> simple;
  // Other kinds stay out of both the set and the fingerprint, so a change to them causes no
  // rebuild.
  for (auto& [kind, r] : AllSimpleRules())
    if (kind == 1 || kind == 2) simple.push_back(std::move(r));
  const uint64_t f = Fingerprint(adv, simple);
  {
    std::lock_guard<std::mutex> l(mu_);
    // The test of builds_ makes the first successful read build a set whatever its fingerprint is,
    // even one equal to the initial 0.
    if (builds_ > 0 && f == fingerprint_) return;
  }
  std::vector<std::string> skipped;
  std::shared_ptr<const fmengine::RuleSet> set = fmengine::RuleSet::FromRules(
      adv, simple, fmengine::RuleSetOptions::FromSettings(), &skipped);
  for (const std::string& s : skipped) trace_("rule left out: " + s);
  trace_("rule set " + std::to_string(set->version()) + ": " +
         std::to_string(set->advancedCount()) + " advanced, " +
         std::to_string(set->frequencyCount()) + " frequency, " +
         std::to_string(set->intermittentCount()) + " intermittent rules");
  // Taken only for the swap, so Current does not wait while a set is being built.
  std::lock_guard<std::mutex> l(mu_);
  rules_ = std::move(set);
  fingerprint_ = f;
  ++builds_;
}

}  // namespace fmcorr
