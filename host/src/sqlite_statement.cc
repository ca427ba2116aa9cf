#include "sqlite_statement.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace fmhost_db {

using namespace sqlite_api;

namespace {

// The texts the general path reports for a statement that does not prepare
// and for one that fails while running: callers see one set of texts
// whichever path ran the statement.
const char kPrepareFailed[] = "sqlite3_statement_backend::prepare: ";
const char kStepFailed[] = "sqlite3_statement_backend::loadOne: ";

// How the general path reads a column of this declared type, if it is one
// read without conversions of its own. The type is compared without case,
// spaces, and anything from its first other character on ("VARCHAR(300)"
// is "varchar"). No declared type (an expression) reads as text.
bool KindOfDeclaredType(const char* declared,
                        SqliteStatement::ColumnKind* kind) {
  using Kind = SqliteStatement::ColumnKind;
  if (declared == nullptr) {
    *kind = Kind::kText;
    return true;
  }
  std::string t;
  for (const char* p = declared; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isspace(c)) continue;
    if (!std::isalnum(c)) break;
    t.push_back(static_cast<char>(std::tolower(c)));
  }
  static const struct {
    const char* name;
    Kind kind;
  } kKnown[] = {
      {"integer", Kind::kInt},    {"int", Kind::kInt},
      {"smallint", Kind::kInt},   {"tinyint", Kind::kInt},
      {"mediumint", Kind::kInt},  {"int2", Kind::kInt},
      {"boolean", Kind::kInt},    {"bigint", Kind::kLongLong},
      {"int8", Kind::kLongLong},  {"real", Kind::kDouble},
      {"double", Kind::kDouble},  {"doubleprecision", Kind::kDouble},
      {"float", Kind::kDouble},   {"numeric", Kind::kDouble},
      {"decimal", Kind::kDouble}, {"text", Kind::kText},
      {"varchar", Kind::kText},   {"char", Kind::kText},
      {"nchar", Kind::kText},     {"nvarchar", Kind::kText},
      {"clob", Kind::kText},      {"blob", Kind::kText},
  };
  for (const auto& k : kKnown) {
    if (t == k.name) {
      *kind = k.kind;
      return true;
    }
  }
  return false;  // dates, unsigned, and spellings typed by the first row
}

// A double as a 64-bit integer the way the processor truncates it: values
// out of range (and NaN) become LLONG_MIN.
long long TruncateDouble(double d) {
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    return static_cast<long long>(d);
  return LLONG_MIN;
}

}  // namespace

SqliteStatement::SqliteStatement(SAConnection* conn, sqlite3* db,
                                 sqlite3_stmt* stmt)
    : conn_(conn), db_(db), stmt_(stmt) {}

std::unique_ptr<SqliteStatement> SqliteStatement::Prepare(
    SAConnection* conn, sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(
      db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw SAException(std::string(kPrepareFailed) + sqlite3_errmsg(db), rc);
  }
  if (stmt == nullptr)  // nothing but blanks and comments
    throw SAException("No sqlite statement created", -1);
  std::unique_ptr<SqliteStatement> s(new SqliteStatement(conn, db, stmt));
  const int n = sqlite3_column_count(stmt);
  s->names_.reserve(static_cast<size_t>(n));
  s->kinds_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ColumnKind kind;
    if (!KindOfDeclaredType(sqlite3_column_decltype(stmt, i), &kind))
      return nullptr;  // the destructor finalizes; it was never registered
    const char* name = sqlite3_column_name(stmt, i);
    s->names_.emplace_back(name ? name : "");
    s->kinds_.push_back(kind);
  }
  conn->registerStatement(s.get());
  return s;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_ == nullptr) return;
  if (conn_ != nullptr) conn_->unregisterStatement(this);
  sqlite3_finalize(stmt_);
}

void SqliteStatement::Close() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  conn_ = nullptr;
  db_ = nullptr;
  done_ = true;
}

void SqliteStatement::Reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
  done_ = true;
}

bool SqliteStatement::Execute(const std::vector<const SAParam*>& params) {
  if (stmt_ == nullptr)
    throw SAException("the connection is not open", -1, "",
                      SAErrorCategory::kConnectionError);
  sqlite3_reset(stmt_);
  done_ = false;
  for (size_t k = 0; k < params.size(); ++k) {
    const SAParam& p = *params[k];
    const int pos = static_cast<int>(k + 1);
    int rc = SQLITE_OK;
    switch (p.kind()) {
      case SAParam::Kind::kNull:
        rc = sqlite3_bind_null(stmt_, pos);
        break;
      case SAParam::Kind::kLong:
        rc = sqlite3_bind_int64(stmt_, pos, p.longValue());
        break;
      case SAParam::Kind::kShort:
        rc = sqlite3_bind_int64(stmt_, pos, p.shortValue());
        break;
      case SAParam::Kind::kString:
        // Copied, as the general path copies it: the caller may set new
        // values while the rows of this run are still being read.
        rc = sqlite3_bind_text64(stmt_, pos, p.stringValue().data(),
                                 p.stringValue().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) {
      done_ = true;
      throw SAException("Failure to bind on bulk operations", rc);
    }
  }
  const bool row = Next();
  rowsAffected_ = static_cast<long>(sqlite3_changes(db_));
  return row;
}

bool SqliteStatement::Next() {
  if (done_) return false;
  if (stmt_ == nullptr)
    throw SAException("the connection is not open", -1, "",
                      SAErrorCategory::kConnectionError);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  ThrowStepError(rc);
}

void SqliteStatement::ThrowStepError(int rc) const {
  throw SAException(std::string(kStepFailed) + sqlite3_errmsg(db_), rc);
}

void SqliteStatement::ReadRow(std::vector<SACommand::Value>& row) const {
  const size_t n = kinds_.size();
  row.resize(n);
  for (size_t i = 0; i < n; ++i) {
    SACommand::Value& v = row[i];
    const int col = static_cast<int>(i);
    // Every sqlite3_column_* call takes the connection's mutex and reads
    // the column's value; fetching the value once and asking it directly
    // gives the same answers with one lock per column instead of up to
    // three. The value is read only here, on the thread that owns the
    // connection, while the row is current.
    sqlite3_value* value = sqlite3_column_value(stmt_, col);
    // A NULL reads as 0 or as no text, so only such a value needs its type
    // asked for: one call less per column of most rows.
    bool isNull = false;
    switch (kinds_[i]) {
      // The text of an integer is made only by asString, when asked for.
      case ColumnKind::kInt:
        v.number = sqlite3_value_int(value);
        isNull = v.number == 0 && sqlite3_value_type(value) == SQLITE_NULL;
        v.isNumber = true;
        v.text.clear();
        break;
      case ColumnKind::kLongLong:
        v.number = sqlite3_value_int64(value);
        isNull = v.number == 0 && sqlite3_value_type(value) == SQLITE_NULL;
        v.isNumber = true;
        v.text.clear();
        break;
      case ColumnKind::kDouble: {
        const double d = sqlite3_value_double(value);
        isNull = d == 0.0 && sqlite3_value_type(value) == SQLITE_NULL;
        if (isNull) break;
        v.isNumber = true;
        v.number = TruncateDouble(d);
        char buf[64];
        const int len = std::snprintf(buf, sizeof(buf), "%.17g", d);
        v.text.assign(buf, static_cast<size_t>(len));
        break;
      }
      case ColumnKind::kText: {
        // The text first, then its length (the order the call pair
        // requires); a BLOB is read byte for byte.
        const unsigned char* text = sqlite3_value_text(value);
        v.isNumber = false;
        v.number = 0;
        if (text == nullptr) {  // NULL, an empty BLOB, or out of memory
          // Asked of the statement, which also records a failed
          // allocation of the text for the next step to report.
          isNull = sqlite3_column_type(stmt_, col) == SQLITE_NULL;
          v.text.clear();
        } else {
          v.text.assign(reinterpret_cast<const char*>(text),
                        static_cast<size_t>(sqlite3_value_bytes(value)));
        }
        break;
      }
    }
    v.isNull = isNull;
    if (isNull) {
      v.isNumber = false;
      v.number = 0;
      v.text.clear();
    }
  }
}

}  // namespace fmhost_db
