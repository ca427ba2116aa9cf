/*
 * Answers the remote calls on the rules: the caller's key is checked first, and only then does the
 * call go on to the adapter, whose result is returned as it is. A refused call ends in an
 * exception and is handed to the refusal log, which passes its entries to Record for the trace and
 * the audit. The destructor flushes that log, so entries it still holds are not lost.
 */
#include "fm_correlate_common/simple_cor_servant.h"

#include <string>

#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_mrb_adapter.h"
#include "fm_trace.h"
#include "fmhost/audit.h"
#include "fmhost/corba_server.h"
#include "fmhost/orva_msg.h"
#include "fmhost/remote_key.h"
#include "fmhost/text_utils.h"
#include "refused_call_log.h"

namespace Orvafm {

const char SimpleCorServant::kObjectKey[] = "SimpleCorrelation";

namespace {

const char kRefusedOperation[] = "Refused_Remote_Call";

// A remote user name as trace text: control characters become '?'.
std::string Printable(const std::string& text) {
  std::string out = text;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, and UTF-8
  // names would turn into question marks.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Traces and audits one entry of the refusal log.
void Record(const RefusedCallLog::Entry& e) {
  // One entry can stand for several calls: 12 adds "; stands for 12 refused calls", while a single
  // call adds nothing.
  const std::string count =
      e.calls == 1
          ? std::string()
          : "; stands for " + std::to_string(e.calls) + " refused calls";
  FM_TRACE(5, "SimpleCorServant::%s: access refused for user \"%s\" from %s%s",
           e.call.c_str(), Printable(e.userName).c_str(), e.peer.c_str(),
           count.c_str());
  std::wstring description = StringToWstring(
      OrvaMsg::instance()->getMsg(
          std::string("/fmAuditInfo/OperationTypeList/") + kRefusedOperation,
          "OperationViewDesc") +
      " (" + e.call + " from " + e.peer + count + ")");
  std::wstring targetLabel = StringToWstring(
      OrvaMsg::instance()->getMsg("/log/data/", "targetobject"));
  // The record is made from the cut name; the offered key is not copied.
  FmIdl::SecurityToken caller;
  caller.UserName = CORBA::string_dup(e.userName.c_str());
  caller.AccessKey = CORBA::string_dup("");
  const unsigned calls = static_cast<unsigned>(e.calls);
  tagFMAuditInfo record(
      calls, 8, L"-1", kRefusedOperation,
      new Orvaaudit::CommAuditInfo(caller, description, std::wstring(),
                                   targetLabel, L"ifms_audit", 0, 0));
  // Total and failed count are the same number, as each call of the entry was refused.
  record.setResult(kResultFailed, calls);
}

}  // namespace

SimpleCorServant::SimpleCorServant() : refused_(new RefusedCallLog(&Record)) {}

SimpleCorServant::~SimpleCorServant() { flushRefusals(); }

void SimpleCorServant::flushRefusals() { refused_->Flush(); }

long SimpleCorServant::refusedCalls() const {
  return static_cast<long>(refused_->refusedCount());
}

long SimpleCorServant::textsCut() const { return cut_.load(); }

// Checks the caller's key; a refused call is counted (and recorded as the
// log decides) and raises NO_PERMISSION.
void SimpleCorServant::RequireAccess(const FmIdl::SecurityToken& token,
                                     const char* call) {
  const char* offered = token.AccessKey.in();
  if (Orvaremote::CheckAccessKey(offered ? offered : "")) return;
  bool cut = false;
  // The name comes from a caller who has not been accepted, so its length is bounded before the
  // log keeps it.
  const std::string user =
      CutCallerText(token.UserName.in(), kMaxRefusedUserNameBytes, &cut);
  if (cut) ++cut_;
  refused_->Refused(Orvaremote::CorbaServer::CallerAddress(), user, call);
  // COMPLETED_NO tells the client that the operation was not carried out.
  throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
}

CORBA::Long SimpleCorServant::setRules(
    const FmIdl::SecurityToken& token, CORBA::Long operationType,
    const FmIdl::SimpleCorrelationSeq& rules) {
  // Throws on refusal, so the adapter is not reached without a valid key.
  RequireAccess(token, "setRules");
  return SimpleCorMrbAdapter::setRules(token, operationType, rules);
}

CORBA::Long SimpleCorServant::getRules(const FmIdl::SecurityToken& token,
                                       CORBA::Long ruleCategory,
                                       FmIdl::SimpleCorrelationSeq_out rules) {
  RequireAccess(token, "getRules");
  // The adapter leaves a null sequence only when its allocation failed; rc still reports that
  // error after the replacement below.
  int rc = SimpleCorMrbAdapter::getRules(ruleCategory, rules);
  // An out sequence always goes back, empty when none could be made.
  if (rules.ptr() == nullptr) rules = new FmIdl::SimpleCorrelationSeq;
  return rc;
}

}  // namespace Orvafm
