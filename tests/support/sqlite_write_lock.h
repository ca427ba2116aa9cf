// Test support: an outage of an SQLite database made by the test itself.
#ifndef FMCC_TESTS_SUPPORT_SQLITE_WRITE_LOCK_H_
#define FMCC_TESTS_SUPPORT_SQLITE_WRITE_LOCK_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fmhost/sqlapi.h"
#include "support/wait_for.h"

namespace fmcc_test {

// The write lock of an SQLite database, held by a connection of the test
// from Take until Release (or destruction): the writes of others are
// refused meanwhile (once their busy time-out has passed). One thread uses
// an object at a time.
class SqliteWriteLock {
 public:
  explicit SqliteWriteLock(std::filesystem::path db) : db_(std::move(db)) {}
  ~SqliteWriteLock() { Release(); }
  SqliteWriteLock(const SqliteWriteLock&) = delete;
  SqliteWriteLock& operator=(const SqliteWriteLock&) = delete;

  // Takes the lock, waiting up to `limit` for a write under way to end;
  // false with the database's last answer in `error` when it cannot.
  bool Take(std::chrono::seconds limit, std::string* error) {
    conn_ = std::make_unique<SAConnection>();
    return WaitFor(
        [&] {
          try {
            if (!conn_->isConnected())
              conn_->Connect("sqlite3://db=" + db_.string(), 100);
            SACommand(conn_.get(), "begin exclusive").Execute();
            return true;
          } catch (const SAException& e) {
            *error = e.ErrText();
            return false;
          }
        },
        limit);
  }
  void Release() {
    if (!conn_) return;
    try {
      SACommand(conn_.get(), "rollback").Execute();
    } catch (const SAException&) {
    }
    conn_.reset();
  }

 private:
  std::filesystem::path db_;
  std::unique_ptr<SAConnection> conn_;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_SQLITE_WRITE_LOCK_H_
