// The engines' figures as replay and rules test print them: the rules that
// correlated most first and only so many of them, every kind in JSON.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "correlation_report.h"
#include "fmcorr_engine/result.h"

namespace {

using fmcorr::RuleNames;
using fmcorr::RuleTable;

fmengine::EngineStats WithRules(int n) {
  fmengine::EngineStats s;
  // Rule i correlated i records; rule ids in the other order.
  for (int i = 1; i <= n; ++i)
    s.byRule[{fmengine::kFrequencyRule, 100 - i}].correlated = i;
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CorrelationReport, RuleTableShowsTheRulesThatCorrelatedMost) {
  struct Case {
    int rules;
    size_t limit;
    std::vector<std::string> shown;  // the rules listed, in order
    const char* more;                // the line after them, or ""
  };
  const Case cases[] = {
      {3,
       5,
       {"frequency rule 97", "frequency rule 98", "frequency rule 99"},
       ""},
      {3,
       3,
       {"frequency rule 97", "frequency rule 98", "frequency rule 99"},
       ""},
      {4,
       3,
       {"frequency rule 96", "frequency rule 97", "frequency rule 98"},
       "... and 1 more rules (all of them with --json)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rules) + " rules, limit " +
                 std::to_string(c.limit));
    const std::string text = RuleTable(WithRules(c.rules), {}, c.limit);
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 1 + c.shown.size() + (*c.more ? 1 : 0)) << text;
    EXPECT_EQ(lines[0].rfind("rule ", 0), 0u) << text;
    for (size_t i = 0; i < c.shown.size(); ++i)
      EXPECT_EQ(lines[1 + i].rfind(c.shown[i] + " ", 0), 0u) << text;
    if (*c.more) {
      EXPECT_EQ(lines.back(), c.more);
    }
  }
  EXPECT_EQ(RuleTable(fmengine::EngineStats(), {}, 50), "");
}

TEST(CorrelationReport, RulesAreNamedByTheirLabel) {
  fmengine::EngineStats s;
  s.byRule[{fmengine::kAdvancedRule, 7}].correlated = 2;
  s.byRule[{fmengine::kFrequencyRule, 3}].correlated = 1;
  s.byRule[{fmengine::kIntermittentRule, 4}].correlated = 0;
  const RuleNames names = {
      {{fmengine::kAdvancedRule, 7}, "Link down"},
      {{fmengine::kFrequencyRule, 3}, "frequency rule 3 (2, 1101)"}};
  const std::string t = RuleTable(s, names, 50);
  EXPECT_NE(t.find("\nadvanced rule 7 'Link down' "), std::string::npos) << t;
  EXPECT_NE(t.find("\nfrequency rule 3 (2, 1101) "), std::string::npos) << t;
  EXPECT_NE(t.find("\nintermittent rule 4 "), std::string::npos) << t;
}

TEST(CorrelationReport, JsonHasEveryKindAndEveryRule) {
  fmengine::EngineStats s;
  s.byKind[fmengine::kIntermittentRule].episodes = 2;
  s.byRule[{fmengine::kIntermittentRule, 5}].episodes = 2;
  fmcorr::JsonWriter w;
  w.BeginObject();
  fmcorr::WriteCorrelationMembers(w, s, {{{2, 5}, "x"}});
  w.EndObject();
  const std::string zero =
      "{\"matched\":0,\"correlated\":0,\"suppressed\":0,\"episodes\":0,"
      "\"held\":0,\"released\":0,\"generated\":0,\"folded\":0}";
  EXPECT_EQ(w.str(),
            "{\"by_kind\":{\"frequency\":" + zero +
                ",\"intermittent\":{\"matched\":0,\"correlated\":0,"
                "\"suppressed\":0,\"episodes\":2,\"held\":0,\"released\":0,"
                "\"generated\":0,\"folded\":0},\"advanced\":" +
                zero +
                "},\"rules\":[{\"kind\":\"intermittent\",\"id\":5,\"name\":"
                "\"x\",\"matched\":0,\"correlated\":0,\"suppressed\":0,"
                "\"episodes\":2,\"held\":0,\"released\":0,\"generated\":0,"
                "\"folded\":0}]}");
}

}  // namespace
