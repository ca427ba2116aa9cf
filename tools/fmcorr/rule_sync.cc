/*
 * Brings the rule stores in step with the database, one kind at a time. Apply picks the kinds to
 * read, ApplyKind decides whether the given ids will do or the whole kind is needed, and
 * ReadAdvanced or ReadSimple does the read. The stale_ flags carry a failure from one call to the
 * next, so a kind that failed is retried even when the next change names another. Database reads
 * run without the mutex, which is taken only to update advanced_.
 */
#include "rule_sync.h"

#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "fmhost/sqlapi.h"
#include "simple_rules.h"
#include "store_reload.h"

namespace fmcorr {

namespace {

using fmhost::RuleChange;

// The values also index stale_, which has four entries, so each must be below 4.
constexpr RuleChange::Kind kAllKinds[] = {
    RuleChange::kAdvanced, RuleChange::kFrequency, RuleChange::kIntermittent,
    RuleChange::kAckNotCleared};

int SimpleKind(RuleChange::Kind kind) {
  switch (kind) {
    case RuleChange::kFrequency:
      return 1;
    case RuleChange::kIntermittent:
      return 2;
    case RuleChange::kAckNotCleared:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

RuleSync::RuleSync(std::function<void(const std::string&)> trace,
                   std::function<void(RuleChange::Kind)> changed)
    : trace_(std::move(trace)), changed_(std::move(changed)) {}

RuleSync::~RuleSync() = default;

// Returns a copy made under the lock, so the caller can walk it while Apply changes the map.
std::map<long, Orvafm::CorrelateRule_t> RuleSync::Advanced() const {
  std::lock_guard<std::mutex> l(mu_);
  return advanced_;
}

std::vector<Orvafm::SimpleCorRule> RuleSync::Simple(int kind) const {
  std::vector<Orvafm::SimpleCorRule> out;
  if (kind >= 1 && kind <= 3) SimpleStore(kind)->getAllRules(out);
  return out;
}

bool RuleSync::Apply(const RuleChange& change) {
  bool ok = true;
  for (RuleChange::Kind kind : kAllKinds) {
    const bool named =
        change.kind == RuleChange::kEverything || change.kind == kind;
    if (!named && !stale_[kind]) continue;
    // The call stands left of && so that a kind is still read after an earlier one failed.
    ok = ApplyKind(kind, named ? change : RuleChange::Everything()) && ok;
  }
  return ok;
}

bool RuleSync::ApplyKind(RuleChange::Kind kind, const RuleChange& change) {
  // A kind that failed before is read whole whatever the change names.
  const RuleChange what =
      stale_[kind] || change.kind != kind ? RuleChange::Everything() : change;
  const bool ok =
      kind == RuleChange::kAdvanced ? ReadAdvanced(what) : ReadSimple(kind);
  stale_[kind] = !ok;
  if (ok && changed_) changed_(kind);
  return ok;
}

bool RuleSync::ReadAdvanced(const RuleChange& change) {
  std::string sql =
      "select RuleId, RulePriority, RuleLoad, RulePeriod, RuleName, XmlRule, "
      "HmRule from tbl_cor_rule";
  if (!change.all) {
    // The ids were parsed as numbers: the list is digits and commas.
    std::string list;
    // Ids 3 and 8 end the query with "where RuleId in (3,8)".
    for (long id : change.ids)
      list += (list.empty() ? "" : ",") + std::to_string(id);
    sql += " where RuleId in (" + list + ")";
  }
  // Rows collect here first, so an exception halfway through the fetch leaves advanced_ untouched.
  std::map<long, Orvafm::CorrelateRule_t> read;
  auto* db = Orvafmdb::CDBMaintain::instance();
  try {
    FMAutoTransaction tran(db->GetDBPool(), db->getConnPoolTimeOut());
    SAPooledConnection conn = tran.getConn();
    SACommand cmd(conn.ptr(), sql);
    cmd.Execute();
    while (cmd.FetchNext()) {
      Orvafm::CorrelateRule_t r;
      const long id = cmd.Field("RuleId").asLong();
      r.id.setAdvRuleID(id);
      r.rulePriority = static_cast<int32_t>(cmd.Field("RulePriority").asLong());
      r.ruleLoad = static_cast<signed char>(cmd.Field("RuleLoad").asLong());
      r.rulePeriod = static_cast<int32_t>(cmd.Field("RulePeriod").asLong());
      r.ruleName = cmd.Field("RuleName").asString();
      r.xmlRule = cmd.Field("XmlRule").asString();
      r.hmRule = cmd.Field("HmRule").asString();
      read.emplace(id, std::move(r));
    }
  } catch (const SAException& e) {
    trace_("the advanced rules cannot be read, kept as they were: " +
           e.ErrText());
    return false;
  }
  std::lock_guard<std::mutex> l(mu_);
  if (change.all) {
    advanced_ = std::move(read);
    return true;
  }
  // Walks the ids asked for, not the rows found, since a deleted rule shows only as a missing row:
  // with ids 3 and 8 and a row for 8 alone, 3 is erased and 8 replaced.
  for (long id : change.ids) {
    auto it = read.find(id);
    if (it == read.end())
      advanced_.erase(id);
    else
      advanced_[id] = std::move(it->second);
  }
  return true;
}

bool RuleSync::ReadSimple(RuleChange::Kind kind) {
  const int k = SimpleKind(kind);
  const int rc = ReloadSimpleStore(k);
  if (rc == Orvafm::kResultOk) return true;
  // ApplyKind keeps this promise: the false returned below sets the kind's stale flag.
  trace_(std::string("the ") + fmhost::RuleChangeKindName(kind) +
         " rules cannot be read (result " + std::to_string(rc) +
         "), read again at the next change");
  return false;
}

}  // namespace fmcorr
