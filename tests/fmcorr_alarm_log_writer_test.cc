// The output stage's store: the rows of tbl_alarm_log with the record's
// occurrence time and correlation result, an older table given the new
// columns, and the current alarms (tbl_cur_alm) kept from the rows actually
// stored, in the same transaction.
#include <gtest/gtest.h>
#include <chrono>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alarm_log_writer.h"
#include "alarm_pipeline.h"
#include "fm_correlate_common/result_code.h"
#include "fmcorr_engine/result.h"
#include "replay_csv.h"
#include "support/db_fixture.h"
#include "support/trace_capture.h"
#include "support/vector_source.h"

namespace fmcorr {
namespace {

using Orvafm::kResultOk;

// Builds one alarm record whose group, alarm and element type are fixed or derived from csn, so
// that Row can rebuild the expected line from csn alone. Csn 12, for example, gives alarm 402 and,
// with an empty location, "Port=12". Changing a constant here means changing Row and the rows that
// tests insert by hand.
AlmRecordPtr Record(int kind, int32_t csn, int severity = 3,
                    std::string location = "", int64_t ackUtcTime = 0) {
  auto* a = new AlmRecord_t;
  a->setKind(static_cast<signed char>(kind));
  a->setCsn(csn);
  a->setGroupId(4);
  a->setAlarmId(400 + csn % 10);
  a->setNeType(9);
  a->setSeverity(static_cast<char>(severity));
  a->setAckUtcTime(static_cast<long>(ackUtcTime));
  a->setLocation(location.empty() ? "Port=" + std::to_string(csn) : location);
  return AlmRecordPtr(a);
}

// A severity and a location can be given so that two raises of one csn differ, which shows which
// of them the table kept.
AlmRecordPtr Raise(int32_t csn, int severity = 3, std::string location = "") {
  return Record(1, csn, severity, std::move(location));
}
// The record carries severity 0 while the tests expect the raise's severity to stay, so they would
// also notice an acknowledgement overwriting the severity.
AlmRecordPtr Ack(int32_t csn, int64_t at) { return Record(2, csn, 0, "", at); }
AlmRecordPtr Change(int32_t csn, int severity) {
  return Record(20, csn, severity);
}
// Carries the default severity 3, which no test expects to see, since a clear leaves no row
// behind.
AlmRecordPtr Clear(int32_t csn) { return Record(9, csn); }
// Marks the record it is given and returns the same pointer, not a copy. Pass a record made for
// the purpose, because other holders of the pointer see the mark too.
AlmRecordPtr Suppressed(AlmRecordPtr r) {
  r->mutableCorrelation()->suppressed = true;
  return r;
}

// Gives a record the stream and line by which the writer recognises a resend. The alarm's fields
// are copied into a new KeyedRecord through its base part, so r must not be null and stays without
// a key. The stream name is shared between the records of a stream.
AlmRecordPtr Keyed(AlmRecordPtr r, std::shared_ptr<const std::string> stream,
                   long line) {
  auto* k = new KeyedRecord;
  static_cast<AlmRecord_t&>(*k) = *r;
  k->origin.stream = std::move(stream);
  k->origin.line = line;
  return AlmRecordPtr(k);
}

// Tests write through WriteAll and compare the text from Current with lines made by Row, so one
// comparison covers both missing and surplus alarms. The writer is made at the first WriteAll and
// then kept, so several calls in a test go through the same writer.
class AlarmLog : public fmcc_test::DbTest {
 protected:
  void TearDown() override {
    writer_.reset();  // its connection goes back before the pool closes
    DbTest::TearDown();
  }

  // Writes `rows` in batches of `batch` rows (0: all at once); every row
  // must be stored or passed over.
  void WriteAll(std::vector<AlmRecordPtr> rows, size_t batch = 0,
                long* stored = nullptr, long* duplicates = nullptr) {
    // Made on first use and not in a set-up step, so a test can first rebuild tables or restart
    // the database layer without the writer holding a connection.
    if (!writer_) writer_ = std::make_unique<AlarmLogWriter>("test");
    long allStored = 0, allDuplicates = 0;
    // With no rows the batch size stays 0, but the loop below is then not entered, so a step of 0
    // cannot repeat forever.
    if (batch == 0) batch = rows.size();
    for (size_t at = 0; at < rows.size(); at += batch) {
      // The last batch may be short: 600 rows in batches of 7 make 86 batches, the last starting
      // at 595 with five rows. Write gets a vector of its own through a non-const pointer, so rows
      // stays whole for the batches that follow.
      std::vector<AlmRecordPtr> part(
          rows.begin() + static_cast<long>(at),
          rows.begin() + static_cast<long>(std::min(rows.size(), at + batch)));
      std::vector<AlarmLogWriter::Refusal> refused;
      long s = 0, d = 0;
      std::string error;
      // A failed assertion leaves this function before the totals are handed out, so the caller's
      // counters then keep their earlier values.
      ASSERT_TRUE(writer_->Write(&part, &refused, &s, &d, &error)) << error;
      ASSERT_TRUE(refused.empty()) << refused.front().why;
      allStored += s;
      allDuplicates += d;
    }
    // The totals are assigned, not added, so a test can reuse the same two counters for several
    // calls.
    if (stored != nullptr) *stored = allStored;
    if (duplicates != nullptr) *duplicates = allDuplicates;
  }

  // tbl_cur_alm as "csn:group/alarm sev=S ack=A@T clear=C loc ne=N" lines.
  std::string Current() {
    // The order by Csn makes the text comparable: expected lines must be joined in rising csn
    // order, as a walk through a std::map keyed by csn does.
    std::string out;
    SACommand cmd(Helper(),
                  "select Csn, GroupId, AlarmId, Severity, AckStatus, "
                  "AckUtcTime, ClearStatus, Location, NeType from tbl_cur_alm "
                  "order by Csn");
    cmd.Execute();
    while (cmd.FetchNext()) {
      out += std::to_string(cmd.Field(0).asLong()) + ":" +
             std::to_string(cmd.Field(1).asLong()) + "/" +
             std::to_string(cmd.Field(2).asLong()) +
             " sev=" + std::to_string(cmd.Field(3).asLong()) +
             " ack=" + std::to_string(cmd.Field(4).asLong()) + "@" +
             std::to_string(cmd.Field(5).asLong()) +
             " clear=" + std::to_string(cmd.Field(6).asLong()) + " " +
             cmd.Field(7).asString() +
             " ne=" + std::to_string(cmd.Field(8).asLong()) + "\n";
    }
    return out;
  }

  std::unique_ptr<AlarmLogWriter> writer_;
};

// The line Current() shows for an alarm raised by Raise(csn, ...).
std::string Row(int32_t csn, int severity, int ack = 0, int64_t at = 0,
                std::string location = "") {
  // Raise(1, 3) gives "1:4/401 sev=3 ack=0@0 clear=0 Port=1 ne=9". The clear status is always 0
  // here because a cleared alarm is expected to have no row at all.
  return std::to_string(csn) + ":4/" + std::to_string(400 + csn % 10) +
         " sev=" + std::to_string(severity) + " ack=" + std::to_string(ack) +
         "@" + std::to_string(at) + " clear=0 " +
         (location.empty() ? "Port=" + std::to_string(csn) : location) +
         " ne=9\n";
}

TEST_F(AlarmLog, StoresTheOccurrenceTimeAndTheCorrelationResult) {
  // 19 rows: statements of several rows, each row's values in its place.
  std::vector<AlmRecordPtr> rows;
  // The fields depend on csn modulo 2, 3, 4 and 5, so neighbouring rows differ in what they hold
  // and a value bound to the wrong row shows up. Csn 8, for example, has a time, root 7, the
  // suppressed mark and count 16.
  for (int32_t csn = 1; csn <= 19; ++csn) {
    AlmRecordPtr r = Raise(csn);
    if (csn % 2 == 0) r->setOccurTime(1798185600000 + csn);
    // For multiples of 3 mutableCorrelation is not called at all, which leaves the record as one
    // that nothing was decided about.
    if (csn % 3 != 0) {
      AlmCorrelation_t& c = *r->mutableCorrelation();
      c.ruleKind = fmengine::kFrequencyRule;
      c.ruleId = 100 + csn;
      // Csn 5 and 10 have a rootCsn of 4 and 9 but no hasRoot, so the column must be null whatever
      // rootCsn says. Csn 1 is the opposite case: a root whose number is 0, which must be stored
      // as 0 and not as null.
      c.hasRoot = csn % 5 != 0;
      c.rootCsn = csn == 1 ? 0 : csn - 1;
      c.suppressed = csn % 4 == 0;
      c.count = csn * 2;
      // Csn 7 gets a code that has no word, to reach the branch that stores the number as text.
      c.result = csn == 7 ? 99 : fmengine::kFolded;
    }
    rows.push_back(r);
  }
  WriteAll(rows);
  SACommand cmd(Helper(),
                "select Csn, OccurTime, CorKind, CorRuleId, CorRootCsn, "
                "Suppressed, CorCount, CorResult from tbl_alarm_log order by "
                "Csn");
  cmd.Execute();
  int32_t csn = 0;
  while (cmd.FetchNext()) {
    ++csn;
    SCOPED_TRACE(csn);
    // The rows come back sorted and must run 1, 2, 3 and so on. A gap or a doubled row stops the
    // test here, before the checks below would compare against the wrong csn.
    ASSERT_EQ(cmd.Field(0).asLong(), csn);
    if (csn % 2 == 0) {
      EXPECT_EQ(cmd.Field(1).asLong(), 1798185600000 + csn);
    } else {
      EXPECT_TRUE(cmd.Field(1).isNull());  // no time
    }
    if (csn % 3 == 0) {  // nothing decided: the defaults
      EXPECT_EQ(cmd.Field(2).asLong(), 0);
      EXPECT_EQ(cmd.Field(3).asLong(), 0);
      EXPECT_TRUE(cmd.Field(4).isNull());
      EXPECT_EQ(cmd.Field(5).asLong(), 0);
      EXPECT_EQ(cmd.Field(6).asLong(), 0);
      EXPECT_TRUE(cmd.Field(7).isNull());
      continue;
    }
    EXPECT_EQ(cmd.Field(2).asLong(), fmengine::kFrequencyRule);
    EXPECT_EQ(cmd.Field(3).asLong(), 100 + csn);
    if (csn % 5 != 0) {
      EXPECT_FALSE(cmd.Field(4).isNull());
      EXPECT_EQ(cmd.Field(4).asLong(), csn == 1 ? 0 : csn - 1);
    } else {
      EXPECT_TRUE(cmd.Field(4).isNull());
    }
    EXPECT_EQ(cmd.Field(5).asLong(), csn % 4 == 0 ? 1 : 0);
    EXPECT_EQ(cmd.Field(6).asLong(), csn * 2);
    // The engine's word; a code without one as its number.
    EXPECT_EQ(cmd.Field(7).asString(), csn == 7 ? "99" : "folded");
  }
  // Without this count an empty or short result would pass, since the checks in the loop run just
  // for rows that were fetched.
  EXPECT_EQ(csn, 19);
}

TEST_F(AlarmLog, AnOlderTableGetsTheNewColumnsAndKeepsItsRows) {
  // tbl_alarm_log as it was made before the columns came.
  ASSERT_TRUE(Exec("DROP TABLE tbl_alarm_log"));
  ASSERT_TRUE(Exec(
      std::string("CREATE TABLE tbl_alarm_log (id ") +
      (isPostgres() ? "BIGSERIAL PRIMARY KEY"
                    : "INTEGER PRIMARY KEY AUTOINCREMENT") +
      ", Csn BIGINT, Kind INTEGER, GroupId INTEGER, AlarmId INTEGER, NeType "
      "INTEGER, Severity INTEGER, AckStatus INTEGER, ClearStatus INTEGER, "
      "AckUtcTime BIGINT, Location TEXT, StoredAt BIGINT, RunId BIGINT, "
      "Stream TEXT, StreamLine BIGINT)"));
  // This row already has the key feed/12, which the keyed record further down repeats.
  ASSERT_TRUE(
      Exec("INSERT INTO tbl_alarm_log (Csn, Kind, Location, RunId, Stream, "
           "StreamLine) VALUES (5, 1, 'old', 3, 'feed', 12)"));
  const char* const kAdded[] = {"OccurTime",  "CorKind",    "CorRuleId",
                                "CorRootCsn", "Suppressed", "CorCount",
                                "CorResult"};
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    // The instance is destroyed so that Init runs as at a new start. The trace is made anew in
    // each round and before Init, so it holds the messages of that start alone.
    Orvafmdb::CDBMaintain::destroy();
    fmcc_test::TraceCapture trace;
    ASSERT_EQ(kResultOk, Orvafmdb::CDBMaintain::instance()->Init(5));
    // Added at the first start only; the second finds them there.
    for (const char* column : kAdded)
      EXPECT_EQ(start == 1, trace.Has(3, std::string("added the column ") +
                                             column + " to tbl_alarm_log"))
          << column;
  }
  // The old row keeps null in CorKind, unlike a new row without a decision, where the writer
  // stores 0. The two can therefore be told apart.
  EXPECT_EQ(CountRows("tbl_alarm_log",
                      "Csn = 5 and Location = 'old' and RunId = 3 and Stream = "
                      "'feed' and StreamLine = 12 and OccurTime is null and "
                      "CorKind is null and CorResult is null"),
            1);
  // The writer stores into it, its key index included.
  AlmRecordPtr r = Raise(6);
  r->setOccurTime(1798185600250);
  r->mutableCorrelation()->result = fmengine::kRoot;
  auto feed = std::make_shared<const std::string>("feed");
  long stored = 0, duplicates = 0;
  // The second record has csn 7 while the old row has csn 5. It is passed over all the same,
  // because stream and line make the key and the alarm's number plays no part. The table ends with
  // two rows, the old one and csn 6.
  WriteAll({r, Keyed(Raise(7), feed, 12)}, 0, &stored, &duplicates);
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(duplicates, 1);
  EXPECT_EQ(CountRows("tbl_alarm_log",
                      "Csn = 6 and OccurTime = 1798185600250 "
                      "and CorResult = 'root'"),
            1);
  EXPECT_EQ(CountRows("tbl_alarm_log"), 2);
}

// One sequence of records for a single table state. The records are shared pointers and are
// written more than once, so a case must not depend on a record being fresh.
struct CurrentCase {
  const char* name;
  std::vector<AlmRecordPtr> records;
  std::string want;  // tbl_cur_alm afterwards (see Current)
};

TEST_F(AlarmLog, TheStoredRecordsKeepTheCurrentAlarms) {
  // Each sequence starts from an empty tbl_cur_alm. In the case of the repeated raise, severity 3
  // acknowledged at 7 becomes severity 4 with ack 0@0: the new raise resets the acknowledgement as
  // well as the severity and location.
  const CurrentCase cases[] = {
      {"a raise enters", {Raise(1, 3)}, Row(1, 3)},
      {"an acknowledgement marks it",
       {Raise(1, 3), Ack(1, 1700000123)},
       Row(1, 3, 1, 1700000123)},
      {"a change sets the severity", {Raise(1, 3), Change(1, 5)}, Row(1, 5)},
      {"a clear removes it", {Raise(1, 3), Ack(1, 5), Clear(1)}, ""},
      {"a raise after the clear enters again",
       {Raise(1, 3), Clear(1), Raise(1, 2, "Again")},
       Row(1, 2, 0, 0, "Again")},
      {"a raise again replaces the row",
       {Raise(1, 3), Ack(1, 7), Raise(1, 4, "Other")},
       Row(1, 4, 0, 0, "Other")},
      {"what follows an alarm that is not there changes nothing",
       {Ack(2, 9), Change(3, 1), Clear(4)},
       ""},
      {"what follows a clear changes nothing",
       {Raise(1, 3), Clear(1), Ack(1, 9), Change(1, 6)},
       ""},
      {"a suppressed raise stays out", {Suppressed(Raise(1, 3))}, ""},
      {"suppressed records change nothing",
       {Raise(1, 3), Suppressed(Raise(1, 5, "No")), Suppressed(Ack(1, 9)),
        Suppressed(Change(1, 6)), Suppressed(Clear(1))},
       Row(1, 3)},
      {"alarms apart",
       {Raise(1, 3), Raise(2, 4), Ack(2, 8), Raise(3, 1), Change(1, 2),
        Clear(3)},
       Row(1, 2) + Row(2, 4, 1, 8)},
  };
  for (const CurrentCase& c : cases) {
    // In one batch the writer must combine several records of the same alarm itself; with a batch
    // each, every record meets the row its predecessors left in the table. Both ways must end
    // alike.
    for (size_t batch : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) +
                   (batch == 0 ? ", one batch" : ", a batch each"));
      // Clearing the current alarms is enough between rounds. tbl_alarm_log keeps its rows, but
      // these records have no key, so writing them again does not make them duplicates.
      ASSERT_TRUE(Exec("DELETE FROM tbl_cur_alm"));
      WriteAll(c.records, batch);
      EXPECT_EQ(Current(), c.want);
    }
  }
}

TEST_F(AlarmLog, AlarmsThatWereThereBeforeAreChangedInPlace) {
  // The rows go in by SQL, so the writer has not seen these alarms before and must work from the
  // table. Their values follow Record's pattern, which lets Row describe them.
  ASSERT_TRUE(
      Exec("INSERT INTO tbl_cur_alm (Csn, GroupId, AlarmId, Severity, "
           "AckStatus, ClearStatus, AckUtcTime, Location, NeType) VALUES "
           "(1, 4, 401, 3, 0, 0, 0, 'Port=1', 9), "
           "(2, 4, 402, 3, 0, 0, 0, 'Port=2', 9), "
           "(3, 4, 403, 3, 0, 0, 0, 'Port=3', 9), "
           "(4, 4, 404, 3, 0, 0, 0, 'Port=4', 9)"));
  // Csn 2 gets two changes in one batch and must keep both: severity 6 and the acknowledgement at
  // 60. Csn 3 disappears, and csn 4 is raised again over its existing row with severity 1.
  WriteAll({Ack(1, 50), Change(2, 6), Ack(2, 60), Clear(3), Raise(4, 1)});
  EXPECT_EQ(Current(), Row(1, 3, 1, 50) + Row(2, 6, 1, 60) + Row(4, 1));
}

TEST_F(AlarmLog, ABatchHasTheEffectOfItsRecordsOneByOne) {
  // A mix over 60 alarms, more than a statement of each kind takes; the
  // table afterwards is the one the records make applied in order.
  std::vector<AlmRecordPtr> records;
  // The model: want holds the line of each alarm present, while severity and ack hold the parts it
  // is built from. Entries left in those two after a clear do no harm, because a later raise sets
  // both before they are used again.
  std::map<int32_t, std::string> want;
  std::map<int32_t, int> severity;
  std::map<int32_t, std::pair<int, int64_t>> ack;
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {
    // A fixed seed and unsigned arithmetic that wraps give the same sequence on every run. Csn and
    // kind come from the higher bits, as the low bits of such a generator repeat after few steps.
    // The shift by 8 also keeps the value non-negative, so csn lies in 1 to 60.
    x = x * 1103515245u + 12345u;
    const int32_t csn = static_cast<int32_t>(x >> 8) % 60 + 1;
    const int what = static_cast<int>((x >> 20) % 4);
    // Taken before the record is applied: an acknowledgement or a change counts in the model just
    // when the alarm was present at that moment.
    const bool there = want.count(csn) != 0;
    if (what == 0) {
      records.push_back(Raise(csn, i % 6));
      severity[csn] = i % 6;
      ack[csn] = {0, 0};
    } else if (what == 1) {
      // The time differs for every i, so the expected line tells which acknowledgement came last.
      records.push_back(Ack(csn, 1000 + i));
      if (there) ack[csn] = {1, 1000 + i};
    } else if (what == 2) {
      records.push_back(Change(csn, i % 5));
      if (there) severity[csn] = i % 5;
    } else {
      records.push_back(Clear(csn));
      want.erase(csn);
      // Skips the rebuilding of the line below, which would otherwise put the cleared alarm back,
      // as there was computed before the erase.
      continue;
    }
    if (what == 0 || there)
      want[csn] = Row(csn, severity[csn], ack[csn].first, ack[csn].second);
  }
  std::string expected;
  for (const auto& [csn, row] : want) expected += row;
  // Guards the test itself: if the mix left few alarms, the comparison would say little about
  // statements that cover many rows.
  ASSERT_GT(want.size(), 16u);
  for (size_t batch : {size_t{0}, size_t{7}}) {
    SCOPED_TRACE(batch);
    ASSERT_TRUE(Exec("DELETE FROM tbl_cur_alm"));
    WriteAll(records, batch);
    EXPECT_EQ(Current(), expected);
  }
}

TEST_F(AlarmLog, ARecordPassedOverAsADuplicateChangesNothing) {
  auto feed = std::make_shared<const std::string>("feed");
  auto other = std::make_shared<const std::string>("other");
  long stored = 0, duplicates = 0;
  // The alarm raised and cleared; the raise sent again is passed over and
  // does not bring the alarm back.
  WriteAll({Keyed(Raise(1), feed, 1), Keyed(Clear(1), feed, 2)});
  // A new record object with the key feed/1, as a client's resend would produce. Were it applied,
  // alarm 1 would be current again after its clear.
  WriteAll({Keyed(Raise(1), feed, 1)}, 0, &stored, &duplicates);
  EXPECT_EQ(stored, 0);
  EXPECT_EQ(duplicates, 1);
  EXPECT_EQ(Current(), "");
  // Within one batch, amid rows without a key and rows of another stream
  // with the same lines: the first row of a key is the one stored and
  // applied, the second passed over.
  WriteAll({Keyed(Raise(2, 3, "First"), feed, 3), Raise(3),
            Keyed(Raise(2, 5, "Second"), feed, 3), Keyed(Raise(4), other, 3),
            Keyed(Ack(4, 70), feed, 4), Keyed(Ack(4, 80), feed, 4)},
           0, &stored, &duplicates);
  EXPECT_EQ(stored, 4);
  EXPECT_EQ(duplicates, 2);
  // The acknowledgement at 70 stands and the one at 80 left no trace, so a row passed over is kept
  // out of the current alarms too.
  EXPECT_EQ(Current(), Row(2, 3, 0, 0, "First") + Row(3, 3) + Row(4, 3, 1, 70));
  EXPECT_EQ(CountRows("tbl_alarm_log", "Csn = 2 and Location = 'First'"), 1);
  EXPECT_EQ(CountRows("tbl_alarm_log", "Csn = 2"), 1);
}

TEST_F(AlarmLog, ARecordTheDatabaseRefusesChangesNoCurrentAlarm) {
  // A row tbl_alarm_log refuses, and a record whose change tbl_cur_alm
  // refuses: each is refused whole, the others of the batch are stored
  // with their changes.
  // (Refusals for what the rows hold: a check constraint on PostgreSQL, a
  // trigger's abort on SQLite.)
  if (isPostgres()) {
    ASSERT_TRUE(
        Exec("ALTER TABLE tbl_alarm_log ADD CONSTRAINT fmcc_log CHECK "
             "(Location <> 'log-poison')"));
    ASSERT_TRUE(
        Exec("ALTER TABLE tbl_cur_alm ADD CONSTRAINT fmcc_cur CHECK "
             "(Location <> 'cur-poison')"));
  } else {
    ASSERT_TRUE(
        FailWrites("tbl_alarm_log", "INSERT", "NEW.Location = 'log-poison'"));
    ASSERT_TRUE(
        FailWrites("tbl_cur_alm", "INSERT", "NEW.Location = 'cur-poison'"));
  }
  // WriteAll cannot be used, as it fails on any refusal. This local writer is gone before TearDown
  // runs, so its connection is back before the pool closes.
  AlarmLogWriter writer("test");
  std::vector<AlmRecordPtr> rows = {Raise(1), Raise(2, 3, "log-poison"),
                                    Raise(3, 3, "cur-poison"), Raise(4)};
  std::vector<AlarmLogWriter::Refusal> refused;
  long stored = 0, duplicates = 0;
  std::string error;
  // Write still returns true: refused rows are reported in the list and do not make the batch
  // fail.
  ASSERT_TRUE(writer.Write(&rows, &refused, &stored, &duplicates, &error))
      << error;
  EXPECT_EQ(stored, 2);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].record->getCsn(), 2);
  EXPECT_EQ(refused[1].record->getCsn(), 3);
  EXPECT_EQ(Current(), Row(1, 3) + Row(4, 3));
  // tbl_alarm_log itself accepts the row of csn 3, yet it holds just csn 1 and 4. The row must be
  // undone together with its failed change to tbl_cur_alm.
  EXPECT_EQ(CountRows("tbl_alarm_log"), 2);
}

TEST_F(AlarmLog, AReplayStoresTheTimesItReadsAndKeepsTheCurrentAlarms) {
  std::vector<ReplayRecord> records;
  for (int32_t csn = 1; csn <= 5; ++csn) {
    ReplayRecord r;
    r.kind = 1;
    r.csn = csn;
    r.groupId = 3;
    r.alarmId = 300;
    r.severity = 2;
    r.location = "Port=" + std::to_string(csn);
    // Csn 3 has timeMs filled in but hasTime false, so storing that value would be wrong and the
    // check on the read time would catch it.
    r.hasTime = csn != 3;
    r.timeMs = 1798185600000 + csn;
    records.push_back(r);
  }
  // A copy of csn 2's raise, so changing the kind leaves the raise in the list as it was.
  ReplayRecord clear = records[1];
  clear.kind = 9;
  records.push_back(clear);
  PipelineConfig cfg;
  // Were the clear of csn 2 handled before its raise, it would change nothing and the raise would
  // then leave five current alarms, not four.
  cfg.engines = 1;  // in the order read
  fmcc_test::VectorSource source(records);
  // The system clock is needed because stored times count milliseconds since the epoch. The
  // readings before and after the run bracket the time given to csn 3, and SQL's between includes
  // both ends, so the same millisecond still fits.
  const auto wallMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = wallMs();
  const PipelineSummary s = RunPipeline(source, cfg);
  const int64_t after = wallMs();
  EXPECT_EQ(s.stored, 6);
  EXPECT_EQ(CountRows("tbl_alarm_log", "Csn = 4 and OccurTime = 1798185600004"),
            1);
  // A record without a time of its own takes the time it was read.
  EXPECT_EQ(CountRows("tbl_alarm_log", "Csn = 3 and OccurTime between " +
                                           std::to_string(before) + " and " +
                                           std::to_string(after)),
            1);
  EXPECT_EQ(ReadOne("select count(*) from tbl_cur_alm"), "4");
  EXPECT_EQ(CountRows("tbl_cur_alm", "Csn = 2"), 0);
}

}  // namespace
}  // namespace fmcorr
