/*
 * Defines the rule record, whose derived types preset only the category and, for one of them, two
 * more fields.
 */
#include "fm_correlate_common/simple_cor_rule.h"

namespace Orvafm {

SimpleCorRule::~SimpleCorRule() = default;

// The limit counts bytes, not characters.
bool SimpleCorRule::isValid() const {
  return Comments.size() <= kMaxCommentsBytes;
}

// Doubles each inner quote for use as an SQL literal: it's becomes 'it''s'.
std::string SimpleCorRule::quotedComments() const {
  std::string out;
  out.reserve(Comments.size() + 2);
  out.push_back('\'');
  for (char c : Comments) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

AlarmFrequencyRule::AlarmFrequencyRule() {
  CorelationCategory = SIMPLE_COR_ALARM_FREQUENCY;
}
AlarmFrequencyRule::~AlarmFrequencyRule() = default;

IntermittentRule::IntermittentRule() {
  CorelationCategory = SIMPLE_COR_INTERMITTENT;
}
IntermittentRule::~IntermittentRule() = default;

AckNotClearRule::AckNotClearRule() {
  CorelationCategory = SIMPLE_COR_ACK_NOT_CLEAR;
  AlarmCategory = 1;
  Times = 0;
}
AckNotClearRule::~AckNotClearRule() = default;

}  // namespace Orvafm
