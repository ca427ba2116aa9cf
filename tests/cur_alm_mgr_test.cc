// The host's current-alarm table: the operations hosts use, and the walk
// that applies new severities in one transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fmhost/cur_alm_mgr.h"
#include "support/db_fixture.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::kResultFailed;
using Orvafm::kResultOk;

// The location holds a quote, a backslash and a two-byte UTF-8 character, so each stored alarm
// also checks that text passes through SQL unchanged.
AlmRecord_t Alarm(long csn, long group, long alarm, char severity) {
  AlmRecord_t a;
  a.setCsn(csn);
  a.setGroupId(group);
  a.setAlarmId(alarm);
  a.setSeverity(severity);
  a.setNeType(7);
  a.setLocation("rack='1' \\ slot=2 \xc3\xa9");
  return a;
}

class CurAlm : public fmcc_test::DbTest {
 protected:
  void SetUp() override {
    // The managers outlive a test, so they are dropped before the base class sets up the database
    // and again before it tears it down.
    CurAlmMgr::destroy();
    DbTest::SetUp();
  }
  void TearDown() override {
    CurAlmMgr::destroy();
    DbTest::TearDown();
  }
  // Looked up at each use, so that no test keeps a pointer across destroy.
  static CurAlmMgr* M() { return CurAlmMgr::instance("tbl_cur_alm"); }
};

TEST_F(CurAlm, TableNamesMustBePlainIdentifiers) {
  EXPECT_NE(nullptr, M());
  EXPECT_EQ(M(), CurAlmMgr::instance("tbl_cur_alm"));
  // A table name cannot be bound as a parameter and has to stand in the SQL text, which is why
  // anything but a plain identifier yields no manager.
  for (const char* bad : {"", "1tbl", "tbl cur", "tbl;drop", "t\"x"})
    EXPECT_EQ(nullptr, CurAlmMgr::instance(bad)) << bad;
}

TEST_F(CurAlm, AddAcknowledgeClearAndRemove) {
  // Csn 2 goes in before Csn 1, so the list below shows ordering by Csn and not by insertion.
  ASSERT_EQ(kResultOk, M()->addAlarm(Alarm(2, 1, 1, 3)));
  ASSERT_EQ(kResultOk, M()->addAlarm(Alarm(1, 1, 2, 4)));
  EXPECT_EQ(kResultFailed, M()->addAlarm(Alarm(2, 5, 5, 5)));  // Csn taken

  // Above 2147483647, so a 32-bit time anywhere on the way would change it.
  const long after2038 = 4102444800L;  // 2100-01-01
  EXPECT_EQ(kResultOk, M()->ackAlarm(2, after2038));
  EXPECT_EQ(kResultOk, M()->clearAlarm(1));
  // A negative severity must keep its sign; read back as an unsigned byte it would be 254.
  EXPECT_EQ(kResultOk, M()->setSeverity(1, -2));
  // An operation that finds no row reports failure instead of passing silently.
  for (long missing : {9L, -1L}) {
    EXPECT_EQ(kResultFailed, M()->ackAlarm(missing, 1));
    EXPECT_EQ(kResultFailed, M()->clearAlarm(missing));
    EXPECT_EQ(kResultFailed, M()->removeAlarm(missing));
    AlmRecord_t none;
    EXPECT_EQ(kResultFailed, M()->getAlarm(missing, none));
  }

  // Starts with five blank records: two remaining afterwards prove that listAlarms replaces the
  // content and does not append.
  std::vector<AlmRecord_t> all(5);
  ASSERT_EQ(kResultOk, M()->listAlarms(all));
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(1, all[0].getCsn());
  EXPECT_EQ(1, all[0].getClearStatus());
  EXPECT_EQ(-2, all[0].getSeverity());
  EXPECT_EQ(2, all[1].getCsn());
  EXPECT_EQ(1, all[1].getAckStatus());
  EXPECT_EQ(0, all[1].getClearStatus());
  EXPECT_EQ(after2038, all[1].getAckUtcTime());
  EXPECT_EQ(7, all[1].getNeType());
  EXPECT_EQ(Alarm(0, 0, 0, 0).getLocation(), all[1].getLocation());

  EXPECT_EQ(kResultOk, M()->removeAlarm(1));
  ASSERT_EQ(kResultOk, M()->listAlarms(all));
  EXPECT_EQ(1u, all.size());
}

// Every field of an alarm, for comparing and showing.
std::string Fields(const AlmRecord_t& a) {
  return std::to_string(a.getCsn()) + " grp " + std::to_string(a.getGroupId()) +
         " alm " + std::to_string(a.getAlarmId()) + " sev " +
         std::to_string(a.getSeverity()) + " ack " +
         std::to_string(a.getAckStatus()) + " clr " +
         std::to_string(a.getClearStatus()) + " at " +
         std::to_string(a.getAckUtcTime()) + " ne " +
         std::to_string(a.getNeType()) + " loc '" + a.getLocation() + "'";
}

// The callback of the current test.
std::vector<std::string> g_offered;
// Being a plain function it has no object to report to, so it leaves what it was offered in the
// global. Returning false leaves an alarm alone; true asks for the severity put in the second
// argument.
bool RaiseOdd(const AlmRecord_t& a, long& severity) {
  g_offered.push_back(Fields(a));
  if (a.getCsn() % 2 == 0) return false;
  severity = a.getSeverity() + 10;
  return true;
}

TEST_F(CurAlm, WalkOffersEveryAlarmAsStoredAndWritesTheNewSeverities) {
  // Added out of order; each alarm differs from the one offered before it
  // in every column, and the last has NULL in every column but its key.
  AlmRecord_t a1 = Alarm(1, 1, 1, 1);
  a1.setAckStatus(1);
  a1.setClearStatus(1);
  a1.setAckUtcTime(4102444800L);
  // The long text is followed by the empty one of a2, so leftovers of an earlier row in a reused
  // buffer would show.
  a1.setLocation(std::string(300, 'L'));
  AlmRecord_t a2 = Alarm(2, 2, 2, 2);
  a2.setNeType(9);
  a2.setLocation("");
  AlmRecord_t a3 = Alarm(3, 3, 3, 3);
  a3.setAckStatus(2);
  a3.setAckUtcTime(1700000000L);
  for (const AlmRecord_t* a : {&a3, &a1, &a2})
    ASSERT_EQ(kResultOk, M()->addAlarm(*a));
  ASSERT_TRUE(Exec("insert into tbl_cur_alm (Csn) values(4)"));
  AlmRecord_t a4;
  // A record with only its key set is the expected reading of the NULL row: each NULL must come
  // out as the field's default.
  a4.setCsn(4);

  // The global keeps what earlier tests put there.
  g_offered.clear();
  EXPECT_EQ(kResultOk, M()->applyAckNotClearRules(&RaiseOdd));
  EXPECT_EQ((std::vector<std::string>{Fields(a1), Fields(a2), Fields(a3),
                                      Fields(a4)}),
            g_offered);
  std::vector<AlmRecord_t> all;
  ASSERT_EQ(kResultOk, M()->listAlarms(all));
  ASSERT_EQ(4u, all.size());
  // 1 + 10 and 3 + 10 for the odd alarms; the even ones, for which the callback returned false,
  // keep 2 and the NULL read as 0.
  EXPECT_EQ(11, all[0].getSeverity());
  EXPECT_EQ(2, all[1].getSeverity());
  EXPECT_EQ(13, all[2].getSeverity());
  EXPECT_EQ(0, all[3].getSeverity());
}

TEST_F(CurAlm, FailedWriteChangesNoRow) {
  for (long csn : {1L, 3L, 5L})
    ASSERT_EQ(kResultOk, M()->addAlarm(Alarm(csn, 1, csn, 1)));
  // All three alarms are odd and due for 11. The trigger refuses the one with Csn 5, so writes
  // already made for the others have to be rolled back with it.
  ASSERT_TRUE(FailWrites("tbl_cur_alm", "UPDATE", "NEW.Csn = 5"));
  fmcc_test::TraceCapture trace;
  EXPECT_EQ(kResultFailed, M()->applyAckNotClearRules(&RaiseOdd));
  EXPECT_TRUE(trace.Has(5, "CurAlmMgr::applyAckNotClearRules"));
  std::vector<AlmRecord_t> all;
  ASSERT_EQ(kResultOk, M()->listAlarms(all));
  for (const auto& a : all) EXPECT_EQ(1, a.getSeverity()) << a.getCsn();
}

// A severity is written over the one read only: an alarm another writer
// changed after the walk read it (another process's run of the rules) keeps
// that change and is not counted again.
bool RaiseAfterAnotherWriter(const AlmRecord_t& a, long& severity) {
  // This lands between the walk's read of the alarm and its own write, so the severity 1 it has
  // read is out of date by then.
  CurAlmMgr::instance("tbl_cur_alm")->setSeverity(a.getCsn(), 40);
  severity = 41;
  // For Csn 3 the 41 is set but false returned, so that alarm is no candidate for writing at all.
  return a.getCsn() != 3;
}

TEST_F(CurAlm, ASeverityChangedMeanwhileIsNotWrittenOver) {
  for (long csn = 1; csn <= 3; ++csn)
    ASSERT_EQ(kResultOk, M()->addAlarm(Alarm(csn, 1, csn, 1)));
  // Only differences from this value are checked, not the count itself.
  const long before = M()->escalatedCount();
  EXPECT_EQ(kResultOk, M()->applyAckNotClearRules(&RaiseAfterAnotherWriter));
  std::vector<AlmRecord_t> all;
  ASSERT_EQ(kResultOk, M()->listAlarms(all));
  ASSERT_EQ(3u, all.size());
  for (const auto& a : all) EXPECT_EQ(40, a.getSeverity()) << a.getCsn();
  EXPECT_EQ(before, M()->escalatedCount());
  // Read again, the same alarms are written.
  EXPECT_EQ(kResultOk, M()->applyAckNotClearRules(&RaiseOdd));
  // Csn 1 and 3 go from 40 to 50 and count; Csn 2 is even and does not.
  EXPECT_EQ(before + 2, M()->escalatedCount());
}

TEST_F(CurAlm, NoDatabaseIsAFailure) {
  UseDatabase(UnreachableConnectString());
  // Without this the pool already open would go on serving the old database.
  Orvafmdb::CDBMaintain::destroy();
  std::vector<AlmRecord_t> all;
  EXPECT_EQ(kResultFailed, M()->listAlarms(all));
  EXPECT_EQ(kResultFailed, M()->addAlarm(Alarm(1, 1, 1, 1)));
  EXPECT_EQ(kResultFailed, M()->applyAckNotClearRules(&RaiseOdd));
}

}  // namespace
