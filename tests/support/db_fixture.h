// Test support: a real, isolated database for each test.
//
//   class MyStoreTest : public fmcc_test::DbTest {};
//   TEST_F(MyStoreTest, Adds) {
//     ... run the code under test (it reaches the database through
//     ... CDBMaintain, already initialised with Init(5)) ...
//     EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleId = 5"));
//   }
//
// The backend comes from FMCC_TEST_BACKEND ("sqlite", the default, or
// "postgresql"; fmcc_test(... BACKENDS) registers a test once for each).
//  - sqlite: every test gets a fresh database file in a temporary
//    directory of the process, removed at exit.
//  - postgresql: FMCC_TEST_PG names a libpq connection string of a server
//    ("host=/tmp/pg port=5432 user=postgres dbname=postgres"); the test is
//    skipped when it is unset. Each test process creates its own database
//    fmcc_t_<pid> (8-bit texts stored as given: SQL_ASCII) and drops it at
//    exit; every test starts on an empty schema.
//
// SetUp clears the settings (ResetSettings), points
// "/orva/ifms/fmdb/connection" at the test database, calls
// CDBMaintain::destroy() and then Init(5), which creates the tables.
// TearDown calls CDBMaintain::destroy() again.
//
// The helpers run SQL on a connection of their own (not the pool), so they
// see only what the code under test committed. They fail the test (with the
// database's message) when the statement fails.
#ifndef FMCC_TESTS_SUPPORT_DB_FIXTURE_H_
#define FMCC_TESTS_SUPPORT_DB_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "fmhost/setting.h"
#include "fmhost/sqlapi.h"
#include "support/trace_capture.h"

namespace fmcc_test {

// "sqlite" or "postgresql".
inline std::string TestBackend() {
  const char* b = std::getenv("FMCC_TEST_BACKEND");
  if (b == nullptr || *b == '\0') return "sqlite";
  return b;
}

namespace db_detail {

// The libpq string of FMCC_TEST_PG without its dbname, or empty.
inline std::string ServerParams() {
  const char* pg = std::getenv("FMCC_TEST_PG");
  if (pg == nullptr) return std::string();
  std::string out, word;
  std::string text = pg;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = text.find(' ', i);
    word = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!word.empty() && word.compare(0, 7, "dbname=") != 0)
      out += (out.empty() ? "" : " ") + word;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

inline void RunOn(SAConnection& conn, const std::string& sql) {
  SACommand cmd(&conn, sql);
  cmd.Execute();
}

// The per-process resources: the SQLite directory or the PostgreSQL
// database. Created on first use, removed when the process exits.
class ProcessDb {
 public:
  static ProcessDb& Get() {
    static ProcessDb db;
    return db;
  }

  // Empty when the PostgreSQL server is not configured.
  std::string PgConnectString() {
    if (pgDb_.empty()) {
      const std::string server = ServerParams();
      if (server.empty()) return std::string();
      pgServer_ = "postgresql://" + server + " dbname=postgres";
      pgDb_ = "fmcc_t_" + std::to_string(::getpid());
      SAConnection admin;
      admin.Connect(pgServer_);
      RunOn(admin, "DROP DATABASE IF EXISTS " + pgDb_ + " WITH (FORCE)");
      RunOn(admin, "CREATE DATABASE " + pgDb_ +
                       " TEMPLATE template0 ENCODING 'SQL_ASCII'"
                       " LC_COLLATE 'C' LC_CTYPE 'C'");
      pgConn_ = "postgresql://" + server + " dbname=" + pgDb_;
    }
    return pgConn_;
  }

  // A fresh SQLite file for the next test.
  std::string NextSqliteFile() {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/fmcc-db-XXXXXX";
      const char* d = ::mkdtemp(tmpl);
      dir_ = d ? d : "/tmp";
    }
    return dir_ + "/test" + std::to_string(++n_) + ".db";
  }

  const std::string& Dir() const { return dir_; }

  ~ProcessDb() {
    Orvafmdb::CDBMaintain::destroy();
    if (!dir_.empty() && dir_ != "/tmp") {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (!pgDb_.empty()) {
      try {
        SAConnection admin;
        admin.Connect(pgServer_);
        RunOn(admin, "DROP DATABASE IF EXISTS " + pgDb_ + " WITH (FORCE)");
      } catch (const SAException&) {
      }
    }
  }

 private:
  ProcessDb() = default;
  std::string dir_;
  int n_ = 0;
  std::string pgServer_, pgDb_, pgConn_;
};

}  // namespace db_detail

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    Orvafmdb::CDBMaintain::destroy();
    backend_ = TestBackend();
    if (isPostgres()) {
      try {
        connectString_ = db_detail::ProcessDb::Get().PgConnectString();
      } catch (const SAException& e) {
        FAIL() << "cannot create the test database: " << e.ErrText();
      }
      if (connectString_.empty()) GTEST_SKIP() << "FMCC_TEST_PG is not set";
      // Every test starts on an empty schema.
      Exec("DROP SCHEMA public CASCADE");
      Exec("CREATE SCHEMA public");
    } else {
      sqliteFile_ = db_detail::ProcessDb::Get().NextSqliteFile();
      connectString_ = "sqlite3://db=" + sqliteFile_;
    }
    UseDatabase(connectString_);
    ASSERT_EQ(Orvafm::kResultOk, Orvafmdb::CDBMaintain::instance()->Init(5))
        << "cannot initialise " << connectString_;
  }

  void TearDown() override {
    Orvafmdb::CDBMaintain::destroy();
    helper_.reset();
  }

  // Points the setting at `connectString` (the pool is not touched).
  static void UseDatabase(const std::string& connectString) {
    OrvaSetting::Setting::instance()->setParamValue(
        "/orva/ifms/fmdb/connection", connectString);
  }

  const std::string& backend() const { return backend_; }
  bool isPostgres() const { return backend_ == "postgresql"; }
  // The test database, as a connection string.
  const std::string& connectString() const { return connectString_; }
  // The SQLite file (empty on PostgreSQL).
  const std::string& sqliteFile() const { return sqliteFile_; }

  // A database of the same backend that cannot be reached.
  std::string UnreachableConnectString() const {
    return isPostgres()
               ? "postgresql://host=/nonexistent-fmcc-dir dbname=fm user=fm"
               : "sqlite3://db=/nonexistent-fmcc-dir/fm.db";
  }

  // Runs a statement; false (and a test failure) when it fails.
  bool Exec(const std::string& sql) {
    try {
      SACommand cmd(Helper(), sql);
      cmd.Execute();
      return true;
    } catch (const SAException& e) {
      ADD_FAILURE() << "SQL failed: " << sql << ": " << e.ErrText();
      return false;
    }
  }

  // The first column of the first row as text; empty when there is no row.
  std::string ReadOne(const std::string& sql) {
    try {
      SACommand cmd(Helper(), sql);
      cmd.Execute();
      if (!cmd.FetchNext()) return std::string();
      return cmd.Field(0).asString();
    } catch (const SAException& e) {
      ADD_FAILURE() << "SQL failed: " << sql << ": " << e.ErrText();
      return std::string();
    }
  }

  long CountRows(const std::string& table, const std::string& where = "") {
    const std::string sql = "select count(*) from " + table +
                            (where.empty() ? "" : " where " + where);
    return std::strtol(ReadOne(sql).c_str(), nullptr, 10);
  }

  // Makes the database refuse `op` ("INSERT", "UPDATE" or "DELETE") on
  // `table` with an error, for the rows matching `when` (a condition over
  // NEW./OLD. columns, e.g. "NEW.RuleId = 5"), or for every row.
  bool FailWrites(const std::string& table, const std::string& op,
                  const std::string& when = "") {
    const std::string name = "fmcc_fail_" + table + "_" + op;
    if (isPostgres()) {
      return Exec("CREATE OR REPLACE FUNCTION " + name +
                  "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                  "'refused by test trigger'; END $$ LANGUAGE plpgsql") &&
             Exec("CREATE TRIGGER " + name + " BEFORE " + op + " ON " + table +
                  " FOR EACH ROW" +
                  (when.empty() ? "" : " WHEN (" + when + ")") +
                  " EXECUTE FUNCTION " + name + "()");
    }
    return Exec("CREATE TRIGGER " + name + " BEFORE " + op + " ON " + table +
                " FOR EACH ROW" + (when.empty() ? "" : " WHEN " + when) +
                " BEGIN SELECT RAISE(ABORT, 'refused by test trigger'); END");
  }

  // The helpers' own connection.
  SAConnection* Helper() {
    if (!helper_) {
      helper_ = std::make_unique<SAConnection>();
      helper_->Connect(connectString_);
    }
    return helper_.get();
  }

 private:
  std::string backend_;
  std::string connectString_;
  std::string sqliteFile_;
  std::unique_ptr<SAConnection> helper_;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_DB_FIXTURE_H_
