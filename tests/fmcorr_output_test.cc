// fmcorr's output pieces: the JSON writer, the text table and the settings
// template.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
      // Valid UTF-8 passes through: two, three and four bytes, the first
      // and last code points of each length.
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF"
       "\xBF",
       "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF"
       "\xBF\""},
      // Every other byte on its own, as a lone low surrogate.
      {"\x80", "\"\\udc80\""},                        // stray continuation
      {"caf\xE9!", "\"caf\\udce9!\""},                // an 8-bit code page
      {"\xC3(", "\"\\udcc3(\""},                      // lead, no continuation
      {"\xE2\x82", "\"\\udce2\\udc82\""},             // truncated at the end
      {"\xF0\x9F\x98", "\"\\udcf0\\udc9f\\udc98\""},  // truncated, 4 bytes
      {"\xC0\xAF", "\"\\udcc0\\udcaf\""},             // overlong, 2 bytes
      {"\xE0\x80\xAF", "\"\\udce0\\udc80\\udcaf\""},  // overlong, 3 bytes
      {"\xF0\x8F\xBF\xBF", "\"\\udcf0\\udc8f\\udcbf\\udcbf\""},  // 4 bytes
      {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},  // surrogate U+D800
      {"\xED\xBF\xBF", "\"\\udced\\udcbf\\udcbf\""},  // surrogate U+DFFF
      {"\xF4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},  // U+110000
      {"\xF5\x80\x80\x80", "\"\\udcf5\\udc80\\udc80\\udc80\""},  // no lead
      {"\xFF\xFE", "\"\\udcff\\udcfe\""},
      // A valid sequence right after an invalid byte is kept.
      {"\xE2\xC3\xA9", "\"\\udce2\xC3\xA9\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JsonWriter::Quote(c.in), c.out) << c.out;
}

// A JSON string literal read the way a JSON reader reads it: escapes to
// code points (a lone surrogate kept as such), then each code point as
// UTF-8, except that a lone low surrogate U+DC80..U+DCFF stands for the
// byte 80..FF (Python's errors='surrogateescape'). False when `json` is
// not a string literal of that form.
bool ReadJsonString(const std::string& json, std::string* bytes) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"')
    return false;
  bytes->clear();
  auto utf8 = [&](uint32_t cp) {
    if (cp < 0x80) {
      *bytes += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *bytes += static_cast<char>(0xC0 | (cp >> 6));
      *bytes += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *bytes += static_cast<char>(0xE0 | (cp >> 12));
      *bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *bytes += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *bytes += static_cast<char>(0xF0 | (cp >> 18));
      *bytes += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *bytes += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *bytes += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (c < 0x20 || c == '"') return false;  // must have been escaped
    if (c != '\\') {
      *bytes += static_cast<char>(c);  // raw UTF-8 passes as it is
      continue;
    }
    if (++i + 1 >= json.size()) return false;
    const char e = json[i];
    const std::string simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
    if (simple.find(e) != std::string::npos) {
      *bytes += meant[simple.find(e)];
      continue;
    }
    if (e != 'u' || i + 4 >= json.size()) return false;
    const uint32_t cp =
        static_cast<uint32_t>(std::stoul(json.substr(i + 1, 4), nullptr, 16));
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by a low one: one code point.
      if (json.compare(i + 1, 2, "\\u") != 0) return false;
      const uint32_t low =
          static_cast<uint32_t>(std::stoul(json.substr(i + 3, 4), nullptr, 16));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
      utf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      *bytes += static_cast<char>(cp - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;  // a lone surrogate that stands for no byte
    } else {
      utf8(cp);
    }
  }
  return true;
}

// Whatever the bytes, the string reads back as exactly those bytes, so two
// texts that differ never read the same (the character U+00E9 and the
// byte E9 of an 8-bit code page above all).
TEST(JsonWriter, EveryTextReadsBackByteForByte) {
  std::vector<std::string> texts = {"caf\xC3\xA9",
                                    "caf\xE9",
                                    "\xC2\x80",
                                    "\x80",
                                    "\xED\xA0\x80\xF0\x9F\x98",
                                    std::string("\0\x7f\xff", 3)};
  // Every byte, and every pair of bytes from 7E up.
  for (int b = 0; b < 256; ++b) {
    texts.push_back(std::string(1, static_cast<char>(b)));
    for (int c = 0x7E; c < 256 && b >= 0x7E; ++c)
      texts.push_back({static_cast<char>(b), static_cast<char>(c)});
  }
  for (const std::string& t : texts) {
    const std::string json = JsonWriter::Quote(t);
    std::string back;
    ASSERT_TRUE(ReadJsonString(json, &back)) << json;
    EXPECT_EQ(back, t) << json;
  }
  EXPECT_NE(JsonWriter::Quote("caf\xC3\xA9"), JsonWriter::Quote("caf\xE9"));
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

// The pairs a page shows: every member outside an array, nested keys
// dotted, values as the JSON writes them (strings unquoted); the JSON text
// is the same as without them.
TEST(JsonWriter, CollectsTheMembersAsDottedPairs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  JsonWriter w;
  w.CollectPairs(&pairs);
  w.BeginObject();
  w.Field("n", -3);
  w.Key("settings");
  w.BeginObject();
  w.Field("limit", 100);
  w.Key("inner");
  w.BeginObject();
  w.Field("on", true);
  w.EndObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Field("hidden", 1);
  w.EndObject();
  w.Int(2);
  w.EndArray();
  w.Field("text", "a \"b\"");
  w.Field("rate", 0.25);
  w.Key("none");
  w.Null();
  w.EndObject();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"n", "-3"},
      {"settings.limit", "100"},
      {"settings.inner.on", "true"},
      {"text", "a \"b\""},
      {"rate", "0.25"},
      {"none", "null"}};
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(
      w.str(),
      "{\"n\":-3,\"settings\":{\"limit\":100,\"inner\":{\"on\":true}},"
      "\"list\":[{\"hidden\":1},2],\"text\":\"a \\\"b\\\"\",\"rate\":0.25,"
      "\"none\":null}");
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
