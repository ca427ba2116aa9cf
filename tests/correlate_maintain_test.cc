// The correlation settings holder: the settings it reads and how each
// failure leaves it.
#include "fm_correlate_common/correlate_maintain.h"

#include <ace/Guard_T.h>
#include <gtest/gtest.h>

#include <string>

#include "fm_correlate_common/result_code.h"
#include "fmhost/setting.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::TraceCapture;
using Orvafm::CCorrelateMaintain;
using Orvafm::kResultFailed;
using Orvafm::kResultOk;

const char kTableKey[] = "/orva/ifms/fmdb/tables/SIMPLE_RULE/name";
const char kSwitchKey[] = "/orva/ifms/correlation/EngineSwitch";
const char kIntervalKey[] = "/orva/ifms/correlation/MaxInterval";
const char kNotZeroOne[] = "CCorrelateMaintain::Init EngineSwitch is not 0/1!";

// Both the holder and the settings are shared process-wide, so each test starts with no holder and
// a known set of three readable values, and leaves no holder behind for the next one.
class CorrelateMaintainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CCorrelateMaintain::Destroy();
    fmcc_test::ResetSettings();
    Set(kTableKey, "tbl_simple_correlation");
    Set(kSwitchKey, "1");
    // 25 differs from the 10 that GetMaxInterval gives when Init never reaches the interval, so
    // the tests can tell a read value from an unread one.
    Set(kIntervalKey, "25");
  }
  void TearDown() override { CCorrelateMaintain::Destroy(); }

  static void Set(const char* key, const std::string& value) {
    OrvaSetting::Setting::instance()->setParamValue(key, value);
  }
  static void Erase(const char* key) {
    OrvaSetting::Setting::instance()->eraseParam(key);
  }
};

TEST_F(CorrelateMaintainTest, EveryReadableSettingIsHeld) {
  // Capture has to begin before Instance, because the constructor and Init write their traces
  // during that first call.
  TraceCapture trace;
  CCorrelateMaintain* m = CCorrelateMaintain::Instance();
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(m, CCorrelateMaintain::Instance());
  EXPECT_TRUE(m->GetEngineSwitchTag());
  EXPECT_EQ("tbl_simple_correlation", m->GetSpecifyEventRepeatTable());
  EXPECT_EQ(25, m->GetMaxInterval());
  EXPECT_EQ(1, trace.Count(3,
                           "CCorrelateMaintain::Init, fault flash alarms and "
                           "event repeat alarm size:0"));
  EXPECT_TRUE(trace.Texts(5).empty());
  // Two Instance calls but a single constructor trace: the second call returned the existing
  // holder.
  EXPECT_EQ(1, trace.Count(1, "CCorrelateMaintain::CCorrelateMaintain enter"));
  CCorrelateMaintain::Destroy();
  EXPECT_EQ(1, trace.Count(1, "CCorrelateMaintain::~CCorrelateMaintain enter"));
  EXPECT_EQ(1, trace.Count(1, "CCorrelateMaintain::Destroy enter"));
}

// The switch is parsed as a leading number: blanks and a plus sign before it and text after it are
// tolerated, so "1abc" counts as 1. Text with no number, such as "on" or "", turns the switch off
// without an error. A number other than 0 or 1 is refused, yet the tag still reads true.
TEST_F(CorrelateMaintainTest, EngineSwitchIsReadLeniently) {
  const struct {
    const char* text;
    bool on;
    bool refused;
  } cases[] = {
      {"1", true, false},    {"0", false, false}, {" 1", true, false},
      {"\t0", false, false}, {"+1", true, false}, {"1abc", true, false},
      {"on", false, false},  {"", false, false},  {"2", true, true},
      {"-1", true, true},    {"10", true, true},
  };
  for (const auto& c : cases) {
    // Without this, Instance would hand back the previous case's holder with its old switch value.
    CCorrelateMaintain::Destroy();
    Set(kSwitchKey, c.text);
    TraceCapture trace;
    CCorrelateMaintain* m = CCorrelateMaintain::Instance();
    EXPECT_EQ(c.on, m->GetEngineSwitchTag()) << "'" << c.text << "'";
    EXPECT_EQ(c.refused ? 1 : 0, trace.Count(5, kNotZeroOne))
        << "'" << c.text << "'";
    // A refused switch stops Init before the interval is read.
    EXPECT_EQ(c.refused ? 10 : 25, m->GetMaxInterval()) << "'" << c.text << "'";
    // Instance gives no result code, so Init is run again on the same holder to see it.
    EXPECT_EQ(c.refused ? kResultFailed : kResultOk, m->Init())
        << "'" << c.text << "'";
  }
}

// Init reads table, switch, interval in that order and stops at the first failure. With the table
// missing, the switch stays true although its setting is "0"; with only the interval missing, that
// "0" has been read and the tag is false.
TEST_F(CorrelateMaintainTest, UnreadableSettingsStopInitAtTheirStep) {
  const struct {
    const char* missing;
    const char* message;
    bool switchOn;  // with the switch setting "0" when it is readable
    std::string table;
  } cases[] = {
      {kTableKey,
       "CCorrelateMaintain::Init get m_strSpecifyEventRepeatTable fail!", true,
       ""},
      {kSwitchKey, "CCorrelateMaintain::Init get EngineSwitch fail!", true,
       "tbl_simple_correlation"},
      {kIntervalKey,
       "CCorrelateMaintain::Init g_CfgFile->GetMaxInterval(m_lMaxInterval) "
       "fail!",
       false, "tbl_simple_correlation"},
  };
  for (const auto& c : cases) {
    CCorrelateMaintain::Destroy();
    // All three are set again each round, since the previous round erased one.
    Set(kTableKey, "tbl_simple_correlation");
    Set(kSwitchKey, "0");
    Set(kIntervalKey, "25");
    Erase(c.missing);
    TraceCapture trace;
    CCorrelateMaintain* m = CCorrelateMaintain::Instance();
    ASSERT_NE(nullptr, m) << c.missing;  // published despite the failure
    EXPECT_EQ(1, trace.Count(5, c.message)) << c.missing;
    EXPECT_EQ(1u, trace.Texts(5).size()) << c.missing;
    EXPECT_EQ(c.switchOn, m->GetEngineSwitchTag()) << c.missing;
    EXPECT_EQ(10, m->GetMaxInterval()) << c.missing;
    EXPECT_EQ(c.table, m->GetSpecifyEventRepeatTable()) << c.missing;
    // The size trace comes after the last setting, so a failed Init never gets to it.
    EXPECT_FALSE(trace.Has(3, "alarm size:")) << c.missing;
  }
}

TEST_F(CorrelateMaintainTest, CollectionsStartEmptyUnderTheirLocks) {
  CCorrelateMaintain* m = CCorrelateMaintain::Instance();
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> g(m->GetFlashAlarmLock());
    EXPECT_TRUE(m->GetFlashAlarms().empty());
    m->GetFlashAlarms().insert(AlarmInfo_t(1, 2));
  }
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> g(m->GetCorRuleIdLock());
    EXPECT_TRUE(m->GetCorRuleIds().empty());
  }
  // Starting the capture here leaves out the first Init, which reported size 0. The size of 1
  // shows that a repeated Init keeps the alarm inserted above.
  TraceCapture trace;
  EXPECT_EQ(kResultOk, m->Init());
  EXPECT_TRUE(trace.Has(3, "alarm size:1"));
}

}  // namespace
