// Test support: one number read from a database on a connection of its
// own, beside whatever else (a server under test) uses the database.
#ifndef FMCC_TESTS_SUPPORT_DB_VALUE_H_
#define FMCC_TESTS_SUPPORT_DB_VALUE_H_

#include <filesystem>
#include <string>

#include "fmhost/sqlapi.h"

namespace fmcc_test {

// Runs `sql` on the database of the connection string `connect` and
// returns the first column of its first row; -1 when there is none or the
// statement fails (the database's text then in `error`, when given).
inline long DbLongAt(const std::string& connect, const std::string& sql,
                     std::string* error = nullptr) {
  try {
    SAConnection conn;
    conn.Connect(connect);
    SACommand cmd(&conn, sql);
    cmd.Execute();
    return cmd.FetchNext() ? cmd.Field(0).asLong() : -1;
  } catch (const SAException& e) {
    if (error != nullptr) *error = e.ErrText();
    return -1;
  }
}

// The same on the SQLite database `db`.
inline long DbLong(const std::filesystem::path& db, const std::string& sql,
                   std::string* error = nullptr) {
  return DbLongAt("sqlite3://db=" + db.string(), sql, error);
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_DB_VALUE_H_
