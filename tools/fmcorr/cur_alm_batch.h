// What a batch of stored alarm records does to the current alarms
// (tbl_cur_alm), folded into one change per alarm (Csn) and applied with a
// few statements.
//
// Taken in the order added, a record that is not suppressed
//  - of kind 1 (a raise) enters its alarm: a row with the record's fields
//    (Csn, GroupId, AlarmId, Severity, AckStatus, ClearStatus, AckUtcTime,
//    Location, NeType), inserted or replacing the row of the same Csn;
//  - of kind 2 (an acknowledgement) sets AckStatus 1 and AckUtcTime (the
//    record's acknowledgement time);
//  - of kind 20 (a change) sets Severity;
//  - of kind 9 (a clear) removes the row.
// A suppressed record, and a record of any other kind, changes nothing;
// an acknowledgement or change of an alarm without a row changes nothing.
// The folded changes have the same effect as the records applied one by
// one in that order.
//
//   CurAlmBatch batch;
//   for (each stored record r, in order) batch.Add(r);
//   batch.Apply(conn);  // inside the transaction that stored them
//
// Not thread-safe. The statements are kept prepared on the connection of
// the last Apply until Forget.
#ifndef FMCORR_CUR_ALM_BATCH_H_
#define FMCORR_CUR_ALM_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fmhost/alm_record.h"
#include "fmhost/sqlapi.h"

namespace fmcorr {

class CurAlmBatch {
 public:
  CurAlmBatch();
  ~CurAlmBatch();
  CurAlmBatch(const CurAlmBatch&) = delete;
  CurAlmBatch& operator=(const CurAlmBatch&) = delete;

  // Adds what `record` does after the records added before.
  void Add(const AlmRecord_t& record);
  bool empty() const { return changes_.empty(); }
  // Forgets the changes added (not the statements).
  void Clear();

  // Writes the changes on `conn` (in the caller's transaction, if any) and
  // clears them. Throws SAException; the changes are kept then.
  void Apply(SAConnection* conn);

  // Drops the prepared statements (before their connection is given back).
  void Forget();

 private:
  // The change of one alarm.
  struct Change {
    enum Kind { kPut, kRemove, kModify } kind = kModify;
    int32_t csn = 0;
    // kPut: the row. kModify: what to set.
    int32_t groupId = 0, alarmId = 0, neType = 0;
    int severity = 0, ackStatus = 0, clearStatus = 0;
    int64_t ackUtcTime = 0;
    std::string location;
    bool setAck = false;       // kModify
    bool setSeverity = false;  // kModify
  };

  SACommand& Statement(int which, size_t rows);
  void ApplyRemoves(const std::vector<const Change*>& removes);
  void ApplyPuts(const std::vector<const Change*>& puts);
  void ApplyModifies(const std::vector<const Change*>& modifies);

  std::vector<Change> changes_;
  std::unordered_map<int32_t, size_t> byCsn_;  // index into changes_
  SAConnection* conn_ = nullptr;
  // (statement, rows) -> the command on conn_.
  std::map<std::pair<int, size_t>, std::unique_ptr<SACommand>> statements_;
};

}  // namespace fmcorr

#endif  // FMCORR_CUR_ALM_BATCH_H_
