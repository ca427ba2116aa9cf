// The host services: settings store, trace, text helpers, record handle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fmhost/alm_record.h"
#include "fmhost/central_cfg.h"
#include "fmhost/omc_alarm_sender.h"
#include "fmhost/orva_setting_op.h"
#include "fmhost/setting.h"
#include "fmhost/text_utils.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::kResultFailed;
using Orvafm::kResultOk;
using OrvaSetting::Setting;

// Setting::instance() is shared by the whole process, so values set by one test outlive it; the
// reset in SetUp gives each test an empty start. The process id in the path keeps two runs of this
// binary on one machine from overwriting each other's file.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fmcc_test::ResetSettings();
    path_ = "/tmp/fmcc-host-test-" + std::to_string(getpid()) + ".conf";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a test
  // calls loadFile. A second Write replaces the first text.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::string path_;
};

// Blanks around the key and the value and a trailing comment are stripped: the first setting must
// read back as exactly "5000".
TEST_F(SettingsFile, LoadsKeysCommentsAndBlanks) {
  Write(
      "# comment\n"
      "/orva/ifms/system/BuffCntLimit = 5000  # trailing comment\n"
      "\n"
      "  /orva/ifms/system/GetInBuffLimit=20\n"
      "/orva/ifms/system/sub/Deep = 1\n");
  auto* s = Setting::instance();
  ASSERT_EQ(0, s->loadFile(path_));
  std::string v;
  ASSERT_EQ(0, s->getParamValue("/orva/ifms/system/BuffCntLimit", v));
  EXPECT_EQ("5000", v);
  std::map<std::string, std::string> group;
  ASSERT_EQ(0, s->getGroupParams("/orva/ifms/system", group));
  EXPECT_EQ(2u, group.size());  // "sub/Deep" is not directly under the group
  EXPECT_EQ("20", group["GetInBuffLimit"]);
  EXPECT_NE(0, s->getGroupParams("/orva/ifms/nothing", group));
}

TEST_F(SettingsFile, MalformedLineLoadsNothingAndNamesTheLine) {
  auto* s = Setting::instance();
  s->setParamValue("/a/b", "old");
  Write("/a/b = new\n/a/c = 1\nthis line has no equals sign\n");
  fmcc_test::TraceCapture cap;
  EXPECT_NE(0, s->loadFile(path_));
  std::string v;
  ASSERT_EQ(0, s->getParamValue("/a/b", v));
  EXPECT_EQ("old", v);
  EXPECT_NE(0, s->getParamValue("/a/c", v));
  EXPECT_TRUE(cap.Has(5, "line 3"));
  EXPECT_TRUE(cap.Has(5, path_));
}

TEST_F(SettingsFile, MissingFileIsRefused) {
  fmcc_test::TraceCapture cap;
  EXPECT_NE(0, Setting::instance()->loadFile("/nonexistent/fmcc.conf"));
  EXPECT_TRUE(cap.Has(5, "/nonexistent/fmcc.conf"));
}

// Reading skips leading blanks and stops at the first character that is no digit, so "  -3x" gives
// -3. Without digits the default 7 comes back, and a number too large is clamped to the int
// maximum instead of wrapping or falling back to 7.
TEST(Settings, NumbersWithDefaults) {
  fmcc_test::ResetSettings();
  auto* s = Setting::instance();
  struct Case {
    const char* value;  // nullptr: unset
    int expected;
  } cases[] = {{nullptr, 7},
               {"12", 12},
               {"  -3x", -3},
               {"abc", 7},
               {"99999999999", 2147483647}};
  for (const auto& c : cases) {
    if (c.value) {
      s->setParamValue("/k", c.value);
    } else {
      // Erasing keeps the unset case independent of its place in the table, since all cases share
      // one key.
      s->eraseParam("/k");
    }
    EXPECT_EQ(c.expected, s->getParamValueWithDefault("/k", 7))
        << (c.value ? c.value : "(unset)");
  }
}

TEST(Settings, EngineSettingsAndCentralConfig) {
  fmcc_test::ResetSettings();
  auto* s = Setting::instance();
  auto* op = COrvaSettingOP::instance();
  EXPECT_EQ(1, op->getCorEngineNum());
  EXPECT_TRUE(op->getIsSaveDB());
  EXPECT_EQ(0, op->getCorEngineClassType());
  {
    fmcc_test::TraceCapture cap;
    // An engine number over the limit is cut to 5, not refused, and a level-5 line names the
    // setting. The getter sees the new value on its next call, with no reload.
    s->setParamValue("/orva/ifms/correlation/EngineNum", "9");
    EXPECT_EQ(5, op->getCorEngineNum());
    EXPECT_TRUE(cap.Has(5, "EngineNum"));
  }
  s->setParamValue("/orva/ifms/correlation/IsSaveDB", "0");
  EXPECT_FALSE(op->getIsSaveDB());
  s->setParamValue("/orva/ifms/omc/NeType", "42");
  int ne = 0;
  op->getOMCNeType(ne);
  EXPECT_EQ(42, ne);

  auto* cfg = CCentralCfg::instance();
  // A failed GetMaxInterval must leave its argument alone, so a caller can put its default there
  // first: 10 survives the unset key, then 25 replaces it.
  long interval = 10;
  EXPECT_EQ(kResultFailed, cfg->GetMaxInterval(interval));
  EXPECT_EQ(10, interval);
  s->setParamValue("/orva/ifms/correlation/MaxInterval", "25");
  EXPECT_EQ(kResultOk, cfg->GetMaxInterval(interval));
  EXPECT_EQ(25, interval);
  EXPECT_EQ("", cfg->GetRuleRestrictFileName());
  std::string v;
  EXPECT_EQ(kResultFailed, cfg->GetParamValue("/missing", v));
}

TEST(Trace, LevelFilterAndListeners) {
  fmcc_test::ResetSettings();
  auto* tc = Orvacommon::TraceClient::Instance();
  std::vector<std::string> seen;
  // The listener holds a reference to the local vector, so it has to be removed before this test
  // returns.
  const int id = tc->addListener([&](int, int module, const std::string& text) {
    EXPECT_EQ(16, module);
    seen.push_back(text);
  });
  int level = 2, module = 16;
  EXPECT_FALSE(tc->checkValid(level, module));  // default threshold 3
  // A level equal to the threshold passes: 3 is traced where 2 was not.
  level = 3;
  ASSERT_TRUE(tc->checkValid(level, module));
  tc->trace(level, module, tc->setBody("x=%d y=%s", 5, "z"));
  // setBodyEx takes its text literally, so the %s survives without an argument; setBody formats,
  // and its wide form reaches listeners as narrow text.
  tc->trace(level, module, tc->setBodyEx("100% literal %s"));
  tc->trace(level, module, tc->setBody(L"wide %d", 7));
  tc->removeListener(id);
  tc->trace(level, module, tc->setBodyEx("after removal"));
  EXPECT_EQ((std::vector<std::string>{"x=5 y=z", "100% literal %s", "wide 7"}),
            seen);
}

// Every thread follows a change of the trace file from its next line on,
// whatever file it wrote to before. Level-5 lines reach the file at once.
TEST(Trace, EveryThreadWritesToTheFileTheSettingsName) {
  fmcc_test::ResetSettings();
  const std::string base = "/tmp/fmcc-host-trace-" + std::to_string(getpid());
  const std::string first = base + "-1.log", second = base + "-2.log";
  auto* tc = Orvacommon::TraceClient::Instance();
  auto line = [tc](const char* text) {
    int level = 5, module = 16;
    tc->trace(level, module, tc->setBodyEx(text));
  };
  // Cuts whatever precedes the level mark, so only level, module and text are compared. A line
  // without " L5 " makes substr throw, which fails the test.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::string all, l;
    while (std::getline(in, l)) all += l.substr(l.find(" L5 ")) + "\n";
    return all;
  };
  auto* s = Setting::instance();
  s->setParamValue("/orva/ifms/trace/file", first);
  line("main one");
  std::thread([&] { line("other one"); }).join();
  std::thread other;
  // Handshake between the two threads: 1 means the other thread has written to the first file, 2
  // means the setting has changed. It covers a thread that already has a file in use when the name
  // changes.
  std::atomic<int> step{0};
  other = std::thread([&] {
    line("waiting one");
    step = 1;
    while (step != 2) std::this_thread::yield();
    line("waiting two");
  });
  while (step != 1) std::this_thread::yield();
  // Has to come before step becomes 2, or the waiting thread could still write its second line to
  // the first file.
  s->setParamValue("/orva/ifms/trace/file", second);
  line("main two");
  step = 2;
  other.join();
  EXPECT_EQ(read(first),
            " L5 M16 main one\n L5 M16 other one\n L5 M16 waiting one\n");
  EXPECT_EQ(read(second), " L5 M16 main two\n L5 M16 waiting two\n");
  fmcc_test::ResetSettings();
  std::remove(first.c_str());
  std::remove(second.c_str());
}

TEST(Trace, FuncTraceWrapperTracesEntryAndExitAtLevelOne) {
  fmcc_test::ResetSettings();
  fmcc_test::TraceCapture cap;
  { Orvacommon::FuncTraceWrapper w(16, "Cls::Method"); }
  EXPECT_EQ((std::vector<std::string>{"Cls::Method enter", "Cls::Method exit"}),
            cap.Texts(1));
}

// A separator ends a field: "," gives one empty field, a trailing separator adds none, and empty
// text gives no fields at all. Leading and doubled separators do produce empty ones.
TEST(TextUtils, String2ListFields) {
  struct Case {
    const char* text;
    const char* sep;
    std::vector<std::string> fields;
  } cases[] = {
      {"", ",", {}},
      {"3-1007,3-1008,", ",", {"3-1007", "3-1008"}},
      {"a,b", ",", {"a", "b"}},
      {"a=1--b=2", "-", {"a=1", "", "b=2"}},
      {",x", ",", {"", "x"}},
      {",", ",", {""}},
  };
  for (const auto& c : cases) {
    // The old entry shows that the output list is replaced, not appended to.
    std::list<std::string> out{"stale"};
    String2List(c.text, out, c.sep);
    EXPECT_EQ(c.fields, std::vector<std::string>(out.begin(), out.end()))
        << c.text;
  }
}

TEST(TextUtils, String2ListNumbersAndLenientReading) {
  std::list<int32_t> nums{99};
  String2List("3,1007, 3,1008", nums);
  EXPECT_EQ((std::list<int32_t>{3, 1007, 3, 1008}), nums);
  String2List("", nums);
  EXPECT_TRUE(nums.empty());
  String2List(" 1 , -2 ,", nums);
  EXPECT_EQ((std::list<int32_t>{1, -2}), nums);

  // The digits flag tells a real zero from nothing to read, as "x1" and "" both give 0. 4294967296
  // is 2^32, which would wrap to 0 in 32 bits, so it must clamp.
  struct Case {
    const char* text;
    int32_t value;
    bool digits;
  } cases[] = {{"42", 42, true},
               {"  -7x", -7, true},
               {"+3", 3, true},
               {"x1", 0, false},
               {"", 0, false},
               {"-", 0, false},
               {"4294967296", INT32_MAX, true},
               {"-99999999999", INT32_MIN, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, LenientToInt32(c.text)) << c.text;
    EXPECT_EQ(c.digits, LenientHasDigits(c.text)) << c.text;
    EXPECT_EQ(c.value, LenientToInt32(c.text, c.text + std::strlen(c.text)))
        << c.text;
  }
  // A range is read only up to its end, and a NUL inside it ends it too.
  const struct {
    // A std::string with an explicit length, because one case holds a NUL: 9, NUL, 8 is three
    // characters and must read as 9, not 98.
    std::string text;
    size_t length;
    int32_t value;
  } ranges[] = {{"123456", 3, 123},
                {"  -7", 2, 0},
                {"-5", 1, 0},
                {"7-8", 1, 7},
                {std::string("9\0008", 3), 3, 9},
                {"99999999999", 10, INT32_MAX}};
  for (const auto& r : ranges) {
    EXPECT_EQ(r.value, LenientToInt32(r.text.data(), r.text.data() + r.length))
        << r.text;
  }
  EXPECT_EQ("-12", LongToString(-12L));
  EXPECT_EQ(L"abc", StringToWstring("abc"));
  EXPECT_EQ("plain", OrvaCommonUtils::LOC2UTF8("plain"));
}

TEST(SmartPoint, SharesAndDeletesWithTheLastReference) {
  // Static because a local class cannot use the automatic variables of its function; it is
  // therefore zeroed again below in case the test is repeated.
  static std::atomic<int> destroyed{0};
  struct Counted : AlmRecord_t {
    ~Counted() override { ++destroyed; }
  };
  destroyed = 0;
  {
    AlmRecordPtr a(new Counted);
    a->setCsn(7);
    EXPECT_EQ(1, a.use_count());
    AlmRecordPtr b = a;
    EXPECT_EQ(2, a.use_count());
    // A move hands the reference over: b becomes empty and the count stays at 2.
    AlmRecordPtr c(std::move(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(2, c.use_count());
    EXPECT_EQ(7, (*c).getCsn());
    // c still refers to the record, so it is deleted only when c leaves the block.
    a.reset();
    EXPECT_EQ(0, destroyed.load());
  }
  EXPECT_EQ(1, destroyed.load());
  AlmRecordPtr empty;
  EXPECT_EQ(nullptr, empty.get());
  EXPECT_EQ(0, empty.use_count());
}

// A record carries its handles' count: copying or assigning the record
// (its value) must neither take the count along nor overwrite it.
TEST(SmartPoint, CopyingARecordLeavesTheCountsAlone) {
  AlmRecordPtr a(new AlmRecord_t);
  a->setCsn(5);
  AlmRecordPtr a2 = a;
  // The source has two handles at this point; a copied count would start the new record too high
  // and it would never be deleted.
  AlmRecordPtr copy(new AlmRecord_t(*a));
  EXPECT_EQ(1, copy.use_count());
  EXPECT_EQ(5, copy->getCsn());
  *copy = *a;
  EXPECT_EQ(1, copy.use_count());
  *a = *copy;
  // Had the assignment brought over the count of 1, resetting a2 would delete the record while a
  // still points to it.
  EXPECT_EQ(2, a.use_count());
  AlmRecord_t onStack(*a);
  EXPECT_EQ(2, a.use_count());
  a2.reset();
  EXPECT_EQ(1, a.use_count());
}

// A type without a count of its own is counted in a block beside it.
TEST(SmartPoint, OtherTypesAreCountedInABlock) {
  static std::atomic<int> destroyed{0};
  struct Plain {
    ~Plain() { ++destroyed; }
    int value = 3;
  };
  destroyed = 0;
  {
    FMSmartPoint<Plain, FMSmartPointPoolLockStrategy<10>> p(new Plain);
    auto q = p;
    EXPECT_EQ(2, q.use_count());
    EXPECT_EQ(3, q->value);
    p.reset();
    EXPECT_EQ(1, q.use_count());
    EXPECT_EQ(0, destroyed.load());
  }
  EXPECT_EQ(1, destroyed.load());
}

// Eight threads each make 40,000 copies of one handle, so 320,000 increments and as many
// decrements meet on one count. A single lost update would leave it off 1 or delete the record
// early.
TEST(SmartPoint, ConcurrentCopiesKeepTheCount) {
  AlmRecordPtr shared(new AlmRecord_t);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        AlmRecordPtr copy(shared);
        AlmRecordPtr again = copy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, shared.use_count());
}

TEST(OmcSender, RecordsWhatItSends) {
  fmcc_test::ResetSettings();
  auto* omc = OMCAlarmSender::instance();
  // The sender is one shared instance, so sends from earlier tests would otherwise show up in the
  // exact comparison at the end.
  omc->clearHistory();
  EXPECT_EQ(0, omc->getRptBufBlkAlmID());
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/omc/BufBlkAlarmId", "9001");
  EXPECT_EQ(9001, omc->getRptBufBlkAlmID());
  omc->SendOMCAlarm(1);
  omc->SendOMCAlarm(2);
  EXPECT_EQ((std::vector<int>{1, 2}), omc->history());
}

}  // namespace
