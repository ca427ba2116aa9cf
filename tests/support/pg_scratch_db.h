// Test support: a PostgreSQL database of the test's own, on the server the
// suite is given (FMCC_TEST_PG), made afresh and dropped at the end.
#ifndef FMCC_TESTS_SUPPORT_PG_SCRATCH_DB_H_
#define FMCC_TESTS_SUPPORT_PG_SCRATCH_DB_H_

#include <string>

#include "fmhost/sqlapi.h"

namespace fmcc_test {

// Holds an administrative connection to the server's postgres database
// from construction to destruction. One thread uses an object at a time.
class PgScratchDb {
 public:
  // `server`: the libpq words of the server without a dbname. Drops any
  // database `name` and makes it again; throws SAException when the server
  // refuses.
  PgScratchDb(const std::string& server, std::string name)
      : name_(std::move(name)),
        connect_("postgresql://" + server + " dbname=" + name_) {
    admin_.Connect("postgresql://" + server + " dbname=postgres");
    Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    Admin("CREATE DATABASE " + name_);
  }
  // Lets connections in again and drops the database, ending the sessions
  // still on it; a refusal is ignored.
  ~PgScratchDb() {
    try {
      Admin("ALTER DATABASE " + name_ + " ALLOW_CONNECTIONS true");
      Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const SAException&) {
    }
  }
  PgScratchDb(const PgScratchDb&) = delete;
  PgScratchDb& operator=(const PgScratchDb&) = delete;

  // Runs `sql` on the administrative connection; throws SAException.
  void Admin(const std::string& sql) {
    SACommand cmd(&admin_, sql);
    cmd.Execute();
  }
  const std::string& name() const { return name_; }
  // The connection string of the database.
  const std::string& connectString() const { return connect_; }

 private:
  std::string name_, connect_;
  SAConnection admin_;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_PG_SCRATCH_DB_H_
