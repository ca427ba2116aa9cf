// SimpleStoreCopy: a store of one simple kind of this process's own, loaded
// from tbl_simple_correlation on demand. The process-wide stores
// (AlarmFrequencyRuleCfg, IntermittentRuleCfg, AckNotClearMgr) load once,
// when created, and have no public reload; a copy can be reloaded whenever
// the table changed. Its rules are read through the store's public
// operations (getAllRules); its setRule writes the table like any store's,
// and is not used by the host.
//
// Thread-safe as any SimpleCorRuleCfg (its m_lock).
#ifndef FMCORR_SIMPLE_STORE_COPY_H_
#define FMCORR_SIMPLE_STORE_COPY_H_

#include "fm_correlate_common/simple_cor_rule_cfg.h"

namespace fmcorr {

class SimpleStoreCopy : public Orvafm::SimpleCorRuleCfg {
 public:
  // `kind`: 1 frequency, 2 intermittent, 3 acknowledged-not-cleared. Loads
  // nothing yet.
  explicit SimpleStoreCopy(int kind);
  ~SimpleStoreCopy() override;

  // Replaces the rules by the rows of the kind: kResultOk (33000), else the
  // load's code (kResultFailed (33002) no connection, kResultLoadFailed
  // (33031)); the rules held are then not the table's.
  int Reload();

  int kind() const { return kind_; }

  Orvafm::SimpleCorRule* createRule() override;

 private:
  const int kind_;
};

}  // namespace fmcorr

#endif  // FMCORR_SIMPLE_STORE_COPY_H_
