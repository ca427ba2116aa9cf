#include "fmhost/orva_setting_op.h"

#include <cstdint>

#include "fmhost/setting.h"
#include "fmhost/trace.h"

namespace {
OrvaSetting::Setting* S() { return OrvaSetting::Setting::instance(); }

}  // namespace

COrvaSettingOP* COrvaSettingOP::instance() {
  static COrvaSettingOP* op = new COrvaSettingOP;
  return op;
}

int COrvaSettingOP::getCorEngineNum() {
  // Read once per settings generation and thread (the output buffer asks
  // under its mutex whenever it runs empty); the range check and its trace
  // stay with every call.
  thread_local OrvaSetting::CachedInt engines;
  const int n = engines.Get("/orva/ifms/correlation/EngineNum", 1);
  if (n >= 1 && n <= 5) return n;
  int level = 5, module = 16;
  auto* tc = Orvacommon::TraceClient::Instance();
  if (tc->checkValid(level, module)) {
    tc->trace(level, module,
              tc->setBody("COrvaSettingOP::getCorEngineNum, EngineNum %d out "
                          "of 1..5, clamped",
                          n));
  }
  return n < 1 ? 1 : 5;
}

int COrvaSettingOP::getCorEngineClassType() {
  // Asked once per rule copied or loaded.
  thread_local OrvaSetting::CachedInt classType;
  return classType.Get("/orva/ifms/correlation/ClassType", 0);
}

bool COrvaSettingOP::getIsSaveDB() {
  return S()->getParamValueWithDefault("/orva/ifms/correlation/IsSaveDB", 1) !=
         0;
}

int COrvaSettingOP::getOMCNeType(int& neType) {
  // The buffers ask with every batch.
  thread_local OrvaSetting::CachedInt cached;
  neType = cached.Get("/orva/ifms/omc/NeType", 0);
  return 0;
}
