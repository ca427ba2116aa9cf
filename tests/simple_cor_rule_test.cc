// Simple rule records: validity, ordering, SQL quoting and the kinds.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fm_correlate_common/simple_cor_rule.h"

namespace {

using Orvafm::AckNotClearRule;
using Orvafm::AlarmFrequencyRule;
using Orvafm::IntermittentRule;
using Orvafm::SimpleCorRule;

// Exercises the rule record through its public fields and the results of its validity, ordering
// and quoting calls, then checks what three specialised kinds set at construction. The helper
// fills in just the identifiers that the ordering cases need, leaving other fields at their
// defaults. Each test builds its own records, so no state passes between tests.
SimpleCorRule Rule(int32_t group, int32_t alarm, int32_t ruleId = 0) {
  SimpleCorRule r;
  r.GroupID = group;
  r.AlarmID = alarm;
  r.RuleID = ruleId;
  return r;
}

TEST(SimpleCorRule, ValidityCountsBytes) {
  SimpleCorRule r;
  EXPECT_TRUE(r.isValid());
  // 300 bytes is the longest comment accepted; the 301st makes the record invalid.
  r.Comments.assign(300, 'x');
  EXPECT_TRUE(r.isValid());
  r.Comments.push_back('x');
  EXPECT_FALSE(r.isValid());
  // 150 two-byte characters are 300 bytes; one more is over.
  r.Comments.clear();
  for (int i = 0; i < 150; ++i) r.Comments += "\xc3\xa9";
  EXPECT_TRUE(r.isValid());
  // Now 151 characters but 302 bytes, so a limit counted in characters would wrongly pass here.
  r.Comments += "\xc3\xa9";
  EXPECT_FALSE(r.isValid());
}

TEST(SimpleCorRule, OrdersByAlarmIdentityOnly) {
  struct Case {
    SimpleCorRule a, b;
    bool aLess, bLess;
  } cases[] = {
      {Rule(5, 7, 1), Rule(5, 7, 2), false, false},
      {Rule(-1, 0), Rule(0, 0), true, false},
      {Rule(1, 1000), Rule(2, -1000), true, false},
      {Rule(3, -2), Rule(3, 1), true, false},
  };
  // Both directions are compared because equivalence means neither side is less. In the third row
  // group 1 sorts before group 2 although its alarm, 1000, is the larger.
  for (const auto& c : cases) {
    EXPECT_EQ(c.aLess, c.a < c.b) << c.a.GroupID << "," << c.a.AlarmID;
    EXPECT_EQ(c.bLess, c.b < c.a) << c.b.GroupID << "," << c.b.AlarmID;
  }
  // Equivalent rules collapse in a set whatever their other fields.
  SimpleCorRule other = Rule(5, 7, 2);
  other.CorelationCategory = 3;
  other.Strategy = 9;
  // Elements are inserted in list order and a set keeps the first of equivalent ones, so RuleID 1
  // survives.
  std::set<SimpleCorRule> s{Rule(5, 7, 1), other};
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(1, s.begin()->RuleID);
}

TEST(SimpleCorRule, QuotedCommentsDoublesOnlySingleQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"'", "''''"},
      {"it's", "'it''s'"},
      {"a\"b\\c", "'a\"b\\c'"},
      {"\xe4\xb8\xad", "'\xe4\xb8\xad'"},
      {"''x'", "'''''x'''"},
  };
  // In the last row the three inner quotes become six and the enclosing pair makes eight: five
  // before the x, three after.
  for (const auto& c : cases) {
    SimpleCorRule r;
    r.Comments = c.in;
    EXPECT_EQ(c.out, r.quotedComments()) << c.in;
  }
}

TEST(SimpleCorRule, KindsSetTheirDefaultsAndCopyWhole) {
  AlarmFrequencyRule f;
  IntermittentRule i;
  AckNotClearRule a;
  EXPECT_EQ(1, f.CorelationCategory);
  EXPECT_EQ(2, i.CorelationCategory);
  EXPECT_EQ(3, a.CorelationCategory);
  EXPECT_EQ(1, a.AlarmCategory);
  EXPECT_EQ(0, a.Times);
  EXPECT_EQ(0, f.AlarmCategory);
  EXPECT_EQ(0, i.AlarmCategory);
  EXPECT_EQ(0, f.RuleID);
  EXPECT_TRUE(f.Comments.empty());

  // The assigned values all differ, so a field missed or swapped in copying shows up.
  // CorelationCategory is left alone to prove that the constructor's 3 is carried over.
  a.RuleID = 1;
  a.GroupID = 2;
  a.AlarmID = 3;
  a.Enabled = 4;
  a.SecondTimes = 5;
  a.Times = 6;
  a.Strategy = 7;
  a.AlarmCategory = 9;
  a.Comments = "c";
  // Slicing keeps just the base part, which is enough because the kind is recorded in base fields.
  SimpleCorRule copy = a;  // a store keeps the base type
  SimpleCorRule assigned;
  assigned = copy;
  for (const SimpleCorRule* r : {&copy, &assigned}) {
    EXPECT_EQ(1, r->RuleID);
    EXPECT_EQ(2, r->GroupID);
    EXPECT_EQ(3, r->AlarmID);
    EXPECT_EQ(4, r->Enabled);
    EXPECT_EQ(5, r->SecondTimes);
    EXPECT_EQ(6, r->Times);
    EXPECT_EQ(7, r->Strategy);
    EXPECT_EQ(3, r->CorelationCategory);
    EXPECT_EQ(9, r->AlarmCategory);
    EXPECT_EQ("c", r->Comments);
  }
}

}  // namespace
