/*
 * Builds one shared object on first use, loads it from the central configuration and hands out its
 * pointer until it is destroyed. Creation and destruction share one mutex. Loading fetches the
 * database object first, then the settings, and stops at the first step that fails.
 */
#include "fm_correlate_common/correlate_maintain.h"

#include <ace/Guard_T.h>

#include "fm_correlate_common/result_code.h"
#include "fm_trace.h"
#include "fmhost/central_cfg.h"
#include "fmhost/db_maintain.h"
#include "fmhost/text_utils.h"

namespace Orvafm {

CCorrelateMaintain* volatile CCorrelateMaintain::m_pInstance = nullptr;
ACE_Thread_Mutex CCorrelateMaintain::m_mtxInst;

CCorrelateMaintain::CCorrelateMaintain()
    : m_pDBMaintain(nullptr), m_lMaxInterval(10), m_bEngineSwitch(true) {
  FM_FUNC_TRACE("CCorrelateMaintain::CCorrelateMaintain");
}

CCorrelateMaintain::~CCorrelateMaintain() {
  FM_FUNC_TRACE("CCorrelateMaintain::~CCorrelateMaintain");
}

CCorrelateMaintain* CCorrelateMaintain::Instance() {
  if (m_pInstance == nullptr) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_mtxInst);
    if (m_pInstance == nullptr) {
      // Init() runs with m_mtxInst held and before the pointer is stored, so it must not call
      // Instance(), which would still find null and ask for the same mutex.
      CCorrelateMaintain* p = new CCorrelateMaintain;
      p->Init();  // a failure is traced; the defaults stay
      m_pInstance = p;
    }
  }
  return m_pInstance;
}

// Pointers handed out earlier dangle after this; a later Instance() builds and loads a new object.
void CCorrelateMaintain::Destroy() {
  FM_FUNC_TRACE("CCorrelateMaintain::Destroy");
  ACE_Guard<ACE_Thread_Mutex> guard(m_mtxInst);
  if (m_pInstance != nullptr) {
    delete m_pInstance;
    m_pInstance = nullptr;
  }
}

// Values stored before a failing step stay: if EngineSwitch reads as 0 and GetMaxInterval then
// fails, the switch is already false when kResultFailed is returned.
int CCorrelateMaintain::Init() {
  m_pDBMaintain = Orvafmdb::CDBMaintain::instance();
  if (m_pDBMaintain == nullptr) {
    FM_TRACE(5, "CCorrelateMaintain::Init g_DBMaintain == 0!");
    return kResultFailed;
  }
  CCentralCfg* cfg = CCentralCfg::instance();
  if (cfg->GetParamValue("/orva/ifms/fmdb/tables/SIMPLE_RULE/name",
                         m_strSpecifyEventRepeatTable) != 33000) {
    FM_TRACE(5,
             "CCorrelateMaintain::Init get m_strSpecifyEventRepeatTable fail!");
    return kResultFailed;
  }
  std::string engineSwitch;
  if (cfg->GetParamValue("/orva/ifms/correlation/EngineSwitch", engineSwitch) !=
      kResultOk) {
    FM_TRACE(5, "CCorrelateMaintain::Init get EngineSwitch fail!");
    return kResultFailed;
  }
  const int32_t value = LenientToInt32(engineSwitch);
  if (value == 1) {
    m_bEngineSwitch = true;
  } else if (value == 0) {
    m_bEngineSwitch = false;
  } else {
    // A value such as 2 leaves the switch as it was, true on a new object, and the interval below
    // is not read.
    FM_TRACE(5, "CCorrelateMaintain::Init EngineSwitch is not 0/1!");
    return kResultFailed;
  }
  if (cfg->GetMaxInterval(m_lMaxInterval) != kResultOk) {
    FM_TRACE(
        5,
        "CCorrelateMaintain::Init g_CfgFile->GetMaxInterval(m_lMaxInterval)"
        " fail!");
    return kResultFailed;
  }
  size_t flashAlarms = 0;
  {
    ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(m_lockFlashAlarms);
    flashAlarms = m_setFlashAlarms.size();
  }
  FM_TRACE(
      3,
      "CCorrelateMaintain::Init, fault flash alarms and event repeat alarm "
      "size:%d",
      static_cast<int>(flashAlarms));
  return kResultOk;
}

}  // namespace Orvafm
