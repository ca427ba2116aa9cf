// The SAX handler that collects the rule restriction from its DESC and PARA
// start tags (see rule_parser.h for the format).
//
// One handler serves one parse; it holds no lock.
#ifndef FM_CORRELATE_COMMON_SRC_RULE_RESTRICT_HANDLER_H_
#define FM_CORRELATE_COMMON_SRC_RULE_RESTRICT_HANDLER_H_

#include <xercesc/sax/HandlerBase.hpp>

#include <list>

#include "fm_correlate_common/rule_parser.h"

namespace Orvafm {

class CRuleRestrictHandler : public xercesc::HandlerBase {
 public:
  CRuleRestrictHandler();
  ~CRuleRestrictHandler() override;

  void startElement(const XMLCh* const name,
                    xercesc::AttributeList& attributes) override;

  // Stores the condition mode still open (its values stay collected), then
  // hands out everything collected so far. The reference stays valid until
  // the next call or the handler's destruction.
  RuleRestrict_t& GetRuleRestrict();

 private:
  void StartDesc(xercesc::AttributeList& attributes);
  void StartPara(xercesc::AttributeList& attributes);

  int m_status;               // section 0-5; 0 before the first section keyword
  ConditionMode_t m_curMode;  // modeId 0: no mode open
  std::list<RestrictItem_t> m_fieldList;
  std::list<RestrictItem_t> m_operatorList;
  std::list<RestrictItem_t> m_actionList;
  std::list<ConditionMode_t> m_conditionModes;
  std::list<ActionMode_t> m_actionModes;
  RuleRestrict_t m_result;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SRC_RULE_RESTRICT_HANDLER_H_
