/*
 * Collects the lists of a rule restriction while the parser reports start tags. A DESC tag selects
 * a section or opens a numbered condition mode, and each PARA tag after it is stored according to
 * the section then in force. End tags are not looked at, so only document order matters, not
 * nesting. The result is assembled when it is fetched after the parse.
 */
#include "rule_restrict_handler.h"

#include <xercesc/sax/AttributeList.hpp>

#include <string>

#include "fm_trace.h"
#include "fmhost/text_utils.h"
#include "xml_parse_session.h"

namespace Orvafm {

namespace {
enum Section {
  kNone = 0,
  kFields = 1,
  kOperators = 2,
  kActions = 3,
  kConditionModes = 4,
  kActionModes = 5
};
}  // namespace

CRuleRestrictHandler::CRuleRestrictHandler() : m_status(kNone) {
  FM_FUNC_TRACE("CRuleRestrictHandler::CRuleRestrictHandler");
  m_curMode.modeId = 0;
}

CRuleRestrictHandler::~CRuleRestrictHandler() {}

void CRuleRestrictHandler::startElement(const XMLCh* const name,
                                        xercesc::AttributeList& attributes) {
  const std::string tag = XmlToLocal(name);
  if (tag == "DESC")
    StartDesc(attributes);
  else if (tag == "PARA")
    StartPara(attributes);
}

void CRuleRestrictHandler::StartDesc(xercesc::AttributeList& attributes) {
  // A DESC rejected here leaves the section as it was, so following PARA tags still go to the
  // previous one.
  if (attributes.getLength() != 1) {
    FM_TRACE(3, "rule parse error: DESC attr length!=1");
    return;
  }
  const std::string v = XmlToLocal(attributes.getValue(XMLSize_t{0}));
  if (v == "FieldList") {
    m_status = kFields;
  } else if (v == "OperatorList") {
    m_status = kOperators;
  } else if (v == "ActionList") {
    m_status = kActions;
  } else if (v == "ConditionMode") {
    m_status = kConditionModes;
  } else if (v == "ActionMode") {
    m_status = kActionModes;
  } else {
    // A mode number, in any section: close the open mode, open this one.
    if (m_curMode.modeId != 0) {
      // With mode 3 open and value 7 collected, a DESC "4" stores mode 3 with {7}, then opens mode
      // 4 with no values. Section keywords do not close a mode; it stays open until the next
      // number or GetRuleRestrict().
      m_conditionModes.push_back(m_curMode);
      m_curMode.values.clear();
    }
    m_curMode.modeId = LenientToInt32(v);
  }
}

void CRuleRestrictHandler::StartPara(xercesc::AttributeList& attributes) {
  if (attributes.getLength() != 2) {
    FM_TRACE(3, "rule parse error: PARA attr length!=2");
    return;
  }
  const std::string n = XmlToLocal(attributes.getValue(XMLSize_t{0}));
  const std::string t = XmlToLocal(attributes.getValue(XMLSize_t{1}));
  RestrictItem_t item;
  item.id = LenientToInt32(t);
  item.name = n;
  switch (m_status) {
    case kFields:
      m_fieldList.push_back(item);
      break;
    case kOperators:
      m_operatorList.push_back(item);
      break;
    case kActions:
      m_actionList.push_back(item);
      break;
    case kConditionModes:
      m_curMode.values.push_back(item.id);
      break;
    case kActionModes: {
      ActionMode_t mode;
      // Keeps the low byte only: 257 becomes 1 and -1 becomes 255.
      mode.key = static_cast<unsigned char>(LenientToInt32(n) & 0xff);
      mode.value = static_cast<unsigned char>(item.id & 0xff);
      m_actionModes.push_back(mode);
      break;
    }
    default:
      // Before the first section keyword a PARA has no list to go to and is dropped.
      break;
  }
}

RuleRestrict_t& CRuleRestrictHandler::GetRuleRestrict() {
  FM_FUNC_TRACE("CRuleRestrictHandler::GetRuleRestrict");
  if (m_curMode.modeId != 0) {
    m_conditionModes.push_back(m_curMode);
    // Marks the mode as closed, so that a second call does not store it again.
    m_curMode.modeId = 0;
  }
  m_result.fieldList = m_fieldList;
  m_result.operatorList = m_operatorList;
  m_result.actionList = m_actionList;
  m_result.conditionModeList = m_conditionModes;
  m_result.actionModeList = m_actionModes;
  return m_result;
}

}  // namespace Orvafm
