/*
 * Ties the inherited rule loading to one kind fixed at construction, which selects both the rows
 * queried and the rule class created.
 */
#include "simple_store_copy.h"

#include "fm_correlate_common/simple_cor_rule.h"

namespace fmcorr {

SimpleStoreCopy::SimpleStoreCopy(int kind) : kind_(kind) {}

SimpleStoreCopy::~SimpleStoreCopy() = default;

int SimpleStoreCopy::Reload() { return queryRules(kind_); }

Orvafm::SimpleCorRule* SimpleStoreCopy::createRule() {
  switch (kind_) {
    case 1:
      return new Orvafm::AlarmFrequencyRule;
    case 2:
      return new Orvafm::IntermittentRule;
    // Any kind other than 1 or 2 gets this class.
    default:
      return new Orvafm::AckNotClearRule;
  }
}

}  // namespace fmcorr
