// Shared set-up of the benchmarks: workload sizes, the time each repetition
// of a slow benchmark takes, scratch directories (on the disk and in RAM),
// the trace file, the library's database and a plain SQLite connection for
// the baselines.
//
// Every benchmark makes its own data with a fixed seed, so two runs measure
// the same work. The environment variable FMCC_BENCH_TINY (any non-empty
// value) shrinks every workload to a few records: the smoke test uses it to
// keep the benchmarks building and running without measuring anything.
//
// The process traces as a server does: at the default level (3), into a
// file ("trace.log" in the scratch directory), never to the terminal.
#ifndef FMCC_BENCH_BENCH_SUPPORT_H_
#define FMCC_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstddef>
#include <string>

namespace fmcc_bench {

// True when FMCC_BENCH_TINY is set.
bool Tiny();
// `full`, or `tiny` under FMCC_BENCH_TINY.
std::size_t Size(std::size_t full, std::size_t tiny);

// For a benchmark whose iteration takes a large part of a second: each
// repetition runs for at least 1.5 s, so that its figure is the mean of
// several iterations and not one sample. Not under FMCC_BENCH_TINY, where
// the command line's minimum time rules. Use as ->Apply(SeveralIterations).
void SeveralIterations(benchmark::internal::Benchmark* b);

// The process's scratch directory in /tmp (created on first use, removed at
// exit).
const std::string& ScratchDir();
// A path in the scratch directory.
std::string ScratchPath(const std::string& name);

// A scratch directory in RAM (created on first use, removed at exit): under
// FMCC_BENCH_RAM_DIR when that is set, else /dev/shm, else
// $XDG_RUNTIME_DIR; the parent must be a tmpfs or ramfs. Aborts the process
// with a message when none is. There a file's sync costs nothing, so a
// benchmark on it measures the code and not the disk.
const std::string& RamScratchDir();
// A path in the RAM scratch directory.
std::string RamScratchPath(const std::string& name);

// Points the library's database at the SQLite file `path` (created with the
// schema when missing) and initialises the pool. Aborts the process with a
// message when that fails: a benchmark without its database measures
// nothing.
void UseLibraryDatabase(const std::string& path);

// Aborts with `what` and the SQLite message when `rc` is not `ok`.
void CheckSqlite(int rc, sqlite3* db, const char* what, int ok = SQLITE_OK);

// A plain SQLite connection with the pragmas the library's connections use
// (busy timeout 5000 ms, WAL journal). Closed on destruction.
class PlainSqlite {
 public:
  explicit PlainSqlite(const std::string& path);
  ~PlainSqlite();
  PlainSqlite(const PlainSqlite&) = delete;
  PlainSqlite& operator=(const PlainSqlite&) = delete;

  sqlite3* db() const { return db_; }
  // Runs statements that return no rows; aborts on failure.
  void Exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// Creates the library's tables on `conn` from the SQLite schema file.
void CreateSchema(PlainSqlite& conn);

}  // namespace fmcc_bench

#endif  // FMCC_BENCH_BENCH_SUPPORT_H_
