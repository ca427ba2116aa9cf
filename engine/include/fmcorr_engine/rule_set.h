// RuleSet: the rules the engines apply, compiled once and shared.
//
// A rule set is built from the enabled advanced rules (formal rules of the
// rule parser) and the enabled frequency and intermittent rules of the
// simple-rule stores, checked against the rule vocabulary (rule_check.h);
// a rule the engines cannot run is left out and named in `skipped`. The
// acknowledged-not-cleared rules act on the current alarms (the library's
// AckNotClearMgr) and are not part of it.
//
// A rule set never changes once built: any number of engine threads may
// read one at once. A new set (rules added, changed, disabled, deleted) is
// built and handed to the engines (CorrelationEngine::SetRules), which take
// it at their next batch.
//
// It also says where a record goes (EngineFor): records that a rule can
// relate meet on one engine. Records of an alarm no rule names are spread
// by their CSN. Frequency and intermittent rules count per alarm identity
// and location, so their alarms go by their location. The alarms of an
// advanced rule whose every root and correlative object are related by an
// Equal condition on the location (the whole text, or one property named
// the same on both sides) go by that location or property; an advanced
// rule that relates its alarms otherwise (or not at all), and every rule
// that shares an alarm identity with it, has all its alarms on one engine.
// Rules that share alarm identities form one group, routed by the coarsest
// key that still brings every related pair together (a property over the
// whole location; two different properties make the group one engine's).
#ifndef FMCORR_ENGINE_RULE_SET_H_
#define FMCORR_ENGINE_RULE_SET_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/rule_content.h"
#include "fm_correlate_common/rule_parser.h"
#include "fm_correlate_common/simple_cor_rule.h"
#include "fmcorr_engine/export.h"
#include "fmhost/alm_record.h"

namespace fmengine {

struct FMCORR_ENGINE_EXPORT RuleSetOptions {
  // How far behind the engine's clock a record may be and still be
  // correlated as if on time (see correlation_engine.h).
  int64_t latenessMs = 10000;
  // The longest a correlative alarm is held waiting for its root, whatever
  // the rule's period.
  int64_t maxHoldMs = 30000;
  // Windows longer than this many seconds are counted in fixed buckets
  // (memory per key independent of the raises or cycles they hold), the
  // others exactly.
  int32_t longPeriodSeconds = 10;
  // Alarms an engine keeps track of at most (raised and not yet cleared,
  // with what a rule decided for them); beyond it the oldest are let go.
  size_t maxTrackedAlarms = 1000000;

  // The settings (/orva/ifms/correlation/LatenessSeconds, MaxHoldSeconds,
  // MaxTrackedAlarms and /orva/ifms/orva/intermittent/LongPeriodThreshold),
  // with the defaults above for those missing.
  static RuleSetOptions FromSettings();
};

// Which rules to take; empty lists take every enabled rule of that kind.
struct RuleSelection {
  bool all = true;  // false: only the rules named below
  std::set<int32_t> advanced;
  std::set<int32_t> frequency;
  std::set<int32_t> intermittent;
};

struct AdvancedRule;  // compiled forms, internal
struct SimpleRule;
struct RouteClass;

class FMCORR_ENGINE_EXPORT RuleSet {
 public:
  // Compiles the rules. `advanced`: formal rules of enabled rules;
  // `simple`: rules of kinds 1 and 2 (others and disabled ones are passed
  // over). A rule that fails CheckRule, and a simple rule whose Times or
  // SecondTimes is below 1, is left out with a line in `skipped` (may be
  // null). Never fails.
  static std::shared_ptr<const RuleSet> Build(
      const std::list<Orvafm::RuleFormal_t>& advanced,
      const std::vector<Orvafm::SimpleCorRule>& simple,
      const Orvafm::RuleRestrict_t& vocabulary, const RuleSetOptions& options,
      std::vector<std::string>* skipped);

  // Builds a set from the process's stores: the enabled rules of
  // CCorRuleLog converted by CRuleParser::XmlRuleToFormRule, the rules of
  // AlarmFrequencyRuleCfg and IntermittentRuleCfg, the vocabulary of
  // CRuleParser. Null with `error` when a store failed to load or a rule
  // did not convert. Takes the stores' read locks one at a time.
  static std::shared_ptr<const RuleSet> Load(const RuleSelection& selection,
                                             const RuleSetOptions& options,
                                             std::vector<std::string>* skipped,
                                             std::string* error);

  // Builds a set from stored rules: `advanced` (those enabled are taken)
  // converted by CRuleParser::XmlRuleToFormRule (a rule whose XML does not
  // convert is left out and named in `skipped`), `simple` as for Build,
  // the vocabulary of CRuleParser.
  static std::shared_ptr<const RuleSet> FromRules(
      const std::list<Orvafm::CorrelateRule_t>& advanced,
      const std::vector<Orvafm::SimpleCorRule>& simple,
      const RuleSetOptions& options, std::vector<std::string>* skipped);

  // An empty set (no rule).
  static std::shared_ptr<const RuleSet> Empty();

  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // The engine (0..engines-1) of a record by its fields, as described
  // above. REQUIRES: engines >= 1.
  int EngineFor(const AlmRecord_t& record, int engines) const;

  // Grows with every set built in the process.
  uint64_t version() const { return version_; }
  const RuleSetOptions& options() const { return options_; }
  size_t advancedCount() const { return advanced_.size(); }
  size_t frequencyCount() const;
  size_t intermittentCount() const;
  // The rule's name for people ("Link down", "frequency 3"), or "".
  std::string RuleName(int32_t kind, int32_t ruleId) const;

  // For the engines.
  const std::vector<std::unique_ptr<AdvancedRule>>& advanced() const {
    return advanced_;
  }
  // Indices into advanced() of the rules in which (group, alarm) is a root
  // object, resp. a correlative object, highest priority first.
  const std::vector<int>* RootRulesOf(int32_t group, int32_t alarm) const;
  const std::vector<int>* CorrelativeRulesOf(int32_t group,
                                             int32_t alarm) const;
  // Whether any rule names (group, alarm).
  bool Names(int32_t group, int32_t alarm) const {
    return routes_.count({group, alarm}) != 0;
  }
  // The simple rule of kind 1 or 2 for (group, alarm), or null.
  const SimpleRule* SimpleRuleOf(int32_t kind, int32_t group,
                                 int32_t alarm) const;

 private:
  RuleSet();

  using Identity = std::pair<int32_t, int32_t>;
  struct IdentityHash {
    size_t operator()(const Identity& id) const {
      return std::hash<uint64_t>()(
          (static_cast<uint64_t>(static_cast<uint32_t>(id.first)) << 32) |
          static_cast<uint32_t>(id.second));
    }
  };
  template <typename V>
  using ByIdentity = std::unordered_map<Identity, V, IdentityHash>;
  uint64_t version_ = 0;
  RuleSetOptions options_;
  std::vector<std::unique_ptr<AdvancedRule>> advanced_;
  ByIdentity<std::vector<int>> rootRules_, corRules_;
  ByIdentity<std::unique_ptr<SimpleRule>> frequency_, intermittent_;
  ByIdentity<std::shared_ptr<const RouteClass>> routes_;
};

}  // namespace fmengine

#endif  // FMCORR_ENGINE_RULE_SET_H_
