// A statement run directly on the SQLite handle of a connection, reading
// each column with the sqlite3_column_* call of its declared type.
//
// It gives callers exactly what the general (SOCI row) path gives: the same
// value per column type, the same NULLs, the same error texts and codes.
// Only statements whose columns all have a declared type it knows (the
// integer, real and text spellings of the schema, or none: an expression)
// are taken; Prepare returns null for any other, and the command runs it on
// the general path.
//
// A statement stays prepared for reuse: Execute resets it and binds new
// values. While prepared it is registered with its connection, which
// finalizes it (Close) before the connection itself closes.
//
// Thread safety: as the connection's (one user at a time).
#ifndef FMHOST_SRC_SQLITE_STATEMENT_H_
#define FMHOST_SRC_SQLITE_STATEMENT_H_

#include <memory>
#include <string>
#include <vector>

#include "fmhost/sqlapi.h"

namespace sqlite_api {
struct sqlite3;
struct sqlite3_stmt;
}  // namespace sqlite_api

namespace fmhost_db {

class SqliteStatement {
 public:
  // How a column's values are read.
  enum class ColumnKind { kInt, kLongLong, kDouble, kText };

  // Prepares `sql` on `db`, the handle of `conn`. Returns null when a
  // column's declared type is one the general path must convert. Throws
  // SAException when the text does not prepare.
  // REQUIRES: `conn` is open on `db`.
  static std::unique_ptr<SqliteStatement> Prepare(SAConnection* conn,
                                                  sqlite_api::sqlite3* db,
                                                  const std::string& sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // True while prepared on `db` of `conn` (not closed since).
  bool PreparedOn(const SAConnection* conn, sqlite_api::sqlite3* db) const {
    return stmt_ != nullptr && conn_ == conn && db_ == db;
  }

  // Binds `params` (one per placeholder, in order) and runs the statement
  // up to its first row. Returns true when a row is ready. Throws
  // SAException.
  bool Execute(const std::vector<const SAParam*>& params);
  // Rows changed by the last Execute, as the connection counts them.
  long RowsAffected() const { return rowsAffected_; }

  size_t ColumnCount() const { return names_.size(); }
  const std::string& ColumnName(size_t i) const { return names_[i]; }

  // Reads the current row into `row` (sized to ColumnCount()).
  // REQUIRES: the last Execute or Next returned true.
  void ReadRow(std::vector<SACommand::Value>& row) const;
  // Moves to the next row; false after the last. Throws SAException.
  bool Next();
  // Ends the current run, so that the statement holds no read lock.
  void Reset();

  // Finalizes the statement and forgets the connection; called by the
  // connection before it closes. Execute and Next then throw.
  void Close();

 private:
  SqliteStatement(SAConnection* conn, sqlite_api::sqlite3* db,
                  sqlite_api::sqlite3_stmt* stmt);
  [[noreturn]] void ThrowStepError(int rc) const;

  SAConnection* conn_;
  sqlite_api::sqlite3* db_;
  sqlite_api::sqlite3_stmt* stmt_;
  std::vector<std::string> names_;
  std::vector<ColumnKind> kinds_;
  bool done_ = true;  // stepped to the end (or not run): never step again
  long rowsAffected_ = 0;
};

}  // namespace fmhost_db

#endif  // FMHOST_SRC_SQLITE_STATEMENT_H_
