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
  const int n =
      S()->getParamValueWithDefault("/orva/ifms/correlation/EngineNum", 1);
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
  // Asked once per rule copied or loaded: each thread keeps the value read
  // at the settings' current generation. The generation is read before the
  // value, so a cached value is never older than its generation.
  thread_local uint64_t cachedGeneration = UINT64_MAX;
  thread_local int cached = 0;
  OrvaSetting::Setting* settings = S();
  const uint64_t generation = settings->generation();
  if (generation != cachedGeneration) {
    cached = settings->getParamValueWithDefault(
        "/orva/ifms/correlation/ClassType", 0);
    cachedGeneration = generation;
  }
  return cached;
}

bool COrvaSettingOP::getIsSaveDB() {
  return S()->getParamValueWithDefault("/orva/ifms/correlation/IsSaveDB", 1) !=
         0;
}

int COrvaSettingOP::getOMCNeType(int& neType) {
  neType = S()->getParamValueWithDefault("/orva/ifms/omc/NeType", 0);
  return 0;
}
