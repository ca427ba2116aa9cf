// Rule identifiers, rule records, class keys and the printed form.
#include <gtest/gtest.h>

#include "fm_correlate_common/correlate_rule.h"
#include "fmhost/setting.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::CorrelateRule_t;
using Orvafm::CorRuleID_t;
using Orvafm::InnerCorRuleAttr_t;

// The setting is process-wide and is looked up when class keys are built, so a test can flip it
// between two steps and see which step reads it.
void SetClassType(bool on) {
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/correlation/ClassType", on ? "1" : "0");
}

TEST(CorRuleId, DefaultsSettersAndTraceForm) {
  CorRuleID_t id;
  EXPECT_EQ(-1, id.getRuleID());
  EXPECT_EQ("INNER:-1", id.getTraceRuleID());
  id.setInnerRuleID(3);
  EXPECT_EQ("INNER:3", id.getTraceRuleID());
  // Setting one kind of id puts the other back to -1: the inner id 3 is gone afterwards, so one
  // record never carries both.
  id.setAdvRuleID(7);
  EXPECT_EQ(-1, id.innerId);
  EXPECT_EQ(7, id.advId);
  EXPECT_EQ(7, id.getRuleID());
  EXPECT_EQ("ADV:7", id.getTraceRuleID());
  // An advId of -5 still prints as ADV, while the default pair of -1 and -1 prints as INNER.
  EXPECT_EQ("ADV:-5", CorRuleID_t(-1, -5).getTraceRuleID());
}

TEST(CorRuleId, OrderingAndEquality) {
  EXPECT_TRUE(CorRuleID_t(3, -1) < CorRuleID_t(4, -1));
  EXPECT_TRUE(CorRuleID_t(-1, 2) < CorRuleID_t(-1, 9));
  // The inner id decides first: -1 is below 3, although the advId 9 is above -1.
  EXPECT_TRUE(CorRuleID_t(-1, 9) < CorRuleID_t(3, -1));
  EXPECT_FALSE(CorRuleID_t(3, -1) < CorRuleID_t(3, -1));
  // The number alone does not identify a rule: both give 5, and only comparing the two ids tells
  // them apart.
  EXPECT_EQ(CorRuleID_t(5, -1).getRuleID(), CorRuleID_t(-1, 5).getRuleID());
  EXPECT_NE(CorRuleID_t(5, -1), CorRuleID_t(-1, 5));
  EXPECT_EQ(CorRuleID_t(-1, 5), CorRuleID_t(-1, 5));
}

class RuleRecord : public ::testing::Test {
 protected:
  void SetUp() override { fmcc_test::ResetSettings(); }
  static CorrelateRule_t Rule12() {
    CorrelateRule_t r;
    r.id.setAdvRuleID(12);
    // Both alarms share group 3, so they give two keys by type but only one by group.
    r.almInfos = {{3, 1007}, {3, 1008}};
    return r;
  }
};

TEST_F(RuleRecord, ClassKeysByTypeOrByGroup) {
  SetClassType(true);
  CorrelateRule_t r = Rule12();
  r.convertClassKey();
  EXPECT_EQ("ADV:12;3,1007;3,1008;", r.toString());
  SetClassType(false);
  // A second conversion replaces the keys; adding to them would leave three.
  r.convertClassKey();
  ASSERT_EQ(1u, r.classKeys.size());
  EXPECT_EQ(AlarmInfo_t(3, -1), *r.classKeys.begin());
  EXPECT_EQ("ADV:12;3,-1;", r.toString());
}

TEST_F(RuleRecord, CopyRebuildsKeysWithTheCurrentSetting) {
  SetClassType(true);
  CorrelateRule_t r = Rule12();
  r.rulePriority = 4;
  r.hmRule = "hm";
  r.convertClassKey();
  SetClassType(false);
  CorrelateRule_t copy(r);
  EXPECT_EQ(1u, copy.classKeys.size());
  EXPECT_EQ(4, copy.rulePriority);
  EXPECT_EQ("hm", copy.hmRule);
  EXPECT_EQ(2u, r.classKeys.size());  // the source keeps its keys
  SetClassType(true);
  CorrelateRule_t assigned;
  assigned = copy;
  EXPECT_EQ(2u, assigned.classKeys.size());
  // Self-assignment changes nothing, even after the setting changed.
  SetClassType(false);
  CorrelateRule_t& self = assigned;
  // Rebuilding under the setting now in force would leave one key, so two keys show that nothing
  // was rebuilt.
  assigned = self;
  EXPECT_EQ(2u, assigned.classKeys.size());
}

TEST_F(RuleRecord, InnerRuleWithoutKeysPrints) {
  CorrelateRule_t r;
  r.id.setInnerRuleID(5);
  EXPECT_EQ("INNER:5;", r.toString());
}

TEST_F(RuleRecord, ConvertFromInnerRow) {
  SetClassType(true);
  InnerCorRuleAttr_t attr;
  EXPECT_EQ(0, attr.ruleId);
  EXPECT_TRUE(attr.name.empty());
  attr.ruleId = 8;
  attr.packageId = 2;
  attr.name = "the name";
  attr.ruleKey = "the key";
  attr.ruleContent = "content";
  attr.rulePeriod = 30;
  attr.active = 0;
  attr.almInfos = {{1, 2}};
  CorrelateRule_t r;
  // Values from an earlier use, which convert has to clear because the row has nothing for them.
  r.xmlRule = "<old/>";
  r.rulePriority = 9;
  r.convert(attr);
  EXPECT_EQ(CorRuleID_t(8, -1), r.id);
  // The rule's name comes from ruleKey, not from the row's name.
  EXPECT_EQ("the key", r.ruleName);
  EXPECT_EQ("content", r.hmRule);
  EXPECT_EQ("", r.xmlRule);
  EXPECT_EQ(0, r.rulePriority);
  EXPECT_EQ(30, r.rulePeriod);
  EXPECT_EQ(2, r.packageId);
  EXPECT_EQ(0, r.ruleLoad);
  // convert builds the class keys itself; no separate convertClassKey call is needed.
  EXPECT_EQ("INNER:8;1,2;", r.toString());
}

}  // namespace
