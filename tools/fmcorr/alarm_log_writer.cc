/*
 * Stores batches of alarm records on one held connection and sorts failures into rows to set aside
 * and batches to try again. Write checks the database file, then hands the whole batch to
 * WriteBatch; only when the values were refused does it go row by row. WriteBatchOnce binds the
 * rows into cached insert statements, works out which were really stored, passes those to current_
 * and commits both together. The cached statements depend on the held connection, so Connect and
 * Disconnect bound the life of both. Once lostWhy_ is set, no further batch is tried.
 */
#include "alarm_log_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "commands.h"
#include "fmcorr_engine/result.h"

namespace fmcorr {

namespace {

// Rows per insert statement. Each row binds kColumns values, and a
// statement of n rows is prepared once per run (the SQL layer names its
// parameters, and SQLite looks names up linearly while it prepares); on
// PostgreSQL each insert is one round trip.
constexpr size_t kRowsPerInsert = 8;
// Insert's column list, the offsets in Bind and this count must change together. A full statement
// has 8 * 21 = 168 parameters.
constexpr int kColumns = 21;  // values of a row in the insert

// Whether the database refused a statement for the values it was given
// rather than for its own state (busy, full, read-only, connection broken).
bool RefusedForContent(const SAException& e) {
  // The answer decides between setting a row aside and trying the batch again, so a category not
  // listed here counts as the database's own trouble and costs no row its place in the batch.
  switch (e.ErrCategory()) {
    case SAErrorCategory::kConstraintViolation:
    case SAErrorCategory::kDataException:
    case SAErrorCategory::kLimitExceeded:
      return true;
    default:
      return false;
  }
}

// A plain record fails the cast, and a KeyedRecord whose origin has no stream is treated the same
// way: both are stored without a key.
const KeyedRecord* KeyOf(const AlmRecord_t& r) {
  const auto* keyed = dynamic_cast<const KeyedRecord*>(&r);
  return keyed != nullptr && keyed->origin.stream ? keyed : nullptr;
}

}  // namespace

long StartRun(const std::string& command, std::string* error) {
  auto* db = Orvafmdb::CDBMaintain::instance();
  try {
    FMAutoTransaction tran(db->GetDBPool(), db->getConnPoolTimeOut());
    SAPooledConnection conn = tran.getConn();
    const bool pg = conn->backendName() == "postgresql";
    SACommand cmd(conn.ptr(),
                  std::string("insert into tbl_run (StartedAt, Command) "
                              "values (:t, :c)") +
                      (pg ? " returning id" : ""));
    cmd.Param("t").setAsLong() = static_cast<long>(std::time(nullptr));
    cmd.Param("c").setAsString() = command;
    cmd.Execute();
    if (!pg) {
      // The connection is this thread's while it is held: the row id is
      // the one just inserted.
      cmd.setCommandText("select last_insert_rowid()");
      cmd.Execute();
    }
    // A missing row and an id of 0 or less both end as failure, since callers take an id greater
    // than 0 as the sign of success.
    const long id = cmd.FetchNext() ? cmd.Field(0).asLong() : 0;
    if (id <= 0) *error = "cannot record the run in tbl_run: no id";
    return id;
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "StartRun");
    *error = std::string("cannot record the run in tbl_run: ") + e.ErrText();
    return 0;
  }
}

AlarmLogWriter::AlarmLogWriter(const std::string& command) {
  OpenDatabaseOrThrow();
  std::string error;
  runId_ = StartRun(command, &error);
  if (runId_ <= 0) throw CommandError(error);
  if (!Connect(&error))
    throw CommandError("cannot connect to the database: " + error);
  file_ = Orvafmdb::CDBMaintain::sqliteFile();
  if (!file_.empty()) {
    struct stat st;
    // The held connection must be on the file at this path before the device and inode are kept,
    // because CheckFile compares against them for the rest of the run.
    if (::stat(file_.c_str(), &st) != 0 || !conn_->fileIntact(&error))
      throw CommandError("the database file " + file_ +
                         " went away as the run started");
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

AlarmLogWriter::~AlarmLogWriter() { Disconnect(); }

bool AlarmLogWriter::CheckFile() {
  // A server database has no file to watch and passes. A loss already found is final: the file is
  // not looked at again, even if one is back at the path.
  if (file_.empty() || lost()) return !lost();
  std::string why;
  struct stat st;
  if (::stat(file_.c_str(), &st) != 0) {
    why = "the database file " + file_ + " is gone (" + std::strerror(errno) +
          ")";
  } else if (st.st_dev != dev_ || st.st_ino != ino_) {
    why = "the database file " + file_ +
          " is another file now (replaced since the run started)";
  } else if (conn_.ptr() != nullptr && !conn_->fileIntact(&why)) {
    // `why` says how.
  } else {
    return true;
  }
  // Setting lostWhy_ is what makes lost() true. The count moves over once: with 3000 rows
  // committed, storedLost_ becomes 3000 and storedInFile_ 0.
  lostWhy_ = why + "; the " + std::to_string(storedInFile_) +
             " rows stored in it are lost";
  storedLost_ += storedInFile_;
  storedInFile_ = 0;
  Orvafmdb::CFMDBTools::showDBErrMsg(SAException(lostWhy_, -1),
                                     "AlarmLogWriter::CheckFile");
  return false;
}

long AlarmLogWriter::CountRows() {
  std::string error;
  if (!Connect(&error))
    throw CommandError("cannot connect to the database: " + error);
  try {
    SACommand cmd(conn_.ptr(),
                  "select count(*) as n from tbl_alarm_log where RunId = :r");
    cmd.Param("r").setAsLong() = runId_;
    cmd.Execute();
    return cmd.FetchNext() ? cmd.Field("n").asLong() : 0;
  } catch (const SAException& e) {
    throw CommandError(std::string("cannot count tbl_alarm_log: ") +
                       e.ErrText());
  }
}

bool AlarmLogWriter::Write(std::vector<AlmRecordPtr>* rows,
                           std::vector<Refusal>* refused, long* stored,
                           long* duplicates, std::string* error) {
  *stored = 0;
  *duplicates = 0;
  if (!CheckFile()) {
    *error = lostWhy_;
    return false;
  }
  bool content = false;
  long passed = 0;
  if (WriteBatch(rows->data(), rows->size(), &content, &passed, error)) {
    *stored = static_cast<long>(rows->size()) - passed;
    *duplicates = passed;
    rows->clear();
    return true;
  }
  // The failed batch was rolled back or never counted, so `rows` is still whole and the caller can
  // pass it in again.
  if (!content) return false;
  size_t done = 0;
  // Nothing of the refused batch stayed in the table, so starting again at the first row stores
  // none twice. With five rows, the third refused for its values and the connection failing on the
  // fifth, `done` ends at 4: four rows are erased, the fifth stays and the result is false.
  for (; done < rows->size(); ++done) {
    std::string why;
    if (WriteBatch(&(*rows)[done], 1, &content, &passed, &why)) {
      ++*(passed > 0 ? duplicates : stored);
    } else if (content) {
      refused->push_back({(*rows)[done], why});
    } else {
      *error = why;
      break;
    }
  }
  rows->erase(rows->begin(), rows->begin() + static_cast<long>(done));
  return rows->empty();
}

// Stores rows[0..n) in one transaction; `*passed` counts the rows passed
// over as duplicates. False with `error` (and `*content` telling whether
// the values were refused) when it fails; the transaction is then rolled
// back and, unless the values were refused, the connection given back.
// Rows committed into a file then found lost are not stored.
bool AlarmLogWriter::WriteBatch(const AlmRecordPtr* rows, size_t n,
                                bool* content, long* passed,
                                std::string* error) {
  if (!WriteBatchOnce(rows, n, content, passed, error)) return false;
  // The file may have been replaced while the transaction ran. This batch is not yet in
  // storedInFile_, so a loss found here counts only earlier batches as lost, and these rows stay
  // with the caller.
  if (!CheckFile()) {
    *error = lostWhy_;
    return false;
  }
  storedInFile_ += static_cast<long>(n) - *passed;
  return true;
}

bool AlarmLogWriter::WriteBatchOnce(const AlmRecordPtr* rows, size_t n,
                                    bool* content, long* passed,
                                    std::string* error) {
  *content = false;
  *passed = 0;
  long skipped = 0;
  if (!Connect(error)) return false;
  // An earlier attempt may have added rows before it was rolled back; they must not reach this
  // batch's Apply.
  current_.Clear();
  try {
    Orvafmdb::CTransGuard guard(conn_);
    guard.begin_tran();
    const long now = static_cast<long>(std::time(nullptr));
    for (size_t i = 0; i < n; i += kRowsPerInsert) {
      // 20 rows go out as statements of 8, 8 and 4, so a run needs few distinct statement sizes.
      const size_t m = std::min(kRowsPerInsert, n - i);
      bool keyed = false;
      // One keyed row is enough to need the returning form for the whole statement; rows without a
      // key in it count as stored.
      for (size_t k = 0; k < m && !keyed; ++k)
        keyed = KeyOf(*rows[i + k]) != nullptr;
      SACommand& cmd = Insert(m, keyed);
      for (size_t k = 0; k < m; ++k) Bind(cmd, k, *rows[i + k], now);
      cmd.Execute();
      storedRow_.assign(m, true);
      if (!keyed) {
        // Only a keyed row can be passed over.
        skipped += static_cast<long>(m) - cmd.RowsAffected();
      } else {
        // The keys the statement stored; of two rows with one key, the
        // first is the one stored.
        std::vector<std::pair<std::string, long>> got;
        while (cmd.FetchNext())
          got.emplace_back(cmd.Field(0).asString(), cmd.Field(1).asLong());
        for (size_t k = 0; k < m; ++k) {
          const KeyedRecord* key = KeyOf(*rows[i + k]);
          if (key == nullptr) continue;
          auto it =
              std::find(got.begin(), got.end(),
                        std::make_pair(*key->origin.stream, key->origin.line));
          if (it != got.end()) {
            got.erase(it);
          } else {
            storedRow_[k] = false;
            ++skipped;
          }
        }
      }
      for (size_t k = 0; k < m; ++k)
        if (storedRow_[k]) current_.Add(*rows[i + k]);
    }
    // Applied before the commit, so an exception here takes the inserted rows back too and is
    // judged by RefusedForContent like a refused insert.
    current_.Apply(conn_.ptr());
    guard.commit_tran();
    *passed = skipped;
    return true;
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "AlarmLogWriter::Write");
    *error = e.ErrText();
    *content = RefusedForContent(e);
    // A refusal for content leaves the connection and its prepared statements in place for the
    // row-by-row pass. By now the guard has already been destroyed, so its rollback ran while the
    // connection was still held.
    if (!*content) Disconnect();
    return false;
  }
}

void AlarmLogWriter::Bind(SACommand& cmd, size_t k, const AlmRecord_t& r,
                          long now) {
  // Parameters count from 0 across the whole statement: row 2 starts at 42, and its location is
  // parameter 51.
  const int base = static_cast<int>(k) * kColumns;
  cmd.ParamByIndex(base + 0).setAsLong() = r.getCsn();
  cmd.ParamByIndex(base + 1).setAsLong() = r.getKind();
  cmd.ParamByIndex(base + 2).setAsLong() = r.getGroupId();
  cmd.ParamByIndex(base + 3).setAsLong() = r.getAlarmId();
  cmd.ParamByIndex(base + 4).setAsLong() = r.getNeType();
  cmd.ParamByIndex(base + 5).setAsLong() = r.getSeverity();
  cmd.ParamByIndex(base + 6).setAsLong() = r.getAckStatus();
  cmd.ParamByIndex(base + 7).setAsLong() = r.getClearStatus();
  cmd.ParamByIndex(base + 8).setAsLong() = r.getAckUtcTime();
  cmd.ParamByIndex(base + 9).setAsString() = r.getLocation();
  cmd.ParamByIndex(base + 10).setAsLong() = now;
  cmd.ParamByIndex(base + 11).setAsLong() = runId_;
  // With a NULL stream the row falls outside the index named in the conflict clause, so it can
  // never be passed over as a duplicate.
  if (const KeyedRecord* key = KeyOf(r)) {
    cmd.ParamByIndex(base + 12).setAsString() = *key->origin.stream;
    cmd.ParamByIndex(base + 13).setAsLong() = key->origin.line;
  } else {
    cmd.ParamByIndex(base + 12).setAsNull();
    cmd.ParamByIndex(base + 13).setAsNull();
  }
  if (r.getOccurTime() != 0)
    cmd.ParamByIndex(base + 14).setAsLong() =
        static_cast<long>(r.getOccurTime());
  else
    cmd.ParamByIndex(base + 14).setAsNull();
  const AlmCorrelation_t& c = r.getCorrelation();
  cmd.ParamByIndex(base + 15).setAsLong() = c.ruleKind;
  cmd.ParamByIndex(base + 16).setAsLong() = c.ruleId;
  if (c.hasRoot)
    cmd.ParamByIndex(base + 17).setAsLong() = c.rootCsn;
  else
    cmd.ParamByIndex(base + 17).setAsNull();
  cmd.ParamByIndex(base + 18).setAsLong() = c.suppressed ? 1 : 0;
  cmd.ParamByIndex(base + 19).setAsLong() = c.count;
  if (c.result == fmengine::kNoResult) {
    cmd.ParamByIndex(base + 20).setAsNull();
  } else {
    const char* name = fmengine::ResultName(c.result);
    cmd.ParamByIndex(base + 20).setAsString() =
        *name != '\0' ? std::string(name) : std::to_string(c.result);
  }
}

// Takes a pooled connection unless one is held.
bool AlarmLogWriter::Connect(std::string* error) {
  if (conn_.ptr() != nullptr) return true;
  auto* db = Orvafmdb::CDBMaintain::instance();
  try {
    tran_ = std::make_unique<FMAutoTransaction>(db->GetDBPool(),
                                                db->getConnPoolTimeOut());
    conn_ = tran_->getConn();
    return true;
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "AlarmLogWriter::Connect");
    *error = e.ErrText();
    // If getConn throws, tran_ is already set; dropping it lets the next call start from nothing.
    Disconnect();
    return false;
  }
}

void AlarmLogWriter::Disconnect() {
  // The statements were built on the raw connection pointer, so they go before the connection, and
  // the connection before the transaction object it came from.
  inserts_.clear();
  current_.Forget();
  conn_.reset();
  tran_.reset();
}

SACommand& AlarmLogWriter::Insert(size_t n, bool returning) {
  // The lookup creates an empty slot. If building the statement throws, the slot stays empty and
  // the next call builds it again.
  auto& slot = inserts_[{n, returning}];
  if (!slot) {
    std::string sql =
        "insert into tbl_alarm_log (Csn, Kind, GroupId, AlarmId, NeType, "
        "Severity, AckStatus, ClearStatus, AckUtcTime, Location, StoredAt, "
        "RunId, Stream, StreamLine, OccurTime, CorKind, CorRuleId, "
        "CorRootCsn, Suppressed, CorCount, CorResult) values ";
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) sql += ", ";
      sql += "(";
      for (int c = 0; c < kColumns; ++c) {
        if (c > 0) sql += ", ";
        // Names are unique across rows, from r0c0 to r0c20 and then r1c0 on, and appear in the
        // order in which Bind counts its indexes.
        sql += ":r" + std::to_string(k) + "c" + std::to_string(c);
      }
      sql += ")";
    }
    // Both backends: only the key's index, so that any other constraint
    // still refuses its row (and the row is set aside).
    sql +=
        " on conflict (Stream, StreamLine) where Stream is not null do "
        "nothing";
    if (returning) sql += " returning Stream, StreamLine";
    slot = std::make_unique<SACommand>(conn_.ptr(), sql);
    slot->setOption("PreFetchRows", static_cast<long>(n));
  }
  return *slot;
}

}  // namespace fmcorr
