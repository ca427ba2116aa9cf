/*
 * Turns the time field of an alarm record from text into milliseconds since 1970 UTC and back.
 * ParseReplayTime trims the text and picks one of two parsers by its fifth character; both read
 * decimals through ParseFraction and write the result only once every check has passed.
 * FormatReplayTime goes the other way, splitting the value into a day, which CivilFromDays makes a
 * date, and a time within that day. The functions share no state, so they may be called in any
 * order.
 */
#include "replay_time.h"
#include "field_text.h"

#include <charconv>
#include <cstdio>

namespace fmcorr {

namespace {

// Empty text counts as no digits, so ".5" and "12." are refused without a test of their own.
bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Does no check itself: callers pass text that AllDigits has accepted and at most four characters
// of it, so the int cannot overflow.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days from 1970-01-01 to the date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end of a year; January and
  // February belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the year is 1969, era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The date of a day counted from 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  // Indexed by month - 1, so the month must already be known to be 1 to 12.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

const char kTimeForms[] =
    " is neither seconds since 1970 (up to 3 decimals) nor an ISO 8601 UTC "
    "time such as 2026-12-25T08:00:00Z";

std::string OutOfRange(std::string_view t) {
  return "field time: " + Shown(t) +
         " is out of range (after 1970-01-01T00:00:00Z, which stands for no "
         "time, up to 9999-12-31T23:59:59.999Z)";
}

// Up to three decimals after a point, as milliseconds; false (with the
// reason) for none or more.
bool ParseFraction(std::string_view digits, std::string_view t, int* ms,
                   std::string* error) {
  if (!AllDigits(digits)) {
    *error = "field time: " + Shown(t) + kTimeForms;
    return false;
  }
  if (digits.size() > 3) {
    *error = "field time: " + Shown(t) +
             " has more than 3 decimals (the format keeps milliseconds)";
    return false;
  }
  // Missing places are filled with zeros: "25" becomes 250 ms and "5" becomes 500 ms.
  int v = Digits(digits);
  for (size_t k = digits.size(); k < 3; ++k) v *= 10;
  *ms = v;
  return true;
}

bool ParseSecondsTime(std::string_view t, int64_t* out, std::string* error) {
  const size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  if (!AllDigits(whole)) {
    *error = "field time: " + Shown(t) + kTimeForms;
    return false;
  }
  int frac = 0;
  if (dot != std::string_view::npos &&
      !ParseFraction(t.substr(dot + 1), t, &frac, error))
    return false;
  uint64_t sec = 0;
  const auto res =
      std::from_chars(whole.data(), whole.data() + whole.size(), sec);
  constexpr uint64_t kMaxSec = kReplayTimeMaxMs / 1000;
  // Checked before the multiplication by 1000, which therefore cannot overflow. The largest whole
  // second with .999 is exactly kReplayTimeMaxMs.
  if (res.ec != std::errc() || sec > kMaxSec) {
    *error = OutOfRange(t);
    return false;
  }
  const int64_t ms = static_cast<int64_t>(sec) * 1000 + frac;
  // Refuses "0" and "0.000"; "0.001" is the earliest time accepted.
  if (ms < kReplayTimeMinMs) {
    *error = OutOfRange(t);
    return false;
  }
  *out = ms;
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.fff](Z|+00:00)
bool ParseIsoTime(std::string_view t, int64_t* out, std::string* error) {
  auto digitsAt = [&](size_t at, size_t n) {
    return t.size() >= at + n && AllDigits(t.substr(at, n));
  };
  // The length is tested ahead of each index. t[4] is the exception: it relies on ParseReplayTime
  // having seen a fifth character.
  if (!(digitsAt(0, 4) && t[4] == '-' && digitsAt(5, 2) && t.size() > 7 &&
        t[7] == '-' && digitsAt(8, 2) && t.size() > 10 && t[10] == 'T' &&
        digitsAt(11, 2) && t.size() > 13 && t[13] == ':' && digitsAt(14, 2) &&
        t.size() > 16 && t[16] == ':' && digitsAt(17, 2))) {
    *error = "field time: " + Shown(t) + kTimeForms;
    return false;
  }
  const int year = Digits(t.substr(0, 4));
  const int month = Digits(t.substr(5, 2));
  const int day = Digits(t.substr(8, 2));
  const int hour = Digits(t.substr(11, 2));
  const int minute = Digits(t.substr(14, 2));
  const int second = Digits(t.substr(17, 2));
  std::string_view rest = t.substr(19);
  int frac = 0;
  // For ".250Z" n ends at 4, ParseFraction gets "250" and "Z" remains as the zone.
  if (!rest.empty() && rest.front() == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (!ParseFraction(rest.substr(1, n - 1), t, &frac, error)) return false;
    rest.remove_prefix(n);
  }
  if (rest.empty()) {
    *error = "field time: " + Shown(t) + " has no zone (write Z for UTC)";
    return false;
  }
  if (rest != "Z" && rest != "+00:00") {
    const bool zone = rest.front() == '+' || rest.front() == '-';
    *error =
        "field time: " + Shown(t) +
        (zone ? " is not in UTC (the zone must be Z or +00:00)" : kTimeForms);
    return false;
  }
  // The month is tested first because DaysInMonth uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    *error = "field time: " + Shown(t) + " is not a date and time";
    return false;
  }
  // No upper check is needed, since a four-digit year cannot pass 9999. Years before 1970 come out
  // negative and fail the lower check.
  const int64_t ms =
      ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 +
      second * 1000 + frac;
  if (ms < kReplayTimeMinMs) {
    *error = OutOfRange(t);
    return false;
  }
  *out = ms;
  return true;
}

}  // namespace

bool ParseReplayTime(std::string_view text, int64_t* ms, std::string* error) {
  const std::string_view t = Trim(text);
  if (t.size() > 4 && t[4] == '-') return ParseIsoTime(t, ms, error);
  return ParseSecondsTime(t, ms, error);
}

std::string FormatReplayTime(int64_t ms) {
  if (ms < kReplayTimeMinMs || ms > kReplayTimeMaxMs) {
    // Not a time of the format: written so that the reader says why.
    const int64_t sec = ms / 1000;
    // The remainder has the sign of ms, so it is made positive for printing. For -250 the whole
    // part is 0 and loses the sign, which is then written separately: "-0.250".
    int64_t frac = ms % 1000;
    if (frac < 0) frac = -frac;
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%s%lld.%03lld",
                  ms < 0 && sec == 0 ? "-" : "", static_cast<long long>(sec),
                  static_cast<long long>(frac));
    return buf;
  }
  // ms is positive here, so the plain divisions round down as the calendar needs.
  const int64_t days = ms / 86400000;
  const int64_t inDay = ms % 86400000;
  int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  const int hh = static_cast<int>(inDay / 3600000);
  const int mm = static_cast<int>(inDay / 60000 % 60);
  const int ss = static_cast<int>(inDay / 1000 % 60);
  const int frac = static_cast<int>(inDay % 1000);
  char buf[40];
  if (frac == 0)
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ",
                  static_cast<int>(y), m, d, hh, mm, ss);
  else
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(y), m, d, hh, mm, ss, frac);
  return buf;
}

}  // namespace fmcorr
