// The SAX handler that turns a rule's XML text into its content.
//
// Only DESC and PARA start tags count, in document order; attributes are used
// by position. DESC carries a section keyword ("Head", "RootObjectList",
// "CorrelativeObjectList", "ConditionList", "ActionList", "Action"), an
// object-list kind ("RootObjectListAndAction",
// "CorrelativeObjectListAndAction") or, in an object list, an object number.
// PARA carries a key and a value of the current section. Section and kind
// are independent of each other.
//
// The current object, condition and action are scratch records overwritten
// field by field and never reset, not even by Clear(): a field a later entry
// does not give keeps its previous value, also into the next document.
//
// One handler serves one parse at a time; it holds no lock.
#ifndef FM_CORRELATE_COMMON_SRC_RULE_XML_HANDLER_H_
#define FM_CORRELATE_COMMON_SRC_RULE_XML_HANDLER_H_

#include <xercesc/sax/HandlerBase.hpp>

#include <list>

#include "fm_correlate_common/rule_content.h"
#include "rule_content_batch.h"

namespace Orvafm {

class CRuleXMLHandler : public xercesc::HandlerBase {
 public:
  CRuleXMLHandler();
  ~CRuleXMLHandler() override;

  void startElement(const XMLCh* const name,
                    xercesc::AttributeList& attributes) override;

  // Copies the objects, conditions and actions of the document into the
  // handed-out content; the reference stays valid until the next call or
  // the handler's destruction.
  RuleContent_t& getRuleContent();
  // The getRuleContent() step of a batch conversion: adds the document's
  // objects, conditions and actions to the newest rule of `batch` instead of
  // copying them into the handed-out content, which stays as it was. Traced
  // as getRuleContent.
  void AddRuleContent(RuleContentBatch& batch) const;
  // Resets section and kind and empties the document's lists and object
  // numbers; the scratch records and the handed-out content stay.
  void Clear();

 private:
  void StartDesc(xercesc::AttributeList& attributes);
  void StartPara(xercesc::AttributeList& attributes);

  int m_status;  // 0 none, 1 head, 2 object list, 3 conditions, 4 actions
  RuleObject_t m_curObject;
  std::list<RuleObject_t> m_objects;
  RuleCondition_t m_curCondition;
  std::list<RuleCondition_t> m_conditions;
  RuleAction_t m_curAction;
  std::list<RuleAction_t> m_actions;
  RuleContent_t m_content;
  int m_listKind;  // 0 none, 1 root, 2 correlative
  std::list<int32_t> m_rootObjIds;
  std::list<int32_t> m_corObjIds;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SRC_RULE_XML_HANDLER_H_
