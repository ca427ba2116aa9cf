// The host's engine settings, read from the settings store at each call
// (some are kept per thread until the store changes, see its generation).
#ifndef FMHOST_ORVA_SETTING_OP_H_
#define FMHOST_ORVA_SETTING_OP_H_

#include "fmhost/export.h"

class FMHOST_EXPORT COrvaSettingOP {
 public:
  static COrvaSettingOP* instance();

  // "/orva/ifms/correlation/EngineNum", default 1; a value outside 1..5 is
  // traced at level 5 and clamped into that range.
  int getCorEngineNum();
  // "/orva/ifms/correlation/ClassType", default 0.
  int getCorEngineClassType();
  // "/orva/ifms/correlation/IsSaveDB", default 1.
  bool getIsSaveDB();
  // "/orva/ifms/omc/NeType" (default 0) into `neType`; returns 0.
  int getOMCNeType(int& neType);

 private:
  COrvaSettingOP() = default;
};

#endif  // FMHOST_ORVA_SETTING_OP_H_
