// The time field of the replay format (replay_csv.h): when an alarm event
// occurred, in UTC, to the millisecond, as text.
//
// It is read in either of two forms: seconds since 1970 with up to three
// decimals ("1798185600", "1798185600.25", "1798185600.250"), or ISO 8601
// with the date, the time of day to the second, up to three decimals and
// the zone Z or +00:00 ("2026-12-25T08:00:00Z",
// "2026-12-25T08:00:00.250+00:00"). No other zone is taken, nor a time
// without one, so that a local time is never read as UTC; neither is a
// sign, an exponent, a fourth decimal (never rounded) or a date or time of
// day that does not exist (a leap second included). Times run from just
// after 1970-01-01T00:00:00Z, which the host's record takes for "no time",
// to 9999-12-31T23:59:59.999Z.
#ifndef FMCORR_REPLAY_TIME_H_
#define FMCORR_REPLAY_TIME_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace fmcorr {

// The earliest and latest times, in milliseconds since 1970 UTC.
constexpr int64_t kReplayTimeMinMs = 1;
constexpr int64_t kReplayTimeMaxMs = 253402300799999;  // 9999-12-31, last ms

// Reads a time (blanks around it allowed; not empty): true and the
// milliseconds since 1970 UTC in `ms`, or false with `error` ("field time:
// 'TEXT' ..." and why) and `ms` unchanged.
bool ParseReplayTime(std::string_view text, int64_t* ms, std::string* error);

// The time as ISO 8601 UTC, the milliseconds only when there are any
// ("2026-12-25T08:00:00Z", "2026-12-25T08:00:00.250Z"); reads back as the
// same time. A value outside the range is written as seconds, which
// ParseReplayTime refuses with the reason.
std::string FormatReplayTime(int64_t ms);

}  // namespace fmcorr

#endif  // FMCORR_REPLAY_TIME_H_
