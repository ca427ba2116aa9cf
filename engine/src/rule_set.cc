/*
 * Compiles correlation rules into a RuleSet that is handed out const, and picks the engine for an
 * alarm from it. Load fetches stored rules and applies the selection, FromRules turns rule XML
 * into formal rules, and Build checks, compiles and indexes them by (group, alarm) identity. Build
 * then derives routes: identities tied together by advanced rules share one RouteClass, so alarms
 * that must be correlated reach the same engine. EngineFor reads those routes for each alarm, and
 * the lookup methods hand out pointers into the set. A rule that fails conversion or a check is
 * left out and reported in skipped, while a store that did not load makes Load return null.
 */
#include "fmcorr_engine/rule_set.h"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "compiled_rules.h"
#include "field_value.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmcorr_engine/rule_check.h"
#include "fmhost/setting.h"

namespace fmengine {

namespace {

using Orvafm::kResultOk;
// Frequency rules that count more raises than this keep buckets, not times.
constexpr int32_t kExactTimesLimit = 64;

// Shared by all sets in the process; atomic, so that concurrent builds draw different numbers. The
// first set gets 1.
std::atomic<uint64_t> g_version{0};

using Identity = std::pair<int32_t, int32_t>;

// Union-find over the alarm identities the rules name.
class Groups {
 public:
  // Returns the group's current root, adding an unknown identity as a group of its own. The root
  // can change with a later Join, so don't keep it across joins.
  int Of(const Identity& id) {
    auto it = index_.find(id);
    if (it != index_.end()) return Find(it->second);
    const int n = static_cast<int>(parent_.size());
    index_.emplace(id, n);
    parent_.push_back(n);
    return n;
  }
  // The smaller root becomes the parent, so a group's root is the lowest number among its members.
  // Both identities are added if new.
  void Join(const Identity& a, const Identity& b) {
    const int x = Of(a), y = Of(b);
    if (x != y) parent_[std::max(x, y)] = std::min(x, y);
  }
  // Halves the path while walking: each visited node is pointed at its grandparent, which keeps
  // later lookups short.
  int Find(int x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
  }
  const std::map<Identity, int>& index() const { return index_; }

 private:
  // Numbers identities in order of first use; the number is the position in parent_.
  std::map<Identity, int> index_;
  std::vector<int> parent_;
};

// The location key that brings every related pair of an advanced rule
// together: "" for the whole location, a property name, or false when no
// single key does.
bool RuleKey(const AdvancedRule& r, std::string* key) {
  // Sets, so that each root and correlative pair is examined once.
  std::set<int32_t> roots, cors;
  for (const AdvancedObject& o : r.objects)
    (o.root ? roots : cors).insert(o.objectId);
  bool first = true;
  for (int32_t root : roots) {
    for (int32_t cor : cors) {
      auto it = r.between.find({root, cor});
      // A pair with no condition between its objects can match at any two locations, so no key
      // would bring it together. The lookup has the root first, as in the (object1, object2) order
      // Build stores.
      if (it == r.between.end()) return false;
      bool found = false;
      for (int i : it->second) {
        const CompiledCondition& c = r.conditions[i];
        // Only an equality of the same location property on both sides proves that the two alarms
        // share a key.
        if (c.field != kFieldLocation || c.op != kOpEqual || c.prop1 != c.prop2)
          continue;
        // The first usable condition fixes the key and is not revisited. If the first pair offers
        // A then B and the second only B, the key is A and the result is false, which leads to the
        // coarser fixed route.
        if (first) {
          *key = c.prop1;
          first = false;
        }
        if (c.prop1 == *key) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
  }
  // Still true here when there was no pair at all, so a rule lacking roots or correlatives has no
  // key.
  return !first;
}

// Leaves *out untouched when the text is not a number or does not fit a signed char (-128 to 127).
bool ParseSeverity(const std::string& v, signed char* out) {
  const FieldValue f = ConstantValue(v);
  if (!f.isNumber || f.number < -128 || f.number > 127) return false;
  *out = static_cast<signed char>(f.number);
  return true;
}

}  // namespace

RuleSetOptions RuleSetOptions::FromSettings() {
  auto* s = OrvaSetting::Setting::instance();
  RuleSetOptions o;
  // The 1000ll factor makes the product 64-bit, so a large number of seconds cannot overflow int.
  // Negative settings count as 0.
  o.latenessMs =
      1000ll * std::max(0, s->getParamValueWithDefault(
                               "/orva/ifms/correlation/LatenessSeconds", 10));
  o.maxHoldMs =
      1000ll * std::max(0, s->getParamValueWithDefault(
                               "/orva/ifms/correlation/MaxHoldSeconds", 30));
  o.maxTrackedAlarms = static_cast<size_t>(
      std::max(1, s->getParamValueWithDefault(
                      "/orva/ifms/correlation/MaxTrackedAlarms", 1000000)));
  // Taken without a lower bound: at 0 or below, Build puts all simple rules in bucket mode, since
  // their windows are at least 1 second.
  o.longPeriodSeconds = s->getParamValueWithDefault(
      "/orva/ifms/orva/intermittent/LongPeriodThreshold", 10);
  return o;
}

RuleSet::RuleSet() = default;
RuleSet::~RuleSet() = default;

// Goes through Build, so even an empty set has its own version; having no routes, it spreads
// alarms by serial number.
std::shared_ptr<const RuleSet> RuleSet::Empty() {
  std::list<Orvafm::RuleFormal_t> none;
  return Build(none, {}, Orvafm::RuleRestrict_t(), RuleSetOptions(), nullptr);
}

std::shared_ptr<const RuleSet> RuleSet::Build(
    const std::list<Orvafm::RuleFormal_t>& advanced,
    const std::vector<Orvafm::SimpleCorRule>& simple,
    const Orvafm::RuleRestrict_t& vocabulary, const RuleSetOptions& options,
    std::vector<std::string>* skipped) {
  std::shared_ptr<RuleSet> set(new RuleSet());
  set->version_ = ++g_version;
  set->options_ = options;
  // Bounded so that sums of times, periods and these cannot overflow.
  constexpr int64_t kMaxSpanMs = 1000000000000;  // some 31 years
  set->options_.latenessMs =
      std::clamp<int64_t>(options.latenessMs, 0, kMaxSpanMs);
  set->options_.maxHoldMs =
      std::clamp<int64_t>(options.maxHoldMs, 0, kMaxSpanMs);
  // Callers may pass null for skipped when they don't want the reasons.
  auto skip = [&](const std::string& line) {
    if (skipped != nullptr) skipped->push_back(line);
  };

  for (const Orvafm::RuleFormal_t& f : advanced) {
    RuleRoles roles;
    std::string why;
    // A refused rule is dropped before it gets a position, so the indexes into advanced_ have no
    // gaps.
    if (!CheckRule(f, vocabulary, &roles, &why)) {
      skip("advanced rule " + std::to_string(f.ruleId) + " (" + f.name +
           "): " + why);
      continue;
    }
    auto r = std::make_unique<AdvancedRule>();
    r->id = f.ruleId;
    r->priority = f.priority;
    r->name = f.name;
    r->periodMs = 1000ll * f.period;
    // A rule never holds longer than its own period: with a 30 s limit, a 60 s period holds 30000
    // ms and a 5 s period 5000 ms.
    r->holdMs = std::min(r->periodMs, set->options_.maxHoldMs);
    for (const Orvafm::RuleObject_t& o : f.content.objects)
      r->objects.push_back({o.objectId, o.alarm.groupId, o.alarm.alarmId,
                            roles.roots.count(o.objectId) != 0});
    int index = 0;
    for (const Orvafm::RuleCondition_t& c : f.content.conditions) {
      CompiledCondition cc;
      // Counts from 1, whereas the positions kept in filters and between count from 0; condition 1
      // is conditions[0].
      cc.index = ++index;
      cc.object1 = c.object1;
      cc.object2 = c.object2;
      cc.field = c.fieldId;
      cc.op = c.operationId;
      cc.prop1 = c.propName1;
      cc.prop2 = c.object2 != 0 ? c.propName2 : std::string();
      cc.value = c.value;
      // Positions rather than pointers, because conditions may reallocate as it grows.
      const int at = static_cast<int>(r->conditions.size());
      r->conditions.push_back(std::move(cc));
      if (c.object2 == 0)
        r->filters[c.object1].push_back(at);
      else
        r->between[{c.object1, c.object2}].push_back(at);
    }
    for (const Orvafm::RuleAction_t& a : f.content.actions) {
      // Actions on the same object add up in one entry. For severity the last one decides, and a
      // value that does not parse leaves raiseSeverity false.
      ObjectActions& oa = r->actions[a.objectId];
      switch (a.actionId) {
        case kActSuppress:
          oa.suppress = true;
          break;
        case kActAttachToRoot:
          oa.attach = true;
          break;
        case kActRaiseSeverity:
          oa.raiseSeverity = ParseSeverity(a.value, &oa.severity);
          break;
        case kActClearWithRoot:
          oa.clearWithRoot = true;
          break;
        default:
          break;
      }
    }
    const int at = static_cast<int>(set->advanced_.size());
    for (const AdvancedObject& o : r->objects) {
      auto& list =
          (o.root ? set->rootRules_ : set->corRules_)[{o.group, o.alarm}];
      // Two objects with the same identity and role would list the rule twice; one entry is
      // enough. An identity used in both roles appears in both maps.
      if (std::find(list.begin(), list.end(), at) == list.end())
        list.push_back(at);
    }
    set->advanced_.push_back(std::move(r));
  }
  // Higher priority first, then lower id. Priority and id pairs (5, 9), (5, 3), (7, 12) come out
  // as rules 12, 3, 9.
  auto byPriority = [&](int a, int b) {
    const AdvancedRule& x = *set->advanced_[a];
    const AdvancedRule& y = *set->advanced_[b];
    if (x.priority != y.priority) return x.priority > y.priority;
    return x.id < y.id;
  };
  for (auto* m : {&set->rootRules_, &set->corRules_})
    for (auto& [id, list] : *m)
      std::stable_sort(list.begin(), list.end(), byPriority);

  // Other categories and disabled rules are passed over without a report. When two rules of one
  // kind name the same identity, the later one replaces the earlier.
  for (const Orvafm::SimpleCorRule& s : simple) {
    if (s.CorelationCategory != 1 && s.CorelationCategory != 2) continue;
    if (s.Enabled == 0) continue;
    const char* kind = s.CorelationCategory == 1 ? "frequency" : "intermittent";
    if (s.Times < 1 || s.SecondTimes < 1) {
      skip(std::string(kind) + " rule " + std::to_string(s.RuleID) +
           ": times and seconds must be at least 1");
      continue;
    }
    auto r = std::make_unique<SimpleRule>();
    r->kind = s.CorelationCategory;
    r->id = s.RuleID;
    r->group = s.GroupID;
    r->alarm = s.AlarmID;
    r->times = s.Times;
    r->windowMs = 1000ll * s.SecondTimes;
    r->strategy = s.Strategy;
    // With a threshold of 10, a 10 s window keeps exact times and an 11 s window uses buckets. A
    // frequency rule also switches at 65 times; intermittent rules have no such count limit.
    r->bucketed = s.SecondTimes > options.longPeriodSeconds ||
                  (r->kind == 1 && s.Times > kExactTimesLimit);
    (r->kind == 1 ? set->frequency_
                  : set->intermittent_)[{s.GroupID, s.AlarmID}] = std::move(r);
  }

  // Routing: identities that share a rule form a group; each group is
  // routed by the coarsest location key its advanced rules allow.
  Groups groups;
  // Identities named only by simple rules need a group too, or they would get no route and be
  // spread by serial number.
  for (const auto& [id, r] : set->frequency_) groups.Of(id);
  for (const auto& [id, r] : set->intermittent_) groups.Of(id);
  std::vector<std::string> keys(set->advanced_.size());
  std::vector<bool> keyed(set->advanced_.size());
  for (size_t i = 0; i < set->advanced_.size(); ++i) {
    const AdvancedRule& r = *set->advanced_[i];
    // front() needs at least one object, a precondition on the rules CheckRule accepts. Joining
    // through it also links rules: {A, B} and {B, C} put A, B and C in one group.
    const Identity first{r.objects.front().group, r.objects.front().alarm};
    groups.Of(first);
    for (const AdvancedObject& o : r.objects)
      groups.Join(first, {o.group, o.alarm});
    keyed[i] = RuleKey(r, &keys[i]);
  }
  // What the advanced rules of one group demand together: fixed if one of them has no key, props
  // for the distinct property keys.
  struct Need {
    bool fixed = false;
    std::set<std::string> props;
    Identity least{INT32_MAX, INT32_MAX};
  };
  // Filled only after all joins, because roots are final only then.
  std::map<int, Need> needs;
  for (const auto& [id, n] : groups.index()) {
    Need& need = needs[groups.Find(n)];
    // Pairs compare by group, then alarm. Unlike the root number, the least identity does not
    // depend on the order in which rules arrive.
    need.least = std::min(need.least, id);
  }
  for (size_t i = 0; i < set->advanced_.size(); ++i) {
    const AdvancedRule& r = *set->advanced_[i];
    Need& need =
        needs[groups.Of({r.objects.front().group, r.objects.front().alarm})];
    // keys[i] may hold a leftover when keyed[i] is false, so it is read only after this test. An
    // empty key adds nothing: alarms with equal whole locations also agree on any property of it.
    if (!keyed[i])
      need.fixed = true;
    else if (!keys[i].empty())
      need.props.insert(keys[i]);
  }
  std::map<int, std::shared_ptr<const RouteClass>> classes;
  for (const auto& [g, need] : needs) {
    auto c = std::make_shared<RouteClass>();
    // Keys {"", "P"} give a property route on P. With {"P", "Q"} neither property covers both
    // rules, so the whole group goes to one engine.
    if (need.fixed || need.props.size() > 1) {
      c->kind = RouteClass::kFixed;
      const std::string text = std::to_string(need.least.first) + "," +
                               std::to_string(need.least.second);
      c->fixed = StableHash(text);
    } else if (need.props.size() == 1) {
      c->kind = RouteClass::kProperty;
      c->property = *need.props.begin();
    }
    classes[g] = std::move(c);
  }
  // Members of a group share one RouteClass object.
  for (const auto& [id, n] : groups.index())
    set->routes_[id] = classes[groups.Find(n)];
  return set;
}

// Returns null and sets *error, which must not be null, when a store did not load. Single bad
// rules only end up in skipped.
std::shared_ptr<const RuleSet> RuleSet::Load(const RuleSelection& selection,
                                             const RuleSetOptions& options,
                                             std::vector<std::string>* skipped,
                                             std::string* error) {
  Orvafm::CCorRuleLog* log = Orvafm::CCorRuleLog::Instance();
  if (log->LoadResult() != kResultOk) {
    *error =
        "the advanced rules could not be loaded from the database "
        "(result " +
        std::to_string(log->LoadResult()) + ")";
    return nullptr;
  }
  std::list<Orvafm::CorrelateRule_t> rules;
  log->GetEnabledRules(rules);
  if (!selection.all) {
    // Without selection.all, an empty id set selects no rules of that kind.
    rules.remove_if([&](const Orvafm::CorrelateRule_t& r) {
      return selection.advanced.count(static_cast<int32_t>(r.id.getRuleID())) ==
             0;
    });
  }
  std::vector<Orvafm::SimpleCorRule> simple;
  struct Store {
    Orvafm::SimpleCorRuleCfg* cfg;
    const std::set<int32_t>* only;
    const char* name;
  };
  const Store stores[] = {{Orvafm::AlarmFrequencyRuleCfg::instance(),
                           &selection.frequency, "frequency"},
                          {Orvafm::IntermittentRuleCfg::instance(),
                           &selection.intermittent, "intermittent"}};
  for (const Store& s : stores) {
    if (s.cfg->loadResult() != kResultOk) {
      *error = std::string("the ") + s.name +
               " rules could not be loaded from the database (result " +
               std::to_string(s.cfg->loadResult()) + ")";
      return nullptr;
    }
    std::vector<Orvafm::SimpleCorRule> all;
    s.cfg->getAllRules(all);
    // Disabled rules may pass here; Build drops them.
    for (Orvafm::SimpleCorRule& r : all)
      if (selection.all || s.only->count(r.RuleID) != 0)
        simple.push_back(std::move(r));
  }
  return FromRules(rules, simple, options, skipped);
}

std::shared_ptr<const RuleSet> RuleSet::FromRules(
    const std::list<Orvafm::CorrelateRule_t>& stored,
    const std::vector<Orvafm::SimpleCorRule>& simple,
    const RuleSetOptions& options, std::vector<std::string>* skipped) {
  std::list<Orvafm::CorrelateRule_t> rules;
  for (const Orvafm::CorrelateRule_t& r : stored)
    if (r.ruleLoad != 0) rules.push_back(r);
  Orvafm::CRuleParser* parser = Orvafm::CRuleParser::Instance();
  std::list<Orvafm::RuleFormal_t> formal;
  {
    Orvafm::RuleErrorMap errors;
    if (parser->XmlRuleToFormRule(rules, formal, errors) != kResultOk) {
      // One rule that does not convert must not cost the others: convert
      // them one by one and leave out those that fail.
      formal.clear();
      // Relies on the parser appending to formal. Clearing it first keeps rules from the failed
      // batch from being entered twice.
      for (const Orvafm::CorrelateRule_t& r : rules) {
        std::list<Orvafm::CorrelateRule_t> one{r};
        Orvafm::RuleErrorMap e;
        std::string why;
        if (parser->XmlRuleToFormRule(one, formal, e, &why) != kResultOk &&
            skipped != nullptr)
          skipped->push_back(
              "advanced rule " + std::to_string(r.id.getRuleID()) + " (" +
              r.ruleName + "): its XML does not convert: " + why);
      }
    }
  }
  Orvafm::RuleRestrict_t vocabulary;
  parser->LoadFormRestriction(vocabulary);
  return Build(formal, simple, vocabulary, options, skipped);
}

// The result lies in [0, engines). It depends on the engine count, so callers that must agree on
// an alarm's engine need the same count and rule set.
int RuleSet::EngineFor(const AlmRecord_t& r, int engines) const {
  if (engines <= 1) return 0;
  const auto n = static_cast<uint64_t>(engines);
  auto it = routes_.find({static_cast<int32_t>(r.getGroupId()),
                          static_cast<int32_t>(r.getAlarmId())});
  if (it == routes_.end()) {
    const long csn = r.getCsn();
    // The remainder takes the sign of csn, hence the second step: csn -3 with 4 engines gives -3,
    // then 1.
    return static_cast<int>(((csn % engines) + engines) % engines);
  }
  const RouteClass& c = *it->second;
  switch (c.kind) {
    case RouteClass::kFixed:
      return static_cast<int>(c.fixed % n);
    case RouteClass::kProperty: {
      std::string v;
      // Alarms without the property all hash the empty string and so stay together on one engine.
      if (!LocationProperty(r.getLocation(), c.property, &v)) v.clear();
      return static_cast<int>(StableHash(v, 1) % n);
    }
    case RouteClass::kLocation:
    default:
      return static_cast<int>(StableHash(r.getLocation(), 1) % n);
  }
}

// Counts identities, so rules replaced by a later one for the same identity are not included.
size_t RuleSet::frequencyCount() const { return frequency_.size(); }
size_t RuleSet::intermittentCount() const { return intermittent_.size(); }

// Kind 4 means advanced rules, which carry a name. For the others a text is composed, such as
// "frequency rule 12 (3, 17)"; an unknown kind or id gives "".
std::string RuleSet::RuleName(int32_t kind, int32_t ruleId) const {
  if (kind == 4) {
    for (const auto& r : advanced_)
      if (r->id == ruleId) return r->name;
    return "";
  }
  if (kind == 1 || kind == 2) {
    for (const auto& [id, r] : kind == 1 ? frequency_ : intermittent_)
      if (r->id == ruleId)
        return std::string(kind == 1 ? "frequency" : "intermittent") +
               " rule " + std::to_string(ruleId) + " (" +
               std::to_string(id.first) + ", " + std::to_string(id.second) +
               ")";
  }
  return "";
}

// Positions in advanced_, best priority first, or null when there are none. The pointer is good
// only while the set lives.
const std::vector<int>* RuleSet::RootRulesOf(int32_t group,
                                             int32_t alarm) const {
  auto it = rootRules_.find({group, alarm});
  return it == rootRules_.end() ? nullptr : &it->second;
}

const std::vector<int>* RuleSet::CorrelativeRulesOf(int32_t group,
                                                    int32_t alarm) const {
  auto it = corRules_.find({group, alarm});
  return it == corRules_.end() ? nullptr : &it->second;
}

// Any kind other than 1 looks among the intermittent rules. The set keeps ownership of the result.
const SimpleRule* RuleSet::SimpleRuleOf(int32_t kind, int32_t group,
                                        int32_t alarm) const {
  const auto& m = kind == 1 ? frequency_ : intermittent_;
  auto it = m.find({group, alarm});
  return it == m.end() ? nullptr : it->second.get();
}

}  // namespace fmengine
