#include "fmhost/orva_setting_op.h"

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
  auto* s = S();
  thread_local uint64_t gen = ~uint64_t{0};
  thread_local int value = 1;
  const uint64_t now = s->generation();
  if (now != gen) {
    value = s->getParamValueWithDefault("/orva/ifms/correlation/EngineNum", 1);
    gen = now;
  }
  const int n = value;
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
  return S()->getParamValueWithDefault("/orva/ifms/correlation/ClassType", 0);
}

bool COrvaSettingOP::getIsSaveDB() {
  return S()->getParamValueWithDefault("/orva/ifms/correlation/IsSaveDB", 1) !=
         0;
}

int COrvaSettingOP::getOMCNeType(int& neType) {
  // Read once per settings generation and thread, as
  // OMCAlarmSender::getRptBufBlkAlmID: the buffers ask with every batch.
  auto* s = S();
  thread_local uint64_t gen = ~uint64_t{0};
  thread_local int value = 0;
  const uint64_t now = s->generation();
  if (now != gen) {
    value = s->getParamValueWithDefault("/orva/ifms/omc/NeType", 0);
    gen = now;
  }
  neType = value;
  return 0;
}
