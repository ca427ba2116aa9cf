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
enum ListKind { kNoKind = 0, kRoot = 1, kCorrelative = 2 };

const char kNotInSection[] =
    "CRuleXMLHandler::startElement: status error, not in proper section.";

}  // namespace

CRuleXMLHandler::CRuleXMLHandler() : m_status(kNone), m_listKind(kNoKind) {}

CRuleXMLHandler::~CRuleXMLHandler() {}

void CRuleXMLHandler::startElement(const XMLCh* const name,
                                   xercesc::AttributeList& attributes) {
  const std::string tag = XmlToLocal(name);
  if (tag == "DESC")
    StartDesc(attributes);
  else if (tag == "PARA")
    StartPara(attributes);
}

void CRuleXMLHandler::StartDesc(xercesc::AttributeList& attributes) {
  if (attributes.getLength() != 1) {
    FM_TRACE(5, "rule parse error: DESC attr length!=1");
    return;
  }
  const std::string v = XmlToLocal(attributes.getValue(XMLSize_t{0}));
  if (v == "Head") {
    m_status = kHead;
  } else if (v == "RootObjectListAndAction") {
    m_listKind = kRoot;
  } else if (v == "CorrelativeObjectListAndAction") {
    m_listKind = kCorrelative;
  } else if (v == "RootObjectList" || v == "CorrelativeObjectList") {
    m_status = kObjects;
  } else if (v == "ConditionList") {
    m_status = kConditions;
  } else if (v == "ActionList" || v == "Action") {
    m_status = kActions;
  } else if (m_status == kObjects) {
    m_curObject.objectId = LenientToInt32(v);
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
  const std::string k = XmlToLocal(attributes.getValue(XMLSize_t{0}));
  const std::string t = count == 2
                            ? XmlToLocal(attributes.getValue(XMLSize_t{1}))
                            : std::string();

  if (m_status == kObjects) {
    if (k == "GroupID") {
      m_curObject.alarm.groupId = LenientToInt32(t);
    } else if (k == "AlarmID") {
      m_curObject.alarm.alarmId = LenientToInt32(t);
      m_objects.push_back(m_curObject);
      FM_TRACE(3, "alarm name (%d, %d) detected.", m_curObject.alarm.groupId,
               m_curObject.alarm.alarmId);
    }
  } else if (m_status == kConditions) {
    if (k == "Object1")
      m_curCondition.object1 = LenientToInt32(t);
    else if (k == "Object2")
      m_curCondition.object2 = LenientToInt32(t);
    else if (k == "FieldID")
      m_curCondition.fieldId = LenientToInt32(t);
    else if (k == "OperationID")
      m_curCondition.operationId = LenientToInt32(t);
    else if (k == "PropName1")
      m_curCondition.propName1 = t;
    else if (k == "PropName2")
      m_curCondition.propName2 = t;
    else if (k == "Value") {
      m_curCondition.value = t;
      m_conditions.push_back(m_curCondition);
    }
  } else if (m_status == kActions) {
    if (k == "ActionID") {
      m_curAction.actionId = LenientToInt32(t);
    } else if (k == "Value") {
      FM_TRACE(3, "parse action value");
      m_curAction.value = t;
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
        return;
      }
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
  m_content.objects = m_objects;
  m_content.conditions = m_conditions;
  m_content.actions = m_actions;
  return m_content;
}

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
