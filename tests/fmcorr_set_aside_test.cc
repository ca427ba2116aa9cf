// The replay's output stage when tbl_alarm_log refuses some records for
// what they hold: the rest of their batch is stored, the refused ones go to
// the set-aside file in the replay format, and nothing else is held up. A
// refusal that is not about the values (the table is gone) is held and
// retried as before, never set aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alarm_pipeline.h"
#include "commands.h"
#include "fmhost/setting.h"
#include "replay_csv.h"
#include "support/db_fixture.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "support/vector_source.h"

namespace fmcorr {
namespace {

namespace fs = std::filesystem;

using fmcc_test::VectorSource;

using fmcc_test::Slurp;

class SetAside : public fmcc_test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tmp_.ok());
    // One engine and no rule: the records come out in the order read.
    for (int csn = 1; csn <= 30; ++csn) {
      ReplayRecord r;
      r.kind = 1;
      r.csn = csn;
      r.groupId = 3;
      r.alarmId = 300 + csn;
      r.neType = 7;
      r.severity = 2;
      r.hasTime = csn % 2 == 0;
      r.timeMs = 1798185600000 + csn;
      r.location = (csn == 4 || csn == 18 || csn == 30)
                       ? "poison, Rack=" + std::to_string(csn)
                       : "Rack=" + std::to_string(csn);
      records_.push_back(r);
    }
    cfg_.engines = 1;
    cfg_.setAsideFile = file_.string();
  }
  void TearDown() override { DbTest::TearDown(); }

  // The table refuses rows whose location starts with "poison": a check
  // constraint on PostgreSQL (SQLSTATE 23514), a trigger on SQLite
  // (SQLITE_CONSTRAINT).
  void RefusePoison() {
    if (isPostgres())
      ASSERT_TRUE(
          Exec("ALTER TABLE tbl_alarm_log ADD CONSTRAINT fmcc_no_poison "
               "CHECK (Location NOT LIKE 'poison%')"));
    else
      ASSERT_TRUE(
          FailWrites("tbl_alarm_log", "INSERT", "NEW.Location LIKE 'poison%'"));
  }

  PipelineSummary Run() {
    VectorSource source(records_);
    return RunPipeline(source, cfg_);
  }

  // The CSNs in the table, in storage order.
  std::string StoredCsns() {
    std::string out;
    SACommand cmd(Helper(), "select Csn from tbl_alarm_log order by id");
    cmd.Execute();
    while (cmd.FetchNext()) out += std::to_string(cmd.Field(0).asLong()) + " ";
    return out;
  }

  // A new file has the time column.
  std::string Poisoned() const {
    std::string text = std::string(kReplayHeaderWithTime) + "\n";
    for (const ReplayRecord& r : records_)
      if (r.location.rfind("poison", 0) == 0)
        text += FormatReplayLine(r, true) + "\n";
    return text;
  }

  fmcc_test::TempDir tmp_{"fmcorr-setaside-"};
  fs::path file_ = tmp_ / "set-aside.csv";
  std::vector<ReplayRecord> records_;
  PipelineConfig cfg_;
};

TEST_F(SetAside, RefusedRecordsGoToTheFileAndTheRestIsStored) {
  ASSERT_NO_FATAL_FAILURE(RefusePoison());
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "server" : "replay");
    ASSERT_TRUE(Exec("DELETE FROM tbl_alarm_log"));
    fs::remove(file_);
    cfg_.holdOnStoreFailure = hold;
    const PipelineSummary s = Run();
    EXPECT_EQ(s.read, 30);
    EXPECT_EQ(s.stored, 27);
    EXPECT_EQ(s.setAside, 3);
    EXPECT_EQ(s.setAsideFile, file_.string());
    EXPECT_EQ(s.lost(), 0);
    EXPECT_EQ(s.storeError, "");
    std::string csns;
    for (int csn = 1; csn <= 30; ++csn)
      if (csn != 4 && csn != 18 && csn != 30) csns += std::to_string(csn) + " ";
    EXPECT_EQ(StoredCsns(), csns);
    // The file reads back as the refused records.
    EXPECT_EQ(Slurp(file_), Poisoned());
    int events = 0;
    for (const PipelineEvent& e : s.events)
      if (e.what == "row_set_aside") {
        ++events;
        EXPECT_NE(e.text.find("set aside in " + file_.string()),
                  std::string::npos)
            << e.text;
      }
    EXPECT_EQ(events, 3);
  }

  // Mended, the file replays into the table; a later refusal is appended
  // after what the file holds.
  ASSERT_TRUE(Exec(isPostgres()
                       ? "ALTER TABLE tbl_alarm_log DROP CONSTRAINT "
                         "fmcc_no_poison"
                       : "DROP TRIGGER fmcc_fail_tbl_alarm_log_INSERT"));
  std::vector<ReplayRecord> refused;
  {
    ReplayCsvParser parser;
    std::istringstream in(Slurp(file_));
    std::string line;
    while (std::getline(in, line))
      if (parser.Feed(line) == ReplayCsvParser::kRecord)
        refused.push_back(parser.record());
  }
  ASSERT_EQ(refused.size(), 3u);
  // With their times (a record read without one takes the time it was
  // read, so the refused ones are those with a time of their own).
  EXPECT_EQ(refused[0], records_[3]);
  EXPECT_EQ(refused[1], records_[17]);
  EXPECT_EQ(refused[2], records_[29]);
  records_ = refused;
  const PipelineSummary again = Run();
  EXPECT_EQ(again.stored, 3);
  EXPECT_EQ(again.setAside, 0);
  EXPECT_EQ(CountRows("tbl_alarm_log", "Location LIKE 'poison%'"), 3);
}

// A location with a NUL byte: PostgreSQL's text cannot hold it, so that
// record is refused for what it holds, on every try; it is set aside and
// the others stored, by a server too (which would otherwise hold the batch
// for as long as it runs). SQLite stores it as given.
TEST_F(SetAside, ATextTheDatabaseCannotHoldIsSetAside) {
  records_.resize(5);
  records_[2].location = std::string("Rack=3\0x", 8);
  cfg_.drainRetryMs = 1000;
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "server" : "replay");
    ASSERT_TRUE(Exec("DELETE FROM tbl_alarm_log"));
    fs::remove(file_);
    cfg_.holdOnStoreFailure = hold;
    const PipelineSummary s = Run();
    EXPECT_EQ(s.lost(), 0) << s.storeError;
    if (isPostgres()) {
      EXPECT_EQ(s.stored, 4);
      EXPECT_EQ(s.setAside, 1);
      EXPECT_EQ(StoredCsns(), "1 2 4 5 ");
    } else {
      EXPECT_EQ(s.stored, 5);
      EXPECT_EQ(s.setAside, 0);
    }
  }
}

TEST_F(SetAside, WithoutAWritableFileTheRecordsAreHeld) {
  ASSERT_NO_FATAL_FAILURE(RefusePoison());
  // No file: a replay fails naming the database's refusal...
  cfg_.setAsideFile.clear();
  try {
    Run();
    ADD_FAILURE() << "the replay did not fail";
  } catch (const CommandError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot store into tbl_alarm_log"),
              std::string::npos)
        << e.what();
  }
  // ...and a server holds them until it gives up, counting them lost.
  ASSERT_TRUE(Exec("DELETE FROM tbl_alarm_log"));
  cfg_.holdOnStoreFailure = true;
  cfg_.drainRetryMs = 300;
  PipelineSummary s = Run();
  EXPECT_EQ(s.setAside, 0);
  EXPECT_EQ(s.lost(), 3);
  EXPECT_EQ(CountRows("tbl_alarm_log"), 27);

  // A file that cannot be written is the same: held, then lost, never
  // dropped in silence.
  ASSERT_TRUE(Exec("DELETE FROM tbl_alarm_log"));
  fs::create_directory(file_);
  cfg_.setAsideFile = file_.string();
  s = Run();
  EXPECT_EQ(s.setAside, 0);
  EXPECT_EQ(s.lost(), 3);
  EXPECT_NE(s.storeError.find("cannot write " + file_.string()),
            std::string::npos)
      << s.storeError;
  EXPECT_EQ(CountRows("tbl_alarm_log"), 27);
}

TEST_F(SetAside, ATableThatIsGoneIsNotARefusalOfTheRecords) {
  // Gone once the run has started (it has recorded itself in tbl_run).
  cfg_.onStarted = [this] { Exec("DROP TABLE tbl_alarm_log"); };
  cfg_.holdOnStoreFailure = true;
  cfg_.drainRetryMs = 300;
  const PipelineSummary s = Run();
  EXPECT_EQ(s.setAside, 0);
  EXPECT_EQ(s.lost(), 30);
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
}  // namespace fmcorr
