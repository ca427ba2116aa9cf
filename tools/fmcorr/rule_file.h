// A rule file for `fmcorr rules import`: one rule's XML text, with its
// name, period, priority and enabled flag in the first XML comment as
// lines "name: ...", "period: N", "priority: N", "enabled: 0|1" (other
// lines of the comment are free text).
#ifndef FMCORR_RULE_FILE_H_
#define FMCORR_RULE_FILE_H_

#include <list>
#include <string>

#include "fm_correlate_common/rule_content.h"
#include "fmhost/alarm_info.h"

namespace fmcorr {

struct RuleFile {
  std::string xml;   // the whole text, as the rule's XML
  std::string name;  // default: the name handed to ReadRuleFile
  int period = 0;
  int priority = 0;
  bool enabled = true;
};

// Reads the header of `text`. False with `error` for an empty text, or a
// header value that is not a number of 0 or more (enabled: 0 or 1) or an
// empty name.
bool ReadRuleFile(const std::string& text, const std::string& defaultName,
                  RuleFile* out, std::string* error);

// The alarms of a rule: its objects' (group id, alarm id), in object order,
// each once.
std::list<AlarmInfo_t> RuleAlarms(const Orvafm::RuleContent_t& content);

}  // namespace fmcorr

#endif  // FMCORR_RULE_FILE_H_
