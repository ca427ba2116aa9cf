// What a rule-change payload means, and which payloads are refused.
#include "fmhost/rule_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fmhost::RuleChange;

TEST(RuleChange, ParsesKindsAndIds) {
  struct Case {
    std::string payload;
    RuleChange::Kind kind;
    bool all;
    std::vector<long> ids;
  };
  // The word before the colon selects the kind, and a star sets all and leaves the list empty. The
  // largest id accepted is 2147483647, the top of a signed 32-bit number, although the list holds
  // long values.
  const Case cases[] = {
      {"advanced:1,2", RuleChange::kAdvanced, false, {1, 2}},
      {"frequency:7", RuleChange::kFrequency, false, {7}},
      {"intermittent:*", RuleChange::kIntermittent, true, {}},
      {"ack-not-cleared:3", RuleChange::kAckNotCleared, false, {3}},
      // Sorted, repeats dropped.
      {"advanced:9,2,9", RuleChange::kAdvanced, false, {2, 9}},
      {"advanced:2147483647", RuleChange::kAdvanced, false, {2147483647}},
  };
  for (const Case& c : cases) {
    RuleChange got;
    ASSERT_TRUE(fmhost::ParseRuleChange(c.payload, &got)) << c.payload;
    EXPECT_EQ(got.kind, c.kind) << c.payload;
    EXPECT_EQ(got.all, c.all) << c.payload;
    EXPECT_EQ(got.ids, c.ids) << c.payload;
  }
}

TEST(RuleChange, RefusesWhatIsNotAPayload) {
  // The digits alone reach the limit, so the prefix of nine characters puts the payload over it.
  const std::string tooLong =
      "advanced:" + std::string(fmhost::kMaxRuleChangePayload, '1');
  for (const std::string& payload :
       {std::string(""), std::string("advanced"), std::string("weekly:1"),
        std::string("advanced:"), std::string("advanced:1,"),
        std::string("advanced:,1"), std::string("advanced:0"),
        std::string("advanced:-1"), std::string("advanced:1 2"),
        std::string("advanced:2147483648"), std::string("advanced:**"),
        std::string("Advanced:1"), tooLong}) {
    RuleChange got;
    // The result starts with values the payloads do not describe. In "advanced:1," both the kind
    // and the first id are good before the fault appears, so a parser that wrote as it went would
    // leave kAdvanced or the id 1 behind.
    got.kind = RuleChange::kFrequency;
    got.all = false;
    got.ids = {5};
    EXPECT_FALSE(fmhost::ParseRuleChange(payload, &got)) << payload;
    // Untouched.
    EXPECT_EQ(got.kind, RuleChange::kFrequency);
    EXPECT_EQ(got.ids, std::vector<long>{5});
  }
}

}  // namespace
