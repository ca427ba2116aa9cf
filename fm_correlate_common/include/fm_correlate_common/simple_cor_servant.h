// The servant of the remote rule interface (FmIdl::SimpleCorrelationMgr).
//
// Every call is checked before anything else: the token's access key must
// equal the key in the file named by "/orva/ifms/remote/KeyFile"
// (Orvaremote::CheckAccessKey). A wrong or missing key raises
// CORBA::NO_PERMISSION, writes an audit record "Refused_Remote_Call" with
// the caller's user name, and changes nothing. Accepted calls go to
// SimpleCorMrbAdapter. The key is never traced or stored.
//
// A host serves it with Orvaremote::CorbaServer:
//
//   Orvafm::SimpleCorServant servant;
//   Orvaremote::CorbaServer server;
//   server.start(&servant, Orvafm::SimpleCorServant::kObjectKey);
//
// Thread-safe: calls run on the ORB's threads, any number at once.
#ifndef FM_CORRELATE_COMMON_SIMPLE_COR_SERVANT_H_
#define FM_CORRELATE_COMMON_SIMPLE_COR_SERVANT_H_

#include "fm_correlate_common/export.h"
#include "fmhost_idl/simple_correlation.hh"

namespace Orvafm {

class FMCC_EXPORT SimpleCorServant : public POA_FmIdl::SimpleCorrelationMgr {
 public:
  // The object key the servant is served under ("SimpleCorrelation").
  static const char kObjectKey[];

  SimpleCorServant();
  ~SimpleCorServant() override;

  CORBA::Long setRules(const FmIdl::SecurityToken& token,
                       CORBA::Long operationType,
                       const FmIdl::SimpleCorrelationSeq& rules) override;
  CORBA::Long getRules(const FmIdl::SecurityToken& token,
                       CORBA::Long ruleCategory,
                       FmIdl::SimpleCorrelationSeq_out rules) override;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SIMPLE_COR_SERVANT_H_
