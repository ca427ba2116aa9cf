// The servant of the remote rule interface (FmIdl::SimpleCorrelationMgr).
//
// Every call is checked before anything else: the token's access key must
// equal the key in the file named by "/orva/ifms/remote/KeyFile"
// (Orvaremote::CheckAccessKey). A wrong or missing key raises
// CORBA::NO_PERMISSION and changes nothing, every time. Accepted calls go to
// SimpleCorMrbAdapter. The key is never traced or stored.
//
// What a refused call leaves behind is bounded, since its caller is not known:
// its user name is cut to 64 bytes before it is audited or traced (a cut name
// ends in "..."), and each peer address (CorbaServer::CallerAddress) gets at
// most one audit record "Refused_Remote_Call" and one level-5 trace line a
// second. The first refused call of a peer is recorded at once; the calls
// within the second after a record are counted, and the next record stands for
// them too: its Total and FailedCount are the number of refused calls it stands
// for, its Description names the call, the peer and that number, its Target is
// "-1" and its Result kResultFailed (33002). At most 256 peers are told apart
// at once; further ones share one record "(other peers)". The destructor (or
// flushRefusals()) records the calls counted but not yet recorded.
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

#include <atomic>
#include <memory>

#include "fm_correlate_common/export.h"
#include "fmhost_idl/simple_correlation.hh"

namespace Orvafm {

class RefusedCallLog;

class FMCC_EXPORT SimpleCorServant : public POA_FmIdl::SimpleCorrelationMgr {
 public:
  // The object key the servant is served under ("SimpleCorrelation").
  static const char kObjectKey[];

  SimpleCorServant();
  // Records the refused calls not yet recorded (see flushRefusals()).
  ~SimpleCorServant() override;
  SimpleCorServant(const SimpleCorServant&) = delete;
  SimpleCorServant& operator=(const SimpleCorServant&) = delete;

  CORBA::Long setRules(const FmIdl::SecurityToken& token,
                       CORBA::Long operationType,
                       const FmIdl::SimpleCorrelationSeq& rules) override;
  CORBA::Long getRules(const FmIdl::SecurityToken& token,
                       CORBA::Long ruleCategory,
                       FmIdl::SimpleCorrelationSeq_out rules) override;

  // Writes an audit record (and a trace line) for each peer whose refused
  // calls were counted but not yet recorded.
  void flushRefusals();

  // Calls refused, and user names of refused calls that were cut, since
  // construction (for a host's metrics).
  long refusedCalls() const;
  long textsCut() const;

 private:
  void RequireAccess(const FmIdl::SecurityToken& token, const char* call);

  std::unique_ptr<RefusedCallLog> refused_;
  std::atomic<long> cut_{0};
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SIMPLE_COR_SERVANT_H_
