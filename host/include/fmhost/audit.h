// The host audit log: one row of tbl_audit_log per audited operation.
//
//   auto* info = new Orvaaudit::CommAuditInfo(token, description, L"",
//                                             targetLabel, L"ifms_audit", 0,
//                                             0);
//   {
//     tagFMAuditInfo record(total, 8, target, "Add_Alarm_Freq_Rule", info);
//     record.setResult(Orvafm::kResultPartial, failed);
//   }  // the row is written here
//
// A record is written when it is destroyed. The columns: LogTime (UTC
// seconds), UserName (the token's user name), OperationName, Description,
// TargetLabel, Target, Total, FailedCount, Result; texts are UTF-8. Every
// value is sent as a bound parameter. A record that cannot be written is
// traced at level 5 with all its columns, so that no record is lost
// silently. The access key of the token is never copied into a record,
// traced or stored.
#ifndef FMHOST_AUDIT_H_
#define FMHOST_AUDIT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "fmhost/export.h"
#include "fmhost_idl/simple_correlation.hh"

// The identity of the remote interface's caller.
using SecurityToken = FmIdl::SecurityToken;

namespace Orvaaudit {

// Who did what, with the texts shown in the log.
class FMHOST_EXPORT CommAuditInfo {
 public:
  // Copies the user name of `token` (never its access key). `detail`,
  // `auditClass` and the two numbers are kept with the record (traced when
  // it cannot be stored); the log table has no column for them.
  CommAuditInfo(const SecurityToken& token, const std::wstring& description,
                const std::wstring& detail, const std::wstring& targetLabel,
                const std::wstring& auditClass, int sourceFlag, int riskFlag);

  const std::string& userName() const { return m_userName; }
  const std::wstring& description() const { return m_description; }
  const std::wstring& detail() const { return m_detail; }
  const std::wstring& targetLabel() const { return m_targetLabel; }
  const std::wstring& auditClass() const { return m_auditClass; }
  int sourceFlag() const { return m_sourceFlag; }
  int riskFlag() const { return m_riskFlag; }

 private:
  std::string m_userName;
  std::wstring m_description;
  std::wstring m_detail;
  std::wstring m_targetLabel;
  std::wstring m_auditClass;
  int m_sourceFlag;
  int m_riskFlag;
};

}  // namespace Orvaaudit

// One finished audit row, as written to tbl_audit_log.
struct FMHOST_EXPORT FMAuditRow_t {
  int64_t logTime = 0;  // UTC seconds since 1970
  std::string userName;
  std::string operationName;
  std::string description;
  std::string targetLabel;
  std::string target;
  long total = 0;
  long failedCount = 0;
  long result = 0;
  // Kept with the record but not stored (see CommAuditInfo).
  std::string detail;
  std::string auditClass;
  long category = 0;

  // "time=... user=... operation=... ..." on one line, for traces.
  std::string describe() const;
};

// The audit service.
class FMHOST_EXPORT CFMAudit {
 public:
  // The process-wide service; never destroyed.
  static CFMAudit* Instance();

  // Writes one row. kResultOk (33000), or kResultFailed (33002) after a level-5
  // trace of the whole row (no database connection, or the insert failed).
  int write(const FMAuditRow_t& row);

  // The table rows are written to ("tbl_audit_log").
  static const char* tableName();

  // Rows written, and rows that could not be written, since the process
  // started (for a host's metrics).
  long writtenCount() const;
  long failedCount() const;

 private:
  CFMAudit() = default;
};

// An audit record under way; written when destroyed.
struct FMHOST_EXPORT tagFMAuditInfo {
  // Takes `info` over (deletes it); a null `info` gives an empty user name
  // and empty texts. `category` is kept with the record (see FMAuditRow_t).
  tagFMAuditInfo(unsigned total, unsigned category, const std::wstring& target,
                 const std::string& operationName,
                 Orvaaudit::CommAuditInfo* info);
  // Writes the record through CFMAudit. A record whose result was never set is
  // written with kResultFailed (33002) and a level-5 trace saying so.
  ~tagFMAuditInfo();
  tagFMAuditInfo(const tagFMAuditInfo&) = delete;
  tagFMAuditInfo& operator=(const tagFMAuditInfo&) = delete;

  // Completes the record: the result code and how many of the total failed.
  void setResult(long result, unsigned failedCount);

 private:
  std::unique_ptr<Orvaaudit::CommAuditInfo> m_info;
  FMAuditRow_t m_row;
  bool m_resultSet = false;
};

#endif  // FMHOST_AUDIT_H_
