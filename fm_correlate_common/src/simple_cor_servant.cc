#include "fm_correlate_common/simple_cor_servant.h"

#include <string>

#include "fm_correlate_common/simple_cor_mrb_adapter.h"
#include "fm_trace.h"
#include "fmhost/audit.h"
#include "fmhost/orva_msg.h"
#include "fmhost/remote_key.h"
#include "fmhost/text_utils.h"

namespace Orvafm {

const char SimpleCorServant::kObjectKey[] = "SimpleCorrelation";

namespace {

const char kRefusedOperation[] = "Refused_Remote_Call";

// A remote user name as trace text: control characters become '?'.
std::string Printable(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Checks the caller's key. When it is refused: traces, writes the audit
// record of the refused call (target "-1", result 33002, all `total`
// records failed) and raises NO_PERMISSION.
void RequireAccess(const FmIdl::SecurityToken& token, const char* call,
                   unsigned total) {
  const char* offered = token.AccessKey.in();
  if (Orvaremote::CheckAccessKey(offered ? offered : "")) return;
  FM_TRACE(5, "SimpleCorServant::%s: access refused for user \"%s\"", call,
           Printable(token.UserName.in()).c_str());
  std::wstring description = StringToWstring(
      OrvaMsg::instance()->getMsg(
          std::string("/fmAuditInfo/OperationTypeList/") + kRefusedOperation,
          "OperationViewDesc") +
      " (" + call + ")");
  std::wstring targetLabel = StringToWstring(
      OrvaMsg::instance()->getMsg("/log/data/", "targetobject"));
  {
    tagFMAuditInfo record(
        total, 8, L"-1", kRefusedOperation,
        new Orvaaudit::CommAuditInfo(token, description, std::wstring(),
                                     targetLabel, L"ifms_audit", 0, 0));
    record.setResult(33002, total);
  }
  throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
}

}  // namespace

SimpleCorServant::SimpleCorServant() = default;
SimpleCorServant::~SimpleCorServant() = default;

CORBA::Long SimpleCorServant::setRules(
    const FmIdl::SecurityToken& token, CORBA::Long operationType,
    const FmIdl::SimpleCorrelationSeq& rules) {
  RequireAccess(token, "setRules", rules.length());
  return SimpleCorMrbAdapter::setRules(token, operationType, rules);
}

CORBA::Long SimpleCorServant::getRules(const FmIdl::SecurityToken& token,
                                       CORBA::Long ruleCategory,
                                       FmIdl::SimpleCorrelationSeq_out rules) {
  RequireAccess(token, "getRules", 0);
  int rc = SimpleCorMrbAdapter::getRules(ruleCategory, rules);
  // An out sequence always goes back, empty when none could be made.
  if (rules.ptr() == nullptr) rules = new FmIdl::SimpleCorrelationSeq;
  return rc;
}

}  // namespace Orvafm
