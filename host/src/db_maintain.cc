#include "fmhost/db_maintain.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "data_dir.h"
#include "db_conn_string.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/setting.h"
#include "fmhost/trace.h"

namespace Orvafmdb {

namespace {

const char kConnectionKey[] = "/orva/ifms/fmdb/connection";
const char kDirKey[] = "/orva/ifms/fmdb/dir";
const char kPoolTimeOutKey[] = "/orva/ifms/fmdb/connPoolTimeOut";
const char kBusyTimeOutKey[] = "/orva/ifms/fmdb/busyTimeOut";
const char kSchemaDirKey[] = "/orva/ifms/fmdb/schemaDir";
const char kMustExistKey[] = "/orva/ifms/fmdb/mustExist";
constexpr int kDefaultPoolTimeOutMs = 30000;
constexpr int kDefaultBusyTimeOutMs = 5000;

void TraceText(int level, const std::string& text) {
  int module = 16;
  auto* tc = Orvacommon::TraceClient::Instance();
  if (tc->checkValid(level, module))
    tc->trace(level, module, tc->setBodyEx(text));
}

// One line: newlines of driver messages become blanks.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string SettingOr(const char* key, const std::string& def) {
  std::string value;
  if (OrvaSetting::Setting::instance()->getParamValue(key, value) != 0)
    return def;
  return value;
}

unsigned PositiveSetting(const char* key, int def) {
  const int v =
      OrvaSetting::Setting::instance()->getParamValueWithDefault(key, def);
  return static_cast<unsigned>(v > 0 ? v : def);
}

std::string ConnectString() {
  std::string text = SettingOr(kConnectionKey, std::string());
  if (!text.empty()) return text;
  std::string dir = SettingOr(kDirKey, std::string());
  if (dir.empty()) return "sqlite3://db=fmcorr.db";
  if (dir.back() != '/') dir += '/';
  return "sqlite3://db=" + dir + "fmcorr.db";
}

// The length of the dollar-quote tag ("$$", "$body$") at `i`, or 0 when
// none starts there (a "$1" parameter is none, nor a '$' inside a name).
size_t DollarTag(const std::string& text, size_t i) {
  if (text[i] != '$') return 0;
  if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) ||
                text[i - 1] == '_'))
    return 0;
  size_t j = i + 1;
  if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
    return 0;
  while (j < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_'))
    ++j;
  return j < text.size() && text[j] == '$' ? j + 1 - i : 0;
}

// Splits a schema file into statements at ';' outside literals,
// dollar-quoted bodies and comments; comments outside them are dropped.
std::vector<std::string> SplitStatements(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (const size_t tag = DollarTag(text, i); tag > 0) {
      const size_t close = text.find(text.substr(i, tag), i + tag);
      const size_t end = close == std::string::npos ? text.size() : close + tag;
      cur.append(text, i, end - i);
      i = end - 1;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      while (i < text.size() && text[i] != '\n') ++i;
      cur.push_back('\n');
    } else if (c == '\'' || c == '"') {
      size_t j = text.find(c, i + 1);
      if (j == std::string::npos) j = text.size() - 1;
      cur.append(text, i, j - i + 1);
      i = j;
    } else if (c == ';') {
      if (cur.find_first_not_of(" \t\r\n") != std::string::npos)
        out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (cur.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(cur);
  return out;
}

// For "ALTER TABLE t ADD COLUMN [IF NOT EXISTS] c ...", the table and the
// column; false for any other statement (or names that are not plain
// identifiers).
bool AddsColumn(const std::string& stmt, std::string* table,
                std::string* column) {
  std::istringstream in(stmt);
  std::string w[6];
  for (std::string& word : w)
    if (!(in >> word)) return false;
  auto is = [](std::string word, const char* want) {
    for (char& c : word) c = static_cast<char>(std::toupper(c));
    return word == want;
  };
  if (is(w[5], "IF")) {
    std::string no, exists;
    if (!(in >> no >> exists >> w[5]) || !is(no, "NOT") ||
        !is(exists, "EXISTS"))
      return false;
  }
  auto plain = [](const std::string& name) {
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
        return false;
    return !name.empty();
  };
  if (!is(w[0], "ALTER") || !is(w[1], "TABLE") || !is(w[3], "ADD") ||
      !is(w[4], "COLUMN") || !plain(w[2]) || !plain(w[5]))
    return false;
  *table = w[2];
  *column = w[5];
  return true;
}

// Whether `table` has `column` (names as unquoted SQL takes them).
bool HasColumn(SAConnection* conn, const std::string& table,
               const std::string& column) {
  const std::string sql =
      conn->backendName() == "postgresql"
          ? "select count(*) from information_schema.columns where "
            "table_schema = current_schema() and table_name = lower('" +
                table + "') and column_name = lower('" + column + "')"
          : "select count(*) from pragma_table_info('" + table +
                "') where lower(name) = lower('" + column + "')";
  SACommand cmd(conn, sql);
  cmd.Execute();
  return cmd.FetchNext() && cmd.Field(0).asLong() > 0;
}

// Runs one statement of the schema file. A statement that adds a column
// to a table of an older database runs only when the column is missing
// (neither backend has a portable "if not exists" for it, and a user with
// only DML rights may not alter a table); when it fails because another
// process added the column meanwhile, that is as good.
void RunSchemaStatement(SAConnection* conn, SACommand& cmd,
                        const std::string& stmt) {
  std::string table, column;
  const bool adds = AddsColumn(stmt, &table, &column);
  if (adds && HasColumn(conn, table, column)) return;
  cmd.setCommandText(stmt);
  try {
    cmd.Execute();
  } catch (const SAException&) {
    if (!adds || !HasColumn(conn, table, column)) throw;
    return;
  }
  if (adds)
    TraceText(3,
              "CDBMaintain::Init, added the column " + column + " to " + table);
}

// On PostgreSQL, holds a session advisory lock while the schema is
// applied: processes that start together on a new database would
// otherwise create the same table at once, and one of them fail. Released
// on destruction; a connection that cannot release it is closed (which
// does).
class SchemaLock {
 public:
  explicit SchemaLock(SAConnection* conn) : conn_(conn) {
    if (conn_->backendName() != "postgresql") return;
    SACommand cmd(conn_, std::string("select count(*) from pg_advisory_lock(") +
                             kSchemaLockKey + ")");
    cmd.Execute();
    held_ = true;
  }
  ~SchemaLock() {
    if (!held_) return;
    try {
      SACommand cmd(conn_, std::string("select pg_advisory_unlock(") +
                               kSchemaLockKey + ")");
      cmd.Execute();
    } catch (const SAException&) {
      conn_->Disconnect();
    }
  }
  SchemaLock(const SchemaLock&) = delete;
  SchemaLock& operator=(const SchemaLock&) = delete;

 private:
  static constexpr const char* kSchemaLockKey = "hashtext('fmhost schema')";
  SAConnection* conn_;
  bool held_ = false;
};

// The schema file of a backend, or the empty text with `where` listing the
// places looked at.
bool ReadSchema(const std::string& backend, std::string& text,
                std::string& where) {
  const std::string file =
      (backend == "sqlite3" ? std::string("sqlite") : backend) + ".sql";
  std::vector<std::string> dirs;
  const std::string configured = SettingOr(kSchemaDirKey, std::string());
  if (!configured.empty()) dirs.push_back(configured);
  for (const std::string& dir :
       fmhost_internal::DataFileCandidates("schema", "schema"))
    dirs.push_back(dir);
  for (const std::string& dir : dirs) {
    std::ifstream in(dir + "/" + file);
    if (!in) {
      where += (where.empty() ? "" : ", ") + dir;
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    return true;
  }
  where = file + " in " + where;
  return false;
}

// Limits the threads that use the database at once.
struct ThreadLimit {
  std::mutex mu;
  std::condition_variable cv;
  int capacity = 5;
  int inUse = 0;
};

ThreadLimit& Limit() {
  static ThreadLimit* limit = new ThreadLimit;
  return *limit;
}

}  // namespace

// ---- OrvaDBConnPool -------------------------------------------------------

struct OrvaDBConnPool::Rep {
  std::string connectString;
  unsigned busyTimeoutMs = 0;
  bool mustExist = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<SAConnection>> conns;
  std::vector<SAConnection*> idle;

  void GiveBack(SAConnection* conn) {
    {
      std::lock_guard<std::mutex> l(mu);
      idle.push_back(conn);
    }
    cv.notify_one();
  }
};

namespace {

struct PoolLoan : SAPooledConnection::Loan {
  std::shared_ptr<OrvaDBConnPool::Rep> rep;
  ~PoolLoan() override {
    if (conn->inTransaction()) {
      try {
        conn->Rollback();
      } catch (...) {
        conn->Disconnect();
      }
    }
    rep->GiveBack(conn);
  }
};

}  // namespace

OrvaDBConnPool::OrvaDBConnPool(const std::string& connectString, int size,
                               unsigned busyTimeoutMs, bool mustExist)
    : rep_(std::make_shared<Rep>()) {
  rep_->connectString = connectString;
  rep_->busyTimeoutMs = busyTimeoutMs;
  rep_->mustExist = mustExist;
  for (int i = 0; i < size; ++i) {
    rep_->conns.push_back(std::make_unique<SAConnection>());
    rep_->idle.push_back(rep_->conns.back().get());
  }
}

OrvaDBConnPool::~OrvaDBConnPool() = default;

int OrvaDBConnPool::size() const {
  return static_cast<int>(rep_->conns.size());
}

std::string OrvaDBConnPool::maskedConnectString() const {
  return fmhost_db::MaskPassword(rep_->connectString);
}

SAPooledConnection OrvaDBConnPool::getConn(unsigned timeoutMs) {
  SAConnection* conn = nullptr;
  {
    std::unique_lock<std::mutex> l(rep_->mu);
    if (!rep_->cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                           [this] { return !rep_->idle.empty(); })) {
      throw SAException(
          SAString::Format("no free database connection within %u ms",
                           timeoutMs),
          -1, "", SAErrorCategory::kConnectionError);
    }
    conn = rep_->idle.back();
    rep_->idle.pop_back();
  }
  auto loan = std::make_shared<PoolLoan>();
  loan->conn = conn;
  loan->rep = rep_;
  if (!conn->isConnected()) {
    try {
      conn->Connect(rep_->connectString, rep_->busyTimeoutMs, rep_->mustExist);
    } catch (...) {
      conn->Disconnect();
      throw;  // the loan gives the closed connection back
    }
  }
  return SAPooledConnection(loan);
}

// ---- CDBMaintain ----------------------------------------------------------

struct CDBMaintain::Rep {
  std::mutex mu;  // guards Init and destroy
  std::unique_ptr<OrvaDBConnPool> pool;
  std::string initError;  // guarded by mu
  std::atomic<OrvaDBConnPool*> published{nullptr};
};

CDBMaintain::CDBMaintain() : rep_(new Rep) {}

CDBMaintain* CDBMaintain::instance() {
  static CDBMaintain* db = new CDBMaintain;
  return db;
}

void CDBMaintain::destroy() {
  CDBMaintain* db = instance();
  std::unique_ptr<OrvaDBConnPool> pool;
  {
    std::lock_guard<std::mutex> l(db->rep_->mu);
    db->rep_->published.store(nullptr);
    pool = std::move(db->rep_->pool);
  }
  // Connections still lent are closed when their last handle goes.
}

OrvaDBConnPool* CDBMaintain::GetDBPool() { return rep_->published.load(); }

std::string CDBMaintain::initError() {
  std::lock_guard<std::mutex> l(rep_->mu);
  return rep_->initError;
}

std::string CDBMaintain::sqliteFile() {
  const fmhost_db::ConnString parsed =
      fmhost_db::ParseConnString(ConnectString());
  if (parsed.backend != "sqlite3") return std::string();
  return fmhost_db::SqliteFile(parsed.parameters);
}

unsigned CDBMaintain::getConnPoolTimeOut() {
  return PositiveSetting(kPoolTimeOutKey, kDefaultPoolTimeOutMs);
}

int CDBMaintain::Init(int poolSize) {
  std::lock_guard<std::mutex> l(rep_->mu);
  if (rep_->pool) return Orvafm::kResultOk;
  auto fail = [this](const std::string& why) {
    TraceText(5, "CDBMaintain::Init, " + why);
    rep_->initError = why;
    return Orvafm::kResultFailed;
  };
  if (poolSize < 1)
    return fail("invalid pool size " + std::to_string(poolSize));
  const std::string connectString = ConnectString();
  const std::string masked = fmhost_db::MaskPassword(connectString);
  TraceText(3, "CDBMaintain::Init, database " + masked + ", pool size " +
                   std::to_string(poolSize));
  auto pool = std::make_unique<OrvaDBConnPool>(
      connectString, poolSize,
      PositiveSetting(kBusyTimeOutKey, kDefaultBusyTimeOutMs),
      OrvaSetting::Setting::instance()->getParamValueWithDefault(kMustExistKey,
                                                                 0) != 0);
  try {
    SAPooledConnection conn = pool->getConn(getConnPoolTimeOut());
    std::string schema, where;
    if (!ReadSchema(conn->backendName(), schema, where))
      return fail("schema file not found: " + where);
    SchemaLock lock(conn.ptr());
    SACommand cmd(conn.ptr());
    for (const std::string& stmt : SplitStatements(schema))
      RunSchemaStatement(conn.ptr(), cmd, stmt);
  } catch (const SAException& e) {
    return fail("cannot use the database " + masked + ": " +
                OneLine(fmhost_db::ScrubSecret(e.ErrText(), connectString)));
  }
  {
    ThreadLimit& limit = Limit();
    std::lock_guard<std::mutex> ll(limit.mu);
    limit.capacity = poolSize;
  }
  Limit().cv.notify_all();
  rep_->initError.clear();
  rep_->pool = std::move(pool);
  rep_->published.store(rep_->pool.get());
  return Orvafm::kResultOk;
}

void CDBMaintain::SetClobField(SAField& /*field*/) {
  // Every text column is read whole already.
}

void CDBMaintain::GetClobField(SAField& field, std::string& out) {
  out = field.asString();
}

// ---- CFMThreadLimitSingle -------------------------------------------------

CFMThreadLimitSingle::CFMThreadLimitSingle(const char* file, int line)
    : holding_(false) {
  const unsigned timeoutMs = CDBMaintain::instance()->getConnPoolTimeOut();
  ThreadLimit& limit = Limit();
  {
    std::unique_lock<std::mutex> l(limit.mu);
    holding_ =
        limit.cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                          [&limit] { return limit.inUse < limit.capacity; });
    if (holding_) ++limit.inUse;
  }
  if (!holding_) {
    TraceText(5, "CFMThreadLimitSingle, no database slot free within " +
                     std::to_string(timeoutMs) + " ms, called from " +
                     (file ? file : "?") + ":" + std::to_string(line));
  }
}

CFMThreadLimitSingle::~CFMThreadLimitSingle() {
  if (!holding_) return;
  ThreadLimit& limit = Limit();
  {
    std::lock_guard<std::mutex> l(limit.mu);
    --limit.inUse;
  }
  limit.cv.notify_one();
}

// ---- CTransGuard ----------------------------------------------------------

CTransGuard::CTransGuard(SAPooledConnection& conn) : conn_(conn) {}

CTransGuard::~CTransGuard() {
  if (!open_ || conn_.ptr() == nullptr) return;
  try {
    conn_->Rollback();
  } catch (const SAException& e) {
    CFMDBTools::showDBErrMsg(e, "CTransGuard::~CTransGuard");
    conn_->Disconnect();  // never hand on a connection in a transaction
  }
}

void CTransGuard::begin_tran() {
  if (conn_.ptr() == nullptr)
    throw SAException("no connection", -1, "",
                      SAErrorCategory::kConnectionError);
  conn_->Begin();
  open_ = true;
}

void CTransGuard::commit_tran() {
  if (!open_) throw SAException("no transaction to commit", -1);
  open_ = false;
  conn_->Commit();
}

// ---- CFMDBTools / CFMDBGuard ----------------------------------------------

namespace {
std::atomic<long> g_dbErrors{0};
thread_local std::string t_lastError;
}  // namespace

long CFMDBTools::errorCount() { return g_dbErrors.load(); }

std::string CFMDBTools::lastError() { return t_lastError; }

void CFMDBTools::clearLastError() { t_lastError.clear(); }

void CFMDBTools::showDBErrMsg(const SAException& e, const char* context) {
  ++g_dbErrors;
  std::string text = std::string(context ? context : "") +
                     " SAException: " + OneLine(e.ErrText()) + " (code " +
                     std::to_string(e.ErrNativeCode());
  if (!e.ErrSQLState().empty()) text += ", sqlstate " + e.ErrSQLState();
  text += ")";
  t_lastError = OneLine(e.ErrText());
  if (!e.ErrSQLState().empty())
    t_lastError += " (sqlstate " + e.ErrSQLState() + ")";
  if (t_lastError.size() > 512) t_lastError.resize(512);
  TraceText(5, text);
}

bool CFMDBGuard::EnsurePool(const char* failText) {
  CDBMaintain* db = CDBMaintain::instance();
  if (db->GetDBPool() == nullptr && db->Init(5) != Orvafm::kResultOk) {
    TraceText(5, failText);
    return false;
  }
  return true;
}

bool CFMDBGuard::Connect(::FMAutoTransaction& tran, SAPooledConnection& conn,
                         const char* failText, const char* throwText,
                         const char* context) {
  try {
    conn = tran.getConn();
    if (static_cast<SAConnection*>(conn) == nullptr || !conn->isConnected()) {
      TraceText(5, failText);
      return false;
    }
  } catch (const SAException& e) {
    TraceText(5, throwText);
    CFMDBTools::showDBErrMsg(e, context);
    return false;
  }
  return true;
}

}  // namespace Orvafmdb

// ---- FMAutoTransaction ----------------------------------------------------

FMAutoTransaction::FMAutoTransaction(Orvafmdb::OrvaDBConnPool* pool,
                                     unsigned timeoutMs)
    : pool_(pool), timeoutMs_(timeoutMs) {}

FMAutoTransaction::~FMAutoTransaction() = default;

SAPooledConnection FMAutoTransaction::getConn() {
  if (pool_ == nullptr)
    throw SAException("no database connection pool", -1, "",
                      SAErrorCategory::kConnectionError);
  held_ = pool_->getConn(timeoutMs_);
  return held_;
}
