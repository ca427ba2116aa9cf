// Administration of the simple rules for fmcorr: locally, through the
// remote adapter's batch path (audit record and change event included), or
// over the remote interface of a running `fmcorr serve` with the access key
// of the key file (never printed or traced). Throws CommandError when the
// server cannot be reached or refuses the key, or when it does not take the
// connection or answer a call within the time-out.
#ifndef FMCORR_SIMPLE_ADMIN_H_
#define FMCORR_SIMPLE_ADMIN_H_

#include <memory>
#include <string>
#include <vector>

#include "fm_correlate_common/simple_cor_rule.h"

namespace fmcorr {

class SimpleAdmin {
 public:
  static constexpr int kDefaultTimeoutSeconds = 30;

  // `remote` is HOST:PORT, or empty for the local stores (the database is
  // then opened, or CommandError says why not). A remote server must take
  // the connection within `timeoutSeconds`, and answer each call within as
  // long.
  explicit SimpleAdmin(const std::string& remote,
                       int timeoutSeconds = kDefaultTimeoutSeconds);
  ~SimpleAdmin();

  // The rules of `kind`, ordered by (group id, alarm id). A result code:
  // the store's load result when it could not read its table (the list is
  // then empty and means nothing).
  long List(int kind, std::vector<Orvafm::SimpleCorRule>* rules);

  // Applies `op` (1 add, 2 update, 3 delete) to the rules as one batch and
  // returns the batch's result code. For an add, the rules receive the ids
  // the store gave them.
  long Apply(int kind, int op, std::vector<Orvafm::SimpleCorRule>* rules);

 private:
  struct Remote;
  template <typename Call>
  long CallRemote(Call call);

  std::string remote_;
  int timeoutSeconds_;
  std::unique_ptr<Remote> r_;  // set for a remote server
};

}  // namespace fmcorr

#endif  // FMCORR_SIMPLE_ADMIN_H_
