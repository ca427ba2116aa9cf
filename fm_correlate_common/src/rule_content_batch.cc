/*
 * Gathers the rules of a conversion as flat records and turns them into formal rules in one pass.
 * Strings are appended to one shared text and kept as offset and size, and a rule records only how
 * many entries it has. Entries find their rule again purely by position, so they must be added
 * rule by rule, and the final pass must read them in that same order.
 */
#include "rule_content_batch.h"

#include <utility>

namespace Orvafm {

namespace {
template <class T>
void ReserveUpTo(T& v, std::size_t perRule, std::size_t rules,
                 std::size_t maxBytes) {
  const std::size_t most = maxBytes / sizeof(v[0]);
  // Dividing instead of multiplying first keeps the product from overflowing. With a 16 MiB limit
  // on chars and 300 bytes per rule, most / perRule is 55924, so 100000 rules ask for the full
  // 16777216.
  const std::size_t want =
      perRule != 0 && rules > most / perRule ? most : perRule * rules;
  if (want > v.capacity()) v.reserve(want);
}
}  // namespace

void RuleContentBatch::Expect(std::size_t rules) {
  expected_ = rules;
  ReserveUpTo(rules_, 1, rules, kMaxReserveBytes);
}

void RuleContentBatch::ReserveLikeFirst() {
  const Rule& first = rules_.front();
  const std::size_t rest = expected_ > 1 ? expected_ - 1 : 0;
  ReserveUpTo(objects_, first.objects, rest + 1, kMaxReserveBytes);
  ReserveUpTo(conditions_, first.conditions, rest + 1, kMaxReserveBytes);
  ReserveUpTo(actions_, first.actions, rest + 1, kMaxReserveBytes);
  ReserveUpTo(texts_, texts_.size(), rest + 1, kMaxReserveBytes);
}

RuleContentBatch::Text RuleContentBatch::Keep(const std::string& text) {
  // An offset, unlike a pointer, stays valid when texts_ reallocates. Keeping "ab" and then "c" in
  // an empty batch gives {0, 2} and {2, 1}.
  const Text t{texts_.size(), text.size()};
  texts_ += text;
  return t;
}

std::string RuleContentBatch::Get(const Text& text) const {
  return texts_.substr(text.offset, text.size);
}

void RuleContentBatch::AddRule(const CorrelateRule_t& rule) {
  // The first rule's counts and texts are complete only when the second rule starts. The estimate
  // must come before Keep() below, or the second name would count as part of the first rule.
  if (rules_.size() == 1) ReserveLikeFirst();
  Rule r;
  r.ruleId = static_cast<int32_t>(rule.id.getRuleID());
  r.priority = rule.rulePriority;
  r.load = rule.ruleLoad;
  r.period = rule.rulePeriod;
  r.name = Keep(rule.ruleName);
  rules_.push_back(r);
}

void RuleContentBatch::AddObject(const RuleObject_t& object) {
  objects_.push_back(object);
  ++rules_.back().objects;
}

void RuleContentBatch::AddCondition(const RuleCondition_t& condition) {
  Condition c;
  c.object1 = condition.object1;
  c.object2 = condition.object2;
  c.fieldId = condition.fieldId;
  c.operationId = condition.operationId;
  c.propName1 = Keep(condition.propName1);
  c.propName2 = Keep(condition.propName2);
  c.value = Keep(condition.value);
  conditions_.push_back(c);
  ++rules_.back().conditions;
}

void RuleContentBatch::AddAction(const RuleAction_t& action) {
  Action a;
  a.actionId = action.actionId;
  a.objectId = action.objectId;
  a.reserved = action.reserved;
  a.value = Keep(action.value);
  actions_.push_back(a);
  ++rules_.back().actions;
}

void RuleContentBatch::MoveTo(std::list<RuleFormal_t>& formal) {
  std::list<RuleFormal_t> out;
  // Running positions across all rules: with object counts 2 and 3, the first rule takes entries 0
  // to 1 and the second 2 to 4.
  std::size_t object = 0;
  std::size_t condition = 0;
  std::size_t action = 0;
  for (const Rule& r : rules_) {
    out.emplace_back();
    RuleFormal_t& f = out.back();
    f.ruleId = r.ruleId;
    f.priority = r.priority;
    f.load = r.load;
    f.period = r.period;
    f.name = Get(r.name);
    for (std::size_t i = 0; i < r.objects; ++i)
      f.content.objects.push_back(objects_[object++]);
    for (std::size_t i = 0; i < r.conditions; ++i) {
      const Condition& c = conditions_[condition++];
      RuleCondition_t rc;
      rc.object1 = c.object1;
      rc.object2 = c.object2;
      rc.fieldId = c.fieldId;
      rc.propName1 = Get(c.propName1);
      rc.propName2 = Get(c.propName2);
      rc.operationId = c.operationId;
      rc.value = Get(c.value);
      f.content.conditions.push_back(std::move(rc));
    }
    for (std::size_t i = 0; i < r.actions; ++i) {
      const Action& a = actions_[action++];
      RuleAction_t ra;
      ra.actionId = a.actionId;
      ra.objectId = a.objectId;
      ra.reserved = a.reserved;
      ra.value = Get(a.value);
      f.content.actions.push_back(std::move(ra));
    }
  }
  // Linked in only after every rule is built, so an exception on the way leaves `formal`
  // unchanged.
  formal.splice(formal.end(), out);
  rules_.clear();
  objects_.clear();
  conditions_.clear();
  actions_.clear();
  texts_.clear();
  expected_ = 0;
}

}  // namespace Orvafm
