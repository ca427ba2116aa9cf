/*
 * Carries rule batches between the CORBA sequences of a remote call and the rule store of their
 * category. For a change, the operation is checked, the store is picked by the first rule's
 * category, and the rules are applied one by one. The accepted rules then go out as text events,
 * and one audit record is written for the whole batch; its result is also what the caller gets.
 * For a query, the store's load result is asked first, then its rules are copied into a new
 * sequence.
 */
#include "fm_correlate_common/simple_cor_mrb_adapter.h"

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"
#include "fm_trace.h"
#include "fmhost/orva_msg.h"
#include "fmhost/text_utils.h"

namespace Orvafm {

namespace {

const char kEventSourceClass[] = "FMNameValueSourceClass";
const char kEventName[] = "EventForPreprocess";

// The audited operation name of (category, operation), or null.
const char* OperationName(long category, long operationType) {
  // The rows follow the rule categories and the columns the operations, both counted from their
  // first constant. The constants must therefore stay consecutive and in this order: the second
  // category with the second operation is names[1][1], "Update_Intermittent_Rule".
  static const char* const names[3][3] = {
      {"Add_Alarm_Freq_Rule", "Update_Alarm_Freq_Rule", "Del_Alarm_Freq_Rule"},
      {"Add_Intermittent_Rule", "Update_Intermittent_Rule",
       "Del_Intermittent_Rule"},
      {"Add_Ack_Uncleared_Rule", "Update_Ack_Uncleared_Rule",
       "Del_Ack_Uncleared_Rule"},
  };
  // Both values index the table below, so anything outside its three rows and columns has to stop
  // here.
  if (category < SIMPLE_COR_ALARM_FREQUENCY ||
      category > SIMPLE_COR_ACK_NOT_CLEAR ||
      operationType < SimpleCorRuleCfg::OP_ADD ||
      operationType > SimpleCorRuleCfg::OP_DELETE)
    return nullptr;
  return names[category - SIMPLE_COR_ALARM_FREQUENCY]
              [operationType - SimpleCorRuleCfg::OP_ADD];
}

}  // namespace

// Looks at the operation only; the rules take no part in the decision.
int SimpleCorMrbAdapter::checkOpType(int operationType,
                                     const SimpleCorrelationSeq& /*rules*/) {
  if (operationType == SimpleCorRuleCfg::OP_ADD ||
      operationType == SimpleCorRuleCfg::OP_UPDATE ||
      operationType == SimpleCorRuleCfg::OP_DELETE)
    return kResultOk;
  FM_TRACE(5, "SimpleCorMrbAdapter::checkOpType: invalid operationType %d",
           operationType);
  return kResultInvalidArgument;
}

// Returns the shared instance of the store, which the caller must not delete, or null for an
// unknown category.
SimpleCorRuleCfg* SimpleCorMrbAdapter::getRuleCfg(int ruleCategory) {
  switch (ruleCategory) {
    case SIMPLE_COR_ALARM_FREQUENCY:
      return AlarmFrequencyRuleCfg::instance();
    case SIMPLE_COR_INTERMITTENT:
      return IntermittentRuleCfg::instance();
    case SIMPLE_COR_ACK_NOT_CLEAR:
      return AckNotClearMgr::instance();
    default:
      FM_TRACE(5, "SimpleCorMrbAdapter::getRuleCfg: invalid ruleCategory %d",
               ruleCategory);
      return nullptr;
  }
}

// The arguments change places here: CountedBatchResult takes the failed count first.
int SimpleCorMrbAdapter::getResult(unsigned total, unsigned failedCount) {
  return CountedBatchResult(failedCount, total);
}

// Does not copy CorelationCategory, so the target keeps the one it was created with. A new field
// of the rule has to be added to both sequence conversions.
void SimpleCorMrbAdapter::convertRule(const SimpleCorrelation& from,
                                      SimpleCorRule& to) {
  to.RuleID = from.RuleID;
  to.GroupID = from.GroupID;
  to.AlarmID = from.AlarmID;
  to.Enabled = from.Enabled;
  to.SecondTimes = from.SecondTimes;
  to.Times = from.Times;
  to.Strategy = from.Strategy;
  to.AlarmCategory = from.AlarmCategory;
  // A null pointer must not be assigned to the rule's string, so it becomes an empty comment.
  const char* comments = from.Comments.in();
  to.Comments = comments ? comments : "";
}

void SimpleCorMrbAdapter::convertRule(const SimpleCorRule& from,
                                      SimpleCorrelation& to) {
  to.RuleID = from.RuleID;
  to.GroupID = from.GroupID;
  to.AlarmID = from.AlarmID;
  to.Enabled = from.Enabled;
  to.SecondTimes = from.SecondTimes;
  to.Times = from.Times;
  to.Strategy = from.Strategy;
  to.CorelationCategory = from.CorelationCategory;
  to.AlarmCategory = from.AlarmCategory;
  // The sequence member takes over the duplicated string and frees it later.
  to.Comments = CORBA::string_dup(from.Comments.c_str());
}

// Writes the numeric fields as one line separated by blanks; the comment is left out. The order is
// the format of the event, so it must not change on this side alone.
void SimpleCorMrbAdapter::convertRule(const SimpleCorRule& from,
                                      std::string& to) {
  // Nine 32-bit numbers of at most 11 characters, 8 blanks and the final NUL need 108 bytes, so
  // nothing is cut.
  char text[160];
  std::snprintf(text, sizeof text, "%d %d %d %d %d %d %d %d %d",
                static_cast<int>(from.CorelationCategory),
                static_cast<int>(from.RuleID), static_cast<int>(from.Enabled),
                static_cast<int>(from.GroupID), static_cast<int>(from.AlarmID),
                static_cast<int>(from.AlarmCategory),
                static_cast<int>(from.SecondTimes),
                static_cast<int>(from.Times), static_cast<int>(from.Strategy));
  to = text;
}

void SimpleCorMrbAdapter::sendNotificationToFmpre(
    int operationType, long ruleCategory, std::list<FMNameValue_t> values) {
  // Only the frequency and intermittent categories have an event base; for the third category
  // nothing is sent.
  int base;
  if (ruleCategory == SIMPLE_COR_ALARM_FREQUENCY)
    base = kFrequencyEventBase;
  else if (ruleCategory == SIMPLE_COR_INTERMITTENT)
    base = kIntermittentEventBase;
  else
    return;
  if (operationType < SimpleCorRuleCfg::OP_ADD ||
      operationType > SimpleCorRuleCfg::OP_DELETE)
    return;
  // The operation is added to the base as an offset from OP_ADD, so an add sends the base itself
  // and an update the next number. The list can be empty, as setRules calls this even when each
  // rule has failed.
  CCommonEventSender::instance()->sendNameValueEvents(
      kEventSourceClass, kEventName,
      base + operationType - SimpleCorRuleCfg::OP_ADD, values);
}

// Besides writing the audit record, this works out the result of the whole batch, which setRules
// returns to its caller.
int SimpleCorMrbAdapter::writeLog(const SecurityToken& token, long ruleCategory,
                                  long operationType, unsigned long total,
                                  unsigned long failedCount, long ruleId,
                                  int result, bool sameResult) {
  const char* name = OperationName(ruleCategory, operationType);
  if (name == nullptr) return kResultInvalidArgument;
  std::wstring target = StringToWstring(LongToString(ruleId));
  CFMAudit::Instance();
  OrvaMsg* msg = OrvaMsg::instance();
  std::wstring description = StringToWstring(
      msg->getMsg(std::string("/fmAuditInfo/OperationTypeList/") + name,
                  "OperationViewDesc"));
  std::wstring targetLabel =
      StringToWstring(msg->getMsg("/log/data/", "targetobject"));
  Orvaaudit::CommAuditInfo* info = new Orvaaudit::CommAuditInfo(
      token, description, std::wstring(), targetLabel, L"ifms_audit", 0, 0);
  tagFMAuditInfo record(static_cast<unsigned>(total), 8, target, name, info);
  // A single rule, or a batch whose rules all ended alike, reports that exact result. A mixed
  // batch reports one made from the counts: with results OK, OK and store full, it is getResult(3,
  // 1).
  int recordResult = (total == 1 || sameResult)
                         ? result
                         : getResult(static_cast<unsigned>(total),
                                     static_cast<unsigned>(failedCount));
  record.setResult(recordResult, static_cast<unsigned>(failedCount));
  return recordResult;
}

int SimpleCorMrbAdapter::setRules(const SecurityToken& token, int operationType,
                                  const SimpleCorrelationSeq& rules) {
  FM_FUNC_TRACE("SimpleCorMrbAdapter::setRules");
  const CORBA::ULong total = rules.length();
  FM_TRACE(5, "SimpleCorMrbAdapter::setRules: total rules %d",
           static_cast<int>(total));
  // An empty batch succeeds with no check, event or audit record, and rules[0] below is sure to
  // exist.
  if (total == 0) return kResultOk;
  int rc = checkOpType(operationType, rules);
  if (rc != kResultOk) return rc;

  // The first rule decides the store for the whole batch; the categories of the later rules are
  // not read.
  const long category = rules[0].CorelationCategory;
  SimpleCorRuleCfg* cfg = getRuleCfg(static_cast<int>(category));
  if (cfg == nullptr) {
    FM_TRACE(5, "SimpleCorMrbAdapter::setRules: setRules failure");
    return kResultInvalidArgument;
  }
  // One rule object serves the whole loop: convertRule overwrites its other fields for each rule
  // and leaves the category alone.
  std::unique_ptr<SimpleCorRule> rule(cfg->createRule());

  unsigned failed = 0;
  int firstResult = kResultOk;
  long firstId = -1;
  bool sameResult = true;
  std::list<FMNameValue_t> values;
  FMNameValue_t nameValue;
  const auto op = static_cast<SimpleCorRuleCfg::Operation>(operationType);
  for (CORBA::ULong j = 0; j < rules.length(); ++j) {
    convertRule(rules[j], *rule);
    long id = 0;
    int result = cfg->setRule(op, *rule, id);
    // The first result is the one the later ones are compared with, and the first id becomes the
    // audit target.
    if (j == 0) {
      firstResult = result;
      firstId = id;
    } else if (result != firstResult) {
      sameResult = false;
    }
    if (result == kResultOk) {
      // For an add, the id was drawn by the store, so it must be put into the rule before the text
      // of the event is made.
      rule->RuleID = static_cast<int32_t>(id);
      convertRule(*rule, nameValue.value);
      values.push_back(nameValue);
    } else {
      ++failed;
      FM_TRACE(5, "SimpleCorMrbAdapter::setRules: cfg->setRule,  return %d",
               result);
    }
  }

  sendNotificationToFmpre(operationType, category, values);
  // The store hands back an id even for an add that fails. When no rule was added, that id names
  // no row, so the audit target is -1.
  if (operationType == SimpleCorRuleCfg::OP_ADD && failed == rules.length())
    firstId = -1;
  return writeLog(token, category, operationType, total, failed, firstId,
                  firstResult, sameResult);
}

int SimpleCorMrbAdapter::getRules(int ruleCategory,
                                  SimpleCorrelationSeq_out rules) {
  FM_FUNC_TRACE("SimpleCorMrbAdapter::getRules");
  SimpleCorrelationSeq* seq = new (std::nothrow) SimpleCorrelationSeq;
  // The out parameter is set before the check, so after a failed allocation it holds null, and on
  // later errors an empty sequence.
  rules = seq;
  if (seq == nullptr) {
    FM_TRACE(5,
             "SimpleCorMrbAdapter::getRules, new SimpleCorrelationSeq failed!");
    return kResultNoMemory;
  }
  SimpleCorRuleCfg* cfg = getRuleCfg(ruleCategory);
  if (cfg == nullptr) {
    FM_TRACE(5, "SimpleCorMrbAdapter::getRules: getRuleCfg returns NULL");
    return kResultInvalidArgument;
  }
  // Without this check, a failed load would look like a category that has no rules.
  const int loaded = cfg->loadResult();
  if (loaded != kResultOk) {
    FM_TRACE(5,
             "SimpleCorMrbAdapter::getRules: the rules of kind %d were "
             "not loaded (%d)",
             ruleCategory, loaded);
    return loaded;
  }
  std::vector<SimpleCorRule> all;
  // The store copies its rules under its lock, so the conversion below runs without holding it.
  cfg->getAllRules(all);
  seq->length(static_cast<CORBA::ULong>(all.size()));
  for (CORBA::ULong i = 0; i < all.size(); ++i) convertRule(all[i], (*seq)[i]);
  return kResultOk;
}

}  // namespace Orvafm
