// fmcorr's output pieces: the JSON writer, the text table and the settings
// template.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "fmhost/setting.h"
#include "support/trace_capture.h"

#include "json_writer.h"
#include "settings_template.h"
#include "text_table.h"

namespace fmcorr {
namespace {

TEST(JsonWriter, QuotesEveryCharacterThatNeedsIt) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {std::string("nul\0here", 8), "\"nul\\u0000here\""},
      // Valid UTF-8 passes through.
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Other bytes are read as Latin-1: a lone continuation byte, a lead
      // byte without its continuation, an overlong form, a surrogate.
      {"\x80", "\"\\u0080\""},
      {"\xC3(", "\"\\u00c3(\""},
      {"\xC0\xAF", "\"\\u00c0\\u00af\""},
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"\xE2\x82", "\"\\u00e2\\u0082\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonWriter::Quote(c.in), c.out);
}

TEST(JsonWriter, KeepsCommasAndNesting) {
  JsonWriter w;
  w.BeginObject();
  w.Key("n");
  w.Int(-3);
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("x");
  w.EndArray();
  w.Key("ok");
  w.Bool(true);
  w.Key("none");
  w.Null();
  w.Key("rate");
  w.Double(1.5);
  w.Key("bad");
  w.Double(1.0 / 0.0);
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\"n\":-3,\"list\":[1,{},[],\"x\"],\"ok\":true,\"none\":null,"
            "\"rate\":1.5,\"bad\":null}");
}

TEST(TextTable, PadsColumnsAndAlignsNumbers) {
  TextTable t({"id", "name"});
  t.AlignRight(0);
  t.AddRow({"7", "Link down"});
  t.AddRow({"123", "x"});
  EXPECT_EQ(t.Render(),
            " id  name\n"
            "  7  Link down\n"
            "123  x\n");
}

TEST(SettingsTemplate, ListsEveryKeyOnceAndPointsFilesIntoTheDirectory) {
  const std::string dir = "/srv/fm";
  std::set<std::string> keys;
  for (const SettingEntry& e : SettingsEntries(dir))
    EXPECT_TRUE(keys.insert(e.key).second) << "twice: " << e.key;
  const char* const wanted[] = {
      "/orva/ifms/trace/level",
      "/orva/ifms/trace/file",
      "/orva/ifms/fmdb/connection",
      "/orva/ifms/fmdb/dir",
      "/orva/ifms/correlation/EngineNum",
      "/orva/ifms/correlation/ClassType",
      "/orva/ifms/correlation/IsSaveDB",
      "/orva/ifms/correlation/EngineSwitch",
      "/orva/ifms/correlation/MaxInterval",
      "/orva/ifms/correlation/RuleRestrictFile",
      "/orva/ifms/omc/NeType",
      "/orva/ifms/omc/BufBlkAlarmId",
      "/orva/ifms/system/BuffCntLimit",
      "/orva/ifms/system/GetInBuffLimit",
      "/orva/ifms/system/GetOutBuffLimit",
      "/orva/ifms/fmdb/tables/SIMPLE_RULE/name",
      "/orva/ifms/orva/intermittent/LongPeriodThreshold",
      "/orva/ifms/orva/intermittent/LongPeriodRuleThreshold",
      "/orva/ifms/ifmsplib/location_parser/PathFileName",
      "/orva/ifms/remote/KeyFile",
      "/orva/ifms/remote/Endpoint",
      "/orva/ifms/msg/Catalogue",
  };
  for (const char* k : wanted) EXPECT_EQ(keys.count(k), 1u) << k;

  const std::string text = SettingsTemplate(dir);
  EXPECT_NE(text.find("\n/orva/ifms/system/BuffCntLimit = 100000\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n/orva/ifms/correlation/RuleRestrictFile = "
                      "/srv/fm/rule-restriction.xml\n"),
            std::string::npos);
  EXPECT_NE(text.find("\n/orva/ifms/remote/KeyFile = /srv/fm/remote.key\n"),
            std::string::npos);
  // Unset keys are shown commented, so their defaults apply.
  EXPECT_NE(text.find("\n# /orva/ifms/ifmsplib/location_parser/PathFileName"),
            std::string::npos);
  // Every line is a comment, blank or "key = value".
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    EXPECT_TRUE(line.empty() || line[0] == '#' ||
                (line[0] == '/' && line.find(" = ") != std::string::npos))
        << line;
    start = nl + 1;
  }
}

TEST(SettingsTemplate, TheHostReadsWhatItSays) {
  fmcc_test::ResetSettings();
  const std::string path =
      std::string(FMCC_BINARY_DIR) + "/fmcorr_settings_template_test.conf";
  std::ofstream(path) << SettingsTemplate("/srv/fm");
  auto* s = OrvaSetting::Setting::instance();
  ASSERT_EQ(s->loadFile(path), 0);
  std::map<std::string, std::string> system;
  ASSERT_EQ(s->getGroupParams("/orva/ifms/system", system), 0);
  EXPECT_EQ(system,
            (std::map<std::string, std::string>{{"BuffCntLimit", "100000"},
                                                {"GetInBuffLimit", "200"},
                                                {"GetOutBuffLimit", "200"}}));
  std::string v;
  EXPECT_NE(s->getParamValue("/orva/ifms/fmdb/connection", v), 0)
      << "a commented key must stay unset";
  for (const SettingEntry& e : SettingsEntries("/srv/fm")) {
    if (!e.active) continue;
    ASSERT_EQ(s->getParamValue(e.key, v), 0) << e.key;
    EXPECT_EQ(v, e.value) << e.key;
  }
  std::remove(path.c_str());
  fmcc_test::ResetSettings();
}

}  // namespace
}  // namespace fmcorr
