// Connection strings of the database layer: "<backend>://<parameters>", the
// parameters as the backend reads them (SQLite "db=/path/fm.db ...";
// PostgreSQL libpq keywords "host=... dbname=... user=... password=...").
#ifndef FMHOST_SRC_DB_CONN_STRING_H_
#define FMHOST_SRC_DB_CONN_STRING_H_

#include <string>

namespace fmhost_db {

struct ConnString {
  std::string backend;     // "sqlite3", "postgresql", or what was written
  std::string parameters;  // everything after "://"
};

// Splits at the first "://". Without one, the backend is empty.
ConnString ParseConnString(const std::string& text);

// The file named by SQLite connection parameters: the value of "db=" or
// "dbname=" (plain, or quoted '...' or "..."), or the whole text when it
// holds no "=". Empty for an in-memory database (":memory:" or a "file:"
// URI, which SQLite resolves itself).
std::string SqliteFile(const std::string& parameters);

// The string with every password value replaced by "***": the keyword form
// "password=..." (plain or quoted '...'), and "user:secret@" in a URI.
std::string MaskPassword(const std::string& text);

// `text` with every occurrence of the password of `connectString` replaced
// by "***", and any connection string it quotes masked.
std::string ScrubSecret(const std::string& text,
                        const std::string& connectString);

}  // namespace fmhost_db

#endif  // FMHOST_SRC_DB_CONN_STRING_H_
