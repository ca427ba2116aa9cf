// The result codes of the correlation library and of the host services it
// runs on: every call that reports how it ended returns one of these. The
// comments of the calls name the codes each returns; what follows is the
// meaning a code has wherever it appears.
//
// Header only, with no other header of the project, so that the host (which
// must not see the library's other headers) and embedders share the names.
// Everything here is constant and thread-safe.
#ifndef FM_CORRELATE_COMMON_RESULT_CODE_H_
#define FM_CORRELATE_COMMON_RESULT_CODE_H_

#include <cstddef>
#include <string>

namespace Orvafm {

// Done: the call did all it was asked.
inline constexpr int kResultOk = 33000;
// Some items of a batch were applied and some were not.
inline constexpr int kResultPartial = 33001;
// Failed: no database connection, a statement that failed, a setting that
// is not set, nothing of a batch applied.
inline constexpr int kResultFailed = 33002;
// A result could not be allocated.
inline constexpr int kResultNoMemory = 33011;
// An invalid argument: operation, kind, or a rule that is not valid.
inline constexpr int kResultInvalidArgument = 33021;
// The rule-restriction file cannot be opened.
inline constexpr int kResultRestrictFileUnopened = 33025;
// The rules could not be read from their table.
inline constexpr int kResultLoadFailed = 33031;
// An insert, update or delete did not change exactly one row.
inline constexpr int kResultInsertUnchanged = 33032;
inline constexpr int kResultUpdateUnchanged = 33033;
inline constexpr int kResultDeleteUnchanged = 33034;
// No database connection for a rule's update.
inline constexpr int kResultNoConnection = 33038;
// An add for an alarm that already has a rule of the kind.
inline constexpr int kResultAlarmHasRule = 33040;
// An update of a rule not held, or whose row was not rewritten.
inline constexpr int kResultRuleNotUpdated = 33041;
// A delete of a rule not held.
inline constexpr int kResultRuleNotDeleted = 33042;
// An update that moves a rule to an alarm another rule of the kind has.
inline constexpr int kResultAlarmTaken = 33048;
// A rule's XML does not parse, or the XML platform does not start.
inline constexpr int kResultXmlFailed = 33401;
// Too many intermittent rules with a long period.
inline constexpr int kResultTooManyLongRules = 33520;
// A simple rule store holds its most rules (300).
inline constexpr int kResultStoreFull = 33772;
// A rule's row could not be written to or deleted from the table.
inline constexpr int kResultDbWriteFailed = 33791;

// The result of a batch of `total` items of which `failed` failed:
// kResultOk when none failed (an empty batch too), kResultFailed when all
// did, kResultPartial otherwise.
constexpr int CountedBatchResult(std::size_t failed, std::size_t total) {
  if (failed == 0) return kResultOk;
  return failed == total ? kResultFailed : kResultPartial;
}

namespace result_code_internal {

struct Text {
  int code;
  const char* result;   // as the result of a call; null: none
  const char* failure;  // as the reason one rule of a batch failed; null: none
};

inline constexpr Text kTexts[] = {
    {kResultOk, "done", nullptr},
    {kResultPartial, "applied in part", nullptr},
    {kResultFailed, "database failure", "failed"},
    {kResultLoadFailed, "the rules could not be read from the database",
     nullptr},
    {kResultInvalidArgument,
     "invalid argument (operation, kind or a comment over 300 bytes)", nullptr},
    {kResultInsertUnchanged, "the table row did not change", nullptr},
    {kResultUpdateUnchanged, "the table row did not change", nullptr},
    {kResultDeleteUnchanged, "the table row did not change", nullptr},
    {kResultAlarmHasRule, "that alarm already has a rule of this kind",
     nullptr},
    {kResultRuleNotUpdated, "no rule with that id", "no such rule"},
    {kResultRuleNotDeleted, "no rule with that id", "no such rule"},
    {kResultAlarmTaken, "another rule has that alarm", nullptr},
    {kResultTooManyLongRules, "too many long intermittent rules", nullptr},
    {kResultStoreFull, "the store is full (300 rules)", nullptr},
    {kResultDbWriteFailed, nullptr, "the database write failed"},
    {kResultXmlFailed, nullptr, "the rule XML does not parse"},
};

inline std::string TextOf(long code, const char* Text::*which) {
  for (const Text& t : kTexts)
    if (t.code == code && t.*which != nullptr) return t.*which;
  return "result " + std::to_string(code);
}

}  // namespace result_code_internal

// What `code` says as the result of a call, as the tools print it: "done",
// "applied in part", "database failure", ...; "result <code>" for a code
// without such a text.
inline std::string ResultCodeText(long code) {
  return result_code_internal::TextOf(code,
                                      &result_code_internal::Text::result);
}

// Why one rule listed under `code` in a batch's error map failed: "no such
// rule" (kResultRuleNotUpdated, kResultRuleNotDeleted), "the database write
// failed", "the rule XML does not parse", "failed" (kResultFailed);
// "result <code>" for any other code.
inline std::string RuleFailureText(long code) {
  return result_code_internal::TextOf(code,
                                      &result_code_internal::Text::failure);
}

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_RESULT_CODE_H_
