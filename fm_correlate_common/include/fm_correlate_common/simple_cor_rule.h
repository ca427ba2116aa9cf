// Simple correlation rules: one value record shared by the three kinds
// (alarm frequency, intermittent alarm, acknowledged but not cleared).
//
// A rule is identified within its kind by RuleID; in the ordered sets of the
// stores it is identified by its alarm (GroupID, AlarmID) alone, so a store
// holds at most one rule per alarm. The kinds differ only in the defaults
// their constructors set; a rule copied into a store is a plain
// SimpleCorRule and keeps its kind only in CorelationCategory.
//
// Plain value type; not thread-safe.
#ifndef FM_CORRELATE_COMMON_SIMPLE_COR_RULE_H_
#define FM_CORRELATE_COMMON_SIMPLE_COR_RULE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fm_correlate_common/export.h"

namespace Orvafm {

// Values of SimpleCorRule::CorelationCategory.
enum SimpleCorCategory : int32_t {
  SIMPLE_COR_ALARM_FREQUENCY = 1,
  SIMPLE_COR_INTERMITTENT = 2,
  SIMPLE_COR_ACK_NOT_CLEAR = 3,
};

struct FMCC_EXPORT SimpleCorRule {
  // Longest valid comment, in bytes.
  static constexpr std::size_t kMaxCommentsBytes = 300;

  // Every number is 0 and Comments is empty.
  SimpleCorRule() = default;
  SimpleCorRule(const SimpleCorRule&) = default;
  SimpleCorRule& operator=(const SimpleCorRule&) = default;
  virtual ~SimpleCorRule();

  // True when Comments holds at most 300 bytes. The stores refuse an invalid
  // rule for every operation.
  virtual bool isValid() const;

  // Orders by GroupID, then AlarmID (both signed); no other field counts.
  bool operator<(const SimpleCorRule& other) const {
    if (GroupID != other.GroupID) return GroupID < other.GroupID;
    return AlarmID < other.AlarmID;
  }

  // Comments as an SQL string literal: enclosed in single quotes, each
  // single quote doubled, every other byte as it is.
  std::string quotedComments() const;

  int32_t RuleID = 0;
  int32_t GroupID = 0;
  int32_t AlarmID = 0;
  int32_t Enabled = 0;
  // A span in seconds: acknowledged age for kind 3, compared with the
  // long-period threshold for kind 2.
  int32_t SecondTimes = 0;
  int32_t Times = 0;
  // The action; for kind 3 the severity the rule gives the alarm.
  int32_t Strategy = 0;
  int32_t CorelationCategory = 0;
  int32_t AlarmCategory = 0;
  std::string Comments;
};

struct FMCC_EXPORT AlarmFrequencyRule : SimpleCorRule {
  AlarmFrequencyRule();
  ~AlarmFrequencyRule() override;
};

struct FMCC_EXPORT IntermittentRule : SimpleCorRule {
  IntermittentRule();
  ~IntermittentRule() override;
};

// Sets AlarmCategory 1 and Times 0 besides its kind.
struct FMCC_EXPORT AckNotClearRule : SimpleCorRule {
  AckNotClearRule();
  ~AckNotClearRule() override;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SIMPLE_COR_RULE_H_
