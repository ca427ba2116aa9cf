// The rule parser: reads the rule restriction file once, hands out its text
// and parsed form, and converts batches of advanced rules into formal rules.
//
// The restriction file (named by "/orva/ifms/correlation/RuleRestrictFile")
// is an XML document read line by line; line ends are removed and the lines
// joined with one blank between them. Only DESC and PARA start tags count,
// their attributes by position. A DESC value "FieldList", "OperatorList",
// "ActionList", "ConditionMode" or "ActionMode" opens that section; any
// other DESC value opens the condition mode with that number (a mode 0 is
// never stored). A PARA (name, value) gives, in the field, operator and
// action lists, the entry (number of the value, name); in a condition mode,
// the number of the value, collected into the mode; in the action modes, the
// low 8 bits of the numbers of name and value.
//
// A rule's text (xmlRule). Only DESC and PARA start tags count, in document
// order; nesting, end tags, text and other elements are ignored, and
// attributes are used by position, not name.
//   - A DESC with exactly one attribute (others are traced and ignored)
//     gives a section: "Head", "RootObjectList" or "CorrelativeObjectList"
//     (an object list), "ConditionList", "ActionList" or "Action"; or an
//     object-list kind: "RootObjectListAndAction",
//     "CorrelativeObjectListAndAction". Section and kind are independent.
//     Any other value inside an object list is an object number, collected
//     under the current kind.
//   - A PARA's first attribute is its key, its value the second attribute of
//     a PARA with exactly two (else empty). Object list: "GroupID",
//     "AlarmID" (completes an object). Condition list: "Object1", "Object2",
//     "FieldID", "OperationID", "PropName1", "PropName2", "Value" (completes
//     a condition). Action list: "ActionID", "Value" (one action for every
//     object number collected under the current kind).
//   - A field not given keeps the value of the previous object, condition or
//     action, also from the previous rule of the same batch. Numbers are
//     decimal, read leniently: no digits give 0, out of range the nearest
//     32-bit bound.
//
// Both kinds of document may declare <!DOCTYPE X SYSTEM "commini.dtd">,
// answered with an empty DTD; no other external DTD or entity is ever read,
// and naming one fails the parse. Entity expansion is bounded (1000 per
// document).
//
// Thread-safety: Instance() may be called from any thread. Destroy() must
// not overlap any use of the instance. LoadXmlRestriction,
// LoadFormRestriction and XmlRuleToFormRule take no lock and may run on
// several threads at once; each conversion uses only its own parser objects,
// and the XML platform start-up and shut-down are serialised process-wide.
#ifndef FM_CORRELATE_COMMON_RULE_PARSER_H_
#define FM_CORRELATE_COMMON_RULE_PARSER_H_

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/export.h"
#include "fm_correlate_common/rule_content.h"

namespace Orvafm {

// A field, operator or action of the restriction: (number, name).
struct RestrictItem_t {
  int32_t id = 0;
  std::string name;
};

// A condition mode and the numbers of its members.
struct ConditionMode_t {
  int32_t modeId = 0;
  std::list<int32_t> values;
};

// An action mode: the low 8 bits of the numbers of a PARA's name and value.
struct ActionMode_t {
  unsigned char key = 0;
  unsigned char value = 0;
};

// The parsed restriction; every list in file order, duplicates kept.
struct RuleRestrict_t {
  std::list<RestrictItem_t> fieldList;
  std::list<RestrictItem_t> operatorList;
  std::list<RestrictItem_t> actionList;
  std::list<ConditionMode_t> conditionModeList;
  std::list<ActionMode_t> actionModeList;
};

inline bool operator==(const RestrictItem_t& a, const RestrictItem_t& b) {
  return a.id == b.id && a.name == b.name;
}
inline bool operator==(const ConditionMode_t& a, const ConditionMode_t& b) {
  return a.modeId == b.modeId && a.values == b.values;
}
inline bool operator==(const ActionMode_t& a, const ActionMode_t& b) {
  return a.key == b.key && a.value == b.value;
}
inline bool operator==(const RuleRestrict_t& a, const RuleRestrict_t& b) {
  return a.fieldList == b.fieldList && a.operatorList == b.operatorList &&
         a.actionList == b.actionList &&
         a.conditionModeList == b.conditionModeList &&
         a.actionModeList == b.actionModeList;
}

class FMCC_EXPORT CRuleParser {
 public:
  // The process-wide parser. The first call creates it and reads the
  // restriction file named by the central configuration before publishing
  // it; a missing or unreadable file is traced and leaves the restriction
  // empty.
  static CRuleParser* Instance();
  // Deletes the instance. REQUIRES: no other thread uses it.
  static void Destroy();

  CRuleParser();
  ~CRuleParser();
  CRuleParser(const CRuleParser& other);
  CRuleParser& operator=(const CRuleParser& other);

  // Appends the lines of the restriction file at `path` to the restriction text
  // (one blank between lines) and parses the whole text. Returns
  // kResultOk (33000); kResultRestrictFileUnopened (33025) when the file cannot
  // be opened (nothing changes); kResultXmlFailed (33401) when the XML platform
  // does not start or the text is not a well-formed document, in which case the
  // parsed restriction holds the entries read before the error (or stays as it
  // was when the platform did not start).
  long Init(const std::string& path);

  // Why the last Init failed, on one line: "cannot open PATH", or for a
  // text that is not well-formed "line L, column C: <the parser's
  // message>", the position in the file as written (lines and characters
  // counted from 1). Empty after a successful Init, or before any.
  const std::string& RestrictionError() const { return m_restrictError; }

  // Both always return kResultOk (33000) and copy out the restriction text (no
  // line ends) or its parsed form.
  long LoadXmlRestriction(std::string& out) const;
  long LoadFormRestriction(RuleRestrict_t& out) const;

  // The bounds of a rule text: its size in bytes (up to its first NUL) and
  // how deep its elements nest. Read from these settings at every
  // conversion; a missing or non-positive value gives the default.
  static const char kMaxRuleBytesSetting[];  // ".../MaxRuleXmlBytes"
  static const char kMaxRuleDepthSetting[];  // ".../MaxRuleXmlDepth"
  static constexpr int kDefaultMaxRuleBytes = 4 << 20;
  static constexpr int kDefaultMaxRuleDepth = 256;

  // Converts each rule's xmlRule (up to its first NUL byte) into a formal rule
  // appended to `formal`. Returns kResultOk (33000), or
  // kResultXmlFailed (33401) when the XML platform does not start (every rule's
  // id is appended to errors[kResultXmlFailed]) or when rule k is not a
  // well-formed document, expands entities beyond the parser's bound, is longer
  // than the size bound (refused unread) or nests elements deeper than the
  // depth bound (the formal rules of the rules before k are kept; the ids of
  // rule k and every later rule are appended to errors[kResultXmlFailed]; a
  // rule over a bound is traced at level 5). `formal` and `errors` are only
  // appended to; `why`, when given, receives one line saying why the conversion
  // stopped.
  long XmlRuleToFormRule(const std::list<CorrelateRule_t>& rules,
                         std::list<RuleFormal_t>& formal,
                         std::map<long, std::list<long>>& errors) const;
  long XmlRuleToFormRule(const std::list<CorrelateRule_t>& rules,
                         std::list<RuleFormal_t>& formal,
                         std::map<long, std::list<long>>& errors,
                         std::string* why) const;

 private:
  long RestrictFromXmlToForm(const std::string& text);
  // Appends the id of every rule in [from, to) to errors[code].
  void LogErrorObjs(std::list<CorrelateRule_t>::const_iterator& from,
                    std::list<CorrelateRule_t>::const_iterator& to, long code,
                    std::map<long, std::list<long>>& errors) const;

  static std::atomic<CRuleParser*> m_pInstance;
  static ACE_Thread_Mutex m_mtxInst;

  std::string m_xmlRestrict;
  // Where each line of the file begins in m_xmlRestrict, in order.
  std::vector<size_t> m_restrictLineStarts;
  std::string m_restrictError;
  RuleRestrict_t m_formRestrict;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_RULE_PARSER_H_
