// The host's database maintenance: the connection pool, transactions,
// thread limiting, error reporting, and the connection guards that open
// every database operation of the library.
//
// Where the database is: the setting "/orva/ifms/fmdb/connection", a
// connection string with its backend, for example
//   sqlite3://db=/var/lib/fmcorr/fm.db
//   postgresql://host=/run/pg dbname=fm user=fm
// When it is unset, an SQLite file "fmcorr.db" in the directory named by
// "/orva/ifms/fmdb/dir", else in the current directory. Other settings:
// "/orva/ifms/fmdb/connPoolTimeOut" (milliseconds a caller waits for a
// free connection, default 30000), "/orva/ifms/fmdb/busyTimeOut" (SQLite
// busy timeout in milliseconds, default 5000), "/orva/ifms/fmdb/schemaDir"
// (where sqlite.sql / postgresql.sql are; default: the installed data
// directory of the tree the host library was loaded from, then the source
// tree, then the data directory the library was configured for),
// "/orva/ifms/fmdb/mustExist" (1: a connection refuses an SQLite file that
// does not exist instead of making it empty, so a database deleted or
// never made is an error, also when a pooled connection is reopened;
// default 0).
//
// A password in the connection string is never traced or reported: it
// shows as "***".
#ifndef FMHOST_DB_MAINTAIN_H_
#define FMHOST_DB_MAINTAIN_H_

#include <memory>
#include <string>

#include "fmhost/export.h"
#include "fmhost/sqlapi.h"

class FMAutoTransaction;

namespace Orvafmdb {

// A fixed number of connections to one database, lent one user at a time.
// Connections are opened when first lent; a lent connection that no longer
// answers (server restarted, file replaced) is reopened before it is handed
// out. Thread-safe.
class FMHOST_EXPORT OrvaDBConnPool {
 public:
  // `mustExist`: see SAConnection::Connect.
  OrvaDBConnPool(const std::string& connectString, int size,
                 unsigned busyTimeoutMs, bool mustExist = false);
  ~OrvaDBConnPool();
  OrvaDBConnPool(const OrvaDBConnPool&) = delete;
  OrvaDBConnPool& operator=(const OrvaDBConnPool&) = delete;

  // Lends a connected connection, waiting at most `timeoutMs` for a free
  // one. Throws SAException on time-out or when the connection cannot be
  // (re)opened; the connection then stays in the pool, closed.
  SAPooledConnection getConn(unsigned timeoutMs);

  int size() const;
  // The connection string with its password masked.
  std::string maskedConnectString() const;

  struct Rep;

 private:
  std::shared_ptr<Rep> rep_;
};

// The process-wide maintenance object.
class FMHOST_EXPORT CDBMaintain {
 public:
  // Never null.
  static CDBMaintain* instance();
  // Closes the pool and forgets the connection; the next Init reads the
  // settings again. REQUIRES: no pooled connection is in use by this
  // thread (connections lent elsewhere are closed when given back).
  static void destroy();

  // Creates the pool of `poolSize` connections, connects once and creates the
  // missing tables from the schema file of the backend. kResultOk (33000) on
  // success (also when already initialised); kResultFailed (33002) with a
  // level-5 trace saying why, and no pool, otherwise. Thread-safe.
  int Init(int poolSize);

  // Why the last Init failed, on one line (the level-5 trace it wrote,
  // without its prefix); empty when the last Init succeeded or none ran.
  std::string initError();

  // The file of the SQLite database the settings name now, as written
  // there (relative to the current directory unless absolute); empty for a
  // server database or an in-memory one. Reads the settings; needs no Init.
  static std::string sqliteFile();

  // Null until Init succeeded.
  OrvaDBConnPool* GetDBPool();
  // Milliseconds a caller waits for a pooled connection.
  unsigned getConnPoolTimeOut();

  // Long texts are read whole: these only mark and read the column.
  void SetClobField(SAField& field);
  void GetClobField(SAField& field, std::string& out);

 private:
  CDBMaintain();
  struct Rep;
  Rep* rep_;
};

// Limits how many threads use the database at once to the pool size
// (5 before Init). Waits at most getConnPoolTimeOut(); a wait that times
// out is traced at level 5 with the call site, and the caller goes on.
class FMHOST_EXPORT CFMThreadLimitSingle {
 public:
  CFMThreadLimitSingle(const char* file, int line);
  ~CFMThreadLimitSingle();
  CFMThreadLimitSingle(const CFMThreadLimitSingle&) = delete;
  CFMThreadLimitSingle& operator=(const CFMThreadLimitSingle&) = delete;

 private:
  bool holding_;
};

// A transaction on a pooled connection. begin_tran starts it, commit_tran
// commits; a guard destroyed after begin_tran without commit_tran rolls
// back. Both throw SAException. REQUIRES: `conn` outlives the guard.
class FMHOST_EXPORT CTransGuard {
 public:
  explicit CTransGuard(SAPooledConnection& conn);
  ~CTransGuard();
  CTransGuard(const CTransGuard&) = delete;
  CTransGuard& operator=(const CTransGuard&) = delete;

  void begin_tran();
  void commit_tran();

 private:
  SAPooledConnection& conn_;
  bool open_ = false;
};

class FMHOST_EXPORT CFMDBTools {
 public:
  // Traces at level 5, module 16, on one line:
  //   "<context> SAException: <message> (code <n>[, sqlstate <s>])"
  static void showDBErrMsg(const SAException& e, const char* context);
  // The message (with its sqlstate) of the last error showDBErrMsg reported
  // on the calling thread, on one line and at most 512 bytes; empty when
  // none was since clearLastError(). Lets a caller that only gets a result
  // code tell the cause, e.g. 'invalid byte sequence for encoding "UTF8"'.
  static std::string lastError();
  static void clearLastError();
  // How many errors showDBErrMsg has reported since the process started.
  static long errorCount();
};

// Steps of the connection guards; used by the macros below.
class FMHOST_EXPORT CFMDBGuard {
 public:
  // True when the pool exists or Init(5) succeeded; otherwise traces
  // `failText` at level 5.
  static bool EnsurePool(const char* failText);
  // Takes a connection into `conn`. False after tracing `failText` (no or
  // a dead connection) or `throwText` plus the exception (getConn threw).
  static bool Connect(::FMAutoTransaction& tran, SAPooledConnection& conn,
                      const char* failText, const char* throwText,
                      const char* context);
};

}  // namespace Orvafmdb

// Hands out pooled connections for one operation; the connections it lent
// go back to the pool when it and every handle copy are destroyed.
class FMHOST_EXPORT FMAutoTransaction {
 public:
  FMAutoTransaction(Orvafmdb::OrvaDBConnPool* pool, unsigned timeoutMs);
  ~FMAutoTransaction();
  FMAutoTransaction(const FMAutoTransaction&) = delete;
  FMAutoTransaction& operator=(const FMAutoTransaction&) = delete;

  // Throws SAException (no pool, time-out, cannot connect).
  SAPooledConnection getConn();

 private:
  Orvafmdb::OrvaDBConnPool* pool_;
  unsigned timeoutMs_;
  SAPooledConnection held_;
};

// Connection guards. Put one at the start of a database operation of a
// function that returns an integer result code. It declares, in this order:
//
//   Orvafmdb::CFMThreadLimitSingle fmdbThreadLimit;  // the thread limiter
//   FMAutoTransaction              fmdbAutoTrans;    // lends the connection
//   SAPooledConnection             dbConn;           // the connection
//
// and on failure traces and executes `return F;` from the enclosing
// function. After the guard, `dbConn.ptr()` is a connected SAConnection*.
// Declare the SACommand after the guard so that it is destroyed first; then
// the handle, FMAutoTransaction and the limiter follow at the end of the
// scope. One guard per scope.
//
// FMDB_CONNECTION_GUARD(F) and FMDB_GET_DB_CONNECTION_AND_GUARD(F) use the
// call site's __FILE__/__LINE__; the _AT forms take them explicitly.
#define FMDB_GUARD_STEPS_(file, line, F, initFail, connFail, throwText, ctx) \
  ::Orvafmdb::CFMThreadLimitSingle fmdbThreadLimit((file), (line));          \
  if (!::Orvafmdb::CFMDBGuard::EnsurePool(initFail)) return (F);             \
  const unsigned fmdbTimeOut =                                               \
      ::Orvafmdb::CDBMaintain::instance()->getConnPoolTimeOut();             \
  ::Orvafmdb::OrvaDBConnPool* fmdbPool =                                     \
      ::Orvafmdb::CDBMaintain::instance()->GetDBPool();                      \
  FMAutoTransaction fmdbAutoTrans(fmdbPool, fmdbTimeOut);                    \
  SAPooledConnection dbConn(nullptr);                                        \
  if (!::Orvafmdb::CFMDBGuard::Connect(fmdbAutoTrans, dbConn, (connFail),    \
                                       (throwText), (ctx)))                  \
  return (F)

#define FMDB_CONNECTION_GUARD_AT(file, line, F)                             \
  FMDB_GUARD_STEPS_(                                                        \
      file, line, F, "FMDB_CONNECTION_GUARD Get database connection fail!", \
      "Get database connection fail!",                                      \
      "Get database connection throw SAException!", "FMDB_CONNECTION_GUARD")

#define FMDB_GET_DB_CONNECTION_AND_GUARD_AT(file, line, F)                \
  FMDB_GUARD_STEPS_(                                                      \
      file, line, F,                                                      \
      "FMDB_GET_DB_CONNECTION_AND_GUARD init database connection fail !", \
      "Get database connection fail!", "Get database throw SAException!", \
      "FMDB_GET_DB_CONNECTION_AND_GUARD")

#define FMDB_CONNECTION_GUARD(F) FMDB_CONNECTION_GUARD_AT(__FILE__, __LINE__, F)
#define FMDB_GET_DB_CONNECTION_AND_GUARD(F) \
  FMDB_GET_DB_CONNECTION_AND_GUARD_AT(__FILE__, __LINE__, F)

#endif  // FMHOST_DB_MAINTAIN_H_
