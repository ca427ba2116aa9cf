// The output stage's store: rows of tbl_alarm_log, written on one pooled
// connection held for the run, each with the run's id, and the current
// alarms (tbl_cur_alm) kept from the rows stored.
//
// A row holds the record's fields, when it was stored (StoredAt, UTC
// seconds), the run, the record's key (Stream, StreamLine) when it has one
// (KeyedRecord), its occurrence time (OccurTime, milliseconds since 1970
// UTC; NULL when the record has none) and what the correlation engine
// decided for it (AlmRecord_t::getCorrelation): CorKind, CorRuleId,
// CorRootCsn (NULL without a root), Suppressed (0 or 1), CorCount and
// CorResult (fmengine::ResultName; a code without a name as its number;
// NULL for none). A record whose key the table holds already is passed
// over: the insert skips it and it is counted as a duplicate. A record
// without a key is always stored, so a record the engine makes itself
// must not carry the key of the record it came from.
//
// In the same transaction as each batch of rows, every row actually stored
// (not one passed over) changes tbl_cur_alm (CurAlmBatch): a raise enters
// the alarm, an acknowledgement, a change and a clear act on it, and a
// suppressed record changes nothing. A batch is stored with its changes or
// not at all; a record whose change the database refuses for what it holds
// is refused as its row would be.
//
// An SQLite database is watched: before and after each committed batch,
// and whenever CheckFile is called, the file at the database's path must
// still be the file the run started on (same device and inode), and its
// connection's file must still be that path's and begin with an SQLite
// header (SAConnection::fileIntact). These cost a few system calls, no
// statement and no lock, next to a commit's sync. A file deleted, replaced
// or overwritten is lost for good: the rows the run committed into it are
// no longer stored (storedLost), and every later write fails at once with
// the reason, the records staying with the caller. A database put back at
// the path is another file and is not written to.
//
// Not thread-safe: one writer belongs to the output thread of one run.
#ifndef FMCORR_ALARM_LOG_WRITER_H_
#define FMCORR_ALARM_LOG_WRITER_H_

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alarm_pipeline.h"
#include "cur_alm_batch.h"
#include "fmhost/alm_record.h"
#include "fmhost/db_maintain.h"
#include "fmhost/sqlapi.h"

namespace fmcorr {

// A record with its origin, for a source that hears when it is done and
// whose records carry a key. The buffers hold it as any other record.
struct KeyedRecord : AlmRecord_t {
  RecordOrigin origin;
};

// Records the start of a run in tbl_run (now, and `command`) and returns
// its id, which is greater than 0, or 0 with `error`. The ids come from the
// table's own counter: runs that start at once, in any processes, get
// different ones. CDBMaintain must be initialised.
long StartRun(const std::string& command, std::string* error);

class AlarmLogWriter {
 public:
  // Starts the run in tbl_run. Throws CommandError when the database cannot
  // be opened or the run cannot be recorded.
  explicit AlarmLogWriter(const std::string& command);
  ~AlarmLogWriter();
  AlarmLogWriter(const AlarmLogWriter&) = delete;
  AlarmLogWriter& operator=(const AlarmLogWriter&) = delete;

  long runId() const { return runId_; }

  // True once the database file was found gone or broken; `lostWhy` says
  // how, storedLost how many rows committed by the run went with it.
  bool lost() const { return !lostWhy_.empty(); }
  const std::string& lostWhy() const { return lostWhy_; }
  long storedLost() const { return storedLost_; }

  // Looks at the database file now; false once it is lost (see above).
  bool CheckFile();

  // The rows of the run. Throws CommandError when the table cannot be read.
  long CountRows();

  // A row the table would not take for what it holds, and why.
  struct Refusal {
    AlmRecordPtr record;
    std::string why;
  };

  // Stores `rows`, in order, in one transaction. When the database refuses
  // the batch for what a row holds (a value it cannot store, a constraint:
  // the SQL layer's kConstraintViolation, kDataException and kLimitExceeded,
  // fmhost/sqlapi.h), the rows are written one by one: those it refuses go to
  // `refused`, in order, the others are stored. True when every row is
  // stored, passed over as a duplicate or in `refused`; `rows` is then
  // empty. False with `error` when the database cannot be reached or
  // written for any other reason: `rows` then holds exactly the records
  // neither stored, passed over nor refused; `*stored` and `*duplicates`
  // count those done before. The connection is then given back, and the
  // next call takes one again (the pool reopens a connection that no
  // longer answers).
  bool Write(std::vector<AlmRecordPtr>* rows, std::vector<Refusal>* refused,
             long* stored, long* duplicates, std::string* error);

 private:
  bool WriteBatch(const AlmRecordPtr* rows, size_t n, bool* content,
                  long* passed, std::string* error);
  bool WriteBatchOnce(const AlmRecordPtr* rows, size_t n, bool* content,
                      long* passed, std::string* error);
  // Binds the values of `r` as row `k` of `cmd`.
  void Bind(SACommand& cmd, size_t k, const AlmRecord_t& r, long now);
  bool Connect(std::string* error);
  void Disconnect();
  // The insert statement of `n` rows, made once per size; with `returning`
  // it names the keys of the rows it stored.
  SACommand& Insert(size_t n, bool returning);

  long runId_ = 0;
  // The SQLite file of the run and its identity at the start; empty for a
  // server database.
  std::string file_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string lostWhy_;
  long storedInFile_ = 0;  // rows committed into file_ and still there
  long storedLost_ = 0;
  std::unique_ptr<FMAutoTransaction> tran_;
  SAPooledConnection conn_;
  std::map<std::pair<size_t, bool>, std::unique_ptr<SACommand>> inserts_;
  CurAlmBatch current_;
  // Per insert statement: which of its rows were stored.
  std::vector<bool> storedRow_;
};

}  // namespace fmcorr

#endif  // FMCORR_ALARM_LOG_WRITER_H_
