#include "fmhost/cur_alm_mgr.h"

#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "fmhost/sqlapi.h"
#include "fmhost/trace.h"

namespace {

using Orvafm::kResultFailed;
using Orvafm::kResultOk;

void Trace(int level, const std::string& text) {
  int module = 16;
  auto* tc = Orvacommon::TraceClient::Instance();
  if (tc->checkValid(level, module))
    tc->trace(level, module, tc->setBodyEx(text));
}

bool IsIdentifier(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  if (std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, CurAlmMgr*> byTable;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // never destroyed
  return *r;
}

const char kColumns[] =
    "Csn, GroupId, AlarmId, Severity, AckStatus, ClearStatus, AckUtcTime, "
    "Location, NeType";

// The columns of a select of kColumns, each looked up once; the fields read
// the current row.
struct AlarmColumns {
  explicit AlarmColumns(SACommand& cmd)
      : csn(cmd.Field("Csn")),
        groupId(cmd.Field("GroupId")),
        alarmId(cmd.Field("AlarmId")),
        severity(cmd.Field("Severity")),
        ackStatus(cmd.Field("AckStatus")),
        clearStatus(cmd.Field("ClearStatus")),
        ackUtcTime(cmd.Field("AckUtcTime")),
        location(cmd.Field("Location")),
        neType(cmd.Field("NeType")) {}

  // Fills `a` in place, its location through `text`: a record and a text
  // used again for row after row allocate nothing once they are large
  // enough.
  void ReadInto(AlmRecord_t& a, std::string& text) const {
    a.setCsn(csn.asLong());
    a.setGroupId(groupId.asLong());
    a.setAlarmId(alarmId.asLong());
    a.setSeverity(static_cast<char>(severity.asLong()));
    a.setAckStatus(static_cast<char>(ackStatus.asLong()));
    a.setClearStatus(static_cast<char>(clearStatus.asLong()));
    a.setAckUtcTime(ackUtcTime.asLong());
    location.readString(&text);
    a.setLocation(text);
    a.setNeType(neType.asLong());
  }

  SAField& csn;
  SAField& groupId;
  SAField& alarmId;
  SAField& severity;
  SAField& ackStatus;
  SAField& clearStatus;
  SAField& ackUtcTime;
  SAField& location;
  SAField& neType;
};

}  // namespace

CurAlmMgr* CurAlmMgr::instance(const std::string& tableName) {
  if (!IsIdentifier(tableName)) {
    Trace(5, "CurAlmMgr::instance: bad table name");
    return nullptr;
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  CurAlmMgr*& m = r.byTable[tableName];
  if (m == nullptr) m = new CurAlmMgr(tableName);
  return m;
}

void CurAlmMgr::destroy() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  for (auto& kv : r.byTable) delete kv.second;
  r.byTable.clear();
}

CurAlmMgr::CurAlmMgr(const std::string& tableName)
    : m_strTableName(tableName) {}

CurAlmMgr::~CurAlmMgr() = default;

int CurAlmMgr::applyAckNotClearRules(AckNotClearCallback callback) {
  if (callback == nullptr) return kResultFailed;
  std::vector<SeverityChange> changes;
  const int rc = offerAlarms(callback, changes);
  if (rc != kResultOk) return rc;
  if (changes.empty()) return kResultOk;
  return writeSeverities(changes);
}

std::string CurAlmMgr::selectText(const char* where) const {
  return std::string("select ") + kColumns + " from " + m_strTableName + where +
         " order by Csn";
}

// The alarms are offered as they are read, through one record: the walk
// keeps no copy of the table.
int CurAlmMgr::offerAlarms(AckNotClearCallback callback,
                           std::vector<SeverityChange>& changes) {
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(), selectText(""));
    cmd.setOption("PreFetchRows", 200L);
    cmd.Execute();
    const AlarmColumns columns(cmd);
    AlmRecord_t a;
    std::string text;
    while (cmd.FetchNext()) {
      columns.ReadInto(a, text);
      const long was = a.getSeverity();
      long severity = was;
      if (callback(a, severity))
        changes.push_back(SeverityChange{a.getCsn(), was, severity});
    }
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CurAlmMgr::select");
    return kResultFailed;
  }
  return kResultOk;
}

int CurAlmMgr::writeSeverities(const std::vector<SeverityChange>& changes) {
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    Orvafmdb::CTransGuard tran(dbConn);
    tran.begin_tran();
    // One text for every row, so that it is prepared once.
    // Written over the severity read only: a row another writer changed
    // since (its update committed, or waited for) is left as it is.
    SACommand cmd(dbConn.ptr(),
                  "update " + m_strTableName +
                      " set Severity = :sev where Csn = :csn and Severity = "
                      ":was");
    SAParam& sev = cmd.Param("sev");
    SAParam& csn = cmd.Param("csn");
    SAParam& was = cmd.Param("was");
    long changed = 0;
    for (const SeverityChange& c : changes) {
      sev.setAsLong() = c.now;
      csn.setAsLong() = c.csn;
      was.setAsLong() = c.was;
      // An alarm removed or changed meanwhile changes no row.
      cmd.Execute();
      changed += cmd.RowsAffected() > 0 ? 1 : 0;
    }
    tran.commit_tran();
    m_escalated += changed;
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CurAlmMgr::applyAckNotClearRules");
    return kResultFailed;
  }
  return kResultOk;
}

int CurAlmMgr::addAlarm(const AlmRecord_t& a) {
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(),
                  "insert into " + m_strTableName + "(" + kColumns +
                      ") values(:csn, :grp, :alm, :sev, :ack, :clr, :ackt, "
                      ":loc, :ne)");
    cmd.Param("csn").setAsLong() = a.getCsn();
    cmd.Param("grp").setAsLong() = a.getGroupId();
    cmd.Param("alm").setAsLong() = a.getAlarmId();
    cmd.Param("sev").setAsLong() = a.getSeverity();
    cmd.Param("ack").setAsLong() = a.getAckStatus();
    cmd.Param("clr").setAsLong() = a.getClearStatus();
    cmd.Param("ackt").setAsLong() = a.getAckUtcTime();
    cmd.Param("loc").setAsString() = a.getLocation();
    cmd.Param("ne").setAsLong() = a.getNeType();
    cmd.Execute();
    if (cmd.RowsAffected() == 1) return kResultOk;
    Trace(5, "CurAlmMgr::addAlarm: no row added");
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CurAlmMgr::addAlarm");
  }
  return kResultFailed;
}

int CurAlmMgr::updateOne(const std::string& sql, long csn, const char* context,
                         long value, bool withValue) {
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(), sql);
    if (withValue) cmd.Param("v").setAsLong() = value;
    cmd.Param("csn").setAsLong() = csn;
    cmd.Execute();
    if (cmd.RowsAffected() == 1) return kResultOk;
    Trace(5, std::string(context) + ": no alarm of Csn " + std::to_string(csn));
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, context);
  }
  return kResultFailed;
}

int CurAlmMgr::ackAlarm(long csn, long ackUtcTime) {
  return updateOne("update " + m_strTableName +
                       " set AckStatus = 1, AckUtcTime = :v where Csn = :csn",
                   csn, "CurAlmMgr::ackAlarm", ackUtcTime, true);
}

int CurAlmMgr::clearAlarm(long csn) {
  return updateOne(
      "update " + m_strTableName + " set ClearStatus = 1 where Csn = :csn", csn,
      "CurAlmMgr::clearAlarm", 0, false);
}

int CurAlmMgr::setSeverity(long csn, char severity) {
  return updateOne(
      "update " + m_strTableName + " set Severity = :v where Csn = :csn", csn,
      "CurAlmMgr::setSeverity", severity, true);
}

int CurAlmMgr::removeAlarm(long csn) {
  return updateOne("delete from " + m_strTableName + " where Csn = :csn", csn,
                   "CurAlmMgr::removeAlarm", 0, false);
}

int CurAlmMgr::listAlarms(std::vector<AlmRecord_t>& out) {
  return select(std::string(), 0, out);
}

int CurAlmMgr::getAlarm(long csn, AlmRecord_t& out) {
  std::vector<AlmRecord_t> rows;
  const int rc = select(" where Csn = :csn", csn, rows);
  if (rc != kResultOk) return rc;
  if (rows.empty()) {
    Trace(5, "CurAlmMgr::getAlarm: no alarm of Csn " + std::to_string(csn));
    return kResultFailed;
  }
  out = rows.front();
  return kResultOk;
}

int CurAlmMgr::select(const std::string& where, long csn,
                      std::vector<AlmRecord_t>& out) {
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(), selectText(where.c_str()));
    if (!where.empty()) cmd.Param("csn").setAsLong() = csn;
    cmd.setOption("PreFetchRows", 200L);
    cmd.Execute();
    std::vector<AlmRecord_t> rows;
    const AlarmColumns columns(cmd);
    std::string text;
    while (cmd.FetchNext()) {
      rows.emplace_back();
      columns.ReadInto(rows.back(), text);
    }
    out.swap(rows);
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CurAlmMgr::select");
    return kResultFailed;
  }
  return kResultOk;
}
