// Converting rule XML texts into formal rules: the rule format, the section
// state machine, batches and their failures.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmhost/setting.h"
#include "fmhost/text_utils.h"
#include "fmhost/xml_platform.h"
#include "rule_xml_support.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::ReadData;
using fmcc_test::Rule;
using fmcc_test::TempFile;
using Orvafm::CorrelateRule_t;
using Orvafm::CRuleParser;
using Orvafm::kResultFailed;
using Orvafm::kResultOk;
using Orvafm::kResultXmlFailed;
using Orvafm::RuleAction_t;
using Orvafm::RuleCondition_t;
using Orvafm::RuleContent_t;
using Orvafm::RuleFormal_t;
using Orvafm::RuleObject_t;

// Converts rule texts, built here or read from data files, into formal rules and compares them
// with contents put together by hand. D and P write the two elements that steer the conversion: a
// DESC value picks a kind, a section or an object number, and the PARA pairs after it fill a
// record until AlarmID or Value stores it. Obj, Cond and Act build the expected entries, and
// Convert runs a whole batch through a new parser. Within a batch one handler serves all rules and
// the first failure ends the conversion, so many tests look at what carries over, what is kept and
// which ids are reported.
typedef std::map<long, std::list<long>> ErrorMap;

// Everything one conversion gives back. The error map goes from a result code to the ids of the
// rules that failed with it, in batch order.
struct Converted {
  long result;
  std::list<RuleFormal_t> formal;
  ErrorMap errors;
};

// Uses a temporary parser for each call, so nothing is left over from an earlier batch. Init is
// not called; converting rules does not need a restriction file.
Converted Convert(const std::list<CorrelateRule_t>& rules) {
  Converted c;
  c.result = CRuleParser().XmlRuleToFormRule(rules, c.formal, c.errors);
  return c;
}

// The content of a single well-formed document.
RuleContent_t ContentOf(const std::string& xml) {
  Converted c = Convert({Rule(1, xml)});
  EXPECT_EQ(kResultOk, c.result);
  EXPECT_TRUE(c.errors.empty());
  // Guards the front() below, which is undefined on an empty list. ADD_FAILURE is used because the
  // ASSERT macros return without a value and so do not compile in a function that returns one.
  if (c.formal.size() != 1) {
    ADD_FAILURE() << "no formal rule";
    return RuleContent_t();
  }
  return c.formal.front().content;
}

// The arguments follow the order in which the tests speak of an object: its number, then group and
// alarm. A group that a document does not set is expected as 0.
RuleObject_t Obj(int id, int group, int alarm) {
  RuleObject_t o;
  o.objectId = id;
  o.alarm = AlarmInfo_t(group, alarm);
  return o;
}
// The order is both objects, field, both property names, operation and value. Parts a document
// leaves out are expected as 0 or as the empty text.
RuleCondition_t Cond(int o1, int o2, int field, const std::string& p1,
                     const std::string& p2, int op, const std::string& v) {
  RuleCondition_t c;
  c.object1 = o1;
  c.object2 = o2;
  c.fieldId = field;
  c.propName1 = p1;
  c.propName2 = p2;
  c.operationId = op;
  c.value = v;
  return c;
}
// The object is the number of the object the action applies to, so one action value in a document
// may need several of these, one per listed object.
RuleAction_t Act(int action, int object, const std::string& v) {
  RuleAction_t a;
  a.actionId = action;
  a.objectId = object;
  a.value = v;
  return a;
}

// The value goes in without escaping. Tests use this to pass references such as &#9; and so must
// themselves escape a quote or a "<".
std::string D(const std::string& v) { return "<DESC n=\"" + v + "\"/>"; }
// The first attribute names the property and the second gives its value. As in D nothing is
// escaped, so entity references like &g; reach the parser intact.
std::string P(const std::string& k, const std::string& v) {
  return "<PARA k=\"" + k + "\" v=\"" + v + "\"/>";
}

// Compares the three lists one by one, so that a failure says which of them differs.
void ExpectContent(const RuleContent_t& want, const RuleContent_t& got) {
  EXPECT_EQ(want.objects, got.objects);
  EXPECT_EQ(want.conditions, got.conditions);
  EXPECT_EQ(want.actions, got.actions);
}

class RuleXml : public ::testing::Test {
 protected:
  // Clears what earlier tests set, such as size and depth bounds, which each conversion reads from
  // the settings.
  void SetUp() override { fmcc_test::ResetSettings(); }
};

TEST_F(RuleXml, ExampleDocumentGivesItsFormalRule) {
  fmcc_test::TraceCapture traces;
  CorrelateRule_t r = Rule(12, ReadData("rule_example.xml"), "link down");
  // Priority, load and period come from the rule record and pass into the formal rule unchanged,
  // next to the content taken from the XML.
  r.rulePriority = 4;
  r.ruleLoad = 1;
  r.rulePeriod = 300;
  Converted c = Convert({r});
  ASSERT_EQ(kResultOk, c.result);
  EXPECT_TRUE(c.errors.empty());
  ASSERT_EQ(1u, c.formal.size());
  const RuleFormal_t& f = c.formal.front();
  EXPECT_EQ(12, f.ruleId);
  EXPECT_EQ(4, f.priority);
  EXPECT_EQ(1, f.load);
  EXPECT_EQ(300, f.period);
  EXPECT_EQ("link down", f.name);
  RuleContent_t want;
  // Objects are stored in document order, and the alarm trace checked below names the same pair of
  // group 3 and alarm 1007.
  want.objects = {Obj(1, 3, 1007), Obj(2, 3, 1008)};
  want.conditions = {Cond(1, 2, 5, "", "", 1, "0")};
  want.actions = {Act(2, 1, "x")};
  ExpectContent(want, f.content);
  EXPECT_EQ(0, f.content.actions.front().reserved);
  EXPECT_EQ(1, traces.Count(3, "alarm name (3, 1007) detected."));
  EXPECT_EQ(1, traces.Count(3,
                            "CRuleXMLHandler::startElement: obj 1 action "
                            "2 generated."));
  EXPECT_TRUE(traces.Texts(5).empty());
}

TEST_F(RuleXml, SectionsKindsAndValues) {
  // The body is the inside of a RULE element. The listed traces must appear at least once with
  // their level; further traces are allowed.
  struct Case {
    const char* name;
    std::string body;
    RuleContent_t want;
    std::vector<std::pair<int, std::string>> traces;  // must appear
  };
  // Traced at level 5 when a value arrives in the action list while no kind of list has been
  // chosen. The conversion goes on and still succeeds.
  const std::string kStatusError =
      "CRuleXMLHandler::startElement: status error, not in proper section.";
  const std::string kRootWill =
      "CRuleXMLHandler::startElement: root action will be generated.";
  // An action value is stored once for each number listed so far under the current kind. In
  // "number lists grow over the whole document" the value "a" meets only object 1, while "b" meets
  // 1 and 2, which gives (1, a), (1, b), (2, b). Numbers are not made unique: object 7 opened
  // twice gives the same action twice. A GroupID must come before its AlarmID, because AlarmID
  // stores the object with the group known at that point.
  std::vector<Case> cases = {
      {"no DESC or PARA", "<A x=\"1\"><B/>text</A>", {}, {}},
      {"PARA before any section and under Head change nothing",
       P("GroupID", "9") + P("AlarmID", "9") + D("Head") + P("AlarmID", "8") +
           P("Value", "v") + D("RootObjectListAndAction") +
           D("RootObjectList") + D("1") + P("AlarmID", "7"),
       {{Obj(1, 0, 7)}, {}, {}},
       {}},
      {"the kind, not the list keyword, decides the number list",
       D("CorrelativeObjectListAndAction") + D("RootObjectList") + D("1") +
           P("AlarmID", "5") + D("ActionList") + P("ActionID", "3") +
           P("Value", "a") + D("RootObjectListAndAction") + P("Value", "b"),
       {{Obj(1, 0, 5)}, {}, {Act(3, 1, "a")}},
       {{3, kRootWill}}},
      {"a kind keyword never changes the section",
       D("ConditionList") + D("RootObjectListAndAction") + P("Value", "c") +
           D("CorrelativeObjectListAndAction") + P("Value", "d"),
       {{}, {Cond(0, 0, 0, "", "", 0, "c"), Cond(0, 0, 0, "", "", 0, "d")}, {}},
       {}},
      {"keyword in other case is object number 0",
       D("RootObjectListAndAction") + D("RootObjectList") + D("head") +
           P("AlarmID", "1") + D(" Head") + P("AlarmID", "2") + D("Action") +
           P("Value", "v"),
       {{Obj(0, 0, 1), Obj(0, 0, 2)}, {}, {Act(0, 0, "v"), Act(0, 0, "v")}},
       {}},
      {"object numbers outside the object list are ignored",
       D("RootObjectListAndAction") + D("RootObjectList") + D("4") +
           D("ConditionList") + D("8") + D("ActionList") + D("9") +
           D("RootObjectList") + P("AlarmID", "1") + D("Action") +
           P("Value", "v"),
       {{Obj(4, 0, 1)}, {}, {Act(0, 4, "v")}},
       {}},
      {"object number without kind is kept but not listed",
       D("RootObjectList") + D("5") + P("GroupID", "4") + P("AlarmID", "40") +
           D("ActionList") + P("ActionID", "1") + P("Value", "v"),
       {{Obj(5, 4, 40)}, {}, {}},
       {{5, kStatusError}}},
      {"repeated numbers and alarms",
       D("CorrelativeObjectListAndAction") + D("CorrelativeObjectList") +
           D("7") + P("AlarmID", "1") + P("AlarmID", "2") + D("7") +
           D("ActionList") + P("ActionID", "6") + P("Value", "v"),
       {{Obj(7, 0, 1), Obj(7, 0, 2)}, {}, {Act(6, 7, "v"), Act(6, 7, "v")}},
       {}},
      {"number lists grow over the whole document",
       D("RootObjectListAndAction") + D("RootObjectList") + D("1") +
           D("ActionList") + P("Value", "a") + D("RootObjectList") + D("2") +
           D("ActionList") + P("Value", "b"),
       {{}, {}, {Act(0, 1, "a"), Act(0, 1, "b"), Act(0, 2, "b")}},
       {}},
      {"PARA with one or three attributes has the empty value; with none it "
       "is ignored",
       D("ConditionList") + P("FieldID", "5") + "<PARA k=\"FieldID\"/>" +
           P("PropName1", "p") +
           "<PARA k=\"PropName1\" v=\"q\" w=\"r\"/><PARA/>" +
           "<PARA k=\"Value\"/>",
       {{}, {Cond(0, 0, 0, "", "", 0, "")}, {}},
       {}},
      {"DESC without exactly one attribute is ignored",
       D("RootObjectListAndAction") +
           "<DESC/><DESC a=\"RootObjectList\" "
           "b=\"x\"/>" +
           P("AlarmID", "1") + D("RootObjectList") + "<DESC a=\"3\" b=\"4\"/>" +
           P("AlarmID", "2"),
       {{Obj(0, 0, 2)}, {}, {}},
       {{5, "rule parse error: DESC attr length!=1"}}},
      {"numbers are read leniently and bounded",
       D("RootObjectListAndAction") + D("RootObjectList") + D(" +12x") +
           P("GroupID", "99999999999") + P("AlarmID", "-99999999999") +
           P("GroupID", "none") + P("AlarmID", "\t-3 4"),
       {{Obj(12, INT_MAX, INT_MIN), Obj(12, 0, -3)}, {}, {}},
       {}},
      {"texts pass as they stand, entities and references expanded",
       D("ConditionList") + P("PropName1", "  St\xC3\xB6rung ") +
           P("PropName2", "a&amp;b&#x4E2D;&#x1F4E1;") +
           P("Value", "&lt;v&gt;\xF0\x9F\x94\x8C\xEF\xBF\xBD"),
       {{},
        {Cond(0, 0, 0, "  St\xC3\xB6rung ", "a&b\xE4\xB8\xAD\xF0\x9F\x93\xA1",
              0, "<v>\xF0\x9F\x94\x8C\xEF\xBF\xBD")},
        {}},
       {}},
  };
  // Each case converts alone with a new parser, so the order of the cases does not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmcc_test::TraceCapture traces;
    ExpectContent(c.want, ContentOf("<RULE>" + c.body + "</RULE>"));
    for (const auto& t : c.traces)
      EXPECT_TRUE(traces.Count(t.first, t.second) > 0) << t.second;
  }
}

TEST_F(RuleXml, DefaultsOfTheDocumentsOwnDeclarationsCount) {
  // The defaulted value is the second attribute of the first PARA and a
  // third one of the second, which then has the empty value.
  const std::string doc =
      "<!DOCTYPE RULE SYSTEM \"commini.dtd\" [<!ATTLIST PARA v CDATA "
      "\"7\">]><RULE>" +
      D("RootObjectListAndAction") + D("RootObjectList") + D("1") +
      "<PARA k=\"AlarmID\"/><PARA k=\"AlarmID\" w=\"8\"/></RULE>";
  RuleContent_t want;
  // The first PARA reads 7 through the default. The second counts three attributes, so its value
  // is empty and reads as 0, but it still stores an object.
  want.objects = {Obj(1, 0, 7), Obj(1, 0, 0)};
  ExpectContent(want, ContentOf(doc));
}

TEST_F(RuleXml, InternalEntitiesWithinTheBoundExpand) {
  // Entities may refer to each other: &a; becomes "10" followed by &g;, which is "103", so the
  // object is group 3, alarm 103.
  const std::string doc =
      "<!DOCTYPE RULE [<!ENTITY g \"3\"><!ENTITY a \"10&g;\">]><RULE>" +
      D("RootObjectListAndAction") + D("RootObjectList") + D("1") +
      P("GroupID", "&g;") + P("AlarmID", "&a;") + "</RULE>";
  RuleContent_t want;
  want.objects = {Obj(1, 3, 103)};
  ExpectContent(want, ContentOf(doc));
}

TEST_F(RuleXml, ScratchRecordsCarryOverButObjectsAndNumbersDoNot) {
  fmcc_test::TraceCapture traces;
  // Both rules go through one call and so through one handler; two calls of Convert would not show
  // the carry-over.
  Converted c = Convert({Rule(1, ReadData("rule_scratch_first.xml")),
                         Rule(2, ReadData("rule_scratch_second.xml"))});
  ASSERT_EQ(kResultOk, c.result);
  ASSERT_EQ(2u, c.formal.size());
  RuleContent_t first;
  first.objects = {Obj(1, 3, 1007)};
  first.conditions = {Cond(1, 0, 0, "", "location", 0, "v")};
  first.actions = {Act(4, 1, "x")};
  ExpectContent(first, c.formal.front().content);
  RuleContent_t second;
  // The number 1 and the group 3 come from the first document. The object list itself was emptied
  // in between, so alarm 1007 is not listed here again.
  second.objects = {Obj(1, 3, 1008)};
  // Only the value "w" is new; object 1 and the property name "location" are left over from the
  // first rule's condition.
  second.conditions = {Cond(1, 0, 0, "", "location", 0, "w")};
  // No action is expected, since the object numbers that actions are given to do not outlive their
  // document.
  ExpectContent(second, c.formal.back().content);
  EXPECT_EQ(1, traces.Count(5,
                            "CRuleXMLHandler::startElement: status error, "
                            "not in proper section."));
  EXPECT_EQ(2, traces.Count(3,
                            "CRuleXMLHandler::startElement: root action "
                            "will be generated."));
  // A new batch starts from a new handler.
  Converted again = Convert({Rule(2, ReadData("rule_scratch_second.xml"))});
  ASSERT_EQ(1u, again.formal.size());
  RuleContent_t fresh;
  // The same document converted alone gives number 0 and group 0 where it gave 1 and 3 after the
  // first rule.
  fresh.objects = {Obj(0, 0, 1008)};
  fresh.conditions = {Cond(0, 0, 0, "", "", 0, "w")};
  ExpectContent(fresh, again.formal.front().content);
}

TEST_F(RuleXml, MalformedRuleFailsItAndTheRestOfTheBatch) {
  fmcc_test::TraceCapture traces;
  CorrelateRule_t inner = Rule(0, "<RULE/>");
  // The formal rule must carry this inner id 9 and not the advanced id 0 that Rule has set.
  inner.id.setInnerRuleID(9);
  const std::list<CorrelateRule_t> batch = {
      inner, Rule(2, "<RULE><DESC n=\"1\"></RULE>"), Rule(3, "<RULE/>"),
      Rule(2, "<RULE/>")};
  // Output lists that already hold entries show that the conversion appends and does not clear
  // them.
  std::list<RuleFormal_t> formal(1);
  formal.front().name = "already there";
  ErrorMap errors = {{kResultXmlFailed, {100}}, {kResultFailed, {5}}};
  EXPECT_EQ(kResultXmlFailed,
            CRuleParser().XmlRuleToFormRule(batch, formal, errors));
  ASSERT_EQ(2u, formal.size());
  EXPECT_EQ("already there", formal.front().name);
  EXPECT_EQ(9, formal.back().ruleId);
  // The malformed rule 2 is followed by the two rules never tried, 3 and the second 2. Ids are
  // appended behind the existing 100, repeated ones included, and the entry for the other code
  // stays as it was.
  const ErrorMap want = {{kResultXmlFailed, {100, 2, 3, 2}},
                         {kResultFailed, {5}}};
  EXPECT_EQ(want, errors);
  // One failure leaves one line, although three ids are reported.
  EXPECT_EQ(1, traces.Count(3,
                            "XmlRuleToFormRule, parser unknown "
                            "exception!"));
}

// A host that holds the XML platform gets the conversions it would get
// without: rules, refusals and the platform's start after the hold ends.
TEST_F(RuleXml, HeldPlatformConvertsAsAStartedOne) {
  // Rule 3 leaves its DESC open, so rules 1 and 2 convert while 3 and 4 are reported. This one
  // batch thus covers success and refusal in each phase below.
  const std::list<CorrelateRule_t> batch = {
      Rule(1, "<RULE>" + D("RootObjectList") + D("RootObjectListAndAction") +
                  D("1") + P("GroupID", "7") + P("AlarmID", "9") + "</RULE>"),
      Rule(2, "<RULE/>"), Rule(3, "<RULE><DESC n=\"1\"></RULE>"),
      Rule(4, "<RULE/>")};
  // The reference result, made while nobody holds the platform.
  const Converted alone = Convert(batch);
  ASSERT_EQ(kResultXmlFailed, alone.result);
  ASSERT_EQ(2u, alone.formal.size());
  EXPECT_EQ(1u, alone.formal.front().content.objects.size());
  {
    // The hold lasts to the end of this block, and the block exists to end it before the last
    // conversion.
    fmhost::XmlPlatformHold hold;
    ASSERT_TRUE(hold.held());
    // The second pass shows that the first conversion, when it finished, left the held platform
    // usable.
    for (int pass = 0; pass < 2; ++pass) {
      const Converted held = Convert(batch);
      EXPECT_EQ(alone.result, held.result);
      EXPECT_EQ(alone.errors, held.errors);
      ASSERT_EQ(2u, held.formal.size());
      EXPECT_EQ(alone.formal.front().content, held.formal.front().content);
    }
  }
  // With the hold gone, the conversion must again manage the platform by itself.
  const Converted after = Convert(batch);
  EXPECT_EQ(alone.errors, after.errors);
  EXPECT_EQ(alone.formal.size(), after.formal.size());
}

// Elements `depth` deep (the RULE element counts) holding a rule's object.
std::string Nested(size_t depth) {
  std::string open, close;
  // Counting starts at 1 because RULE is the first level: depth 256 gives 255 nested X elements.
  // The DESC and PARA elements sit at level 2 and do not add to the depth.
  for (size_t i = 1; i < depth; ++i) {
    open += "<X>";
    close += "</X>";
  }
  return "<RULE>" + D("RootObjectList") + D("RootObjectListAndAction") +
         D("1") + P("GroupID", "7") + P("AlarmID", "9") + open + close +
         "</RULE>";
}

// A rule text over the size or depth bound is refused with 33401 and a
// reason, with the rules before it kept; within the bounds it converts as
// ever. The bounds come from the settings, read at each conversion.
TEST_F(RuleXml, RulesBeyondTheSizeOrDepthBoundAreRefused) {
  auto* settings = OrvaSetting::Setting::instance();
  // As many blanks as the default size bound has bytes; the size cases cut it to the length they
  // need.
  const std::string big(CRuleParser::kDefaultMaxRuleBytes, ' ');
  // The RULE tags take 6 and 7 bytes, so blanks cut by 13 make a text of exactly the bound, and
  // cut by 12 one byte more. Three million levels need about 21 million bytes, hence the raised
  // size bound there; otherwise size and not depth would be the reason. The text for the bound of
  // 1000 also lacks its end tag, and the expected reason shows that size is reported first.
  const struct {
    const char* name;
    std::string maxBytes, maxDepth;  // settings; empty: the default
    std::string xml;
    const char* why;  // nullptr: converts
  } cases[] = {
      {"at the default depth", "", "", Nested(256), nullptr},
      {"one deeper than the default", "", "", Nested(257),
       "nests elements deeper than 256"},
      {"three million deep, size bound lifted", "100000000", "",
       Nested(3000000), "nests elements deeper than 256"},
      {"depth bound from the setting", "", "10", Nested(11),
       "nests elements deeper than 10"},
      {"at the default size", "", "",
       "<RULE>" + big.substr(0, big.size() - 13) + "</RULE>", nullptr},
      {"one byte over the default size", "", "",
       "<RULE>" + big.substr(0, big.size() - 12) + "</RULE>",
       "bytes, more than 4194304"},
      {"size bound from the setting", "1000", "",
       "<RULE>" + big.substr(0, 1000), "bytes, more than 1000"},
      {"bad setting gives the default", "-5", "0", Nested(256), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both bounds are removed for each case, because an empty text in the table means the default
    // and the previous case may have set a value.
    settings->eraseParam(CRuleParser::kMaxRuleBytesSetting);
    settings->eraseParam(CRuleParser::kMaxRuleDepthSetting);
    if (!c.maxBytes.empty())
      settings->setParamValue(CRuleParser::kMaxRuleBytesSetting, c.maxBytes);
    if (!c.maxDepth.empty())
      settings->setParamValue(CRuleParser::kMaxRuleDepthSetting, c.maxDepth);
    // A good rule stands on each side of the one under test: the first must be kept after a
    // refusal, and the last must be reported with it.
    const std::string ok = "<RULE>" + D("RootObjectList") +
                           D("RootObjectListAndAction") + D("1") +
                           P("GroupID", "1") + P("AlarmID", "2") + "</RULE>";
    std::list<RuleFormal_t> formal;
    ErrorMap errors;
    std::string why;
    const long rc = CRuleParser().XmlRuleToFormRule(
        {Rule(1, ok), Rule(2, c.xml), Rule(3, ok)}, formal, errors, &why);
    if (c.why == nullptr) {
      EXPECT_EQ(kResultOk, rc) << why;
      ASSERT_EQ(3u, formal.size());
      auto second = std::next(formal.begin());
      // Only the nested texts hold an object. The blank-filled ones convert to an empty content,
      // so there is nothing to compare.
      if (c.xml.find("AlarmID") != std::string::npos) {
        ASSERT_EQ(1u, second->content.objects.size());
        EXPECT_EQ(Obj(1, 7, 9), second->content.objects.front());
      }
      continue;
    }
    EXPECT_EQ(kResultXmlFailed, rc);
    // Rule 3 is within the bounds but comes after the refused rule, so it is reported as well.
    EXPECT_EQ((ErrorMap{{kResultXmlFailed, {2, 3}}}), errors);
    ASSERT_EQ(1u, formal.size());
    EXPECT_EQ(1, formal.front().ruleId);
    // The last argument receives the reason; only the part that names the broken bound is
    // compared.
    EXPECT_NE(std::string::npos, why.find(c.why)) << why;
  }
  // Takes back what the last case has set, so that the bounds are the defaults again.
  settings->eraseParam(CRuleParser::kMaxRuleBytesSetting);
  settings->eraseParam(CRuleParser::kMaxRuleDepthSetting);
}

TEST_F(RuleXml, DocumentsThatFail) {
  // This text is only inside the two files below. The DTD file offers it as the entity `leak`, the
  // other file as a PARA element that would be read as content.
  const std::string marker = "MARKER-" + std::to_string(::getpid()) + "-x";
  TempFile dtd("<!ENTITY leak \"" + marker + "\">\n");
  TempFile content("<PARA k=\"GroupID\" v=\"" + marker + "\"/>\n");
  // Opens an object section, so that the entity in the cases using it stands where its text would
  // otherwise be taken as rule data.
  const std::string objects =
      D("RootObjectListAndAction") + D("RootObjectList") + D("1");
  struct Case {
    const char* name;
    std::string xml;
    bool refusedEntity;  // the resolver refused to answer
  } cases[] = {
      {"empty text", "", false},
      {"blanks only", "  \n ", false},
      {"not xml", "GroupID=3", false},
      {"unclosed element", "<RULE><DESC n=\"Head\">", false},
      {"two root elements", "<RULE/><RULE/>", false},
      {"entity bomb",
       fmcc_test::EntityBomb("RULE", objects + P("AlarmID", "&l9;")), false},
      {"entity bomb in content",
       fmcc_test::EntityBomb("RULE", objects + "&l9;"), false},
      {"doctype naming a file",
       "<!DOCTYPE RULE SYSTEM \"" + dtd.path() + "\"><RULE>" + objects +
           P("PropName1", "&leak;") + "</RULE>",
       true},
      {"external entity naming a file",
       "<!DOCTYPE RULE [<!ENTITY ext SYSTEM \"" + content.path() +
           "\">]><RULE>" + objects + "&ext;</RULE>",
       true},
      {"parameter entity naming a file",
       "<!DOCTYPE RULE [<!ENTITY % ext SYSTEM \"" + dtd.path() +
           "\"> %ext;]><RULE>" + P("PropName1", "&leak;") + "</RULE>",
       true},
      {"public id with a file url",
       "<!DOCTYPE RULE PUBLIC \"-//x//y\" \"file://" + dtd.path() +
           "\"><RULE/>",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmcc_test::TraceCapture traces;
    // The second rule is well-formed and is still expected among the errors. As the first one
    // fails, no formal rule results at all.
    Converted r = Convert({Rule(7, c.xml), Rule(8, "<RULE/>")});
    EXPECT_EQ(kResultXmlFailed, r.result);
    EXPECT_TRUE(r.formal.empty());
    EXPECT_EQ((ErrorMap{{kResultXmlFailed, {7, 8}}}), r.errors);
    // Exactly one refusal for documents naming an outside file. The entity bombs are wholly
    // internal, so they fail without the resolver being asked.
    EXPECT_EQ(c.refusedEntity ? 1 : 0,
              traces.Count(5, "MyResolver::resolveEntity, NULL"));
    // Covers all captured lines at every level, so an error message quoting file content would be
    // caught too.
    for (const auto& line : traces.Lines())
      EXPECT_EQ(std::string::npos, line.text.find(marker)) << line.text;
  }
}

TEST_F(RuleXml, DocumentsThatConvert) {
  // The empty DESC and PARA elements are one level below the last E.
  const int levels = CRuleParser::kDefaultMaxRuleDepth - 1;
  std::string deep;
  // The root here is an E element and not RULE; the sections are recognised all the same.
  for (int i = 0; i < levels; ++i) deep += "<E>";
  deep += D("RootObjectListAndAction") + D("RootObjectList") + D("1") +
          P("AlarmID", "5");
  for (int i = 0; i < levels; ++i) deep += "</E>";
  std::string withNul = "<RULE>" + D("RootObjectListAndAction") +
                        D("RootObjectList") + D("1") + P("AlarmID", "5") +
                        "</RULE>";
  // The NUL is built as a string of length 1, since appending the literal "\0" would add nothing.
  // The unclosed tag after it would make the text malformed if reading went on.
  withNul += std::string(1, '\0') + "<unclosed";
  // All cases lead to the same single object. The last one violates its own element and attribute
  // declarations, which shows that a document must be well-formed but is not validated against
  // them.
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {
      {"nested as deep as the bound allows", deep},
      {"text ends at its first NUL byte", withNul},
      {"declared commini.dtd",
       "<?xml version=\"1.0\"?><!DOCTYPE RULE SYSTEM \"commini.dtd\"><RULE>" +
           D("RootObjectListAndAction") + D("RootObjectList") + D("1") +
           P("AlarmID", "5") + "</RULE>"},
      {"a document that breaks its own declarations",
       "<!DOCTYPE RULE SYSTEM \"commini.dtd\" [<!ELEMENT RULE EMPTY>"
       "<!ATTLIST DESC n (x|y) #REQUIRED m CDATA #REQUIRED>]><RULE>" +
           D("RootObjectListAndAction") + D("RootObjectList") + D("1") +
           P("AlarmID", "5") + "<undeclared/></RULE>"},
  };
  RuleContent_t want;
  want.objects = {Obj(1, 0, 5)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectContent(want, ContentOf(c.xml));
  }
}

TEST_F(RuleXml, EmptyBatchChangesNothing) {
  // Both outputs are filled beforehand, so an implementation that cleared them on an empty batch
  // would fail here.
  std::list<RuleFormal_t> formal(2);
  ErrorMap errors = {{kResultXmlFailed, {1}}};
  EXPECT_EQ(kResultOk, CRuleParser().XmlRuleToFormRule({}, formal, errors));
  EXPECT_EQ(2u, formal.size());
  EXPECT_EQ((ErrorMap{{kResultXmlFailed, {1}}}), errors);
}

TEST_F(RuleXml, ConvertedRulesAppendInBatchOrder) {
  std::list<CorrelateRule_t> batch;
  for (int i = 1; i <= 3; ++i) {
    CorrelateRule_t r =
        Rule(i,
             "<RULE>" + D("RootObjectListAndAction") + D("RootObjectList") +
                 D(std::to_string(i)) + P("AlarmID", std::to_string(10 * i)) +
                 "</RULE>",
             "r" + std::to_string(i));
    // A negative load is no error and passes through as it stands.
    r.ruleLoad = -1;
    batch.push_back(r);
  }
  Converted c = Convert(batch);
  ASSERT_EQ(kResultOk, c.result);
  ASSERT_EQ(3u, c.formal.size());
  int i = 1;
  for (const RuleFormal_t& f : c.formal) {
    EXPECT_EQ(i, f.ruleId);
    EXPECT_EQ("r" + std::to_string(i), f.name);
    EXPECT_EQ(-1, f.load);
    // Rule 2 must hold only object 2 with alarm 20. Finding object 1 in it as well would mean that
    // the handler was not cleared between the rules.
    EXPECT_EQ(std::list<RuleObject_t>{Obj(i, 0, 10 * i)}, f.content.objects);
    ++i;
  }
}

}  // namespace

namespace {

// A document with `n` objects (1..n), `n` conditions and, on the root
// objects, one action value; long and non-ASCII texts on every entry.
std::string SizedRule(int n, const std::string& tag) {
  // Kind and section are opened once; the object numbers that follow are collected under this
  // kind, and the action at the end relies on them.
  std::string x = "<RULE>" + D("RootObjectListAndAction") + D("RootObjectList");
  for (int i = 1; i <= n; ++i)
    x += D(std::to_string(i)) + P("GroupID", std::to_string(i)) +
         P("AlarmID", std::to_string(100 * i));
  x += D("ConditionList");
  // Every property used here is written anew in each round, the empty PropName2 too, because
  // condition fields keep their last value, even across rules. Value comes last since it stores
  // the condition. Its length grows with i, from 7 to 210 characters for 30 entries.
  for (int i = 1; i <= n; ++i)
    x += P("Object1", std::to_string(i)) +
         P("PropName1", tag + " prop\xC3\xA4 " + std::to_string(i)) +
         P("PropName2", "") + P("Value", std::string(i * 7, 'v'));
  // A single Value is enough for all objects: with n = 3 it gives three actions, for the objects
  // 1, 2 and 3.
  if (n > 0)
    x += D("ActionList") + P("ActionID", "9") +
         P("Value", tag + " a long action value");
  return x + "</RULE>";
}

// The content SizedRule(n, tag) must convert to; the two have to be changed together. For i = 2 it
// holds object 2 with group 2 and alarm 200, and a condition whose value has 14 characters.
RuleContent_t SizedContent(int n, const std::string& tag) {
  RuleContent_t c;
  for (int i = 1; i <= n; ++i) {
    c.objects.push_back(Obj(i, i, 100 * i));
    c.conditions.push_back(Cond(i, 0, 0,
                                tag + " prop\xC3\xA4 " + std::to_string(i), "",
                                0, std::string(i * 7, 'v')));
  }
  // One action per object, although the document holds just one action value.
  for (int i = 1; i <= n; ++i)
    c.actions.push_back(Act(9, i, tag + " a long action value"));
  return c;
}

}  // namespace

TEST_F(RuleXml, EveryRuleOfABatchKeepsItsOwnContent) {
  // Rules smaller and larger than the first, empty ones among them, and a
  // failure after them: each formal rule has its own entries and texts.
  struct Case {
    const char* name;
    std::vector<int> sizes;  // -1: a malformed document
  } cases[] = {
      {"one rule", {3}},
      {"later rules larger", {1, 4, 9, 30}},
      {"later rules smaller", {30, 2, 1}},
      {"empty rules between", {0, 5, 0, 0, 2, 0}},
      {"failure after converted rules", {2, 7, -1, 3}},
      {"failure first", {-1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<CorrelateRule_t> batch;
    for (size_t k = 0; k < c.sizes.size(); ++k) {
      // The tag makes the texts of each rule distinct, so text that slipped in from a neighbour
      // would be noticed.
      const std::string tag = "rule " + std::to_string(k);
      batch.push_back(
          Rule(static_cast<long>(k + 1),
               c.sizes[k] < 0 ? "<RULE>" : SizedRule(c.sizes[k], tag),
               tag + " named at some length"));
    }
    Converted got = Convert(batch);
    // Finds the position of the first malformed document, or the batch size if there is none. For
    // the sizes 2, 7, -1, 3 it stops at 2: two rules must have been converted, and the good last
    // one must not.
    size_t converted = 0;
    while (converted < c.sizes.size() && c.sizes[converted] >= 0) ++converted;
    EXPECT_EQ(converted == c.sizes.size() ? kResultOk : kResultXmlFailed,
              got.result);
    ASSERT_EQ(converted, got.formal.size());
    size_t k = 0;
    for (const RuleFormal_t& f : got.formal) {
      const std::string tag = "rule " + std::to_string(k);
      EXPECT_EQ(static_cast<int>(k + 1), f.ruleId);
      EXPECT_EQ(tag + " named at some length", f.name);
      // Since conversion stops at the first failure, the k-th formal rule belongs to the k-th
      // entry of the batch.
      ExpectContent(SizedContent(c.sizes[k], tag), f.content);
      ++k;
    }
  }
}

// Two of the texts are written with care for the C++ compiler: the literal ending in \xA9 is
// closed before the "5", because a hex escape takes in every hex digit that follows it.
TEST_F(RuleXml, NumbersReadAsTheirEightBitTextReads) {
  // Every number field reads its text as LenientToInt32 reads the text's
  // 8-bit form, whatever characters it holds.
  const char* const texts[] = {
      "0",
      "42",
      "-42",
      "+7",
      "+",
      "-",
      "",
      "  12",
      "&#9;-5",
      "0000000000000000000002147483647",
      "-000000000000000000002147483648",
      "2147483648",
      "-2147483649",
      "99999999999999999999999999",
      "12abc",
      "1 2",
      "\xEF\xBC\x91\xEF\xBC\x92",  // full-width digits are no digits
      "7\xD9\xA3",                 // nor are Arabic-Indic ones
      "\xC3\xA9"
      "5",
      "--5",
      "+-5",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // The parser's own reading of the text (the character reference).
    const std::string plain =
        std::string(text) == "&#9;-5" ? "\t-5" : std::string(text);
    // The expected number is computed by the same function that the field has to agree with, so
    // the table needs no second column.
    const int32_t want = LenientToInt32(plain);
    // The text is used for the object number, group, alarm, both condition objects, field,
    // operation and action id, so one document checks all eight places.
    RuleContent_t c = ContentOf(
        "<RULE>" + D("RootObjectListAndAction") + D("RootObjectList") +
        D(text) + P("GroupID", text) + P("AlarmID", text) + D("ConditionList") +
        P("Object1", text) + P("Object2", text) + P("FieldID", text) +
        P("OperationID", text) + P("Value", "v") + D("ActionList") +
        P("ActionID", text) + P("Value", "a") + "</RULE>");
    ASSERT_EQ(1u, c.objects.size());
    EXPECT_EQ(Obj(want, want, want), c.objects.front());
    ASSERT_EQ(1u, c.conditions.size());
    EXPECT_EQ(Cond(want, want, want, "", "", want, "v"), c.conditions.front());
    ASSERT_EQ(1u, c.actions.size());
    // The action's object is the number read by the DESC above, which is why it equals `want` too.
    EXPECT_EQ(Act(want, want, "a"), c.actions.front());
  }
}

TEST_F(RuleXml, RuleNamesOfAnyBytesConvert) {
  // The rule name names the document for the parser; names that are not
  // UTF-8 still convert and stay as they were.
  const std::string names[] = {
      "",
      "link down",
      "St\xC3\xB6rung \xE4\xB8\xAD \xF0\x9F\x93\xA1",
      "\xFF\xFE latin-1 \xE9",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "beyond \xF4\x90\x80\x80",
      "cut short \xE4\xB8",
      std::string("with\0nul", 8),
  };
  std::list<CorrelateRule_t> batch;
  long id = 1;
  // The ids only keep the rules apart. The document is the smallest that converts, so a failure
  // can come only from the name.
  for (const std::string& n : names) batch.push_back(Rule(id++, "<RULE/>", n));
  Converted c = Convert(batch);
  ASSERT_EQ(kResultOk, c.result);
  ASSERT_EQ(batch.size(), c.formal.size());
  auto f = c.formal.begin();
  for (const std::string& n : names) {
    // The strings are compared over their full length, so the name with a NUL inside must come
    // back with all of its 8 bytes.
    EXPECT_EQ(n, f->name);
    ++f;
  }
}

TEST_F(RuleXml, EachRuleTracesItsStepsInOrder) {
  fmcc_test::TraceCapture traces;
  // Only this rule has a DOCTYPE, so the resolver's lines are expected once, ahead of the alarm
  // line; the second rule has neither.
  const std::string doc = "<!DOCTYPE RULE SYSTEM \"commini.dtd\"><RULE>" +
                          D("RootObjectListAndAction") + D("RootObjectList") +
                          D("1") + P("AlarmID", "5") + "</RULE>";
  Converted c = Convert({Rule(1, doc), Rule(2, "<RULE/>")});
  ASSERT_EQ(kResultOk, c.result);
  // The parser is built first, within Convert. For each rule the content is fetched before the
  // handler is cleared; the reverse order would hand out an empty content. The clearing follows
  // the last rule as well.
  const std::vector<std::string> want = {
      "CRuleParser::CRuleParser enter",
      "CRuleParser::CRuleParser exit",
      "CRuleParser::XmlRuleToFormRule enter",
      "MyResolver::resoleEntity enter",
      "MyResolver::resoleEntity exit",
      "alarm name (0, 5) detected.",
      "CRuleXMLHandler::getRuleContent enter",
      "CRuleXMLHandler::getRuleContent exit",
      "CRuleXMLHandler::Clear enter",
      "CRuleXMLHandler::Clear exit",
      "CRuleXMLHandler::getRuleContent enter",
      "CRuleXMLHandler::getRuleContent exit",
      "CRuleXMLHandler::Clear enter",
      "CRuleXMLHandler::Clear exit",
      "CRuleParser::XmlRuleToFormRule exit",
  };
  std::vector<std::string> got;
  // Keeps the lines of module 16 only, so that what other modules trace in between does not
  // disturb the comparison.
  for (const auto& line : traces.Lines())
    if (line.module == 16) got.push_back(line.text);
  EXPECT_EQ(want, got);
}
