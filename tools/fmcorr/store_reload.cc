#include "store_reload.h"

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_rule.h"

namespace fmcorr {

namespace {

// The load of a store is a protected operation of SimpleCorRuleCfg, the
// public base of every store: a class derived from it may name it, and
// call it on any store. Never made.
class StoreLoad : public Orvafm::SimpleCorRuleCfg {
 public:
  static int Run(Orvafm::SimpleCorRuleCfg* store, int category) {
    int (Orvafm::SimpleCorRuleCfg::*load)(int) = &StoreLoad::queryRules;
    return (store->*load)(category);
  }
};

}  // namespace

int ReloadSimpleStore(int kind) {
  switch (kind) {
    case 1:
      return StoreLoad::Run(Orvafm::AlarmFrequencyRuleCfg::instance(),
                            Orvafm::SIMPLE_COR_ALARM_FREQUENCY);
    case 2:
      // The store's own load: the rows, the thresholds, the long rules.
      return Orvafm::IntermittentRuleCfg::instance()->init();
    case 3:
      // Not the manager's init, which would register its task again.
      return StoreLoad::Run(Orvafm::AckNotClearMgr::instance(),
                            Orvafm::SIMPLE_COR_ACK_NOT_CLEAR);
    default:
      return Orvafm::kResultInvalidArgument;
  }
}

}  // namespace fmcorr
