// The alarm-list text of advanced rules, written and read back.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/result_code.h"
#include "support/cor_rule_log_test.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::kResultFailed;
using Orvafm::kResultOk;
using Alarms = std::list<AlarmInfo_t>;
using Orvafm::CCorRuleLogTest;

TEST(AlarmListText, Writes) {
  CCorRuleLogTest t;
  const struct {
    Alarms alarms;
    std::string text;
  } cases[] = {
      {{{3, 1007}, {3, 1008}}, "3-1007,3-1008,"},
      {{{12, -5}}, "12--5,"},
      {{{-1, 5}}, "-1-5,"},
      {{{-2, -3}}, "-2--3,"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, t.Write(c.alarms)) << c.text;
}

TEST(AlarmListText, Reads) {
  CCorRuleLogTest t;
  const struct {
    std::string text;
    Alarms alarms;
  } cases[] = {
      {"3-1007,3-1008,", {{3, 1007}, {3, 1008}}},
      {"3-1007,3-1008", {{3, 1007}, {3, 1008}}},  // no closing comma
      {"-1-5,", {{-1, 5}}},    // a leading sign belongs to the group id
      {"12--5,", {{12, -5}}},  // the sign after the separator to the alarm
      {"-2--3,", {{-2, -3}}},
      {"42,", {{42, 42}}},  // no separator: the field is both ids
      {"-3,", {{-3, -3}}},
      {"7-x,", {{7, 0}}},
      {" 4- 9,", {{4, 9}}},  // blanks before a number are allowed
      {"5-6,,8-9,", {{5, 6}, {0, 0}, {8, 9}}},  // an empty field reads (0, 0)
      {",", {{0, 0}}},
      // Each id is read within its own part: a blank group id is 0 even
      // when a signed number follows the separator.
      {" -3-5,", {{0, 3}}},
      {"6- -7,-8", {{6, -7}, {-8, -8}}},
      {std::string("9-1\0002,3", 8), {{9, 1}, {3, 3}}},  // a NUL ends an id
  };
  for (const auto& c : cases) {
    Alarms got = {{100, 100}};  // a non-empty text replaces the list
    EXPECT_EQ(kResultOk, t.Read(got, c.text)) << c.text;
    EXPECT_EQ(c.alarms, got) << c.text;
  }
}

TEST(AlarmListText, EmptyTextFailsAndKeepsTheList) {
  CCorRuleLogTest t;
  Alarms got = {{1, 2}};
  EXPECT_EQ(kResultFailed, t.Read(got, ""));
  EXPECT_EQ((Alarms{{1, 2}}), got);
}

TEST(AlarmListText, EveryWrittenListReadsBack) {
  CCorRuleLogTest t;
  const Alarms lists[] = {
      {{3, 1007}, {3, 1008}},
      {{-1, 5}, {12, -5}, {-7, -8}, {0, 0}},
      {{INT32_MIN, INT32_MAX}, {INT32_MAX, INT32_MIN}},
  };
  for (const auto& alarms : lists) {
    Alarms back;
    const std::string text = t.Write(alarms);
    EXPECT_EQ(kResultOk, t.Read(back, text)) << text;
    EXPECT_EQ(alarms, back) << text;
  }
}

}  // namespace
