// Advanced correlation rules: the identifier, the rule record and the row of
// the inner rule table.
//
// Value types; not thread-safe. Copying a CorrelateRule_t rebuilds its class
// keys from the class-type setting in force at the time of copying.
#ifndef FM_CORRELATE_COMMON_CORRELATE_RULE_H_
#define FM_CORRELATE_COMMON_CORRELATE_RULE_H_

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "fm_correlate_common/export.h"
#include "fmhost/alarm_info.h"

namespace Orvafm {

// A rule error map: result code -> identifiers of the rules that failed with
// it, in order of occurrence. Operations only append; the caller owns it.
typedef std::map<long, std::list<long>> RuleErrorMap;

// Identifies an inner rule (innerId) or an advanced rule (advId); the other
// field is -1.
class FMCC_EXPORT CorRuleID_t {
 public:
  CorRuleID_t() : innerId(-1), advId(-1) {}
  CorRuleID_t(long inner, long adv)
      : innerId(static_cast<int32_t>(inner)),
        advId(static_cast<int32_t>(adv)) {}
  CorRuleID_t(const CorRuleID_t&) = default;
  CorRuleID_t& operator=(const CorRuleID_t&) = default;

  // advId when it is not -1, else innerId.
  long getRuleID() const { return advId != -1 ? advId : innerId; }
  void setInnerRuleID(long id) {
    innerId = static_cast<int32_t>(id);
    advId = -1;
  }
  void setAdvRuleID(long id) {
    advId = static_cast<int32_t>(id);
    innerId = -1;
  }
  // "INNER:<innerId>" when advId is -1, else "ADV:<advId>".
  std::string getTraceRuleID() const;

  int32_t innerId;
  int32_t advId;
};

FMCC_EXPORT bool operator==(const CorRuleID_t& a, const CorRuleID_t& b);
FMCC_EXPORT bool operator!=(const CorRuleID_t& a, const CorRuleID_t& b);
// By innerId, then advId (signed).
FMCC_EXPORT bool operator<(const CorRuleID_t& a, const CorRuleID_t& b);

struct InnerCorRuleAttr_t;

class FMCC_EXPORT CorrelateRule_t {
 public:
  CorrelateRule_t();
  ~CorrelateRule_t();
  // Copy every field but classKeys, then convertClassKey().
  CorrelateRule_t(const CorrelateRule_t& other);
  CorrelateRule_t& operator=(const CorrelateRule_t& other);

  // Turns an inner-rule row into this rule.
  void convert(const InnerCorRuleAttr_t& attr);
  // Rebuilds classKeys from almInfos: the alarms themselves when correlation
  // works by alarm class type, else (group id, -1) per alarm.
  void convertClassKey();
  // "ADV:12;3,1007;3,1008;" — the trace id, then each class key.
  std::string toString() const;

  CorRuleID_t id;
  std::string ruleName;
  std::string xmlRule;
  std::list<AlarmInfo_t> almInfos;
  int32_t rulePeriod;
  signed char ruleLoad;  // non-zero: enabled
  int32_t rulePriority;
  std::string hmRule;
  int32_t packageId;
  std::set<AlarmInfo_t> classKeys;
};

// One row of the inner rule table.
struct FMCC_EXPORT InnerCorRuleAttr_t {
  InnerCorRuleAttr_t();

  int32_t ruleId;
  int32_t packageId;
  std::string name;
  std::string ruleKey;
  std::string ruleContent;
  signed char type;
  std::string corAlarms;
  std::list<AlarmInfo_t> almInfos;
  int32_t rulePeriod;
  signed char active;
  std::string reservedText1;  // not read from the table
  std::string reservedText2;  // not read from the table
  signed char reservedFlag1;  // not read from the table
  std::string item1;
  signed char reservedFlag2;  // not read from the table
  signed char reservedFlag3;  // not read from the table
  std::string reservedText3;  // not read from the table
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_CORRELATE_RULE_H_
