// The rule restriction file: reading, parsing and handing it out, and the
// rule parser singleton that reads it.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmhost/setting.h"
#include "rule_xml_support.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::DataPath;
using fmcc_test::TempFile;
using Orvafm::ActionMode_t;
using Orvafm::ConditionMode_t;
using Orvafm::CRuleParser;
using Orvafm::kResultOk;
using Orvafm::kResultRestrictFileUnopened;
using Orvafm::kResultXmlFailed;
using Orvafm::RestrictItem_t;
using Orvafm::RuleRestrict_t;

// Loads restriction files into CRuleParser, either directly through Init or through the configured
// path that Instance reads, and checks what comes out. A loaded file is kept in two forms, the
// parsed lists and the joined text, which FormOf and TextOf read back for comparison. Return
// codes, RestrictionError and captured traces show how far a load got. The fixture resets the
// settings before each test and destroys the singleton after it, so no test sees another's path or
// instance.
const char kRestrictKey[] = "/orva/ifms/correlation/RuleRestrictFile";

// Mode 2 stands with an empty list because a mode that is opened without any value is still
// stored. The operator and action lists stay empty.
RuleRestrict_t ExampleRestrict() {
  RuleRestrict_t r;
  r.fieldList = {{3, "Severity"}};
  r.conditionModeList = {{1, {3, 4}}, {2, {}}};
  r.actionModeList = {{1, 2}};
  return r;
}

// Expects kResultOk even where Init failed before: handing out the form succeeds whatever became
// of the file, so callers judge a load by the result of Init.
RuleRestrict_t FormOf(const CRuleParser& p) {
  RuleRestrict_t r;
  EXPECT_EQ(kResultOk, p.LoadFormRestriction(r));
  return r;
}

std::string TextOf(const CRuleParser& p) {
  // The preset text proves that the call overwrites its output even when there is no restriction
  // text to give.
  std::string t = "untouched";
  EXPECT_EQ(kResultOk, p.LoadXmlRestriction(t));
  return t;
}

class RuleRestrict : public ::testing::Test {
 protected:
  void SetUp() override { fmcc_test::ResetSettings(); }
  // Runs after every test, also after those that used only a local parser and never called
  // Instance.
  void TearDown() override { CRuleParser::Destroy(); }
};

TEST_F(RuleRestrict, ExampleFileGivesItsFiveLists) {
  fmcc_test::TraceCapture traces;
  CRuleParser p;
  EXPECT_EQ(kResultOk, p.Init(DataPath("restrict_example.xml")));
  EXPECT_EQ(ExampleRestrict(), FormOf(p));
  EXPECT_EQ(1, traces.Count(3, "RestrictFromXmlToForm, ret=33000"));
  EXPECT_EQ(0u, traces.Texts(5).size()) << "commini.dtd is answered";
  // The text is the file's lines joined by one blank, without line ends.
  const std::string text = TextOf(p);
  EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?> "));
  EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
  EXPECT_NE(std::string::npos,
            text.find("<DESC type=\"FieldList\">     <PARA name=\"Severity\""));
}

TEST_F(RuleRestrict, EdgeCasesOfSectionsModesAndNumbers) {
  fmcc_test::TraceCapture traces;
  CRuleParser p;
  EXPECT_EQ(kResultOk, p.Init(DataPath("restrict_edges.xml")));
  RuleRestrict_t want;
  // Entries are number first, then name. The repeated Severity entry is kept twice, in file order;
  // nothing removes duplicates.
  want.fieldList = {{1, "Alarm Name"}, {2, "Severity"}, {2, "Severity"}};
  want.operatorList = {{1, "="}};
  want.actionList = {{12, "clear"}, {0, "no digits"}};
  // Mode 7 opened inside the field list; mode 0 is never stored and its
  // value joins mode 9, stored at the end without a closing DESC.
  want.conditionModeList = {{7, {5}}, {9, {6, INT_MAX}}};
  // 300 and -1 keep their low 8 bits.
  want.actionModeList = {{44, 255}, {0, 2}};
  EXPECT_EQ(want, FormOf(p));
  // Elements with a wrong number of attributes are traced and passed over; they do not make Init
  // fail.
  EXPECT_EQ(2, traces.Count(3, "rule parse error: PARA attr length!=2"));
  EXPECT_EQ(2, traces.Count(3, "rule parse error: DESC attr length!=1"));
}

TEST_F(RuleRestrict, LineEndsNeverChangeTheResult) {
  // Some tags are split across elements of this array, such as "<DESC" and its type attribute.
  // Joining lines without a blank would run the two together and break the tag. Neighbouring
  // literals without a comma between them form one line.
  const std::string lines[] = {
      "<RESTRICT>",
      "<DESC",
      "type=\"FieldList\"/>",
      "<PARA name=\"Severity\"",
      "value=\"3\"/>",
      "<DESC type=\"ConditionMode\"/><DESC type=\"1\"/>",
      "<PARA",
      "name=\"equal\"",
      "value=\"3\"/>",
      "<PARA name=\"less\" "
      "value=\"4\"/>",
      "<DESC type=\"2\"/><DESC type=\"ActionMode\"/><PARA name=\"1\" "
      "value=\"2\"/>",
      "</RESTRICT>"};
  for (const char* end : {"\n", "\r\n"}) {
    for (bool endAfterLast : {true, false}) {
      // The comparison goes through std::string because `end` is a plain pointer, and comparing it
      // with a literal would compare addresses.
      SCOPED_TRACE(std::string(end == std::string("\n") ? "lf" : "crlf") +
                   (endAfterLast ? ", closing line end" : ", none at end"));
      std::string content;
      for (const std::string& l : lines) {
        // The line end goes between lines only; whether one follows the last line is decided by
        // endAfterLast.
        if (!content.empty()) content += end;
        content += l;
      }
      if (endAfterLast) content += end;
      TempFile f(content);
      CRuleParser p;
      EXPECT_EQ(kResultOk, p.Init(f.path()));
      EXPECT_EQ(ExampleRestrict(), FormOf(p));
      EXPECT_EQ(std::string::npos, TextOf(p).find_first_of("\r\n"));
    }
  }
}

TEST_F(RuleRestrict, MissingFileLeavesEverythingEmpty) {
  fmcc_test::TraceCapture traces;
  CRuleParser p;
  EXPECT_EQ(kResultRestrictFileUnopened, p.Init(DataPath("no_such_file.xml")));
  EXPECT_EQ(kResultRestrictFileUnopened, p.Init(""));
  EXPECT_EQ("", TextOf(p));
  EXPECT_EQ(RuleRestrict_t(), FormOf(p));
  EXPECT_EQ(2, traces.Count(5, "open rule restrict file fail!"));
  // A file that cannot be opened ends Init before the parsing step, so that step leaves no result
  // line.
  EXPECT_FALSE(traces.Has(3, "RestrictFromXmlToForm, ret="));
  // The reason is that of the latest Init; the path of the first failed call is no longer in it.
  EXPECT_EQ("cannot open ", p.RestrictionError());
}

TEST_F(RuleRestrict, MalformedFileFailsAndKeepsEntriesBeforeTheError) {
  // `where` is the position in the file the parser's message names: the
  // file's lines are joined into one text, the position is the file's.
  struct Case {
    const char* name;
    std::string content;
    RuleRestrict_t want;
    const char* where;
  } cases[] = {
      {"not xml", "this is no XML document\n", RuleRestrict_t(),
       "line 1, column 1: "},
      {"empty file", "", RuleRestrict_t(), "line 1, column 1: "},
      {"broken tag", fmcc_test::ReadData("restrict_broken.xml"),
       [] {
         RuleRestrict_t r;
         r.fieldList = {{3, "Severity"}};
         // A mode that was read before the error is handed out with its values, just like the
         // plain field entries.
         r.conditionModeList = {{4, {1}}};
         return r;
       }(),
       "line 7, column 29: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmcc_test::TraceCapture traces;
    TempFile f(c.content);
    CRuleParser p;
    EXPECT_EQ(kResultXmlFailed, p.Init(f.path()));
    EXPECT_EQ(c.want, FormOf(p));
    // Calling rfind with position 0 can match at the very start only, so this is a "starts with"
    // check.
    EXPECT_EQ(p.RestrictionError().rfind(c.where, 0), 0u)
        << p.RestrictionError();
    // Being longer than the position prefix means that the parser's own message follows it.
    EXPECT_GT(p.RestrictionError().size(), std::strlen(c.where))
        << "no parser message";
    EXPECT_EQ(1, traces.Count(3,
                              "RestrictFromXmlToForm, the restriction does "
                              "not parse: " +
                                  p.RestrictionError()));
    // 33401 in the trace is the kResultXmlFailed that Init returned.
    EXPECT_EQ(1, traces.Count(3, "RestrictFromXmlToForm, ret=33401"));
  }
}

// The second text is appended to the first with one blank, so the whole holds two root elements
// and is not well-formed. Init therefore fails, yet the form still holds each entry once and not
// twice.
TEST_F(RuleRestrict, SecondInitAppendsTheFileAndKeepsTheFirstCopy) {
  CRuleParser p;
  ASSERT_EQ(kResultOk, p.Init(DataPath("restrict_example.xml")));
  const std::string once = TextOf(p);
  EXPECT_EQ(kResultXmlFailed, p.Init(DataPath("restrict_example.xml")));
  EXPECT_EQ(once + " " + once, TextOf(p));
  EXPECT_EQ(ExampleRestrict(), FormOf(p));
}

TEST_F(RuleRestrict, EntityBombIsRefused) {
  fmcc_test::TraceCapture traces;
  // The entity l9 stands for 10^9 copies of l0. The plain entry in front of it is read first and
  // so survives the failure.
  TempFile f(fmcc_test::EntityBomb(
      "RESTRICT",
      "<DESC type=\"FieldList\"/><PARA name=\"ok\" value=\"1\"/>"
      "<PARA name=\"&l9;\" value=\"2\"/>"));
  CRuleParser p;
  EXPECT_EQ(kResultXmlFailed, p.Init(f.path()));
  RuleRestrict_t want;
  want.fieldList = {{1, "ok"}};
  EXPECT_EQ(want, FormOf(p));
}

TEST_F(RuleRestrict, ExternalEntitiesAreNeverRead) {
  // The marker is text found inside the two files and not in their paths. A trace line may
  // therefore name a path without failing the test, while the marker itself in a trace would prove
  // that a file was read.
  const std::string marker = "MARKER-" + std::to_string(::getpid()) + "-r";
  TempFile dtd("<!ENTITY leak \"" + marker + "\">\n");
  TempFile content("<PARA name=\"" + marker + "\" value=\"7\"/>\n");
  const std::string head = "<DESC type=\"FieldList\"/>";
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"doctype", "<!DOCTYPE RESTRICT SYSTEM \"" + dtd.path() +
                      "\"><RESTRICT>" + head +
                      "<PARA name=\"&leak;\" value=\"1\"/></RESTRICT>"},
      {"general entity", "<!DOCTYPE RESTRICT [<!ENTITY ext SYSTEM \"" +
                             content.path() + "\">]><RESTRICT>" + head +
                             "&ext;</RESTRICT>"},
      {"parameter entity",
       "<!DOCTYPE RESTRICT [<!ENTITY % ext SYSTEM \"" + dtd.path() +
           "\"> %ext;]><RESTRICT>" + head +
           "<PARA name=\"&leak;\" value=\"1\"/></RESTRICT>"},
      {"file url", "<!DOCTYPE RESTRICT SYSTEM \"file://" + dtd.path() +
                       "\"><RESTRICT>" + head +
                       "<PARA name=\"&leak;\" value=\"1\"/></RESTRICT>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmcc_test::TraceCapture traces;
    TempFile f(c.doc);
    CRuleParser p;
    EXPECT_EQ(kResultXmlFailed, p.Init(f.path()));
    // Each document names exactly one external source, so exactly one refusal is expected.
    EXPECT_EQ(1, traces.Count(5, "MyResolver::resolveEntity, NULL"));
    RuleRestrict_t form = FormOf(p);
    // The field list was already opened by `head`, so an empty list shows that the entry relying
    // on the external text was not stored.
    EXPECT_TRUE(form.fieldList.empty());
    for (const auto& line : traces.Lines())
      EXPECT_EQ(std::string::npos, line.text.find(marker)) << line.text;
  }
}

TEST_F(RuleRestrict, InstanceReadsTheConfiguredFileOnce) {
  OrvaSetting::Setting::instance()->setParamValue(
      kRestrictKey, DataPath("restrict_example.xml"));
  fmcc_test::TraceCapture traces;
  CRuleParser* p = CRuleParser::Instance();
  ASSERT_NE(nullptr, p);
  // The second call gives the same object; the single result line and the single constructor line
  // below show that nothing was read or built again.
  EXPECT_EQ(p, CRuleParser::Instance());
  EXPECT_EQ(ExampleRestrict(), FormOf(*p));
  EXPECT_EQ(1, traces.Count(3, "RestrictFromXmlToForm, ret=33000"));
  EXPECT_EQ(1, traces.Count(1, "CRuleParser::CRuleParser enter"));
  // Without this the existing instance would be returned again and the changed setting would have
  // no effect.
  CRuleParser::Destroy();
  // A new instance reads the file anew.
  OrvaSetting::Setting::instance()->setParamValue(
      kRestrictKey, DataPath("restrict_edges.xml"));
  EXPECT_EQ(3u, FormOf(*CRuleParser::Instance()).fieldList.size());
}

TEST_F(RuleRestrict, InstanceWithoutConfiguredFileIsUsable) {
  fmcc_test::TraceCapture traces;
  CRuleParser* p = CRuleParser::Instance();
  ASSERT_NE(nullptr, p);
  // Both lines are expected in this order and no other line at level 5. The tab belongs to the
  // text.
  const std::vector<std::string> want = {
      "Get rule restrict file name\tfailed !", "open rule restrict file fail!"};
  EXPECT_EQ(want, traces.Texts(5));
  EXPECT_EQ("", TextOf(*p));
  EXPECT_EQ(RuleRestrict_t(), FormOf(*p));
}

TEST_F(RuleRestrict, CopiesCarryTheRestriction) {
  CRuleParser p;
  ASSERT_EQ(kResultOk, p.Init(DataPath("restrict_example.xml")));
  CRuleParser copy(p);
  // Copy construction and assignment are checked apart; the assigned parser never ran Init itself,
  // so all it holds comes from `p`.
  CRuleParser assigned;
  assigned = p;
  for (const CRuleParser* c : {&copy, &assigned}) {
    EXPECT_EQ(ExampleRestrict(), FormOf(*c));
    EXPECT_EQ(TextOf(p), TextOf(*c));
  }
}

}  // namespace
