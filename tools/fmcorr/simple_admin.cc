/*
 * Lists and changes simple rules either in this process or through a CORBA server, behind the same
 * two calls. The constructor picks the path: an empty remote opens the database and leaves r_
 * null, any other value reads the access key, starts an ORB and fills r_. List and Apply test r_
 * to choose between the local adapter and CallRemote, which turns CORBA exceptions into
 * CommandError. Both paths use the same wire sequences, converted by ToWire and FromWire, and
 * result codes pass through unchanged.
 */
#include "simple_admin.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>

#include "arg_checks.h"
#include "commands.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_mrb_adapter.h"
#include "fm_correlate_common/simple_cor_servant.h"
#include "fmhost/db_maintain.h"
#include "fmhost/remote_key.h"
#include "fmhost/setting.h"
#include "fmhost_idl/simple_correlation.hh"
#include "simple_rules.h"

namespace fmcorr {

namespace {

// Uses the real user id, not the effective one. An id without a password entry gives
// "fmcorr:unknown"; the name is copied at once because getpwuid returns storage that a later call
// may overwrite.
std::string UserName() {
  const struct passwd* pw = getpwuid(getuid());
  return std::string("fmcorr:") + (pw != nullptr ? pw->pw_name : "unknown");
}

FmIdl::SimpleCorrelationSeq ToWire(
    int kind, const std::vector<Orvafm::SimpleCorRule>& rules) {
  FmIdl::SimpleCorrelationSeq seq;
  seq.length(static_cast<CORBA::ULong>(rules.size()));
  for (size_t i = 0; i < rules.size(); ++i) {
    // Works on a copy, so the category set for the wire does not change the caller's rule.
    Orvafm::SimpleCorRule r = rules[i];
    r.CorelationCategory = kind;
    Orvafm::SimpleCorMrbAdapter::convertRule(r,
                                             seq[static_cast<CORBA::ULong>(i)]);
  }
  return seq;
}

std::vector<Orvafm::SimpleCorRule> FromWire(
    const FmIdl::SimpleCorrelationSeq& seq) {
  std::vector<Orvafm::SimpleCorRule> out(seq.length());
  for (CORBA::ULong i = 0; i < seq.length(); ++i) {
    Orvafm::SimpleCorMrbAdapter::convertRule(seq[i], out[i]);
    out[i].CorelationCategory = seq[i].CorelationCategory;
  }
  return out;
}

// What a failed remote call says, in one line; `failed` starts it unless
// the call timed out.
std::string Why(const CORBA::Exception& e, const std::string& remote,
                int timeoutSeconds, const std::string& failed) {
  // The downcast gives null for another exception type, so the minor code is read only after that
  // test. A call that timed out can arrive as either type.
  const auto* transient = CORBA::TRANSIENT::_downcast(&e);
  if (CORBA::TIMEOUT::_downcast(&e) != nullptr ||
      (transient != nullptr &&
       transient->minor() == omni::TRANSIENT_CallTimedout))
    return remote + " did not answer within " + std::to_string(timeoutSeconds) +
           " s (--remote-timeout)";
  return failed + e._name();
}

}  // namespace

struct SimpleAdmin::Remote {
  CORBA::ORB_var orb;
  FmIdl::SimpleCorrelationMgr_var mgr;
  FmIdl::SecurityToken token;

  ~Remote() {
    // Wipe the key before the string is freed.
    if (token.AccessKey.in() != nullptr)
      explicit_bzero(token.AccessKey.inout(),
                     std::strlen(token.AccessKey.in()));
    // The object reference is released before the ORB it belongs to is destroyed.
    mgr = FmIdl::SimpleCorrelationMgr::_nil();
    if (!CORBA::is_nil(orb)) orb->destroy();
  }
};

SimpleAdmin::SimpleAdmin(const std::string& remote, int timeoutSeconds)
    : remote_(remote), timeoutSeconds_(timeoutSeconds) {
  if (remote_.empty()) {
    OpenDatabaseOrThrow();
    return;
  }
  if (!IsHostPort(remote_))
    throw UsageError("--remote must be HOST:PORT, not '" + remote_ + "'");
  std::string keyFile;
  OrvaSetting::Setting::instance()->getParamValue(Orvaremote::kKeyFileSetting,
                                                  keyFile);
  std::string key;
  if (keyFile.empty() || Orvaremote::ReadKeyFile(keyFile, key) != 0)
    throw CommandError("no access key: the key file (setting " +
                       std::string(Orvaremote::kKeyFileSetting) +
                       ") cannot be read");
  // Held by r_ before the steps that can throw: the destructor of SimpleAdmin does not run when
  // its constructor throws, but that of r_ does, and so wipes the key and destroys the ORB.
  r_ = std::make_unique<Remote>();
  // Without time-outs a server that takes the connection and never answers
  // would hold the command for good.
  const std::string ms = std::to_string(timeoutSeconds_ * 1000L);
  // The ORB takes times in milliseconds, so 30 s becomes "30000". The entries point into ms, which
  // must live until ORB_init returns, and the null pair ends the list.
  const char* options[][2] = {{"clientConnectTimeOutPeriod", ms.c_str()},
                              {"clientCallTimeOutPeriod", ms.c_str()},
                              {0, 0}};
  int argc = 0;
  r_->orb = CORBA::ORB_init(argc, nullptr, "omniORB4", options);
  r_->token.UserName = CORBA::string_dup(UserName().c_str());
  // The token takes ownership of the duplicated string; the local key is then wiped, which leaves
  // the copy in the token for later calls.
  r_->token.AccessKey = CORBA::string_dup(key.c_str());
  explicit_bzero(&key[0], key.size());
  try {
    CORBA::Object_var obj = r_->orb->string_to_object(
        ("corbaloc::" + remote_ + "/" + Orvafm::SimpleCorServant::kObjectKey)
            .c_str());
    // Narrowing may have to ask the server for the object's type, so a failed connection can first
    // show here. An object of another type gives nil without an exception, hence the separate test
    // below.
    r_->mgr = FmIdl::SimpleCorrelationMgr::_narrow(obj);
  } catch (const CORBA::Exception& e) {
    throw CommandError(
        Why(e, remote_, timeoutSeconds_, "cannot reach " + remote_ + ": "));
  }
  if (CORBA::is_nil(r_->mgr))
    throw CommandError("no rule interface at " + remote_);
}

SimpleAdmin::~SimpleAdmin() {
  r_.reset();
  DestroySimpleStores();
}

template <typename Call>
long SimpleAdmin::CallRemote(Call call) {
  // Handlers are tried in order, so the refused key must come before the base class, which would
  // catch it too.
  try {
    return call();
  } catch (const CORBA::NO_PERMISSION&) {
    throw CommandError(remote_ + " refused the access key");
  } catch (const CORBA::Exception& e) {
    throw CommandError(Why(e, remote_, timeoutSeconds_,
                           "remote call to " + remote_ + " failed: "));
  }
}

long SimpleAdmin::List(int kind, std::vector<Orvafm::SimpleCorRule>* rules) {
  FmIdl::SimpleCorrelationSeq_var seq;
  long rc;
  if (r_) {
    rc = CallRemote([&] {
      return static_cast<long>(r_->mgr->getRules(r_->token, kind, seq.out()));
    });
  } else {
    Orvafmdb::CFMDBTools::clearLastError();
    rc = Orvafm::SimpleCorMrbAdapter::getRules(kind, seq.out());
  }
  // Without a returned sequence the caller's list stays as it was; with one, it is replaced
  // whatever the result code.
  if (seq.operator->() != nullptr) *rules = FromWire(seq.in());
  return rc;
}

long SimpleAdmin::Apply(int kind, int op,
                        std::vector<Orvafm::SimpleCorRule>* rules) {
  const FmIdl::SimpleCorrelationSeq seq = ToWire(kind, *rules);
  long rc;
  if (r_) {
    rc = CallRemote([&] {
      return static_cast<long>(r_->mgr->setRules(r_->token, op, seq));
    });
  } else {
    FmIdl::SecurityToken token;
    token.UserName = CORBA::string_dup(UserName().c_str());
    token.AccessKey = CORBA::string_dup("");
    rc = Orvafm::SimpleCorMrbAdapter::setRules(token, op, seq);
  }
  if (op == Orvafm::SimpleCorRuleCfg::OP_ADD && rc == Orvafm::kResultOk) {
    // The batch result carries no ids: find the added rules by their alarm
    // (a kind holds one rule per alarm).
    std::vector<Orvafm::SimpleCorRule> now;
    // When this second read returns another code, the rules keep the ids they came with, and the
    // add is still reported as done.
    if (List(kind, &now) == Orvafm::kResultOk) {
      std::map<std::pair<int32_t, int32_t>, int32_t> ids;
      for (const auto& r : now) ids[{r.GroupID, r.AlarmID}] = r.RuleID;
      // An added rule for group 5, alarm 101 that the store lists with id 7 gets 7; an alarm
      // absent from the list gets 0, the map's default.
      for (auto& r : *rules) r.RuleID = ids[{r.GroupID, r.AlarmID}];
    }
  }
  return rc;
}

}  // namespace fmcorr
