/*
 * Reads correlation settings through the Setting service and turns its zero-for-success answer
 * into kResultOk or kResultFailed.
 */
#include "fmhost/central_cfg.h"

#include "fm_correlate_common/result_code.h"
#include "fmhost/setting.h"
#include "fmhost/text_utils.h"

CCentralCfg* CCentralCfg::instance() {
  static CCentralCfg* cfg = new CCentralCfg;
  return cfg;
}

int CCentralCfg::GetParamValue(const std::string& key, std::string& value) {
  return OrvaSetting::Setting::instance()->getParamValue(key, value) == 0
             ? Orvafm::kResultOk
             : Orvafm::kResultFailed;
}

// `value` stays untouched when the setting cannot be read. A text without leading digits gives 0
// and still counts as success.
int CCentralCfg::GetMaxInterval(long& value) {
  std::string text;
  if (GetParamValue("/orva/ifms/correlation/MaxInterval", text) !=
      Orvafm::kResultOk)
    return Orvafm::kResultFailed;
  value = LenientToInt32(text);
  return Orvafm::kResultOk;
}

std::string CCentralCfg::GetRuleRestrictFileName() {
  std::string path;
  GetParamValue("/orva/ifms/correlation/RuleRestrictFile", path);
  return path;
}
