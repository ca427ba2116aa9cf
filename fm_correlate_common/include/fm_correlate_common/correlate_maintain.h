// CCorrelateMaintain: the correlation settings read once at start-up (the
// engine switch, the simple-rule table name, the maximum interval), and
// two collections that the host's correlation code fills and reads.
//
// Thread safety: Instance and Destroy are serialised by a class mutex;
// Destroy must not overlap any use of the object. The settings do not
// change after creation and are read without a lock. Each collection is
// read under its lock taken for reading and changed under it taken for
// writing.
#ifndef FM_CORRELATE_COMMON_CORRELATE_MAINTAIN_H_
#define FM_CORRELATE_COMMON_CORRELATE_MAINTAIN_H_

#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <set>
#include <string>

#include "fm_correlate_common/export.h"
#include "fmhost/alarm_info.h"

namespace Orvafmdb {
class CDBMaintain;
}

namespace Orvafm {

class FMCC_EXPORT CCorrelateMaintain {
 public:
  // The singleton, created and initialised on first use (a failed Init is
  // traced and leaves the defaults: switch on, interval 10).
  static CCorrelateMaintain* Instance();
  static void Destroy();

  // Reads the settings; kResultOk (33000), or kResultFailed (33002) at the
  // first failing step.
  int Init();

  // Whether the correlation engine is switched on.
  bool GetEngineSwitchTag() const { return m_bEngineSwitch; }
  // "/orva/ifms/fmdb/tables/SIMPLE_RULE/name"; empty when unreadable.
  const std::string& GetSpecifyEventRepeatTable() const {
    return m_strSpecifyEventRepeatTable;
  }
  long GetMaxInterval() const { return m_lMaxInterval; }

  // Rule identifiers kept by the host's correlation code.
  // REQUIRES: GetCorRuleIdLock() held (reading or writing).
  std::set<long>& GetCorRuleIds() { return m_setCorRuleIds; }
  ACE_RW_Thread_Mutex& GetCorRuleIdLock() { return m_lockCorRuleIds; }

  // The fault-flash and event-repeat alarms.
  // REQUIRES: GetFlashAlarmLock() held (reading or writing).
  std::set<AlarmInfo_t>& GetFlashAlarms() { return m_setFlashAlarms; }
  ACE_RW_Thread_Mutex& GetFlashAlarmLock() { return m_lockFlashAlarms; }

 private:
  CCorrelateMaintain();
  ~CCorrelateMaintain();
  CCorrelateMaintain(const CCorrelateMaintain&) = delete;
  CCorrelateMaintain& operator=(const CCorrelateMaintain&) = delete;

  Orvafmdb::CDBMaintain* m_pDBMaintain;
  std::string m_strSpecifyEventRepeatTable;
  long m_lMaxInterval;
  std::set<long> m_setCorRuleIds;
  ACE_RW_Thread_Mutex m_lockCorRuleIds;
  bool m_bEngineSwitch;
  std::set<AlarmInfo_t> m_setFlashAlarms;
  ACE_RW_Thread_Mutex m_lockFlashAlarms;

  static CCorrelateMaintain* volatile m_pInstance;
  static ACE_Thread_Mutex m_mtxInst;
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_CORRELATE_MAINTAIN_H_
