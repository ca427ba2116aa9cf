/*
 * Makes random changes to the rule stores and keeps, in model_, what each worker believes the
 * table now holds. Each Step reads the clock, makes one call to a store, updates the model from
 * the answer and passes the outcome to Count. Check later compares the model with the table, so a
 * change reported done but lost, or refused but stored, shows as a difference. This works only
 * because each worker has its group to itself.
 */
#include "faults/workers.h"

#include <algorithm>
#include <list>
#include <vector>

#include "faults/stores.h"
#include "fm_correlate_common/result_code.h"

namespace fmcc_fault {

using Orvafm::CCorRuleLog;
using Orvafm::CorrelateRule_t;
using Orvafm::RuleErrorMap;
using Orvafm::SimpleCorMrbAdapter;
using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

// `before` has to be read ahead of the change, and the second reading is taken here after it.
// Readings 2 and 2 make a refusal a problem; 2 and 3 mean a fault began meanwhile, and 3 and 3
// that one was in force, so the refusal is only tallied.
void Worker::Count(bool done, unsigned before, const std::string& what,
                   long code) {
  const unsigned after = clock_.Now();
  if (done) {
    ++done_;
    return;
  }
  ++refused_;
  if (FaultClock::Up(before, after))
    Problem(what + " refused (" + std::to_string(code) +
            ") while the database was up");
}

void SimpleWorker::Check(TableReader& table) {
  std::vector<std::string> expected;
  // The model has to iterate by ascending alarm, since the rows come sorted that way and the lists
  // are compared in order.
  for (const auto& entry : model_) expected.push_back(Render(entry.second));
  EXPECT_EQ(expected, table.SimpleRows(kind_, group_))
      << name_ << ": the changes reported done are not the table's rows";
}

SimpleCorRule SimpleWorker::NewRule(int alarm, std::mt19937& rng) {
  SimpleCorRule r;
  r.CorelationCategory = kind_;
  r.GroupID = group_;
  r.AlarmID = alarm;
  r.Enabled = static_cast<int32_t>(rng() % 2);
  r.SecondTimes = static_cast<int32_t>(rng() % 10);  // never a long rule
  r.Times = static_cast<int32_t>(rng() % 1000);
  r.Strategy = static_cast<int32_t>(rng() % 5 + 1);
  r.AlarmCategory = static_cast<int32_t>(rng() % 3);
  // The serial number makes every rule differ from the one it replaces, so a lost update shows in
  // Check. The apostrophe tests that the text is quoted properly on its way into SQL.
  r.Comments = "it's " + name_ + " #" + std::to_string(++serial_);
  return r;
}

// Searches a copy of the whole store by group and alarm; `out` is left alone when there is no
// match.
bool SimpleWorker::Held(int alarm, SimpleCorRule& out) {
  std::vector<SimpleCorRule> all;
  store_->getAllRules(all);
  for (const auto& r : all) {
    if (r.GroupID == group_ && r.AlarmID == alarm) {
      out = r;
      return true;
    }
  }
  return false;
}

// The model decides the operation: an alarm it does not hold is added, one it holds is updated or
// deleted with equal chance. The store is therefore never asked on purpose for a duplicate add or
// for a change to an absent rule.
void SetRuleWorker::Step(std::mt19937& rng) {
  const int alarm = static_cast<int>(rng() % kAlarms) + 1;
  auto held = model_.find(alarm);
  SimpleCorRule rule = NewRule(alarm, rng);
  SimpleCorRuleCfg::Operation op = SimpleCorRuleCfg::OP_ADD;
  // The one code accepted for this operation besides the general failure: 33032 for an add, 33033
  // for an update, 33034 for a delete. Any other is a problem even during a fault.
  int failCode = 33032;
  if (held != model_.end()) {
    rule.RuleID = held->second.RuleID;
    op = rng() % 2 ? SimpleCorRuleCfg::OP_UPDATE : SimpleCorRuleCfg::OP_DELETE;
    failCode = op == SimpleCorRuleCfg::OP_UPDATE ? 33033 : 33034;
  }
  const unsigned before = clock_.Now();
  long id = 0;
  const int rc = store_->setRule(op, rule, id);
  const std::string what =
      "setRule op " + std::to_string(op) + " alarm " + std::to_string(alarm);
  if (rc == Orvafm::kResultOk) {
    if (op == SimpleCorRuleCfg::OP_DELETE) {
      model_.erase(alarm);
    } else {
      // The model takes its identifier from `id` after an update as well as an add, so setRule has
      // to fill it in both cases.
      rule.RuleID = static_cast<int32_t>(id);
      model_[alarm] = rule;
    }
  } else if (rc != Orvafm::kResultFailed && rc != failCode) {
    Problem(what + " gave " + std::to_string(rc));
  }
  Count(rc == Orvafm::kResultOk, before, what, rc);
}

AdapterWorker::AdapterWorker(std::string name, FaultClock& clock,
                             Problems& problems, SimpleCorRuleCfg* store,
                             int kind, int group)
    : SimpleWorker(std::move(name), clock, problems, store, kind, group) {
  token_.UserName = CORBA::string_dup("fault-test");
  token_.AccessKey = CORBA::string_dup("unused");
}

// Changes three rules in one call, all with the same operation, so that the store can also answer
// with a partial result.
void AdapterWorker::Step(std::mt19937& rng) {
  std::vector<int> free, held;
  for (int a = 1; a <= kAlarms; ++a)
    (model_.count(a) ? held : free).push_back(a);
  std::shuffle(free.begin(), free.end(), rng);
  std::shuffle(held.begin(), held.end(), rng);
  int op = SimpleCorRuleCfg::OP_ADD;
  std::vector<int>* pick = &free;
  // Updates and deletes need three held rules, adds three free alarms. When both are possible, two
  // draws in three change held rules. With two or fewer held the worker must add, so kAlarms has
  // to be at least 5.
  if (held.size() >= 3 && (free.size() < 3 || rng() % 3 != 0)) {
    op = rng() % 2 ? SimpleCorRuleCfg::OP_UPDATE : SimpleCorRuleCfg::OP_DELETE;
    pick = &held;
  }
  // The lists hold each alarm once, so the three records never name the same alarm twice.
  const std::vector<int> alarms(pick->begin(), pick->begin() + 3);
  FmIdl::SimpleCorrelationSeq seq;
  seq.length(3);
  std::vector<SimpleCorRule> rules;
  for (CORBA::ULong i = 0; i < 3; ++i) {
    SimpleCorRule r = NewRule(alarms[i], rng);
    if (op != SimpleCorRuleCfg::OP_ADD) r.RuleID = model_[alarms[i]].RuleID;
    SimpleCorMrbAdapter::convertRule(r, seq[i]);
    rules.push_back(r);
  }
  const unsigned before = clock_.Now();
  const int rc = SimpleCorMrbAdapter::setRules(token_, op, seq);
  const std::string what = "setRules op " + std::to_string(op);
  if (rc == Orvafm::kResultOk) {
    for (SimpleCorRule& r : rules) {
      if (op == SimpleCorRuleCfg::OP_DELETE) {
        model_.erase(r.AlarmID);
        continue;
      }
      SimpleCorRule stored;
      // setRules returns no identifiers, so a new rule's is looked up in the store. The other
      // fields stay as they were sent, which lets Check notice a value stored wrongly.
      if (op == SimpleCorRuleCfg::OP_ADD && Held(r.AlarmID, stored))
        r.RuleID = stored.RuleID;
      model_[r.AlarmID] = r;
    }
  } else if (rc == Orvafm::kResultPartial) {
    // Applied in part: which records went in, the store tells; the store
    // itself is compared with the table at the end.
    for (const SimpleCorRule& r : rules) {
      // One treatment fits all three operations: a failed delete is still held and stays in the
      // model, while a failed add is not found and stays out.
      SimpleCorRule stored;
      if (Held(r.AlarmID, stored))
        model_[r.AlarmID] = stored;
      else
        model_.erase(r.AlarmID);
    }
  } else if (rc != Orvafm::kResultFailed &&
             rc != Orvafm::kResultInsertUnchanged &&
             rc != Orvafm::kResultUpdateUnchanged &&
             rc != Orvafm::kResultDeleteUnchanged) {
    Problem(what + " gave " + std::to_string(rc));
  }
  // A partial result counts as refused, so it too is a problem when the database was up
  // throughout.
  Count(rc == Orvafm::kResultOk, before, what, rc);
}

void AdvancedWorker::Step(std::mt19937& rng) {
  CCorRuleLog* store = CCorRuleLog::Instance();
  const unsigned before = clock_.Now();
  // Updates and deletes take two rules each, so the worker adds until it holds at least two.
  const int choice = model_.size() < 2 ? 0 : static_cast<int>(rng() % 3);
  if (choice == 0) {
    std::list<CorrelateRule_t> batch = {NewRule(store->AllocateID(), rng),
                                        NewRule(store->AllocateID(), rng)};
    std::list<long> ids;
    std::list<CorrelateRule_t> loaded;
    RuleErrorMap errors;
    const long rc = store->AddRules(batch, ids, loaded, errors);
    ExpectOnly(errors, 33791, "AddRules");
    // The identifiers run beside the batch, one for each rule: its own when added, -1 when
    // refused. For rules 5 and 6, the answer 5, -1 puts only rule 5 in the model; a short list or
    // a foreign identifier is a problem.
    auto id = ids.begin();
    for (const auto& rule : batch) {
      if (id != ids.end() && *id == rule.id.getRuleID())
        model_[rule.id.getRuleID()] = rule;
      else if (id == ids.end() || *id != -1)
        Problem("AddRules gave an identifier out of turn");
      if (id != ids.end()) ++id;
    }
    Count(rc == Orvafm::kResultOk, before, "AddRules", rc);
    return;
  }
  std::vector<long> held;
  for (const auto& entry : model_) held.push_back(entry.first);
  std::shuffle(held.begin(), held.end(), rng);
  // After the shuffle the first two are a random pair; the choice above guarantees that there are
  // two.
  held.resize(2);
  RuleErrorMap errors;
  if (choice == 1) {
    std::list<CorrelateRule_t> batch = {NewRule(held[0], rng),
                                        NewRule(held[1], rng)};
    std::list<CorrelateRule_t> loaded;
    const long rc = store->UpdateRules(batch, loaded, errors);
    ExpectOnly(errors, 33041, "UpdateRules");
    // The model follows the error lists and not the result code, so a rule missing from them
    // counts as updated. The delete below works the same way.
    for (const auto& rule : batch)
      if (!Listed(errors, rule.id.getRuleID()))
        model_[rule.id.getRuleID()] = rule;
    Count(rc == Orvafm::kResultOk, before, "UpdateRules", rc);
  } else {
    const long rc =
        store->DelRules(std::list<long>(held.begin(), held.end()), errors);
    ExpectOnly(errors, 33791, "DelRules");
    for (long id : held)
      if (!Listed(errors, id)) model_.erase(id);
    Count(rc == Orvafm::kResultOk, before, "DelRules", rc);
  }
}

// The table is searched for every identifier this worker has used, not just those in the model, so
// a row left by a refused add or a failed delete appears in `actual` and breaks the match.
void AdvancedWorker::Check(TableReader& table) {
  std::map<long, std::string> rows = table.AdvancedRows();
  std::vector<std::string> expected, actual;
  for (const auto& entry : model_) expected.push_back(Render(entry.second));
  for (long id : everUsed_)
    if (rows.count(id)) actual.push_back(rows[id]);
  EXPECT_EQ(expected, actual)
      << name_ << ": the changes reported done are not the table's rows";
}

CorrelateRule_t AdvancedWorker::NewRule(long id, std::mt19937& rng) {
  // Recorded before the store is called, so that identifiers of refused adds are covered by Check.
  everUsed_.insert(id);
  CorrelateRule_t r;
  r.id.setAdvRuleID(id);
  r.rulePriority = static_cast<int32_t>(rng() % 10);
  r.ruleLoad = static_cast<signed char>(rng() % 2);
  r.rulePeriod = static_cast<int32_t>(rng() % 600);
  r.ruleName = name_ + " #" + std::to_string(++serial_);
  r.xmlRule = "<rule n='" + std::to_string(serial_) + "'/>";
  // The alarm number is the rule's own identifier, so no two rules of a worker share an alarm.
  r.almInfos = {AlarmInfo_t(group_, static_cast<int32_t>(id))};
  return r;
}

// The map goes from error code to the rules refused under it; each unexpected code is reported
// once, however many rules it lists.
void AdvancedWorker::ExpectOnly(const RuleErrorMap& errors, long code,
                                const char* what) {
  for (const auto& entry : errors)
    if (entry.first != code)
      Problem(std::string(what) + " listed rules under " +
              std::to_string(entry.first));
}

// Looks under every code, since a rule refused for any reason must not enter the model.
bool AdvancedWorker::Listed(const RuleErrorMap& errors, long id) {
  for (const auto& entry : errors)
    for (long listed : entry.second)
      if (listed == id) return true;
  return false;
}

}  // namespace fmcc_fault
