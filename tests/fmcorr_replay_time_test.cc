// The replay format's time field: the two forms it is read in, what is
// refused and why, and the form it is written in.
#include "replay_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fmcorr {
namespace {

// The reason is searched for as a substring, so a row needs only the part of the message that
// tells its refusal from the others.
struct BadCase {
  const char* text;
  const char* reason;  // part of the error text
};

struct TimeCase {
  const char* text;
  // Milliseconds since 1970-01-01T00:00:00Z, whichever of the two forms the text uses.
  int64_t ms;
};

TEST(ReplayTime, ReadsSecondsAndIsoUtcTimes) {
  const TimeCase cases[] = {
      {"1798185600", 1798185600000},
      {"1798185600.25", 1798185600250},
      {"1798185600.250", 1798185600250},
      {"1798185600.5", 1798185600500},
      {"1798185600.007", 1798185600007},
      {" \t1798185600 ", 1798185600000},
      {"2026-12-25T08:00:00Z", 1798185600000},
      {"2026-12-25T08:00:00.250Z", 1798185600250},
      {"2026-12-25T08:00:00.25Z", 1798185600250},
      {"2026-12-25T08:00:00.2+00:00", 1798185600200},
      {"2026-12-25T08:00:00+00:00", 1798185600000},
      // Leap days, including the 400-year one.
      {"2024-02-29T12:00:00Z", 1709208000000},
      {"2000-02-29T23:59:59Z", 951868799000},
      // The ends of the range: just after the instant that stands for no
      // time, and the last millisecond of 9999.
      {"0.001", 1},
      {"1970-01-01T00:00:00.001Z", 1},
      {"253402300799.999", kReplayTimeMaxMs},
      {"9999-12-31T23:59:59.999Z", kReplayTimeMaxMs},
      {"0000000001", 1000},
  };
  for (const TimeCase& c : cases) {
    // No row expects -1, so a parse that returns true without storing a time fails the comparison
    // below.
    int64_t ms = -1;
    std::string error;
    ASSERT_TRUE(ParseReplayTime(c.text, &ms, &error))
        << c.text << ": " << error;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
}

// The rows also pin which reason wins. A well-formed date before 1970 is out of range, not
// malformed, and so is a number of seconds too large for 64 bits, which must not wrap into a valid
// time. 253402300800 seconds is the first value refused at the top, 1 ms past kReplayTimeMaxMs.
TEST(ReplayTime, RefusesWhatIsNotAnExactUtcTimeAndSaysWhy) {
  const BadCase cases[] = {
      {"0", "'0' is out of range (after 1970-01-01T00:00:00Z"},
      {"0.000", "is out of range"},
      {"1970-01-01T00:00:00Z", "is out of range"},
      {"1969-12-31T23:59:59.999Z", "is out of range"},
      {"253402300800", "is out of range"},
      {"99999999999999999999", "is out of range"},
      {"-5", "'-5' is neither seconds since 1970"},
      {"+5", "is neither seconds since 1970"},
      {"1e9", "is neither"},
      {"1798185600.", "is neither"},
      {".5", "is neither"},
      {"1798185600,5", "is neither"},
      {"17981 85600", "is neither"},
      {"1798185600.2500", "has more than 3 decimals"},
      {"2026-12-25T08:00:00.1234Z", "has more than 3 decimals"},
      {"2026-12-25T08:00:00.Z", "is neither"},
      // A time without its zone, or in another one, is never guessed at.
      {"2026-12-25T08:00:00", "has no zone (write Z for UTC)"},
      {"2026-12-25T08:00:00.250", "has no zone"},
      {"2026-12-25T08:00:00+01:00", "is not in UTC (the zone must be Z or"},
      {"2026-12-25T08:00:00-00:00", "is not in UTC"},
      {"2026-12-25T08:00:00+0000", "is not in UTC"},
      {"2026-12-25T08:00:00z", "is neither"},
      {"2026-12-25T08:00:00ZZ", "is neither"},
      {"2026-12-25 08:00:00Z", "is neither"},
      {"2026-12-25T8:00:00Z", "is neither"},
      {"2026-12-25", "is neither"},
      {"2026-13-01T00:00:00Z", "is not a date and time"},
      {"2026-00-10T00:00:00Z", "is not a date and time"},
      {"2025-02-29T00:00:00Z", "is not a date and time"},
      {"1900-02-29T00:00:00Z", "is not a date and time"},
      {"2026-04-31T00:00:00Z", "is not a date and time"},
      {"2026-12-25T24:00:00Z", "is not a date and time"},
      {"2026-12-25T08:60:00Z", "is not a date and time"},
      {"2026-12-25T08:00:60Z", "is not a date and time"},
  };
  for (const BadCase& c : cases) {
    // A refused text must leave the caller's value alone; the 7 set here is checked again after
    // the call.
    int64_t ms = 7;
    std::string error;
    EXPECT_FALSE(ParseReplayTime(c.text, &ms, &error)) << c.text;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(error.rfind("field time: ", 0), 0u)
        << c.text << " gave: " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos)
        << c.text << " gave: " << error;
    EXPECT_EQ(ms, 7) << c.text;
  }
}

// The fraction is left out when the milliseconds are zero and otherwise has three digits, so 250
// gives .250 and 1 gives .001.
TEST(ReplayTime, FormatsAsIsoUtcAndReadsBack) {
  EXPECT_EQ(FormatReplayTime(1798185600000), "2026-12-25T08:00:00Z");
  EXPECT_EQ(FormatReplayTime(1798185600250), "2026-12-25T08:00:00.250Z");
  EXPECT_EQ(FormatReplayTime(1), "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(FormatReplayTime(kReplayTimeMaxMs), "9999-12-31T23:59:59.999Z");
  // 86399999 is the last millisecond of the first day, and 1709208000007 needs its 7 padded to
  // .007 to read back unchanged.
  for (int64_t ms :
       {int64_t{1}, int64_t{999}, int64_t{86399999}, int64_t{951868799000},
        int64_t{1709208000007}, kReplayTimeMaxMs}) {
    int64_t back = 0;
    std::string error;
    ASSERT_TRUE(ParseReplayTime(FormatReplayTime(ms), &back, &error))
        << FormatReplayTime(ms) << ": " << error;
    EXPECT_EQ(back, ms);
  }
  // Outside the range: written so that reading it says why.
  for (int64_t ms : {int64_t{0}, int64_t{-1500}, kReplayTimeMaxMs + 1}) {
    int64_t back = 0;
    std::string error;
    // Zero is already outside the range while kReplayTimeMaxMs is inside it, so the values tried
    // are the nearest one refused at each end and one well before 1970.
    EXPECT_FALSE(ParseReplayTime(FormatReplayTime(ms), &back, &error))
        << FormatReplayTime(ms);
  }
}

}  // namespace
}  // namespace fmcorr
