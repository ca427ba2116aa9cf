// One rule's XML text converted into a formal rule: the conversion either
// gives exactly one formal rule and no error, or lists the rule under 33401
// and gives none.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "fm_correlate_common/rule_parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fmcc_fuzz::QuietTrace();
  fmcc_fuzz::XmlNoExternalAccess::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fmcc_fuzz::Check;
  Orvafm::CorrelateRule_t rule;
  rule.id.setAdvRuleID(7);
  rule.ruleName = "fuzz";
  rule.xmlRule.assign(reinterpret_cast<const char*>(data), size);
  std::list<Orvafm::RuleFormal_t> formal;
  std::map<long, std::list<long>> errors;
  const long ret =
      Orvafm::CRuleParser().XmlRuleToFormRule({rule}, formal, errors);
  if (ret == 33000) {
    Check(formal.size() == 1 && errors.empty(), "success without one rule");
    Check(formal.front().ruleId == 7 && formal.front().name == "fuzz",
          "formal rule lost its identity");
  } else {
    Check(ret == 33401, "unexpected result code");
    Check(formal.empty(), "failed rule gave a formal rule");
    Check(errors == (std::map<long, std::list<long>>{{33401, {7}}}),
          "failed rule not listed under 33401");
  }
  return 0;
}
