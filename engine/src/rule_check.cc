#include "fmcorr_engine/rule_check.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <vector>

namespace fmengine {

namespace {

using Orvafm::RuleAction_t;
using Orvafm::RuleCondition_t;
using Orvafm::RuleFormal_t;
using Orvafm::RuleRestrict_t;

constexpr int32_t kLastField = kFieldClearStatus;
constexpr int32_t kLastOperator = kOpContains;
constexpr int32_t kLastAction = kActClearWithRoot;

const char* const kFieldNames[] = {"",          "GroupID",    "AlarmID",
                                   "NeType",    "Severity",   "Location",
                                   "AckStatus", "ClearStatus"};
const char* const kOperatorNames[] = {"",        "Equal", "NotEqual",
                                      "Greater", "Less",  "Contains"};
const char* const kActionNames[] = {"", "Suppress", "AttachToRoot",
                                    "RaiseSeverity", "ClearWithRoot"};

// The most of a rule's own text (a value, a property name) that a refusal
// quotes.
constexpr size_t kQuoteBytes = 48;

// One bit per number 0..31: the fields, operators or actions of a kind.
using Mask = uint32_t;
inline Mask Bit(int32_t n) { return n >= 0 && n < 32 ? Mask{1} << n : Mask{0}; }

// What the vocabulary allows of what the engines implement, worked out once
// per check from its short lists.
struct Allowed {
  Mask fields = 0;       // implemented fields of the field list
  Mask operators = 0;    // implemented operators of the operator list
  Mask actions = 0;      // implemented actions of the action list
  bool byModes = false;  // the vocabulary has condition modes
  Mask modeFields[kLastOperator + 1] = {};  // per operator, when byModes
  bool hasModes[kLastOperator + 1] = {};    // a mode numbered as the operator
  bool byActionModes = false;               // the vocabulary has action modes
  Mask rootActions = 0;                     // key 1
  Mask correlativeActions = 0;              // key 2
};

Allowed AllowedBy(const RuleRestrict_t& v) {
  Allowed a;
  for (const auto& f : v.fieldList)
    if (f.id >= 1 && f.id <= kLastField) a.fields |= Bit(f.id);
  for (const auto& o : v.operatorList)
    if (o.id >= 1 && o.id <= kLastOperator) a.operators |= Bit(o.id);
  for (const auto& x : v.actionList)
    if (x.id >= 1 && x.id <= kLastAction) a.actions |= Bit(x.id);
  a.byModes = !v.conditionModeList.empty();
  for (const auto& m : v.conditionModeList) {
    if (m.modeId < 1 || m.modeId > kLastOperator) continue;
    a.hasModes[m.modeId] = true;
    for (int32_t f : m.values)
      if (f >= 1 && f <= kLastField) a.modeFields[m.modeId] |= Bit(f);
  }
  a.byActionModes = !v.actionModeList.empty();
  for (const auto& m : v.actionModeList) {
    if (m.value < 1 || m.value > kLastAction) continue;
    if (m.key == 1) a.rootActions |= Bit(m.value);
    if (m.key == 2) a.correlativeActions |= Bit(m.value);
  }
  return a;
}

// An action that only correlative objects may carry makes its object one.
// Without action modes the engines' own meaning decides: Suppress,
// AttachToRoot and ClearWithRoot act on a correlative alarm.
bool CorrelativeOnly(const Allowed& a, int32_t action) {
  if (!a.byActionModes)
    return action == kActSuppress || action == kActAttachToRoot ||
           action == kActClearWithRoot;
  return (a.correlativeActions & Bit(action)) != 0 &&
         (a.rootActions & Bit(action)) == 0;
}

// A decimal integer: an optional '-' and ASCII digits, nothing else (no
// blank, no '+'), within 64 bits.
bool ParseDecimal(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  const auto [at, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && at == end;
}

bool IsDecimal(const std::string& s) {
  int64_t ignored;
  return ParseDecimal(s, &ignored);
}

// `s` quoted for a refusal: at most kQuoteBytes of it (cut before a
// character's continuation bytes), control characters as '?'.
std::string Quoted(const std::string& s) {
  size_t n = std::min(s.size(), kQuoteBytes);
  if (n < s.size())
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  std::string q = "'";
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    q += c < 0x20 || c == 0x7f ? '?' : s[i];
  }
  return q + (n < s.size() ? "...'" : "'");
}

std::string Num(int64_t n) { return std::to_string(n); }

std::string FieldText(int32_t f) {
  return "field " + Num(f) + " (" + kFieldNames[f] + ")";
}
std::string OperatorText(int32_t o) {
  return "operator " + Num(o) + " (" + kOperatorNames[o] + ")";
}
std::string ActionText(int32_t x) {
  return Num(x) + " (" + kActionNames[x] + ")";
}

// Why `id` of `kind` ("field", ...) is refused: not in `list` at all, or
// there but not implemented.
template <typename List>
std::string NotRunnable(const char* kind, int32_t id, const List& list,
                        const char* listName) {
  for (const auto& item : list)
    if (item.id == id)
      return std::string(kind) + " " + Num(id) + " (" + Quoted(item.name) +
             " in the rule vocabulary) is not one the engines implement";
  return std::string(kind) + " " + Num(id) + " is not in the rule " +
         "vocabulary's " + listName;
}

// The objects of the rule, by number, with whether each is correlative.
class Objects {
 public:
  explicit Objects(const RuleFormal_t& rule) {
    ids_.reserve(rule.content.objects.size());
    for (const auto& o : rule.content.objects) ids_.push_back(o.objectId);
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    correlative_.assign(ids_.size(), false);
  }

  bool Has(int32_t id) const { return Index(id) != kNone; }
  bool Correlative(int32_t id) const {
    const size_t i = Index(id);
    return i != kNone && correlative_[i];
  }
  void MarkCorrelative(int32_t id) {
    const size_t i = Index(id);
    if (i != kNone) correlative_[i] = true;
  }
  size_t CorrelativeCount() const {
    return static_cast<size_t>(
        std::count(correlative_.begin(), correlative_.end(), true));
  }
  size_t Count() const { return ids_.size(); }

  void Fill(RuleRoles* roles) const {
    for (size_t i = 0; i < ids_.size(); ++i)
      (correlative_[i] ? roles->correlatives : roles->roots).insert(ids_[i]);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t Index(int32_t id) const {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    return it != ids_.end() && *it == id
               ? static_cast<size_t>(it - ids_.begin())
               : kNone;
  }

  std::vector<int32_t> ids_;
  std::vector<bool> correlative_;
};

// Why object `id`, which is correlative, is: the first condition naming it
// as Object2, else the first action only correlatives may carry.
std::string WhyCorrelative(const RuleFormal_t& rule, const Allowed& a,
                           int32_t id) {
  size_t k = 1;
  for (const RuleCondition_t& c : rule.content.conditions) {
    if (c.object2 == id) return "it is Object2 of condition " + Num(k);
    ++k;
  }
  for (const RuleAction_t& x : rule.content.actions)
    if (x.objectId == id && CorrelativeOnly(a, x.actionId))
      return std::string("it carries ") + kActionNames[x.actionId] +
             " (action id " + Num(x.actionId) +
             "), which only correlative objects may carry";
  return "it is correlative";
}

bool Refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// The checks of one condition (number k).
bool CheckCondition(const RuleFormal_t& rule, const Allowed& a,
                    const RuleRestrict_t& v, const Objects& objects,
                    const RuleCondition_t& c, size_t k, std::string* why) {
  // Texts are built only for a refusal: a rule that passes costs none.
  auto at = [k] { return "condition " + Num(k) + ": "; };
  if (!objects.Has(c.object1))
    return Refuse(why, at() + "Object1 " + Num(c.object1) +
                           " is not an object of the rule");
  if (c.object2 != 0 && !objects.Has(c.object2))
    return Refuse(why, at() + "Object2 " + Num(c.object2) +
                           " is not an object of the rule");
  if (c.object2 != 0 && c.object2 == c.object1)
    return Refuse(why, at() + "Object2 " + Num(c.object2) +
                           " is Object1 itself; a condition relates two "
                           "objects, or one with its Value (Object2 0)");
  if (c.object2 != 0 && objects.Correlative(c.object1))
    return Refuse(why, at() + "Object1 " + Num(c.object1) +
                           " is a correlative object (" +
                           WhyCorrelative(rule, a, c.object1) +
                           "); a condition between two objects relates a "
                           "root (Object1) to a correlative (Object2)");
  if ((a.fields & Bit(c.fieldId)) == 0)
    return Refuse(
        why, at() + NotRunnable("field", c.fieldId, v.fieldList, "field list"));
  if ((a.operators & Bit(c.operationId)) == 0)
    return Refuse(why, at() + NotRunnable("operator", c.operationId,
                                          v.operatorList, "operator list"));
  if (a.byModes && !a.hasModes[c.operationId])
    return Refuse(why, at() + "the rule vocabulary has no condition mode for " +
                           OperatorText(c.operationId));
  if (a.byModes && (a.modeFields[c.operationId] & Bit(c.fieldId)) == 0)
    return Refuse(why, at() + OperatorText(c.operationId) +
                           " does not apply to " + FieldText(c.fieldId));
  // A condition keeps the property names of the one before it unless it
  // gives its own: the refusal says so. PropName2 counts only when there
  // is a second object.
  const bool location = c.fieldId == kFieldLocation;
  if (!location && !c.propName1.empty())
    return Refuse(why, at() + "PropName1 " + Quoted(c.propName1) +
                           " is given with " + FieldText(c.fieldId) +
                           "; a property name applies only to field 5 "
                           "(Location); a condition keeps the PropName1 of "
                           "the one before unless it gives PropName1 \"\"");
  if (!location && c.object2 != 0 && !c.propName2.empty())
    return Refuse(why, at() + "PropName2 " + Quoted(c.propName2) +
                           " is given with " + FieldText(c.fieldId) +
                           "; a property name applies only to field 5 "
                           "(Location); a condition keeps the PropName2 of "
                           "the one before unless it gives PropName2 \"\"");
  if (c.object2 == 0 && !location && !IsDecimal(c.value))
    return Refuse(why, at() + FieldText(c.fieldId) +
                           " of Object1 is compared with the Value " +
                           Quoted(c.value) +
                           ", which is not a decimal integer");
  return true;
}

// The checks of one action (number k).
bool CheckAction(const Allowed& a, const RuleRestrict_t& v,
                 const Objects& objects, const RuleAction_t& x, size_t k,
                 std::string* why) {
  auto at = [k, &x] {
    return "action " + Num(k) + " (on object " + Num(x.objectId) + "): ";
  };
  if ((a.actions & Bit(x.actionId)) == 0)
    return Refuse(why, at() + NotRunnable("action", x.actionId, v.actionList,
                                          "action list"));
  if (!objects.Has(x.objectId))
    return Refuse(why, at() + "object " + Num(x.objectId) +
                           " is not an object of the rule (no GroupID and "
                           "AlarmID)");
  if (a.byActionModes) {
    const bool correlative = objects.Correlative(x.objectId);
    const Mask may = correlative ? a.correlativeActions : a.rootActions;
    const char* role = correlative ? "correlative" : "root";
    if ((may & Bit(x.actionId)) == 0)
      return Refuse(why, at() +
                             "the rule vocabulary's action modes do not "
                             "let a " +
                             role + " object carry action " +
                             ActionText(x.actionId));
  }
  if (x.actionId == kActRaiseSeverity) {
    int64_t severity = 0;
    if (!ParseDecimal(x.value, &severity) || severity < -128 || severity > 127)
      return Refuse(why, at() + "action " + ActionText(x.actionId) +
                             " has the Value " + Quoted(x.value) +
                             ", which is not a severity (a decimal integer "
                             "from -128 to 127)");
  }
  return true;
}

}  // namespace

bool CheckRule(const RuleFormal_t& rule, const RuleRestrict_t& vocabulary,
               RuleRoles* roles, std::string* why) {
  if (roles) {
    roles->roots.clear();
    roles->correlatives.clear();
  }
  if (rule.content.objects.empty())
    return Refuse(why,
                  "the rule has no object (no GroupID and AlarmID in "
                  "an object list)");
  if (rule.period < 1)
    return Refuse(why, "the rule's period is " + Num(rule.period) +
                           " s; it must be at least 1 second");

  const Allowed allowed = AllowedBy(vocabulary);
  Objects objects(rule);
  for (const RuleCondition_t& c : rule.content.conditions)
    if (c.object2 != 0) objects.MarkCorrelative(c.object2);
  for (const RuleAction_t& x : rule.content.actions)
    if (CorrelativeOnly(allowed, x.actionId))
      objects.MarkCorrelative(x.objectId);

  size_t k = 1;
  for (const RuleCondition_t& c : rule.content.conditions)
    if (!CheckCondition(rule, allowed, vocabulary, objects, c, k++, why))
      return false;
  k = 1;
  for (const RuleAction_t& x : rule.content.actions)
    if (!CheckAction(allowed, vocabulary, objects, x, k++, why)) return false;

  const size_t correlatives = objects.CorrelativeCount();
  if (correlatives == 0)
    return Refuse(why,
                  "the rule has no correlative object (none is Object2 "
                  "of a condition or carries an action for correlative "
                  "objects only)");
  if (correlatives == objects.Count())
    return Refuse(why,
                  "the rule has no root object (every object is Object2 "
                  "of a condition or carries an action for correlative "
                  "objects only)");
  if (roles) objects.Fill(roles);
  return true;
}

}  // namespace fmengine
