// `fmcorr serve` while its database cannot be written: another connection
// holds the SQLite file's write lock, longer than the server's busy
// time-out, so every batch of alarm-log rows is refused until it lets go;
// or a PostgreSQL server drops the server's connections and refuses new
// ones for a while; or the SQLite file is lost for good (deleted, overwritten
// or replaced). Records the server took are held, not dropped: once the
// database takes rows again they are stored; a stop during a lasting outage
// exits non-zero and names how many records were not stored, exactly those
// missing from the table.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "support/alarm_line.h"
#include "support/db_fixture.h"
#include "support/db_value.h"
#include "support/fmcorr_command.h"
#include "support/json_field.h"
#include "support/loopback.h"
#include "support/pg_scratch_db.h"
#include "support/serve_child.h"
#include "support/settings_file.h"
#include "support/sqlite_write_lock.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace fmcc_test;
namespace fs = std::filesystem;

class ServeOutage : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    const Result r = RunFmcorr(FMCORR_BIN, dir_, {"init"});
    ASSERT_EQ(r.rc, 0) << r.err;
    // A refused write is known quickly.
    SetSetting(dir_ / "fmcorr.conf", "/orva/ifms/fmdb/busyTimeOut", "100");
    db_ = dir_ / "fmcorr.db";
  }
  void TearDown() override {
    Release();
    serve_.reset();
    pg_.reset();  // once the server has let go of it
  }

  void Start(const std::vector<std::string>& extra) {
    serve_ = std::make_unique<ServeChild>(FMCORR_BIN, dir_, tmp_ / "serve.out");
    std::string why;
    ASSERT_TRUE(serve_->Start(extra, &why)) << why;
  }

  // Takes the database's write lock until Release (waiting, within a bound,
  // for a write of the server under way to end).
  void Lock() {
    lock_ = std::make_unique<SqliteWriteLock>(db_);
    std::string error;
    ASSERT_TRUE(lock_->Take(std::chrono::seconds(60), &error)) << error;
  }
  void Release() { lock_.reset(); }

  // Sends records first..first+n-1 on one connection, closes it and waits
  // until the server has read them all (it closes its side then).
  void Send(long first, long n) {
    std::string lines;
    for (long i = first; i < first + n; ++i)
      lines += Record(1, i, 7, 100 + static_cast<int>(i % 7),
                      "Seq=" + std::to_string(i));
    std::string answer;
    ASSERT_TRUE(Exchange(serve_->alarmPort(), lines, std::chrono::seconds(120),
                         &answer));
    EXPECT_EQ(answer, "");
  }

  // False at once when the server has exited.
  bool WaitForFigure(const std::string& name, double atLeast) {
    return WaitFor(
               [&] {
                 return !serve_->Running() || serve_->Figure(name) >= atLeast;
               },
               std::chrono::seconds(120)) &&
           serve_->Running();
  }

  long Rows() { return DbLong(db_, "select count(*) from tbl_alarm_log"); }

  // 2000 records stored; then `begin` makes the database refuse the rows,
  // 3000 more are taken meanwhile, and after `end` all 5000 are stored, each
  // once, in the database of `connect`.
  void Outage(const std::function<void()>& begin,
              const std::function<void()>& end, const std::string& connect) {
    Start({});
    Send(1, 2000);
    ASSERT_TRUE(WaitForFigure("fmcorr_records_stored_total", 2000))
        << serve_->Metrics();

    begin();
    if (HasFatalFailure()) return;
    Send(2001, 3000);
    ASSERT_TRUE(WaitForFigure("fmcorr_store_write_errors_total", 3))
        << "the outage never reached the output stage\n"
        << serve_->Metrics();
    EXPECT_EQ(serve_->Figure("fmcorr_records_stored_total"), 2000);
    end();

    ASSERT_TRUE(WaitForFigure("fmcorr_records_stored_total", 5000))
        << serve_->Metrics();
    ASSERT_TRUE(serve_->Stop(SIGTERM, std::chrono::seconds(120)));
    const std::string out = serve_->output();
    EXPECT_EQ(serve_->exitCode(), 0) << out;
    EXPECT_EQ(JsonInt(out, "received"), 5000) << out;
    EXPECT_EQ(JsonInt(out, "lost"), 0) << out;
    EXPECT_EQ(DbLongAt(connect, "select count(*) from tbl_alarm_log"), 5000);
    EXPECT_EQ(
        DbLongAt(connect, "select count(distinct Location) from tbl_alarm_log"),
        5000);
  }

  TempDir tmp_{"fmcorr-outage-"};
  fs::path dir_ = tmp_ / "var", db_;
  std::unique_ptr<PgScratchDb> pg_;  // the PostgreSQL tests' database
  std::unique_ptr<ServeChild> serve_;
  std::unique_ptr<SqliteWriteLock> lock_;
};

TEST_F(ServeOutage, RecordsTakenDuringAnOutageAreStoredOnceItEnds) {
  Outage([&] { ASSERT_NO_FATAL_FAILURE(Lock()); }, [&] { Release(); },
         "sqlite3://db=" + db_.string());
}

TEST_F(ServeOutage, StopDuringAnOutageExitsWithTheCountNotStored) {
  Start({"--drain-seconds", "1"});
  Send(1, 1000);
  ASSERT_TRUE(WaitForFigure("fmcorr_records_stored_total", 1000))
      << serve_->Metrics();

  ASSERT_NO_FATAL_FAILURE(Lock());
  Send(1001, 1500);
  ASSERT_TRUE(WaitForFigure("fmcorr_store_write_errors_total", 1))
      << serve_->Metrics();
  ASSERT_TRUE(serve_->Stop(SIGTERM, std::chrono::seconds(120)))
      << "no exit while the database stayed locked";
  const std::string out = serve_->output();
  EXPECT_EQ(serve_->exitCode(), 1) << out;
  EXPECT_EQ(JsonInt(out, "received"), 2500) << out;
  EXPECT_EQ(JsonInt(out, "stored"), 1000) << out;
  EXPECT_EQ(JsonInt(out, "lost"), 1500) << out;
  EXPECT_NE(out.find("1500 records lost"), std::string::npos) << out;
  Release();
  // What the server said was stored is all the table holds.
  EXPECT_EQ(Rows(), 1000);
}

// The SQLite file goes away under the running server, for good: deleted
// with its WAL and shared-memory files, overwritten in place with bytes
// that are no database, or replaced by a new database (init --force). The
// 2000 rows stored before are gone with it and 1000 records come after:
// the server holds them, says the file is lost, and at the stop exits 1
// with all 3000 lost, storing nothing into a database put back.
struct LostFile {
  const char* name;
  // Makes the file go away while the server runs.
  std::function<void(const fs::path& dir, const fs::path& db)> lose;
  // Checks, after the stop, that nothing of the run survives at the path.
  std::function<void(const fs::path& db)> nothingLeft;
};

const LostFile kLostFiles[] = {
    {"Deleted",
     [](const fs::path&, const fs::path& db) {
       for (const char* suffix : {"", "-wal", "-shm"})
         fs::remove(db.string() + suffix);
     },
     [](const fs::path& db) {
       EXPECT_FALSE(fs::exists(db)) << "a new database was made";
     }},
    {"Overwritten",
     [](const fs::path&, const fs::path& db) {
       std::string junk(static_cast<size_t>(fs::file_size(db)), '\0');
       unsigned x = 12345;
       for (char& c : junk)
         c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
       std::ofstream(db, std::ios::binary | std::ios::trunc) << junk;
     },
     [](const fs::path& db) {
       // What SQLite made of the file at the stop is no database.
       std::string error;
       std::string check = "ok";
       try {
         SAConnection conn;
         conn.Connect("sqlite3://db=" + db.string());
         SACommand cmd(&conn, "pragma quick_check");
         cmd.Execute();
         check = cmd.FetchNext() ? std::string(cmd.Field(0).asString()) : "";
       } catch (const SAException& e) {
         check = e.ErrText();
       }
       EXPECT_NE(check, "ok");
     }},
    {"ReplacedByInit",
     [](const fs::path& dir, const fs::path&) {
       const Result r = RunFmcorr(FMCORR_BIN, dir, {"init", "--force"});
       ASSERT_EQ(r.rc, 0) << r.err;
     },
     [](const fs::path& db) {
       EXPECT_EQ(DbLong(db, "select count(*) from tbl_alarm_log"), 0);
       EXPECT_EQ(DbLong(db, "select count(*) from tbl_run"), 0);
     }},
};

void PrintTo(const LostFile& f, std::ostream* os) { *os << f.name; }

class ServeLostFile : public ServeOutage,
                      public testing::WithParamInterface<LostFile> {};

TEST_P(ServeLostFile, RowsOfALostFileAreNotStoredAndTheStopSaysSo) {
  Start({});
  Send(1, 2000);
  ASSERT_TRUE(WaitForFigure("fmcorr_records_stored_total", 2000))
      << serve_->Metrics();
  EXPECT_EQ(serve_->Figure("fmcorr_database_lost"), 0);

  ASSERT_NO_FATAL_FAILURE(GetParam().lose(dir_, db_));
  Send(2001, 1000);
  ASSERT_TRUE(WaitForFigure("fmcorr_database_lost", 1)) << serve_->Metrics();
  EXPECT_EQ(serve_->Figure("fmcorr_records_stored_lost_total"), 2000);
  EXPECT_EQ(serve_->Figure("fmcorr_records_stored_total"), 2000)
      << "a row was written into the lost file";

  ASSERT_TRUE(serve_->Stop(SIGTERM, std::chrono::seconds(120)));
  const std::string out = serve_->output();
  EXPECT_EQ(serve_->exitCode(), 1) << out;
  EXPECT_EQ(JsonInt(out, "received"), 3000) << out;
  EXPECT_EQ(JsonInt(out, "stored"), 0) << out;
  EXPECT_EQ(JsonInt(out, "stored_lost"), 2000) << out;
  EXPECT_EQ(JsonInt(out, "lost"), 3000) << out;
  EXPECT_NE(out.find("3000 records lost"), std::string::npos) << out;
  EXPECT_NE(out.find("the 2000 rows stored in it are lost"), std::string::npos)
      << out;
  GetParam().nothingLeft(db_);
}

INSTANTIATE_TEST_SUITE_P(, ServeLostFile, testing::ValuesIn(kLostFiles),
                         [](const testing::TestParamInfo<LostFile>& i) {
                           return std::string(i.param.name);
                         });

// The PostgreSQL server of FMCC_TEST_PG: the server's database refuses
// connections (and its open ones are ended) until it is let in again.
TEST_F(ServeOutage, RecordsTakenWhilePostgresRefusesConnectionsAreStoredLater) {
  const std::string server = fmcc_test::db_detail::ServerParams();
  if (server.empty()) GTEST_SKIP() << "FMCC_TEST_PG is not set";
  pg_ = std::make_unique<PgScratchDb>(
      server, "fmcc_outage_" + std::to_string(getpid()));
  const std::string name = pg_->name(), db = pg_->connectString();
  SetSetting(dir_ / "fmcorr.conf", "/orva/ifms/fmdb/connection", db);
  Outage(
      [&] {
        pg_->Admin("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
        pg_->Admin(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
            "datname = '" +
            name + "'");
      },
      [&] { pg_->Admin("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true"); },
      db);
}

// An acknowledged stream into a PostgreSQL database whose tbl_alarm_log
// predates the stream key (no RunId, Stream or StreamLine): the server adds
// the columns and the index, and lines sent again on later connections are
// stored once and counted as duplicates.
TEST_F(ServeOutage, AcknowledgedResendIntoAnOlderPostgresTableIsStoredOnce) {
  const std::string server = fmcc_test::db_detail::ServerParams();
  if (server.empty()) GTEST_SKIP() << "FMCC_TEST_PG is not set";
  pg_ = std::make_unique<PgScratchDb>(server,
                                      "fmcc_ackpg_" + std::to_string(getpid()));
  const std::string db = pg_->connectString();
  {
    SAConnection old;
    old.Connect(db);
    SACommand(
        &old,
        "CREATE TABLE tbl_alarm_log (id BIGSERIAL PRIMARY KEY, Csn BIGINT, "
        "Kind INTEGER, GroupId INTEGER, AlarmId INTEGER, NeType INTEGER, "
        "Severity INTEGER, AckStatus INTEGER, ClearStatus INTEGER, "
        "AckUtcTime BIGINT, Location TEXT, StoredAt BIGINT)")
        .Execute();
  }
  SetSetting(dir_ / "fmcorr.conf", "/orva/ifms/fmdb/connection", db);
  Start({});
  auto lines = [](long from, long to) {
    std::string out;
    for (long i = from; i <= to; ++i)
      out += Record(1, i, 7, 100, "Seq=" + std::to_string(i));
    return out;
  };
  // Sends the ACK line and `body`, closes its side and returns the answers.
  auto send = [&](const std::string& ack, const std::string& body) {
    std::string got;
    EXPECT_TRUE(Exchange(serve_->alarmPort(), ack + "\n" + body,
                         std::chrono::seconds(120), &got));
    return got;
  };
  // Only OKs (one for each batch committed meanwhile), the last for the
  // last line.
  auto acknowledged = [](const std::string& answers) {
    std::istringstream in(answers);
    std::string line, last;
    while (std::getline(in, line)) {
      if (line.rfind("OK ", 0) != 0) return false;
      last = line;
    }
    return last == "OK 1000";
  };
  std::string got = send("ACK pg-1", lines(1, 1000));
  EXPECT_TRUE(acknowledged(got)) << got;
  // Lines 501..1000 again, then line 1000 once more.
  got = send("ACK pg-1 501", lines(501, 1000));
  EXPECT_TRUE(acknowledged(got)) << got;
  got = send("ACK pg-1 1000", lines(1000, 1000));
  EXPECT_EQ(got, "OK 1000\n");
  ASSERT_TRUE(serve_->Stop(SIGTERM, std::chrono::seconds(120)));
  const std::string out = serve_->output();
  EXPECT_EQ(serve_->exitCode(), 0) << out;
  EXPECT_EQ(JsonInt(out, "duplicates"), 501) << out;
  EXPECT_EQ(JsonInt(out, "lost"), 0) << out;
  EXPECT_EQ(DbLongAt(db, "select count(*) from tbl_alarm_log"), 1000);
  EXPECT_EQ(DbLongAt(db,
                     "select count(*) from tbl_alarm_log where Stream = "
                     "'pg-1' and Location = 'Seq=' || StreamLine"),
            1000);
}

}  // namespace
