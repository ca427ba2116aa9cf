// The host's current alarms: one row per alarm in a table of the library's
// database (tbl_cur_alm: Csn key, GroupId, AlarmId, Severity, AckStatus,
// ClearStatus, AckUtcTime, Location, NeType), created by CDBMaintain::Init.
//
//   CurAlmMgr* m = CurAlmMgr::instance("tbl_cur_alm");
//   m->addAlarm(alarm);
//   m->ackAlarm(csn, time(nullptr));
//   m->applyAckNotClearRules(&callback);
//
// Results: kResultOk (33000) done, kResultFailed (33002) failure (no
// connection, a failed statement, no row of that Csn); every failure is traced
// at level 5.
//
// Thread-safe: each operation takes its own pooled connection.
#ifndef FMHOST_CUR_ALM_MGR_H_
#define FMHOST_CUR_ALM_MGR_H_

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "fmhost/alm_record.h"
#include "fmhost/export.h"

class FMHOST_EXPORT CurAlmMgr {
 public:
  // Asked for each alarm; returns true and the alarm's new severity in the
  // long to change it, false to leave it.
  typedef bool (*AckNotClearCallback)(const AlmRecord_t& alarm, long& severity);

  // The manager of the table `tableName`, created on first use. Null (with
  // a level-5 trace) for a name that is not a plain SQL identifier (letters,
  // digits, '_', not starting with a digit).
  static CurAlmMgr* instance(const std::string& tableName);
  // Deletes every manager. REQUIRES: no other thread uses one.
  static void destroy();

  // Offers every current alarm, in Csn order, to `callback` on the calling
  // thread, as the alarms are read; then writes every new severity it
  // returned in one transaction, and returns only then. A failed read or
  // write changes no row (a read that fails part way has offered the
  // alarms before the failure). Alarms whose severity the callback leaves
  // as it is are not written. A severity is written only over the severity
  // the alarm had when it was read: an alarm whose severity changed
  // meanwhile (by another run of the rules in this or another process
  // sharing the table, or by a tool) keeps that change and is not counted,
  // so one alarm is never escalated twice.
  int applyAckNotClearRules(AckNotClearCallback callback);

  // For hosts and tools.
  // Adds an alarm; its Csn must be new.
  int addAlarm(const AlmRecord_t& alarm);
  // Marks the alarm acknowledged (AckStatus 1) at `ackUtcTime`.
  int ackAlarm(long csn, long ackUtcTime);
  // Marks the alarm cleared (ClearStatus 1).
  int clearAlarm(long csn);
  // Sets the alarm's severity.
  int setSeverity(long csn, char severity);
  // Removes the alarm.
  int removeAlarm(long csn);
  // Replaces `out` by every alarm, in Csn order.
  int listAlarms(std::vector<AlmRecord_t>& out);
  // The alarm of `csn` in `out`; kResultFailed (33002) when there is none.
  int getAlarm(long csn, AlmRecord_t& out);

  const std::string& tableName() const { return m_strTableName; }
  // Severities applyAckNotClearRules has changed in the table since the
  // manager was created.
  long escalatedCount() const { return m_escalated.load(); }

  CurAlmMgr(const CurAlmMgr&) = delete;
  CurAlmMgr& operator=(const CurAlmMgr&) = delete;

 private:
  explicit CurAlmMgr(const std::string& tableName);
  ~CurAlmMgr();
  int updateOne(const std::string& sql, long csn, const char* context,
                long value, bool withValue);
  int select(const std::string& where, long csn, std::vector<AlmRecord_t>& out);
  std::string selectText(const char* where) const;
  // A severity to write: the alarm, the severity read, the new one.
  struct SeverityChange {
    long csn;
    long was;
    long now;
  };
  int offerAlarms(AckNotClearCallback callback,
                  std::vector<SeverityChange>& changes);
  int writeSeverities(const std::vector<SeverityChange>& changes);

  std::string m_strTableName;
  std::atomic<long> m_escalated{0};
};

#endif  // FMHOST_CUR_ALM_MGR_H_
