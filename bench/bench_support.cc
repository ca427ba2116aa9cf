/*
 * Sets up what the benchmarks run on: the workload size switch, temporary directories, the
 * library's database and plain SQLite connections. The directories are function-local statics,
 * deleted with their contents at exit; the trace setting is written during static initialisation,
 * so the one in /tmp exists before main starts. A benchmark can fill a database there through
 * PlainSqlite and CreateSchema, then point the library at the same file with UseLibraryDatabase.
 * Failed set-up steps end the process through Die.
 */
#include "bench_support.h"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fmhost/db_maintain.h"
#include "fmhost/setting.h"

namespace fmcc_bench {

namespace {

// std::exit still runs the destructors of statics, so a scratch directory already made is deleted
// on this path too; std::abort would leave it behind.
[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", text.c_str());
  std::exit(2);
}

// A scratch directory in `parent`; removed when the process exits normally.
class Scratch {
 public:
  explicit Scratch(const std::string& parent) {
    std::string tmpl = parent + "/fmcc-bench-XXXXXX";
    // mkdtemp writes the final name over the X's in place and returns a pointer into tmpl, hence
    // the writable buffer and the copy into dir_.
    const char* d = ::mkdtemp(tmpl.data());
    if (d == nullptr) Die("cannot create a directory in " + parent);
    dir_ = d;
  }
  ~Scratch() {
    // The library's database may lie in this directory, so it is let go before the files are
    // deleted.
    Orvafmdb::CDBMaintain::destroy();
    // With an error code remove_all reports a failure instead of throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

Scratch& TheScratch() {
  static Scratch scratch("/tmp");
  return scratch;
}

bool InRam(const std::string& dir) {
  struct statfs fs;
  return ::statfs(dir.c_str(), &fs) == 0 &&
         (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

// The first directory in RAM of those RamScratchDir names.
std::string RamParent() {
  std::string tried;
  const char* named = std::getenv("FMCC_BENCH_RAM_DIR");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  for (const char* d : {named, "/dev/shm", runtime}) {
    // Unset and empty variables are skipped silently; a directory that is not in RAM, even the
    // named one, is noted for the message and the next is tried.
    if (d == nullptr || *d == '\0') continue;
    if (InRam(d)) return d;
    tried += std::string(tried.empty() ? "" : ", ") + d;
  }
  Die("no directory in RAM (tmpfs or ramfs) among: " + tried +
      "; name one in FMCC_BENCH_RAM_DIR");
}

Scratch& TheRamScratch() {
  static Scratch scratch(RamParent());
  return scratch;
}

// Sends the trace to a file before any benchmark runs.
struct TraceToFile {
  TraceToFile() {
    OrvaSetting::Setting::instance()->setParamValue("/orva/ifms/trace/file",
                                                    ScratchPath("trace.log"));
  }
} traceToFile;

}  // namespace

bool Tiny() {
  static const bool tiny = [] {
    const char* v = std::getenv("FMCC_BENCH_TINY");
    // Any non-empty value counts, so FMCC_BENCH_TINY=0 also selects the tiny sizes.
    return v != nullptr && *v != '\0';
  }();
  return tiny;
}

std::size_t Size(std::size_t full, std::size_t tiny) {
  return Tiny() ? tiny : full;
}

void SeveralIterations(benchmark::internal::Benchmark* b) {
  if (!Tiny()) b->MinTime(1.5);
}

const std::string& ScratchDir() { return TheScratch().dir(); }

std::string ScratchPath(const std::string& name) {
  return ScratchDir() + "/" + name;
}

const std::string& RamScratchDir() { return TheRamScratch().dir(); }

std::string RamScratchPath(const std::string& name) {
  return RamScratchDir() + "/" + name;
}

void UseLibraryDatabase(const std::string& path) {
  const std::string conn = "sqlite3://db=" + path;
  auto* s = OrvaSetting::Setting::instance();
  std::string current;
  // A repeated call for the same path keeps the open pool; another path, or no pool yet, goes
  // through the full set-up below.
  if (s->getParamValue("/orva/ifms/fmdb/connection", current) == 0 &&
      current == conn && Orvafmdb::CDBMaintain::instance()->GetDBPool())
    return;
  Orvafmdb::CDBMaintain::destroy();
  // Init is not handed the path, so the setting must be written before it.
  s->setParamValue("/orva/ifms/fmdb/connection", conn);
  if (Orvafmdb::CDBMaintain::instance()->Init(5) != 33000)
    Die("cannot open the database " + path);
}

void CheckSqlite(int rc, sqlite3* db, const char* what, int ok) {
  if (rc != ok)
    Die(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no handle"));
}

PlainSqlite::PlainSqlite(const std::string& path) {
  CheckSqlite(sqlite3_open(path.c_str(), &db_), db_, "sqlite3_open");
  CheckSqlite(sqlite3_busy_timeout(db_, 5000), db_, "busy_timeout");
  Exec("PRAGMA journal_mode = WAL");
}

// sqlite3_close refuses while prepared statements remain, so callers finalize theirs before the
// connection goes.
PlainSqlite::~PlainSqlite() { sqlite3_close(db_); }

void PlainSqlite::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite: it is copied before sqlite3_free releases it.
    const std::string text = err ? err : "unknown error";
    sqlite3_free(err);
    Die(sql.substr(0, 80) + ": " + text);
  }
}

void CreateSchema(PlainSqlite& conn) {
  std::ifstream in(std::string(FMCC_SOURCE_DIR) + "/schema/sqlite.sql");
  if (!in) Die("cannot read schema/sqlite.sql");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  // Statement by statement, as SQLite splits them: a column that the file's
  // tables already have is passed over, as the host does.
  const char* next = all.c_str();
  while (*next != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* from = next;
    int rc = sqlite3_prepare_v2(conn.db(), from, -1, &stmt, &next);
    if (rc == SQLITE_OK && stmt == nullptr) continue;  // blanks, comments
    // One step has to finish the statement: a schema statement that returned a row would give
    // SQLITE_ROW and end in Die.
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    // Copied before sqlite3_finalize, which can change the connection's message.
    const std::string said = sqlite3_errmsg(conn.db());
    sqlite3_finalize(stmt);
    if (rc == SQLITE_OK || rc == SQLITE_DONE) continue;
    if (said.find("duplicate column name") == std::string::npos)
      Die(std::string(from).substr(0, 80) + ": " + said);
    // The column is there: on past the statement (comments before it may
    // hold a ';', the ALTER itself has none).
    const char* alter = std::strstr(from, "ADD COLUMN");
    // The search for ADD COLUMN is case-sensitive. Without a ';' next lands on the terminating
    // null, which ends the loop.
    const char* semicolon = std::strchr(alter != nullptr ? alter : from, ';');
    next = semicolon != nullptr ? semicolon + 1 : from + std::strlen(from);
  }
}

}  // namespace fmcc_bench
