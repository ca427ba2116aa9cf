// The check of advanced rules against the rule vocabulary and what the
// engines implement: the shipped vocabulary, each refusal with its reason,
// and the roles of a rule's objects.
#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmcorr_engine/rule_check.h"
#include "rule_xml_support.h"
#include "support/file_text.h"

namespace {

using Orvafm::kResultOk;
using namespace fmengine;
using Orvafm::CRuleParser;
using Orvafm::RuleFormal_t;
using Orvafm::RuleRestrict_t;

// The path starts from the source directory given by the build, so the tests read the file that is
// shipped and do not depend on the working directory.
const std::string kShipped =
    std::string(FMCC_SOURCE_DIR) + "/config/rule-restriction.xml";

// A failed Init is reported but does not stop the function, since gtest's ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with whatever was loaded.
RuleRestrict_t VocabularyOf(const std::string& path) {
  CRuleParser p;
  EXPECT_EQ(kResultOk, p.Init(path)) << p.RestrictionError();
  RuleRestrict_t r;
  p.LoadFormRestriction(r);
  return r;
}

// The file is parsed once, on first use, and shared by all tests. It is const for that reason: a
// test that wants another vocabulary edits a copy.
const RuleRestrict_t& Shipped() {
  static const RuleRestrict_t r = VocabularyOf(kShipped);
  return r;
}

using fmcc_test::Slurp;

// The formal rule of one rule document.
RuleFormal_t Formal(const std::string& xml, int period = 60) {
  Orvafm::CorrelateRule_t rule = fmcc_test::Rule(7, xml, "r");
  rule.rulePeriod = period;
  std::list<RuleFormal_t> formal;
  std::map<long, std::list<long>> errors;
  // This parser has had no Init and so no vocabulary. Documents with unknown fields or actions can
  // thus still be converted and reach CheckRule, which is what has to refuse them.
  EXPECT_EQ(kResultOk, CRuleParser().XmlRuleToFormRule({rule}, formal, errors));
  // One document must give exactly one rule. Otherwise an empty rule is returned with a failure
  // recorded, because front() on an empty list is undefined.
  if (formal.size() != 1) {
    ADD_FAILURE() << "the document does not convert";
    return RuleFormal_t();
  }
  return formal.front();
}

// Fragments of rule documents: an object, an action, a condition (every
// key given; a raw text where a case leaves one out).
std::string Obj(int n, int alarm) {
  // The DESC name is the number by which conditions refer to the object and by which refusals name
  // it.
  return "<DESC name=\"" + std::to_string(n) +
         "\"/><PARA name=\"GroupID\" value=\"1\"/><PARA name=\"AlarmID\" "
         "value=\"" +
         std::to_string(alarm) + "\"/>";
}
// An action names no object. It applies to each object of the list it follows and is counted once
// for each: one action after objects 1 and 4 becomes action 1 on object 1 and action 2 on object
// 4.
std::string Act(int action, const std::string& value = "1") {
  return "<PARA name=\"ActionID\" value=\"" + std::to_string(action) +
         "\"/><PARA name=\"Value\" value=\"" + value + "\"/>";
}
// Empty keys are written too, because a key left out keeps its value from the condition before.
// Object2 is 0 where there is no second object, and Object1 is then compared with the value
// instead.
std::string Cond(int o1, int o2, int field, int op, const std::string& value,
                 const std::string& prop1 = "", const std::string& prop2 = "") {
  auto para = [](const char* k, const std::string& v) {
    return std::string("<PARA name=\"") + k + "\" value=\"" + v + "\"/>";
  };
  return para("Object1", std::to_string(o1)) +
         para("Object2", std::to_string(o2)) +
         para("FieldID", std::to_string(field)) + para("PropName1", prop1) +
         para("PropName2", prop2) + para("OperationID", std::to_string(op)) +
         para("Value", value);
}

// A rule document: root objects and their actions, correlative objects and
// theirs, then the conditions.
std::string Doc(const std::string& roots, const std::string& rootActions,
                const std::string& correlatives,
                const std::string& correlativeActions,
                const std::string& conditions) {
  // The header of an empty list is left out along with its content. Actions must directly follow
  // the objects they belong to, as nothing else ties the two together.
  std::string d = "<Rule><DESC name=\"RootObjectListAndAction\"/>";
  if (!roots.empty()) d += "<DESC name=\"RootObjectList\"/>" + roots;
  if (!rootActions.empty()) d += "<DESC name=\"ActionList\"/>" + rootActions;
  d += "<DESC name=\"CorrelativeObjectListAndAction\"/>";
  if (!correlatives.empty())
    d += "<DESC name=\"CorrelativeObjectList\"/>" + correlatives;
  if (!correlativeActions.empty())
    d += "<DESC name=\"ActionList\"/>" + correlativeActions;
  if (!conditions.empty()) d += "<DESC name=\"ConditionList\"/>" + conditions;
  return d + "</Rule>";
}

// Root 1 attached by correlative 2, the two related by `conditions`.
std::string Pair(const std::string& conditions) {
  // AttachToRoot makes object 2 a correlative and object 1 carries nothing, so the roles are
  // settled. Whether such a rule passes then depends only on the conditions given.
  return Doc(Obj(1, 1001), "", Obj(2, 1002), Act(kActAttachToRoot), conditions);
}
// Two objects are compared with each other here, so the value stays empty.
const std::string kSameLocation = Cond(1, 2, kFieldLocation, kOpEqual, "");

// Conditions that leave out keys: they keep those of the condition before.
std::string CondWithout(const std::vector<std::string>& left, int o1, int o2,
                        int field, int op, const std::string& value) {
  // The full condition is built first and the unwanted elements are then taken out. With PropName2
  // left out, six of the seven remain, and PropName1 is still written as empty, which ends any
  // value kept from before.
  const std::string all = Cond(o1, o2, field, op, value);
  std::string out;
  for (size_t at = 0; at < all.size();) {
    // The 2 takes in the closing "/>", so each piece is one whole element. This relies on no value
    // containing those two characters.
    const size_t end = all.find("/>", at) + 2;
    const std::string para = all.substr(at, end - at);
    bool keep = true;
    // The key is searched with its quotes, so it has to match a whole name and not a part of one.
    for (const std::string& k : left)
      keep = keep && para.find("\"" + k + "\"") == std::string::npos;
    if (keep) out += para;
    at = end;
  }
  return out;
}

using Edit = void (*)(RuleRestrict_t&);

TEST(RuleCheck, ShippedVocabularyIsWhatTheEnginesImplement) {
  const std::list<int32_t> all = {1, 2, 3, 4, 5, 6, 7};
  RuleRestrict_t want;
  // The vocabularies are compared as a whole. An entry in the shipped file that is not listed here
  // fails the test just as a missing one does, so the file and this list must be changed together.
  want.fieldList = {
      {kFieldGroupId, "GroupID"},        {kFieldAlarmId, "AlarmID"},
      {kFieldNeType, "NeType"},          {kFieldSeverity, "Severity"},
      {kFieldLocation, "Location"},      {kFieldAckStatus, "AckStatus"},
      {kFieldClearStatus, "ClearStatus"}};
  want.operatorList = {{kOpEqual, "Equal"},
                       {kOpNotEqual, "NotEqual"},
                       {kOpGreater, "Greater"},
                       {kOpLess, "Less"},
                       {kOpContains, "Contains"}};
  want.actionList = {{kActSuppress, "Suppress"},
                     {kActAttachToRoot, "AttachToRoot"},
                     {kActRaiseSeverity, "RaiseSeverity"},
                     {kActClearWithRoot, "ClearWithRoot"}};
  // Four operators apply to all seven fields. Contains is for the location alone, which is why one
  // case below has to drop the modes to use it on NeType.
  want.conditionModeList = {{kOpEqual, all},
                            {kOpNotEqual, all},
                            {kOpGreater, all},
                            {kOpLess, all},
                            {kOpContains, {kFieldLocation}}};
  // The first number is the role: 1 for a root, 2 for a correlative. Roots may only raise the
  // severity, so any of the other three actions marks its object as a correlative.
  want.actionModeList = {{1, kActRaiseSeverity},
                         {2, kActSuppress},
                         {2, kActAttachToRoot},
                         {2, kActRaiseSeverity},
                         {2, kActClearWithRoot}};
  EXPECT_EQ(want, Shipped());
}

TEST(RuleCheck, VerdictAndReasonPerCheck) {
  // The last two members have defaults, so most cases give only a name, a document and the
  // expected fragments. An empty list of fragments means that the rule must pass.
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> says;  // in the reason; empty: the rule passes
    int period = 60;
    Edit edit = nullptr;  // of the shipped vocabulary
  };
  // The list an object stands in does not decide its role. It is a correlative if it is Object2 of
  // a condition or carries an action reserved for correlatives, and a root otherwise. So Suppress
  // on object 1 turns a listed root into a correlative, and an object 2 with neither leaves the
  // rule without one. Conditions and actions are counted from 1. Severities run from -128 to 127,
  // so 128 is the first one refused.
  const Case cases[] = {
      // Rules the engines run.
      {"two objects of the same location", Pair(kSameLocation), {}},
      {"Greater and Less on a location, Contains on a location's text",
       Pair(Cond(1, 2, kFieldLocation, kOpGreater, "") +
            Cond(1, 0, kFieldLocation, kOpLess, "10") +
            Cond(1, 0, kFieldLocation, kOpContains, "Slot=3")),
       {}},
      {"a numeric field of Object1 against a number",
       Pair(kSameLocation + Cond(1, 0, kFieldSeverity, kOpGreater, "-3")),
       {}},
      {"property names with the location",
       Pair(Cond(1, 2, kFieldLocation, kOpEqual, "", "Slot", "Slot")),
       {}},
      {"a PropName2 kept by a condition without a second object",
       Pair(Cond(1, 2, kFieldLocation, kOpEqual, "", "Slot", "Slot") +
            CondWithout({"PropName2"}, 1, 0, kFieldSeverity, kOpEqual, "3")),
       {}},
      {"severities at both ends of the range",
       Doc(Obj(1, 1001), Act(kActRaiseSeverity, "-128"), Obj(2, 1002),
           Act(kActRaiseSeverity, "127"), kSameLocation),
       {}},
      {"an object nothing names",
       Pair(kSameLocation + "<DESC name=\"RootObjectList\"/>" + Obj(3, 1003)),
       {}},
      {"without condition modes any operator on any field",
       Pair(kSameLocation + Cond(1, 0, kFieldNeType, kOpContains, "7")),
       {},
       60,
       [](RuleRestrict_t& v) { v.conditionModeList.clear(); }},
      {"without action modes the engines' roles hold: Suppress makes a "
       "correlative",
       Doc(Obj(1, 1001), Act(kActSuppress), Obj(2, 1002), "", kSameLocation),
       {"Object1 1 is a correlative object", "Suppress"},
       60,
       [](RuleRestrict_t& v) { v.actionModeList.clear(); }},

      // The rule as a whole.
      {"no object", Doc("", "", "", "", ""), {"the rule has no object"}},
      {"period 0",
       Pair(kSameLocation),
       {"the rule's period is 0 s", "at least 1 second"},
       0},
      {"no correlative object",
       Doc(Obj(1, 1001), Act(kActRaiseSeverity, "2"), Obj(2, 1002), "",
           Cond(1, 0, kFieldSeverity, kOpEqual, "3")),
       {"the rule has no correlative object"}},
      {"no root object",
       Doc("", "", Obj(1, 1001) + Obj(2, 1002), Act(kActSuppress), ""),
       {"the rule has no root object"}},

      // Conditions.
      {"Object1 not an object",
       Pair(Cond(9, 2, kFieldLocation, kOpEqual, "")),
       {"condition 1: Object1 9 is not an object of the rule"}},
      {"Object2 not an object",
       Pair(kSameLocation + Cond(1, 9, kFieldLocation, kOpEqual, "")),
       {"condition 2: Object2 9 is not an object of the rule"}},
      {"Object2 is Object1",
       Pair(Cond(2, 2, kFieldLocation, kOpEqual, "")),
       {"condition 1: Object2 2 is Object1 itself"}},
      {"Object1 correlative by a condition",
       Doc(Obj(1, 1001), "", Obj(2, 1002) + Obj(3, 1003), Act(kActAttachToRoot),
           kSameLocation + Cond(2, 3, kFieldLocation, kOpEqual, "")),
       {"condition 2: Object1 2 is a correlative object",
        "Object2 of condition 1",
        "relates a root (Object1) to a correlative (Object2)"}},
      {"Object1 correlative by its action",
       Doc(Obj(1, 1001), Act(kActSuppress), Obj(2, 1002), "", kSameLocation),
       {"condition 1: Object1 1 is a correlative object",
        "it carries Suppress (action id 1)"}},
      {"field outside the vocabulary",
       Pair(Cond(1, 2, 9, kOpEqual, "")),
       {"condition 1: field 9 is not in the rule vocabulary's field list"}},
      {"implemented field left out of the vocabulary",
       Pair(Cond(1, 2, kFieldAckStatus, kOpEqual, "")),
       {"field 6 is not in the rule vocabulary's field list"},
       60,
       [](RuleRestrict_t& v) {
         // The engines do implement field 6, so this refusal shows that the vocabulary can narrow
         // what they offer.
         v.fieldList.remove_if([](const auto& f) { return f.id == 6; });
       }},
      {"field of the vocabulary the engines lack",
       Pair(Cond(1, 2, 8, kOpEqual, "")),
       {"field 8 ('ProbableCause' in the rule vocabulary) is not one the "
        "engines implement"},
       60,
       [](RuleRestrict_t& v) {
         // Adding the field gets the condition past the vocabulary's list, so that the refusal
         // comes from the engines lacking it.
         v.fieldList.push_back({8, "ProbableCause"});
       }},
      {"operator outside the vocabulary",
       Pair(Cond(1, 2, kFieldLocation, 6, "")),
       {"condition 1: operator 6 is not in the rule vocabulary's operator "
        "list"}},
      {"implemented operator left out of the vocabulary",
       Pair(Cond(1, 2, kFieldLocation, kOpContains, "")),
       {"operator 5 is not in the rule vocabulary's operator list"},
       60,
       [](RuleRestrict_t& v) {
         // As with the field above, the engines know Contains but the vocabulary no longer lists
         // it.
         v.operatorList.remove_if([](const auto& o) { return o.id == 5; });
       }},
      {"operator on a field its mode leaves out",
       Pair(Cond(1, 2, kFieldNeType, kOpContains, "")),
       {"condition 1: operator 5 (Contains) does not apply to field 3 "
        "(NeType)"}},
      {"operator without a condition mode",
       Pair(Cond(1, 2, kFieldSeverity, kOpLess, "")),
       {"condition 1: the rule vocabulary has no condition mode for operator "
        "4 (Less)"},
       60,
       [](RuleRestrict_t& v) {
         // Less stays in the operator list and loses only its mode. One missing mode refuses the
         // operator, whereas a list with no modes at all, as in an earlier case, lifts the limit
         // for every operator.
         v.conditionModeList.remove_if(
             [](const auto& m) { return m.modeId == 4; });
       }},
      {"PropName1 on another field",
       Pair(Cond(1, 2, kFieldSeverity, kOpEqual, "", "Slot", "")),
       {"condition 1: PropName1 'Slot' is given with field 4 (Severity)",
        "applies only to field 5 (Location)"}},
      {"PropName1 kept from the condition before",
       Pair(Cond(1, 2, kFieldLocation, kOpEqual, "", "Slot", "Slot") +
            CondWithout({"PropName1", "PropName2"}, 1, 0, kFieldSeverity,
                        kOpEqual, "3")),
       {"condition 2: PropName1 'Slot'",
        "keeps the PropName1 of the one before"}},
      {"PropName2 between two objects on another field",
       Pair(Cond(1, 2, kFieldAlarmId, kOpEqual, "", "", "Slot")),
       {"condition 1: PropName2 'Slot' is given with field 2 (AlarmID)"}},
      {"a numeric field of Object1 against a word",
       Pair(kSameLocation + Cond(1, 0, kFieldSeverity, kOpEqual, "high")),
       {"condition 2: field 4 (Severity) of Object1 is compared with the "
        "Value 'high', which is not a decimal integer"}},
      {"a numeric field of Object1 against nothing",
       Pair(kSameLocation + Cond(1, 0, kFieldGroupId, kOpEqual, "")),
       {"condition 2: field 1 (GroupID)", "Value '', which is not"}},
      {"a numeric field of Object1 against a number and more",
       Pair(kSameLocation + Cond(1, 0, kFieldAckStatus, kOpEqual, "1 ")),
       {"condition 2: field 6 (AckStatus)", "Value '1 ', which is not"}},

      // Actions.
      {"action outside the vocabulary",
       Doc(Obj(1, 1001), Act(7), Obj(2, 1002), Act(kActAttachToRoot),
           kSameLocation),
       {"action 1 (on object 1): action 7 is not in the rule vocabulary's "
        "action list"}},
      {"action of the vocabulary the engines lack",
       Doc(Obj(1, 1001), "", Obj(2, 1002), Act(5), kSameLocation),
       {"action 1 (on object 2): action 5 ('Notify' in the rule vocabulary) "
        "is not one the engines implement"},
       60,
       [](RuleRestrict_t& v) {
         // The action is now in the vocabulary, which leaves the engines as the ones that cannot
         // carry it out.
         v.actionList.push_back({5, "Notify"});
       }},
      {"action on a number that is no object",
       Doc(Obj(1, 1001) + "<DESC name=\"4\"/>", Act(kActRaiseSeverity, "2"),
           Obj(2, 1002), Act(kActAttachToRoot), kSameLocation),
       {"action 2 (on object 4): object 4 is not an object of the rule"}},
      {"action the modes keep from the object's role",
       Doc(Obj(1, 1001), "", Obj(2, 1002), Act(kActRaiseSeverity, "2"),
           kSameLocation),
       {"action 1 (on object 2): the rule vocabulary's action modes do not "
        "let a correlative object carry action 3 (RaiseSeverity)"},
       60,
       [](RuleRestrict_t& v) {
         // Only the pair for correlatives is removed. Roots keep RaiseSeverity, so the refusal is
         // about the role of object 2 and not about the action itself.
         v.actionModeList.remove_if([](const auto& m) {
           return m.key == 2 && m.value == kActRaiseSeverity;
         });
       }},
      {"severity above the range",
       Doc(Obj(1, 1001), Act(kActRaiseSeverity, "128"), Obj(2, 1002),
           Act(kActAttachToRoot), kSameLocation),
       {"action 1 (on object 1): action 3 (RaiseSeverity) has the Value "
        "'128', which is not a severity"}},
      {"severity that is no number",
       Doc(Obj(1, 1001), "", Obj(2, 1002), Act(kActRaiseSeverity, "major"),
           kSameLocation),
       {"action 1 (on object 2)", "Value 'major', which is not a severity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This must be a copy, since the edit below would otherwise alter the vocabulary that all
    // cases share.
    RuleRestrict_t vocabulary = Shipped();
    if (c.edit) c.edit(vocabulary);
    // The starting text contains none of the expected fragments, so a refusal that gives no reason
    // fails the searches below.
    std::string why = "untouched";
    // No roles are asked for here, so a null pointer must be accepted in their place.
    const bool ok =
        CheckRule(Formal(c.doc, c.period), vocabulary, nullptr, &why);
    EXPECT_EQ(c.says.empty(), ok) << why;
    for (const std::string& s : c.says)
      EXPECT_NE(std::string::npos, why.find(s)) << why;
    // A reason has to fit on one line, even when it quotes text from the rule.
    if (!ok) {
      EXPECT_EQ(std::string::npos, why.find('\n')) << why;
    }
  }
}

// A rule's own texts in a refusal: cut to a bounded length, at a character,
// and without control characters.
TEST(RuleCheck, RefusalQuotesTheRulesTextBounded) {
  // The two bytes of the accented letter are numbers 48 and 49. A cut after byte 48 would split
  // it, so the quote is expected to end before the letter, with 47 x and the dots. A Z in the
  // reason would mean that text beyond the cut got in.
  const std::string longName =
      std::string(47, 'x') + "\xc3\xa9" + std::string(500, 'Z');
  std::string why;
  EXPECT_FALSE(CheckRule(
      Formal(Pair(Cond(1, 2, kFieldSeverity, kOpEqual, "", longName, ""))),
      Shipped(), nullptr, &why));
  EXPECT_NE(std::string::npos,
            why.find("PropName1 '" + std::string(47, 'x') + "...'"))
      << why;
  EXPECT_EQ(std::string::npos, why.find('Z')) << why;

  // The tab and the line feed are written as character references, because an XML parser turns
  // literal ones in an attribute into blanks and they would not reach the check.
  EXPECT_FALSE(CheckRule(
      Formal(Pair(kSameLocation +
                  Cond(1, 0, kFieldSeverity, kOpEqual, "3&#9;&#10;"))),
      Shipped(), nullptr, &why));
  EXPECT_NE(std::string::npos, why.find("Value '3?"
                                        "?'"))
      << why;
}

TEST(RuleCheck, RolesOfTheObjects) {
  // 2 is Object2 of a condition and carries Suppress; 3 only carries it; 4
  // carries RaiseSeverity, which roots may carry too; nothing names 5.
  const std::string named =
      Doc(Obj(1, 1001) + Obj(4, 1004), Act(kActRaiseSeverity, "2"),
          Obj(2, 1002) + Obj(3, 1003), Act(kActSuppress),
          kSameLocation + "<DESC name=\"RootObjectList\"/>" + Obj(5, 1005));
  // Object 5 is added under a second root header after the conditions, so no action list follows
  // it and it carries nothing. It still counts as a root, so the two sets together hold all five
  // objects of that document.
  struct Case {
    const char* name;
    std::string doc;
    Edit edit;
    std::set<int32_t> roots, correlatives;
  } cases[] = {
      {"the shipped sample rule",
       Slurp(std::string(FMCC_SOURCE_DIR) + "/config/rules/link-down.xml"),
       nullptr,
       {1},
       {2, 3}},
      {"objects named by conditions and by actions",
       named,
       nullptr,
       {1, 4, 5},
       {2, 3}},
      {"without action modes the engines' own correlative actions decide",
       named,
       [](RuleRestrict_t& v) { v.actionModeList.clear(); },
       {1, 4, 5},
       {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleRestrict_t vocabulary = Shipped();
    // With the action modes cleared, objects 2 and 3 must still come out as correlatives, although
    // object 3 has nothing but Suppress to show for it.
    if (c.edit) c.edit(vocabulary);
    RuleRoles roles;
    std::string why;
    // This stops the test on a refusal, because the roles below are compared only for a rule that
    // passes.
    ASSERT_TRUE(CheckRule(Formal(c.doc), vocabulary, &roles, &why)) << why;
    EXPECT_EQ(c.roots, roles.roots);
    EXPECT_EQ(c.correlatives, roles.correlatives);
  }
}

}  // namespace
