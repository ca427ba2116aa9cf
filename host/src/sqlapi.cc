#include "fmhost/sqlapi.h"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db_conn_string.h"
#include "fmhost/lost_answer.h"
#include "fmhost/text_utils.h"
#include "sqlite_statement.h"

namespace {

// The native code of a PostgreSQL error: its SQLSTATE read as base 36, so
// that every state has its own number.
long SqlStateCode(const std::string& state) {
  long code = 0;
  for (char c : state) {
    const int digit =
        std::isdigit(static_cast<unsigned char>(c))
            ? c - '0'
            : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (digit < 0 || digit >= 36) return -1;
    code = code * 36 + digit;
  }
  return code;
}

// The category of a PostgreSQL error (sqlapi.h has the table).
SAErrorCategory PostgresCategory(const std::string& state) {
  using C = SAErrorCategory;
  const std::string cls = state.substr(0, 2);
  if (state == "08007" || state == "40003") return C::kUnknownTransactionState;
  if (state >= "57P01" && state <= "57P04") return C::kConnectionError;
  if (state == "42501") return C::kNoPrivilege;
  if (state == "55P03") return C::kBusy;
  static const struct {
    const char* cls;
    C category;
  } kClasses[] = {
      {"08", C::kConnectionError},     {"0A", C::kInvalidStatement},
      {"26", C::kInvalidStatement},    {"34", C::kInvalidStatement},
      {"3D", C::kInvalidStatement},    {"3F", C::kInvalidStatement},
      {"42", C::kInvalidStatement},    {"28", C::kNoPrivilege},
      {"23", C::kConstraintViolation}, {"22", C::kDataException},
      {"54", C::kLimitExceeded},       {"40", C::kBusy},
      {"53", C::kSystemError},         {"57", C::kSystemError},
      {"58", C::kSystemError},         {"XX", C::kSystemError},
  };
  for (const auto& c : kClasses)
    if (cls == c.cls) return c.category;
  return C::kUnknown;
}

// The category of an SQLite result code, extended or primary.
SAErrorCategory SqliteCategory(long code) {
  using C = SAErrorCategory;
  switch (code & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
      return C::kConnectionError;
    case SQLITE_ERROR:
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return C::kInvalidStatement;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return C::kNoPrivilege;
    case SQLITE_CONSTRAINT:
      return C::kConstraintViolation;
    case SQLITE_MISMATCH:
      return C::kDataException;
    case SQLITE_TOOBIG:
      return C::kLimitExceeded;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return C::kBusy;
    case SQLITE_INTERNAL:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
      return C::kSystemError;
    default:
      return C::kUnknown;
  }
}

SAErrorCategory CategoryOf(long code, const std::string& sqlState) {
  if (!sqlState.empty()) return PostgresCategory(sqlState);
  if (code > 0) return SqliteCategory(code);
  return SAErrorCategory::kUnknown;
}

// The switch of lost_answer.h.
struct LostAnswer {
  std::atomic<bool> armed{false};
  std::mutex mu;
  std::string text;    // guarded by mu
  bool fired = false;  // guarded by mu
};

LostAnswer& TheLostAnswer() {
  static LostAnswer* lost = new LostAnswer;  // never deleted
  return *lost;
}

// True, and the switch spent, when it is armed for a statement of `text`.
bool TakeLostAnswer(const std::string& text) {
  LostAnswer& lost = TheLostAnswer();
  if (!lost.armed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> l(lost.mu);
  if (!lost.armed.load(std::memory_order_relaxed) ||
      text.find(lost.text) == std::string::npos)
    return false;
  lost.armed.store(false, std::memory_order_release);
  lost.fired = true;
  return true;
}

const char kLostAnswerText[] =
    "the connection was lost before the database answered";

}  // namespace

namespace fmhost_test {

void ArmLostAnswer(const std::string& text) {
  LostAnswer& lost = TheLostAnswer();
  std::lock_guard<std::mutex> l(lost.mu);
  lost.text = text;
  lost.fired = false;
  lost.armed.store(!text.empty(), std::memory_order_release);
}

void DisarmLostAnswer() {
  LostAnswer& lost = TheLostAnswer();
  std::lock_guard<std::mutex> l(lost.mu);
  lost.armed.store(false, std::memory_order_release);
}

bool LostAnswerFired() {
  LostAnswer& lost = TheLostAnswer();
  std::lock_guard<std::mutex> l(lost.mu);
  return lost.fired;
}

}  // namespace fmhost_test

namespace fmhost_db {

// The category of an error SOCI reports without a database's code: SOCI's
// own, where it tells of the connection.
SAErrorCategory SociCategory(const soci::soci_error& e) {
  switch (e.get_error_category()) {
    case soci::soci_error::connection_error:
      return SAErrorCategory::kConnectionError;
    case soci::soci_error::unknown_transaction_state:
      return SAErrorCategory::kUnknownTransactionState;
    default:
      return SAErrorCategory::kUnknown;
  }
}

// Turns whatever SOCI (or the standard library below it) threw into an
// SAException. Call inside a catch block.
[[noreturn]] void RethrowAsSAException() {
  try {
    throw;
  } catch (const SAException&) {
    throw;
  } catch (const soci::postgresql_soci_error& e) {
    const std::string state = e.sqlstate();
    if (state.empty())  // the client's own: a connection failed or lost
      throw SAException(e.get_error_message(), SqlStateCode(state), state,
                        SociCategory(e));
    throw SAException(e.get_error_message(), SqlStateCode(state), state);
  } catch (const soci::sqlite3_soci_error& e) {
    throw SAException(e.get_error_message(), e.result());
  } catch (const soci::soci_error& e) {
    throw SAException(e.get_error_message(), -1, "", SociCategory(e));
  } catch (const std::exception& e) {
    throw SAException(e.what(), -1);
  }
}

}  // namespace fmhost_db

using fmhost_db::RethrowAsSAException;

namespace {

// The SQLite handle of a session, or null for another backend.
sqlite_api::sqlite3* SqliteHandleOf(soci::session& s) {
  if (s.get_backend_name() != "sqlite3") return nullptr;
  return static_cast<soci::sqlite3_session_backend*>(s.get_backend())->conn_;
}

// Whether the file an SQLite handle has open was unlinked or its path now
// names another file: SQLite's own comparison of the path with the open
// descriptor.
bool SqliteFileMoved(sqlite_api::sqlite3* db) {
  int moved = 0;
  if (sqlite_api::sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED,
                                       &moved) != SQLITE_OK)
    return false;  // not a file on disk (an in-memory database)
  return moved != 0;
}

enum class HeaderState { kValid, kShort, kNotSqlite, kUnreadable };

// The first 100 bytes of the handle's database file, read through the
// connection's own file (call it once SqliteFileMoved said the path is the
// open file). Never through a descriptor of its own: closing any descriptor
// of the file would drop every POSIX lock this process holds on it, the
// locks of all its SQLite connections with them, and another process could
// then take the database as unused (delete its WAL, for one). A database
// whose pages are all still in its WAL has an empty file.
HeaderState SqliteHeader(sqlite_api::sqlite3* db) {
  sqlite_api::sqlite3_file* file = nullptr;
  if (sqlite_api::sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER,
                                       &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr)
    return HeaderState::kValid;  // not a file on disk
  unsigned char h[100];
  const int rc = file->pMethods->xRead(file, h, sizeof(h), 0);
  if (rc == SQLITE_IOERR_SHORT_READ) return HeaderState::kShort;
  if (rc != SQLITE_OK) {
    errno = EIO;
    return HeaderState::kUnreadable;
  }
  // The magic text; a page size that is a power of two from 512 to 32768,
  // or 1 for 65536; file format versions 1 (rollback) or 2 (WAL).
  const unsigned pageSize = (h[16] << 8) | h[17];
  const bool pageOk = pageSize == 1 || (pageSize >= 512 && pageSize <= 32768 &&
                                        (pageSize & (pageSize - 1)) == 0);
  if (std::memcmp(h, "SQLite format 3", 16) != 0 || !pageOk ||
      (h[18] != 1 && h[18] != 2) || (h[19] != 1 && h[19] != 2))
    return HeaderState::kNotSqlite;
  return HeaderState::kValid;
}

}  // namespace

// ---- SAString -------------------------------------------------------------

SAString SAString::Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  SAString out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[0], out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return out;
}

// ---- SAException ----------------------------------------------------------

SAException::SAException(const SAString& text, long code,
                         const SAString& sqlState)
    : SAException(text, code, sqlState, CategoryOf(code, sqlState)) {}

SAException::SAException(const SAString& text, long code,
                         const SAString& sqlState, SAErrorCategory category)
    : text_(text), code_(code), sqlState_(sqlState), category_(category) {}

// ---- SAConnection ---------------------------------------------------------

SAConnection::SAConnection() = default;

SAConnection::~SAConnection() {
  try {
    Disconnect();
  } catch (...) {
  }
}

void SAConnection::Connect(const std::string& connectString,
                           unsigned busyTimeoutMs, bool mustExist) {
  Disconnect();
  const fmhost_db::ConnString parsed =
      fmhost_db::ParseConnString(connectString);
  if (mustExist && parsed.backend == "sqlite3") {
    const std::string file = fmhost_db::SqliteFile(parsed.parameters);
    struct stat st;
    if (!file.empty() && ::stat(file.c_str(), &st) != 0 && errno == ENOENT)
      throw SAException("the database file " + file + " does not exist",
                        SQLITE_CANTOPEN);
  }
  const soci::backend_factory* factory = nullptr;
  if (parsed.backend == "sqlite3") {
    factory = soci::factory_sqlite3();
  } else if (parsed.backend == "postgresql") {
    factory = soci::factory_postgresql();
  } else {
    throw SAException("unknown database backend \"" + parsed.backend +
                          "\" in " + fmhost_db::MaskPassword(connectString),
                      -1);
  }
  try {
    auto s = std::make_unique<soci::session>(*factory, parsed.parameters);
    if (parsed.backend == "postgresql") {
      // Notices ("relation already exists, skipping") are no failures; keep
      // them off the host's stderr.
      auto* be =
          static_cast<soci::postgresql_session_backend*>(s->get_backend());
      PQsetNoticeProcessor(
          be->conn_, [](void*, const char*) {}, nullptr);
    } else {
      // A file that is read-only now opens for reading only, and would stay
      // so after it is writable again: refuse it, and a later Connect
      // retries.
      auto* be = static_cast<soci::sqlite3_session_backend*>(s->get_backend());
      if (sqlite_api::sqlite3_db_readonly(be->conn_, "main") == 1)
        throw SAException("the database file can only be opened for reading",
                          SQLITE_READONLY);
      // Busy timeout first: switching to WAL needs the write lock.
      *s << "PRAGMA busy_timeout = " + std::to_string(busyTimeoutMs);
      std::string mode;
      *s << "PRAGMA journal_mode = WAL", soci::into(mode);
      sqliteHeaderSeen_ = SqliteHeader(be->conn_) == HeaderState::kValid;
    }
    session_ = std::move(s);
  } catch (...) {
    try {
      RethrowAsSAException();
    } catch (const SAException& e) {
      // Never let the password out through a driver message. A failure the
      // database gave no code for is the connection's.
      throw SAException(fmhost_db::ScrubSecret(e.ErrText(), connectString),
                        e.ErrNativeCode(), e.ErrSQLState(),
                        e.ErrCategory() == SAErrorCategory::kUnknown
                            ? SAErrorCategory::kConnectionError
                            : e.ErrCategory());
    }
  }
}

void SAConnection::Disconnect() {
  inTransaction_ = false;
  // The statements kept prepared on the handle go first: it closes only
  // without them.
  std::vector<fmhost_db::SqliteStatement*> prepared;
  prepared.swap(statements_);
  for (fmhost_db::SqliteStatement* st : prepared) st->Close();
  if (!session_) return;
  std::unique_ptr<soci::session> s = std::move(session_);
  try {
    s->close();
  } catch (...) {
  }
}

bool SAConnection::isConnected() const {
  if (!session_) return false;
  try {
    if (sqlite_api::sqlite3* db = SqliteHandleOf(*session_))
      if (SqliteFileMoved(db)) return false;
    return session_->is_connected();
  } catch (...) {
    return false;
  }
}

bool SAConnection::fileIntact(std::string* why) {
  if (!session_) return true;
  sqlite_api::sqlite3* db = SqliteHandleOf(*session_);
  if (db == nullptr) return true;
  const char* name = sqlite_api::sqlite3_db_filename(db, "main");
  const std::string file = name != nullptr ? name : "";
  if (SqliteFileMoved(db)) {
    *why = "the database file " + file +
           " is gone or is another file now (deleted, renamed over or "
           "replaced since it was opened)";
    return false;
  }
  switch (SqliteHeader(db)) {
    case HeaderState::kValid:
      sqliteHeaderSeen_ = true;
      return true;
    case HeaderState::kUnreadable:
      *why = "the database file " + file +
             " cannot be read: " + std::strerror(errno);
      return false;
    case HeaderState::kShort:
    case HeaderState::kNotSqlite:
      if (!sqliteHeaderSeen_) return true;  // all of it still in the WAL
      *why = "the database file " + file +
             " is no longer an SQLite database (overwritten)";
      return false;
  }
  return true;
}

std::string SAConnection::backendName() const {
  return session_ ? session_->get_backend_name() : std::string();
}

soci::session& SAConnection::session() {
  if (!session_)
    throw SAException("the connection is not open", -1, "",
                      SAErrorCategory::kConnectionError);
  return *session_;
}

void SAConnection::registerStatement(fmhost_db::SqliteStatement* statement) {
  statements_.push_back(statement);
}

void SAConnection::unregisterStatement(fmhost_db::SqliteStatement* statement) {
  for (size_t i = 0; i < statements_.size(); ++i) {
    if (statements_[i] == statement) {
      statements_[i] = statements_.back();
      statements_.pop_back();
      return;
    }
  }
}

void SAConnection::Begin() {
  try {
    session().begin();
    inTransaction_ = true;
  } catch (...) {
    RethrowAsSAException();
  }
}

void SAConnection::Commit() {
  try {
    inTransaction_ = false;
    session().commit();
  } catch (...) {
    RethrowAsSAException();
  }
  if (TakeLostAnswer("COMMIT")) {
    Disconnect();
    throw SAException(kLostAnswerText, -1, "",
                      SAErrorCategory::kUnknownTransactionState);
  }
}

void SAConnection::Rollback() {
  try {
    inTransaction_ = false;
    session().rollback();
  } catch (...) {
    RethrowAsSAException();
  }
}

// ---- SAParam --------------------------------------------------------------

long& SAParam::setAsLong() {
  kind_ = Kind::kLong;
  return long_;
}

short& SAParam::setAsShort() {
  kind_ = Kind::kShort;
  return short_;
}

SAString& SAParam::setAsString() {
  kind_ = Kind::kString;
  return string_;
}

SAString& SAParam::setAsCLob(void* callback, size_t /*pieceLen*/,
                             void* /*addlData*/) {
  if (callback != nullptr)
    throw SAException("piecewise long-text binding is not supported", -1);
  kind_ = Kind::kString;
  return string_;
}

// ---- SAField --------------------------------------------------------------

bool SAField::isNull() const {
  const SACommand::Value* v = cmd_->current(index_);
  return v == nullptr || v->isNull;
}

long SAField::asLong() const {
  const SACommand::Value* v = cmd_->current(index_);
  if (v == nullptr || v->isNull) return 0;
  if (v->isNumber) return static_cast<long>(v->number);
  return static_cast<long>(std::strtoll(v->text.c_str(), nullptr, 10));
}

short SAField::asShort() const { return static_cast<short>(asLong()); }

SAString SAField::asString() const {
  const SACommand::Value* v = cmd_->current(index_);
  if (v == nullptr || v->isNull) return SAString();
  // Integer columns leave their text to be made here, when asked for.
  if (v->isNumber && v->text.empty())
    return SAString(std::to_string(v->number));
  return SAString(v->text);
}

void SAField::readString(std::string* out) const {
  const SACommand::Value* v = cmd_->current(index_);
  if (v == nullptr || v->isNull) {
    out->clear();
  } else if (v->isNumber && v->text.empty()) {
    *out = std::to_string(v->number);
  } else {
    out->assign(v->text);
  }
}

// ---- SACommand ------------------------------------------------------------

struct SACommand::Statement {
  explicit Statement(soci::session& s) : st(s) {}
  // The row and the bound values are declared first so that they outlive
  // the statement that refers to them.
  soci::row row;
  std::vector<long long> longs;
  std::vector<std::string> strings;
  std::vector<soci::indicator> indicators;
  soci::statement st;
};

SACommand::SACommand() = default;

SACommand::SACommand(SAConnection* conn, const SAString& text, int type)
    : conn_(conn) {
  setCommandText(text, type);
}

SACommand::~SACommand() = default;

void SACommand::setConnection(SAConnection* conn) {
  dropResult();
  if (conn != conn_) sqlite_.reset();
  conn_ = conn;
}

void SACommand::setCommandText(const SAString& text, int /*type*/) {
  dropResult();
  // The same text again keeps the statement prepared for it.
  if (text != text_) sqlite_.reset();
  text_ = text;
  parseText();
}

void SACommand::parseText() {
  pieces_.clear();
  placeholderParam_.clear();
  params_.clear();
  const std::string& t = text_;
  std::string piece;
  size_t i = 0;
  auto isName = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\'' || c == '"') {
      // A literal or quoted identifier; a doubled quote stays inside.
      size_t j = i + 1;
      while (j < t.size()) {
        if (t[j] == c) {
          if (j + 1 < t.size() && t[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      const size_t end = j < t.size() ? j + 1 : t.size();
      piece.append(t, i, end - i);
      i = end;
    } else if (c == '-' && i + 1 < t.size() && t[i + 1] == '-') {
      // Comments are not sent: the driver would look for names in them.
      size_t j = t.find('\n', i);
      if (j == std::string::npos) j = t.size();
      piece.push_back(' ');
      i = j;
    } else if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      size_t j = t.find("*/", i + 2);
      j = j == std::string::npos ? t.size() : j + 2;
      piece.push_back(' ');
      i = j;
    } else if (c == ':' && i + 1 < t.size() && t[i + 1] == ':') {
      piece.append("::");
      i += 2;
    } else if (c == ':' && i + 1 < t.size() && isName(t[i + 1])) {
      size_t j = i + 1;
      while (j < t.size() && isName(t[j])) ++j;
      const std::string name = t.substr(i + 1, j - i - 1);
      size_t index = params_.size();
      for (size_t k = 0; k < params_.size(); ++k) {
        if (params_[k]->Name() == name) {
          index = k;
          break;
        }
      }
      if (index == params_.size())
        params_.push_back(std::unique_ptr<SAParam>(new SAParam(name)));
      pieces_.push_back(piece);
      piece.clear();
      placeholderParam_.push_back(index);
      i = j;
    } else {
      piece.push_back(c);
      ++i;
    }
  }
  pieces_.push_back(piece);
  // Every occurrence becomes a placeholder of its own, bound by position,
  // so that a name used twice is bound twice.
  sql_ = pieces_[0];
  for (size_t k = 0; k < placeholderParam_.size(); ++k) {
    sql_ += ":p" + std::to_string(k + 1);
    sql_ += pieces_[k + 1];
  }
}

SAParam& SACommand::Param(const SAString& name) {
  for (auto& p : params_)
    if (p->Name() == name) return *p;
  throw SAException("no parameter \"" + name + "\" in the command text", -1, "",
                    SAErrorCategory::kInvalidStatement);
}

SAParam& SACommand::ParamByIndex(int index) {
  if (index < 0 || static_cast<size_t>(index) >= params_.size())
    throw SAException(SAString::Format("no parameter at position %d", index),
                      -1, "", SAErrorCategory::kInvalidStatement);
  return *params_[static_cast<size_t>(index)];
}

void SACommand::setOption(const SAString& name, const SAString& value) {
  if (name == "PreFetchRows")
    setOption(name, std::strtol(value.c_str(), nullptr, 10));
}

void SACommand::setOption(const SAString& name, long value) {
  if (name == "PreFetchRows") preFetchRows_ = value < 1 ? 1 : value;
}

SAConnection* SACommand::requireConnection() {
  if (conn_ == nullptr)
    throw SAException("the command has no connection", -1, "",
                      SAErrorCategory::kConnectionError);
  return conn_;
}

void SACommand::dropResult() {
  columns_.clear();
  batch_.clear();
  batchRows_ = 0;
  batchPos_ = 0;
  haveRow_ = false;
  exhausted_ = true;
  rowsAffected_ = 0;
  stmt_.reset();
  if (sqliteOpen_) sqlite_->Reset();
  sqliteOpen_ = false;
}

namespace {

SACommand::Value ReadValue(const soci::row& row, size_t i) {
  SACommand::Value v;
  if (row.get_indicator(i) == soci::i_null) return v;
  v.isNull = false;
  switch (row.get_properties(i).get_data_type()) {
    // The text of an integer is made only by asString: formatting it for
    // every value of every row was a large part of reading a result set,
    // and most integer columns are read with asLong.
    case soci::dt_integer:
      v.isNumber = true;
      v.number = row.get<int>(i);
      break;
    case soci::dt_long_long:
      v.isNumber = true;
      v.number = row.get<long long>(i);
      break;
    case soci::dt_unsigned_long_long:
      v.isNumber = true;
      v.number = static_cast<long long>(row.get<unsigned long long>(i));
      v.text = std::to_string(row.get<unsigned long long>(i));
      break;
    case soci::dt_double: {
      const double d = row.get<double>(i);
      v.isNumber = true;
      v.number = static_cast<long long>(d);
      char buf[64];
      std::snprintf(buf, sizeof(buf), "%.17g", d);
      v.text = buf;
      break;
    }
    case soci::dt_date: {
      const std::tm tm = row.get<std::tm>(i);
      char buf[64];
      std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
      v.text = buf;
      break;
    }
    default:
      v.text = row.get<std::string>(i);
      break;
  }
  return v;
}

}  // namespace

void SACommand::Execute() {
  SAConnection* conn = requireConnection();
  Run(conn);
  if (TakeLostAnswer(text_)) {
    dropResult();
    conn->Disconnect();
    throw SAException(kLostAnswerText, -1, "",
                      SAErrorCategory::kUnknownTransactionState);
  }
}

void SACommand::Run(SAConnection* conn) {
  dropResult();
  try {
    soci::session& s = conn->session();
    const size_t n = placeholderParam_.size();
    // On SQLite the statement runs on the handle itself, its columns read
    // by their declared types, unless a column needs the conversions of the
    // general path below.
    if (sqlite_api::sqlite3* db = SqliteHandleOf(s)) {
      if (!sqlite_ || !sqlite_->PreparedOn(conn, db))
        sqlite_ = fmhost_db::SqliteStatement::Prepare(conn, db, sql_);
      if (sqlite_) {
        bound_.clear();
        for (size_t k = 0; k < n; ++k)
          bound_.push_back(params_[placeholderParam_[k]].get());
        sqliteOpen_ = true;
        const bool got = sqlite_->Execute(bound_);
        rowsAffected_ = sqlite_->RowsAffected();
        for (size_t i = 0; i < sqlite_->ColumnCount(); ++i) {
          columns_.push_back(std::unique_ptr<SAField>(
              new SAField(this, i, sqlite_->ColumnName(i))));
        }
        exhausted_ = !got || columns_.empty();
        if (!exhausted_) {
          ReadRowInto(NextRowSlot());
          readBatch();
        }
        return;
      }
    }
    // PostgreSQL text cannot hold a NUL byte, and its client would cut the
    // value short there without a word: refuse it before anything runs.
    if (conn->backendName() == "postgresql") {
      for (size_t k = 0; k < n; ++k) {
        const SAParam& p = *params_[placeholderParam_[k]];
        if (p.kind() == SAParam::Kind::kString &&
            p.stringValue().find('\0') != std::string::npos)
          throw SAException("parameter :" + p.Name() +
                                " holds a NUL byte, which the database "
                                "cannot store",
                            -1, SAString(), SAErrorCategory::kDataException);
      }
    }
    auto st = std::make_unique<Statement>(s);
    st->longs.resize(n);
    st->strings.resize(n);
    st->indicators.assign(n, soci::i_ok);
    st->st.alloc();
    st->st.prepare(sql_, soci::details::st_one_time_query);
    for (size_t k = 0; k < n; ++k) {
      const SAParam& p = *params_[placeholderParam_[k]];
      switch (p.kind()) {
        case SAParam::Kind::kNull:
          st->indicators[k] = soci::i_null;
          st->st.exchange(soci::use(st->strings[k], st->indicators[k]));
          break;
        case SAParam::Kind::kLong:
          st->longs[k] = p.longValue();
          st->st.exchange(soci::use(st->longs[k]));
          break;
        case SAParam::Kind::kShort:
          st->longs[k] = p.shortValue();
          st->st.exchange(soci::use(st->longs[k]));
          break;
        case SAParam::Kind::kString:
          st->strings[k] = p.stringValue();
          st->st.exchange(soci::use(st->strings[k]));
          break;
      }
    }
    st->st.exchange(soci::into(st->row));
    st->st.define_and_bind();
    const bool got = st->st.execute(true);
    rowsAffected_ = static_cast<long>(st->st.get_affected_rows());
    stmt_ = std::move(st);
    for (size_t i = 0; i < stmt_->row.size(); ++i) {
      columns_.push_back(std::unique_ptr<SAField>(
          new SAField(this, i, stmt_->row.get_properties(i).get_name())));
    }
    exhausted_ = !got || columns_.empty();
    if (!exhausted_) {
      // The first row is already in `row`; read the rest of the batch.
      ReadRowInto(NextRowSlot());
      readBatch();
    }
  } catch (...) {
    dropResult();
    RethrowAsSAException();
  }
}

// Appends rows to the batch until it holds preFetchRows_ or the result set
// ends.
void SACommand::readBatch() {
  while (!exhausted_ && batchRows_ < static_cast<size_t>(preFetchRows_)) {
    if (!readRow()) {
      exhausted_ = true;
      break;
    }
  }
}

// Reads the next row of the result set into the batch; false at its end.
bool SACommand::readRow() {
  if (sqliteOpen_ ? !sqlite_->Next() : !stmt_->st.fetch()) return false;
  ReadRowInto(NextRowSlot());
  return true;
}

// The rows of a batch are kept from batch to batch (batchRows_ of them are
// in use), so that reading a row allocates nothing once the batch has been
// filled once.
std::vector<SACommand::Value>& SACommand::NextRowSlot() {
  if (batchRows_ == batch_.size()) batch_.emplace_back();
  return batch_[batchRows_++];
}

void SACommand::ReadRowInto(std::vector<Value>& row) {
  if (sqliteOpen_) {
    sqlite_->ReadRow(row);
    return;
  }
  row.resize(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i)
    row[i] = ReadValue(stmt_->row, i);
}

bool SACommand::FetchNext() {
  if ((!stmt_ && !sqliteOpen_) || columns_.empty()) return false;
  try {
    if (haveRow_) ++batchPos_;
    if (batchPos_ >= batchRows_) {
      batchRows_ = 0;
      batchPos_ = 0;
      readBatch();
    }
    haveRow_ = batchPos_ < batchRows_;
    return haveRow_;
  } catch (...) {
    haveRow_ = false;
    batch_.clear();
    batchRows_ = 0;
    exhausted_ = true;
    RethrowAsSAException();
  }
}

const SACommand::Value* SACommand::current(size_t index) const {
  if (!haveRow_ || batchPos_ >= batchRows_) return nullptr;
  const auto& row = batch_[batchPos_];
  return index < row.size() ? &row[index] : nullptr;
}

SAField& SACommand::Field(const SAString& name) {
  for (auto& f : columns_) {
    const std::string& n = f->Name();
    // The exact spelling, the common case, needs no case folding; either
    // way the first column that matches without regard to case is found.
    if (n == name) return *f;
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return *f;
  }
  throw SAException("no column \"" + name + "\" in the result set", -1, "",
                    SAErrorCategory::kInvalidStatement);
}

SAField& SACommand::Field(int index) {
  if (index < 0 || static_cast<size_t>(index) >= columns_.size())
    throw SAException(SAString::Format("no column at position %d", index), -1,
                      "", SAErrorCategory::kInvalidStatement);
  return *columns_[static_cast<size_t>(index)];
}

// ---- SAPooledConnection ---------------------------------------------------

SAConnection* SAPooledConnection::ptr() const {
  return loan_ ? loan_->conn : nullptr;
}
