#include "fmhost/central_cfg.h"

#include "fmhost/setting.h"
#include "fmhost/text_utils.h"

CCentralCfg* CCentralCfg::instance() {
  static CCentralCfg* cfg = new CCentralCfg;
  return cfg;
}

int CCentralCfg::GetParamValue(const std::string& key, std::string& value) {
  return OrvaSetting::Setting::instance()->getParamValue(key, value) == 0
             ? 33000
             : 33002;
}

int CCentralCfg::GetMaxInterval(long& value) {
  std::string text;
  if (GetParamValue("/orva/ifms/correlation/MaxInterval", text) != 33000)
    return 33002;
  value = LenientToInt32(text);
  return 33000;
}

std::string CCentralCfg::GetRuleRestrictFileName() {
  std::string path;
  GetParamValue("/orva/ifms/correlation/RuleRestrictFile", path);
  return path;
}
