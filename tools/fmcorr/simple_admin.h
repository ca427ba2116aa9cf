// Administration of the simple rules for fmcorr: locally, through the same
// batch path the remote interface uses, or through the remote interface of
// a running fmcorr serve.
#ifndef FMCORR_SIMPLE_ADMIN_H_
#define FMCORR_SIMPLE_ADMIN_H_

#include <string>
#include <vector>

#include "fm_correlate_common/simple_cor_rule.h"

namespace fmcorr {

class SimpleAdmin {
 public:
  // `remote` is HOST:PORT, or empty for the local stores.
  explicit SimpleAdmin(const std::string& remote);
  ~SimpleAdmin();

  // The rules of `kind`, ordered by (group id, alarm id). A result code.
  long List(int kind, std::vector<Orvafm::SimpleCorRule>* rules);

  // Applies `op` (1 add, 2 update, 3 delete) to the rules as one batch and
  // returns the batch's result code. For an add, the rules receive the ids
  // the store gave them.
  long Apply(int kind, int op, std::vector<Orvafm::SimpleCorRule>* rules);

 private:
  std::string remote_;
};

}  // namespace fmcorr

#endif  // FMCORR_SIMPLE_ADMIN_H_
