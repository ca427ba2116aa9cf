/*
 * Gathers audit records and stores them, one database row each. A tagFMAuditInfo fills its row
 * when constructed, takes the outcome from setResult and passes the row to CFMAudit::write in its
 * destructor, so the object's scope decides when the record is stored. write inserts through
 * InsertRow, counts stored and failed rows for the whole process, and traces the full text of a
 * row that was not stored.
 */
#include "fmhost/audit.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "fmhost/sqlapi.h"
#include "fmhost/text_utils.h"
#include "host_trace_text.h"

namespace {

// A text as one trace line: control characters are written as escapes.
std::string OneLine(const std::string& text) {
  // Quotes and backslashes are escaped too, so the end of a quoted value can be told from a quote
  // inside it. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Byte 0x1b, for example, becomes the four characters \x1b. c is unsigned; as a signed
        // char, bytes from 0x80 up would be negative and land here too.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

namespace Orvaaudit {

// A null user name is stored as an empty text, because a std::string cannot be built from a null
// pointer.
CommAuditInfo::CommAuditInfo(const SecurityToken& token,
                             const std::wstring& description,
                             const std::wstring& detail,
                             const std::wstring& targetLabel,
                             const std::wstring& auditClass, int sourceFlag,
                             int riskFlag)
    : m_userName(token.UserName.in() ? token.UserName.in() : ""),
      m_description(description),
      m_detail(detail),
      m_targetLabel(targetLabel),
      m_auditClass(auditClass),
      m_sourceFlag(sourceFlag),
      m_riskFlag(riskFlag) {}

}  // namespace Orvaaudit

// Also gives detail, class and category, which InsertRow does not store, so the trace of a lost
// row holds more than the table would.
std::string FMAuditRow_t::describe() const {
  return "time=" + std::to_string(logTime) + " user=" + OneLine(userName) +
         " operation=" + OneLine(operationName) +
         " description=" + OneLine(description) +
         " targetLabel=" + OneLine(targetLabel) + " target=" + OneLine(target) +
         " total=" + std::to_string(total) +
         " failed=" + std::to_string(failedCount) +
         " result=" + std::to_string(result) + " detail=" + OneLine(detail) +
         " class=" + OneLine(auditClass) +
         " category=" + std::to_string(category);
}

// Created at first use and never deleted, so records destroyed late in the process exit can still
// be written.
CFMAudit* CFMAudit::Instance() {
  static CFMAudit* audit = new CFMAudit;
  return audit;
}

const char* CFMAudit::tableName() { return "tbl_audit_log"; }

namespace {

// The values are bound as parameters instead of being put into the SQL text, so quotes in a name
// or description need no escaping.
int InsertRow(const FMAuditRow_t& row) {
  FMDB_CONNECTION_GUARD(Orvafm::kResultFailed);
  try {
    SACommand cmd(dbConn.ptr(),
                  std::string("insert into ") + CFMAudit::tableName() +
                      "(LogTime, UserName, OperationName, Description, "
                      "TargetLabel, Target, Total, FailedCount, Result) "
                      "values(:LogTime, :UserName, :OperationName, "
                      ":Description, :TargetLabel, :Target, :Total, "
                      ":FailedCount, :Result)");
    cmd.Param("LogTime").setAsLong() = static_cast<long>(row.logTime);
    cmd.Param("UserName").setAsString() = row.userName;
    cmd.Param("OperationName").setAsString() = row.operationName;
    cmd.Param("Description").setAsString() = row.description;
    cmd.Param("TargetLabel").setAsString() = row.targetLabel;
    cmd.Param("Target").setAsString() = row.target;
    cmd.Param("Total").setAsLong() = row.total;
    cmd.Param("FailedCount").setAsLong() = row.failedCount;
    cmd.Param("Result").setAsLong() = row.result;
    cmd.Execute();
    // An insert that raises no exception but does not report exactly one row counts as not stored.
    if (cmd.RowsAffected() != 1) return Orvafm::kResultFailed;
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "CFMAudit::write");
    return Orvafm::kResultFailed;
  }
  return Orvafm::kResultOk;
}

}  // namespace

namespace {
// Atomic, so that concurrent write calls lose no count.
std::atomic<long> g_auditWritten{0};
std::atomic<long> g_auditFailed{0};
}  // namespace

long CFMAudit::writtenCount() const { return g_auditWritten.load(); }
long CFMAudit::failedCount() const { return g_auditFailed.load(); }

int CFMAudit::write(const FMAuditRow_t& row) {
  int rc = InsertRow(row);
  ++(rc == Orvafm::kResultOk ? g_auditWritten : g_auditFailed);
  if (rc != Orvafm::kResultOk)
    fmhost_internal::TraceText(
        5, "CFMAudit::write: audit record not stored: " + row.describe());
  return rc;
}

// The texts are copied into the row here, so later changes to `info` do not reach the record. With
// a null `info` the user, description, label, detail and class stay empty.
tagFMAuditInfo::tagFMAuditInfo(unsigned total, unsigned category,
                               const std::wstring& target,
                               const std::string& operationName,
                               Orvaaudit::CommAuditInfo* info)
    : m_info(info) {
  // The record carries the time of construction, in whole seconds, not that of the insert.
  m_row.logTime = static_cast<int64_t>(std::time(nullptr));
  m_row.total = static_cast<long>(total);
  m_row.category = static_cast<long>(category);
  m_row.target = WstringToString(target);
  m_row.operationName = operationName;
  if (m_info) {
    m_row.userName = m_info->userName();
    m_row.description = WstringToString(m_info->description());
    m_row.targetLabel = WstringToString(m_info->targetLabel());
    m_row.detail = WstringToString(m_info->detail());
    m_row.auditClass = WstringToString(m_info->auditClass());
  }
}

// Takes effect only before destruction, when the row is written; a second call replaces the first
// result.
void tagFMAuditInfo::setResult(long result, unsigned failedCount) {
  m_row.result = result;
  m_row.failedCount = static_cast<long>(failedCount);
  m_resultSet = true;
}

tagFMAuditInfo::~tagFMAuditInfo() {
  // A record whose scope ends early, by a return or an exception before setResult, is stored as
  // failed.
  if (!m_resultSet) {
    m_row.result = Orvafm::kResultFailed;
    fmhost_internal::TraceText(
        5, "tagFMAuditInfo: record completed without a result: " +
               m_row.describe());
  }
  // An exception that leaves a destructor ends the process, so whatever write throws is caught
  // here.
  try {
    CFMAudit::Instance()->write(m_row);
  } catch (...) {
    fmhost_internal::TraceText(
        5, "CFMAudit::write: audit record not stored: " + m_row.describe());
  }
}
