// The host's base class of the stores that keep a table's rows in memory.
//
// A store records, through Init, the name of its table and a limit on its
// rows; the count operations report how many records it holds. Not
// thread-safe: Init is called once while the store is being created, before
// it is shared.
#ifndef FMHOST_LOG_BASE_H_
#define FMHOST_LOG_BASE_H_

#include <string>

#include "fmhost/export.h"

class FMHOST_EXPORT CLog {
 public:
  CLog();
  virtual ~CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // Number of records the store holds in memory; the base holds none.
  virtual unsigned GetCnt();
  // Number of records the store's table holds, into `count`. The base keeps no
  // connection of its own: it sets `count` to GetCnt() and returns
  // kResultOk (33000). A store that reads its count from the table overrides
  // this.
  virtual long GetCntFromDB(unsigned& count);

  // Records the table name and the row limit; returns kResultOk (33000).
  long Init(const std::string& tableName, int limit);

  const std::string& GetTableName() const { return m_strTableName; }
  int GetLimit() const { return m_nLimit; }

 protected:
  std::string m_strTableName;
  int m_nLimit;
};

#endif  // FMHOST_LOG_BASE_H_
