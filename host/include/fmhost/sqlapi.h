// The SQL client layer: connections, commands with bound parameters, and
// result fields, on top of SOCI (SQLite and PostgreSQL backends).
//
//   SACommand cmd(conn.ptr(), "select RuleId, RuleName from tbl_cor_rule"
//                             " where RuleId > :low");
//   cmd.Param("low").setAsLong() = 5;
//   cmd.setOption("PreFetchRows", 200);
//   cmd.Execute();
//   while (cmd.FetchNext()) use(cmd.Field("RuleName").asString());
//
// Parameters are written ":name" in the text and are always sent to the
// database as bound values, never spliced into the text. A ":name" inside a
// quoted literal ('...'), a quoted identifier ("...") or a comment is not a
// parameter, and "::" (a PostgreSQL cast) is left alone. A name used twice
// is one parameter. On PostgreSQL a text parameter holding a NUL byte is
// refused (SAException, nothing runs): its text type cannot store one.
//
// Every failure of the database or of the client layer is thrown as
// SAException, carrying the database's message and code.
//
// Tests can make a statement the database did look like one whose
// connection broke before the answer came: fmhost/lost_answer.h.
//
// Thread safety: an SAConnection and the commands on it are used by one
// thread at a time (the pool hands a connection to one user). Distinct
// connections may be used from distinct threads at once.
#ifndef FMHOST_SQLAPI_H_
#define FMHOST_SQLAPI_H_

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fmhost/export.h"

namespace soci {
class session;
}
namespace fmhost_db {
class SqliteStatement;
}

// A text: std::string with the few helpers callers expect.
class FMHOST_EXPORT SAString : public std::string {
 public:
  SAString() = default;
  SAString(const char* text) : std::string(text ? text : "") {}
  SAString(const char* text, size_t n) : std::string(text, n) {}
  SAString(const std::string& text) : std::string(text) {}
  SAString(std::string&& text) : std::string(std::move(text)) {}

  SAString& operator=(const std::string& text) {
    std::string::operator=(text);
    return *this;
  }
  SAString& operator=(const char* text) {
    std::string::operator=(text ? text : "");
    return *this;
  }

  // printf-style formatting; returns the finished text.
  static SAString Format(const char* fmt, ...)
      __attribute__((format(printf, 1, 2)));

  const char* GetMultiByteChars() const { return c_str(); }
};

// What kind of failure an SAException reports, for a caller that decides
// what to do about it: try again later, put the values aside, or give up.
// The same on both backends, from the PostgreSQL SQLSTATE (its class, the
// first two characters, unless a full state is named) or the SQLite
// primary result code (the low byte of the extended code):
//
//   category                  PostgreSQL                  SQLite
//   kConnectionError          08 but 08007; 57P01..57P04  CANTOPEN 14,
//                             (server shut down, cannot   NOTADB 26
//                             connect now, database gone)
//   kUnknownTransactionState  08007, 40003                -
//   kInvalidStatement         0A, 26, 34, 3D, 3F; 42 but  ERROR 1 (syntax,
//                             42501                       no such table or
//                                                         column), MISUSE 21,
//                                                         RANGE 25
//   kNoPrivilege              28, 42501                   PERM 3, READONLY 8,
//                                                         AUTH 23
//   kConstraintViolation      23 (unique, not null,       CONSTRAINT 19
//                             check, foreign key)         (triggers' ABORT
//                                                         included)
//   kDataException            22 (bad value for its       MISMATCH 20
//                             type, too long, out of
//                             range, division by zero)
//   kLimitExceeded            54 (a value or statement    TOOBIG 18
//                             beyond the server's limits)
//   kBusy                     40 but 40003 (serialization BUSY 5, LOCKED 6
//                             failure, deadlock), 55P03
//   kSystemError              53 (out of memory or disk,  INTERNAL 2, NOMEM 7,
//                             too many connections), 57   IOERR 10, CORRUPT
//                             but 57P01..57P04, 58, XX    11, FULL 13,
//                                                         PROTOCOL 15, NOLFS
//                                                         22
//   kUnknown                  any other state             any other code
//
// A server that closed the connection says 08000 or 57P01: a connection
// error. An error SOCI reports without a database's code takes SOCI's own
// category where that names the connection (kConnectionError,
// kUnknownTransactionState); a failure of SAConnection::Connect (a server
// that cannot be reached, a file that cannot be opened) without a category
// of its own is kConnectionError. Failures of the client layer itself
// (native code -1) carry the category their thrower gives:
// kConnectionError for a connection not open, none free in the pool or no
// pool; kUnknownTransactionState for an answer lost with its connection
// (fmhost/lost_answer.h); kInvalidStatement for an unknown parameter or
// column; kDataException for a text parameter holding a NUL byte on
// PostgreSQL, whose text cannot hold one (refused before it is sent);
// kUnknown otherwise.
//
// kConstraintViolation, kDataException and kLimitExceeded say the database
// refused the statement for the values it was given: the same values would
// be refused again. The others say nothing about the values.
enum class SAErrorCategory {
  kUnknown,
  kConnectionError,
  kUnknownTransactionState,
  kInvalidStatement,
  kNoPrivilege,
  kConstraintViolation,
  kDataException,
  kLimitExceeded,
  kBusy,
  kSystemError,
};

// A failure of the database or of the client layer.
class FMHOST_EXPORT SAException : public std::exception {
 public:
  // `code` is the database's native code: for SQLite the (extended) result
  // code; for PostgreSQL the five-character SQLSTATE read as a base-36
  // number (the state itself is in ErrSQLState()). -1 for failures of the
  // client layer itself (unknown parameter, pool time-out, ...). The
  // category is the one of the table above for `sqlState` (when not empty)
  // or the SQLite result `code` (when greater than 0); kUnknown otherwise.
  SAException(const SAString& text, long code,
              const SAString& sqlState = SAString());
  // With the category given (a failure of the client layer, or a copy).
  SAException(const SAString& text, long code, const SAString& sqlState,
              SAErrorCategory category);

  SAString ErrText() const { return text_; }
  long ErrNativeCode() const { return code_; }
  // The SQLSTATE of a PostgreSQL error, empty otherwise.
  SAString ErrSQLState() const { return sqlState_; }
  SAErrorCategory ErrCategory() const { return category_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  SAString text_;
  long code_;
  SAString sqlState_;
  SAErrorCategory category_;
};

// One database connection. Opened by the pool (db_maintain.h) from a SOCI
// connection string such as "sqlite3://db=/var/lib/fmcorr/fm.db" or
// "postgresql://host=/run/pg dbname=fm user=fm".
class FMHOST_EXPORT SAConnection {
 public:
  SAConnection();
  ~SAConnection();
  SAConnection(const SAConnection&) = delete;
  SAConnection& operator=(const SAConnection&) = delete;

  // Opens (or reopens) the connection. SQLite connections get WAL mode and
  // a busy timeout of `busyTimeoutMs`; an SQLite file that can only be
  // opened for reading is refused (code 8, SQLITE_READONLY), since such a
  // connection could never write, even once the file is writable again.
  // With `mustExist`, an SQLite file that does not exist is refused (code
  // 14, SQLITE_CANTOPEN, "the database file ... does not exist") instead of
  // being made empty; it is looked for just before the open. Throws
  // SAException; the text never holds the password of the string.
  void Connect(const std::string& connectString, unsigned busyTimeoutMs = 5000,
               bool mustExist = false);
  void Disconnect();

  // True when open and usable. For a server database this asks the server
  // (one round trip), so a connection broken by a server restart reads as
  // not connected; for an SQLite database it compares the file the
  // connection has open with the file its path names now (a stat and an
  // fstat), so a connection whose file was deleted or replaced reads as not
  // connected.
  bool isConnected() const;

  // For an SQLite connection: whether the file it has open is still the
  // database its path names. False, with one line in `why`, once the path
  // is gone or names another file (deleted, renamed over, replaced by a
  // copy), or once the file's first 100 bytes are no longer an SQLite
  // database header though they were one at the open or at an earlier call
  // (overwritten in place). Costs a stat, an fstat and a read of 100 bytes;
  // runs no statement and takes no lock, so it answers while another
  // connection holds the write lock. It cannot tell an SQLite database
  // copied in place over the file from the file itself. True for a server
  // database and for a closed connection.
  bool fileIntact(std::string* why);

  // "sqlite3" or "postgresql"; empty when not open.
  std::string backendName() const;

  // Transactions. Outside Begin/Commit every statement commits by itself.
  // Throw SAException.
  void Begin();
  void Commit();
  void Rollback();
  bool inTransaction() const { return inTransaction_; }

  // For the client layer.
  soci::session& session();
  // For the client layer: a statement kept prepared on the SQLite handle
  // is registered while it is; Disconnect finalizes every registered one
  // (SqliteStatement::Close) before the handle closes.
  void registerStatement(fmhost_db::SqliteStatement* statement);
  void unregisterStatement(fmhost_db::SqliteStatement* statement);

 private:
  std::unique_ptr<soci::session> session_;
  bool inTransaction_ = false;
  std::vector<fmhost_db::SqliteStatement*> statements_;
  // SQLite: whether the file held a database header at the open or at a
  // fileIntact call since.
  bool sqliteHeaderSeen_ = false;
};

class SACommand;

// A bound value of a command. Set it through one of the setAs... calls and
// assign the returned reference. A parameter never set is bound as NULL.
class FMHOST_EXPORT SAParam {
 public:
  enum class Kind { kNull, kLong, kShort, kString };

  long& setAsLong();
  short& setAsShort();
  SAString& setAsString();
  // A long text; the callback arguments are accepted for compatibility and
  // must be null (the whole text is bound at once).
  SAString& setAsCLob(void* callback = nullptr, size_t pieceLen = 0,
                      void* addlData = nullptr);
  void setAsNull() { kind_ = Kind::kNull; }

  const std::string& Name() const { return name_; }
  Kind kind() const { return kind_; }
  long longValue() const { return long_; }
  short shortValue() const { return short_; }
  const SAString& stringValue() const { return string_; }

 private:
  friend class SACommand;
  explicit SAParam(const std::string& name) : name_(name) {}

  std::string name_;
  Kind kind_ = Kind::kNull;
  long long_ = 0;
  short short_ = 0;
  SAString string_;
};

// A column of a command's result set; reads the value of the current row
// (the row the last FetchNext delivered). NULL reads as 0 / empty.
class FMHOST_EXPORT SAField {
 public:
  long asLong() const;
  short asShort() const;
  SAString asString() const;
  // Sets `out` to asString(), reusing the storage `out` already has.
  void readString(std::string* out) const;
  bool isNull() const;
  const std::string& Name() const { return name_; }

 private:
  friend class SACommand;
  SAField(const SACommand* cmd, size_t index, const std::string& name)
      : cmd_(cmd), index_(index), name_(name) {}

  const SACommand* cmd_;
  size_t index_;
  std::string name_;
};

// A statement on a connection.
class FMHOST_EXPORT SACommand {
 public:
  SACommand();
  // REQUIRES: `conn` outlives the command (or setConnection is called again).
  explicit SACommand(SAConnection* conn, const SAString& text = SAString(),
                     int type = 0);
  ~SACommand();
  SACommand(const SACommand&) = delete;
  SACommand& operator=(const SACommand&) = delete;

  void setConnection(SAConnection* conn);
  // Sets a new text; its parameters start unset, and the previous result
  // set is dropped. `type` is accepted for compatibility (0 = SQL text).
  void setCommandText(const SAString& text, int type = 0);
  const SAString& CommandText() const { return text_; }

  // The parameter written ":name" in the text (name without the colon).
  // Throws SAException when the text has no such parameter.
  SAParam& Param(const SAString& name);
  // Parameters in order of first appearance in the text, from 0.
  SAParam& ParamByIndex(int index);
  long ParamCount() const { return static_cast<long>(params_.size()); }

  // "PreFetchRows": how many rows are read from the database per batch
  // (default 1; values below 1 count as 1). Other options are ignored.
  void setOption(const SAString& name, const SAString& value);
  void setOption(const SAString& name, long value);

  // Runs the statement with the current parameter values. Throws
  // SAException. A statement that returns columns opens a result set,
  // read with FetchNext. On SQLite a command run again with the same text
  // (setCommandText with an unchanged text included) reuses its prepared
  // statement.
  void Execute();
  // Rows inserted, updated or deleted by the last Execute.
  long RowsAffected() const { return rowsAffected_; }
  // True when the last Execute returned columns (possibly no rows).
  bool isResultSet() const { return !columns_.empty(); }
  // Moves to the next row; false after the last one. Throws SAException.
  bool FetchNext();
  // The column of the result set with this name, compared without regard
  // to case. Throws SAException when there is none.
  SAField& Field(const SAString& name);
  long FieldCount() const { return static_cast<long>(columns_.size()); }
  SAField& Field(int index);  // from 0

  // One value of a fetched row.
  struct Value {
    bool isNull = true;
    bool isNumber = false;
    long long number = 0;
    // The text; for a number of an integer column it is left empty, and
    // SAField::asString makes it from `number`.
    std::string text;
  };

 private:
  friend class SAField;
  struct Statement;

  SAConnection* requireConnection();
  // Execute without the lost-answer switch (fmhost/lost_answer.h).
  void Run(SAConnection* conn);
  void parseText();
  void dropResult();
  void readBatch();
  bool readRow();
  const Value* current(size_t index) const;

  SAConnection* conn_ = nullptr;
  SAString text_;
  // The text with every parameter replaced by its position, and the
  // position (0-based, into params_) of each placeholder in order.
  std::vector<std::string> pieces_;
  std::vector<size_t> placeholderParam_;
  std::vector<std::unique_ptr<SAParam>> params_;
  // The text sent to the database: each placeholder as ":p<position>".
  std::string sql_;
  long preFetchRows_ = 1;

  // The statement of the result set: stmt_ on the general path, sqlite_
  // on the SQLite one (kept prepared after the result set is dropped, while
  // the text stays the same).
  std::unique_ptr<Statement> stmt_;
  std::unique_ptr<fmhost_db::SqliteStatement> sqlite_;
  bool sqliteOpen_ = false;  // sqlite_ holds the current result set
  std::vector<const SAParam*> bound_;
  std::vector<std::unique_ptr<SAField>> columns_;
  std::vector<Value>& NextRowSlot();
  void ReadRowInto(std::vector<Value>& row);

  std::vector<std::vector<Value>> batch_;  // the first batchRows_ in use
  size_t batchRows_ = 0;
  size_t batchPos_ = 0;
  bool haveRow_ = false;
  bool exhausted_ = true;
  long rowsAffected_ = 0;
};

// A connection lent by the pool. Copies share the loan; the connection goes
// back to the pool when the last copy is destroyed (an open transaction is
// rolled back first). An empty handle converts to null.
class FMHOST_EXPORT SAPooledConnection {
 public:
  // The loan, made by the pool; its destructor gives the connection back.
  struct Loan {
    virtual ~Loan() = default;
    SAConnection* conn = nullptr;
  };

  SAPooledConnection() = default;
  SAPooledConnection(std::nullptr_t) {}
  explicit SAPooledConnection(std::shared_ptr<Loan> loan)
      : loan_(std::move(loan)) {}

  operator SAConnection*() const { return ptr(); }
  SAConnection* operator->() const { return ptr(); }
  SAConnection* ptr() const;
  void reset() { loan_.reset(); }

 private:
  std::shared_ptr<Loan> loan_;
};

#endif  // FMHOST_SQLAPI_H_
