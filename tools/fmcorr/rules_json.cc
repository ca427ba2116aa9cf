/*
 * Turns the advanced rules and the three lists of simple rules into JSON text in a single run of
 * one JsonWriter.
 */
#include "rules_json.h"

#include <algorithm>

#include "json_writer.h"

namespace fmcorr {

std::string RulesJson(const std::map<long, Orvafm::CorrelateRule_t>& advanced,
                      const std::vector<Orvafm::SimpleCorRule> (&simple)[3]) {
  // The order must match that of `simple`, as k picks both the key and the list.
  static const char* const kKinds[3] = {"frequency", "intermittent",
                                        "ack_not_cleared"};
  JsonWriter w;
  w.BeginObject();
  w.Key("advanced");
  w.BeginArray();
  // A std::map is walked in key order, so this list needs no sort.
  for (const auto& [id, r] : advanced) {
    w.BeginObject();
    w.Field("id", static_cast<int64_t>(id));
    w.Field("name", r.ruleName);
    w.Field("enabled", r.ruleLoad != 0);
    w.EndObject();
  }
  w.EndArray();
  for (int k = 0; k < 3; ++k) {
    // The input is const and unordered, so a copy is sorted: ids 7, 3, 5 are written as 3, 5, 7.
    std::vector<Orvafm::SimpleCorRule> rules = simple[k];
    std::sort(
        rules.begin(), rules.end(),
        [](const Orvafm::SimpleCorRule& a, const Orvafm::SimpleCorRule& b) {
          return a.RuleID < b.RuleID;
        });
    w.Key(kKinds[k]);
    w.BeginArray();
    for (const Orvafm::SimpleCorRule& r : rules) {
      w.BeginObject();
      w.Field("id", r.RuleID);
      w.Field("group", r.GroupID);
      w.Field("alarm", r.AlarmID);
      w.Field("enabled", r.Enabled != 0);
      w.Field("times", r.Times);
      w.Field("seconds", r.SecondTimes);
      w.Field("strategy", r.Strategy);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.str();
}

}  // namespace fmcorr
