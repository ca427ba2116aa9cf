/*
 * Holds a table name and a limit, and supplies a row count of zero.
 */
#include "fmhost/log_base.h"

#include "fm_correlate_common/result_code.h"

CLog::CLog() : m_nLimit(0) {}

CLog::~CLog() = default;

unsigned CLog::GetCnt() { return 0; }

long CLog::GetCntFromDB(unsigned& count) {
  // Takes the number from GetCnt; no query is made here.
  count = GetCnt();
  return Orvafm::kResultOk;
}

long CLog::Init(const std::string& tableName, int limit) {
  m_strTableName = tableName;
  m_nLimit = limit;
  return Orvafm::kResultOk;
}
