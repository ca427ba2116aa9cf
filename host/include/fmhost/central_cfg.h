// The host's central configuration, read from the settings store.
#ifndef FMHOST_CENTRAL_CFG_H_
#define FMHOST_CENTRAL_CFG_H_

#include <string>

#include "fmhost/export.h"

class FMHOST_EXPORT CCentralCfg {
 public:
  static CCentralCfg* instance();

  // kResultOk (33000) and the value when the key is set, kResultFailed (33002)
  // otherwise.
  int GetParamValue(const std::string& key, std::string& value);
  // Reads "/orva/ifms/correlation/MaxInterval": kResultOk (33000) and the value
  // as a decimal number, kResultFailed (33002) when unset (value untouched).
  int GetMaxInterval(long& value);
  // "/orva/ifms/correlation/RuleRestrictFile", empty when unset.
  std::string GetRuleRestrictFileName();

 private:
  CCentralCfg() = default;
};

#endif  // FMHOST_CENTRAL_CFG_H_
