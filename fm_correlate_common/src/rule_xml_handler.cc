/*
 * Turns the start tags of a rule document into objects, conditions and actions. DESC tags move a
 * small state machine of section and list kind, and PARA tags fill the scratch record of the
 * current section. A closing key, AlarmID or Value, copies that record into its list, so keys must
 * come before the one that closes their entry. The caller takes the lists after each parse and
 * then clears them for the next document.
 */
#include "rule_xml_handler.h"

#include <xercesc/sax/AttributeList.hpp>

#include <string>

#include "fm_trace.h"
#include "fmhost/text_utils.h"
#include "xml_parse_session.h"

namespace Orvafm {

namespace {

enum Section {
  kNone = 0,
  kHead = 1,
  kObjects = 2,
  kConditions = 3,
  kActions = 4
};
// Kept apart from the section because it must outlast it: the kind set before an object list still
// decides, in the action section, which object numbers the actions apply to.
enum ListKind { kNoKind = 0, kRoot = 1, kCorrelative = 2 };

const char kNotInSection[] =
    "CRuleXMLHandler::startElement: status error, not in proper section.";

}  // namespace

CRuleXMLHandler::CRuleXMLHandler() : m_status(kNone), m_listKind(kNoKind) {}

CRuleXMLHandler::~CRuleXMLHandler() {}

// Names and keys are compared in the parser's 16-bit form: the comparison of
// the 8-bit forms gives the same answer. Only values that are used are
// converted.
void CRuleXMLHandler::startElement(const XMLCh* const name,
                                   xercesc::AttributeList& attributes) {
  if (XmlEquals(name, u"DESC"))
    StartDesc(attributes);
  else if (XmlEquals(name, u"PARA"))
    StartPara(attributes);
}

void CRuleXMLHandler::StartDesc(xercesc::AttributeList& attributes) {
  if (attributes.getLength() != 1) {
    FM_TRACE(5, "rule parse error: DESC attr length!=1");
    return;
  }
  const XMLCh* v = attributes.getValue(XMLSize_t{0});
  if (XmlEquals(v, u"Head")) {
    // StartPara() ignores PARA tags in this section.
    m_status = kHead;
  } else if (XmlEquals(v, u"RootObjectListAndAction")) {
    m_listKind = kRoot;
  } else if (XmlEquals(v, u"CorrelativeObjectListAndAction")) {
    m_listKind = kCorrelative;
  } else if (XmlEquals(v, u"RootObjectList") ||
             XmlEquals(v, u"CorrelativeObjectList")) {
    m_status = kObjects;
  } else if (XmlEquals(v, u"ConditionList")) {
    m_status = kConditions;
  } else if (XmlEquals(v, u"ActionList") || XmlEquals(v, u"Action")) {
    m_status = kActions;
  } else if (m_status == kObjects) {
    // Only the number is noted here; the object is stored when its AlarmID arrives. Without a list
    // kind the object can still be stored, but its number joins neither id list, so no action is
    // generated for it.
    m_curObject.objectId = XmlToInt32(v);
    if (m_listKind == kRoot)
      m_rootObjIds.push_back(m_curObject.objectId);
    else if (m_listKind == kCorrelative)
      m_corObjIds.push_back(m_curObject.objectId);
    else
      FM_TRACE(5, "%s", kNotInSection);
  }
}

void CRuleXMLHandler::StartPara(xercesc::AttributeList& attributes) {
  // A PARA without any attribute has no key: nothing to do.
  const XMLSize_t count = attributes.getLength();
  if (count == 0) return;
  // Leaves before any value is fetched or converted when the section has no use for it.
  if (m_status != kObjects && m_status != kConditions && m_status != kActions)
    return;
  const XMLCh* k = attributes.getValue(XMLSize_t{0});
  // The value: the second attribute of a PARA with exactly two, else empty.
  const XMLCh* t = count == 2 ? attributes.getValue(XMLSize_t{1}) : nullptr;

  if (m_status == kObjects) {
    if (XmlEquals(k, u"GroupID")) {
      m_curObject.alarm.groupId = XmlToInt32(t);
    } else if (XmlEquals(k, u"AlarmID")) {
      m_curObject.alarm.alarmId = XmlToInt32(t);
      // AlarmID completes an object, and the record is not reset. Under one object number, GroupID
      // 5, AlarmID 7 and AlarmID 8 store two objects, (5, 7) and (5, 8).
      m_objects.push_back(m_curObject);
      FM_TRACE(3, "alarm name (%d, %d) detected.", m_curObject.alarm.groupId,
               m_curObject.alarm.alarmId);
    }
  } else if (m_status == kConditions) {
    if (XmlEquals(k, u"Object1"))
      m_curCondition.object1 = XmlToInt32(t);
    else if (XmlEquals(k, u"Object2"))
      m_curCondition.object2 = XmlToInt32(t);
    else if (XmlEquals(k, u"FieldID"))
      m_curCondition.fieldId = XmlToInt32(t);
    else if (XmlEquals(k, u"OperationID"))
      m_curCondition.operationId = XmlToInt32(t);
    else if (XmlEquals(k, u"PropName1"))
      XmlToLocal(t, m_curCondition.propName1);
    else if (XmlEquals(k, u"PropName2"))
      XmlToLocal(t, m_curCondition.propName2);
    else if (XmlEquals(k, u"Value")) {
      XmlToLocal(t, m_curCondition.value);
      // Value completes the condition; keys that follow it already belong to the next one.
      m_conditions.push_back(m_curCondition);
    }
  } else {
    if (XmlEquals(k, u"ActionID")) {
      m_curAction.actionId = XmlToInt32(t);
    } else if (XmlEquals(k, u"Value")) {
      FM_TRACE(3, "parse action value");
      XmlToLocal(t, m_curAction.value);
      const std::list<int32_t>* ids;
      if (m_listKind == kRoot) {
        FM_TRACE(3,
                 "CRuleXMLHandler::startElement: root action will be "
                 "generated.");
        ids = &m_rootObjIds;
      } else if (m_listKind == kCorrelative) {
        FM_TRACE(3,
                 "CRuleXMLHandler::startElement: cor action will be "
                 "generated.");
        ids = &m_corObjIds;
      } else {
        FM_TRACE(5, "%s", kNotInSection);
        // The value stays in the scratch record, but without a kind there are no objects to apply
        // it to.
        return;
      }
      // One action per object number seen so far for this kind: numbers 1 and 2 with ActionID 4
      // give two actions, for objects 1 and 2. Numbers listed after this point do not get the
      // action, and an empty list yields none.
      for (int32_t n : *ids) {
        m_curAction.objectId = n;
        m_actions.push_back(m_curAction);
        FM_TRACE(3,
                 "CRuleXMLHandler::startElement: obj %d action %d generated.",
                 n, m_curAction.actionId);
      }
    }
  }
}

RuleContent_t& CRuleXMLHandler::getRuleContent() {
  FM_FUNC_TRACE("CRuleXMLHandler::getRuleContent");
  // Assignment replaces the previous content, and the lists remain, so a repeated call gives the
  // same result.
  m_content.objects = m_objects;
  m_content.conditions = m_conditions;
  m_content.actions = m_actions;
  return m_content;
}

void CRuleXMLHandler::AddRuleContent(RuleContentBatch& batch) const {
  FM_FUNC_TRACE("CRuleXMLHandler::getRuleContent");
  // REQUIRES: batch.AddRule() for this document before, since entries are counted on the newest
  // rule. The order within each list must be kept; the three lists go to separate arrays.
  for (const RuleObject_t& o : m_objects) batch.AddObject(o);
  for (const RuleCondition_t& c : m_conditions) batch.AddCondition(c);
  for (const RuleAction_t& a : m_actions) batch.AddAction(a);
}

// Needed between two documents: without it the next rule would also receive the objects,
// conditions and actions of the one before, and its actions would be generated for the earlier
// object numbers too.
void CRuleXMLHandler::Clear() {
  FM_FUNC_TRACE("CRuleXMLHandler::Clear");
  m_status = kNone;
  m_listKind = kNoKind;
  m_objects.clear();
  m_conditions.clear();
  m_actions.clear();
  m_rootObjIds.clear();
  m_corObjIds.clear();
}

}  // namespace Orvafm
