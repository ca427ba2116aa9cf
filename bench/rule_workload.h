// Advanced rules as an administrator writes them, for the rule benchmarks:
// 5 objects (one root alarm, four correlative alarms), 4 conditions between
// the root and each correlative object, and 3 actions on the root object.
#ifndef FMCC_BENCH_RULE_WORKLOAD_H_
#define FMCC_BENCH_RULE_WORKLOAD_H_

#include <cstdint>
#include <list>
#include <random>
#include <string>

#include "fm_correlate_common/correlate_rule.h"

namespace fmcc_bench {

// Builds reproducible rule objects for benchmarks. A generator with a fixed seed supplies five
// group and alarm pairs per rule, which are written into the XML text and then repeated in the
// rule's own alarm list. Both places take the pairs from one array whose first entry is the root,
// so its order must stay the same between the two steps.
struct RuleAlarm {
  int32_t group;
  int32_t alarm;
};

// The XML text of a rule over these five alarms (root first).
inline std::string RuleXml(const RuleAlarm (&alarms)[5], uint32_t seed) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE RULE SYSTEM \"commini.dtd\">\n"
      "<RULE>\n"
      "  <DESC name=\"Head\">\n"
      "    <PARA key=\"Author\" value=\"noc-admin\"/>\n"
      "    <PARA key=\"Version\" value=\"3\"/>\n"
      "  </DESC>\n"
      "  <DESC name=\"RootObjectListAndAction\">\n"
      "    <DESC name=\"RootObjectList\">\n"
      "      <DESC name=\"1\">\n";
  x += "        <PARA key=\"GroupID\" value=\"" +
       std::to_string(alarms[0].group) + "\"/>\n";
  x += "        <PARA key=\"AlarmID\" value=\"" +
       std::to_string(alarms[0].alarm) + "\"/>\n";
  x += "      </DESC>\n    </DESC>\n    <DESC name=\"ActionList\">\n";
  const char* const actionValues[] = {"suppress", "raise-severity:2",
                                      "notify:noc-shift"};
  // All three actions repeat the same two keys, so only position ties a Value to the ActionID
  // before it.
  for (int a = 0; a < 3; ++a) {
    x += "      <PARA key=\"ActionID\" value=\"" + std::to_string(a + 1) +
         "\"/>\n";
    x += "      <PARA key=\"Value\" value=\"" + std::string(actionValues[a]) +
         "\"/>\n";
  }
  x += "    </DESC>\n  </DESC>\n"
       "  <DESC name=\"CorrelativeObjectListAndAction\">\n"
       "    <DESC name=\"CorrelativeObjectList\">\n";
  // Starts at 1 because the root already took name 1; the names written here are 2 to 5, which
  // Object2 in the conditions refers to.
  for (int o = 1; o < 5; ++o) {
    x += "      <DESC name=\"" + std::to_string(o + 1) + "\">\n";
    x += "        <PARA key=\"GroupID\" value=\"" +
         std::to_string(alarms[o].group) + "\"/>\n";
    x += "        <PARA key=\"AlarmID\" value=\"" +
         std::to_string(alarms[o].alarm) + "\"/>\n";
    x += "      </DESC>\n";
  }
  x += "    </DESC>\n  </DESC>\n  <DESC name=\"ConditionList\">\n";
  const char* const props[] = {"Slot", "Port", "NE", "Shelf"};
  for (int c = 0; c < 4; ++c) {
    x += "    <PARA key=\"Object1\" value=\"1\"/>\n";
    x +=
        "    <PARA key=\"Object2\" value=\"" + std::to_string(c + 2) + "\"/>\n";
    x +=
        "    <PARA key=\"FieldID\" value=\"" + std::to_string(5 + c) + "\"/>\n";
    x += "    <PARA key=\"PropName1\" value=\"" + std::string(props[c]) +
         "\"/>\n";
    x += "    <PARA key=\"PropName2\" value=\"" + std::string(props[c]) +
         "\"/>\n";
    // Stays within 1 to 3 and steps with c: seed 7 gives 2, 3, 1, 2.
    x += "    <PARA key=\"OperationID\" value=\"" +
         std::to_string(1 + (seed + c) % 3) + "\"/>\n";
    // Shifting the seed varies the value between conditions, within 0 to 59: seed 200 gives 20,
    // 40, 50, 25.
    x += "    <PARA key=\"Value\" value=\"" + std::to_string((seed >> c) % 60) +
         "\"/>\n";
  }
  x += "  </DESC>\n</RULE>\n";
  return x;
}

// `n` stored rules with identifiers 1..n, made from a fixed seed.
inline std::list<Orvafm::CorrelateRule_t> MakeRules(std::size_t n) {
  std::list<Orvafm::CorrelateRule_t> rules;
  // The order of draws is part of the workload: ten for the alarms, then one for the XML seed. An
  // added or moved draw changes the rules that follow, while a smaller n yields a prefix of the
  // same list.
  std::mt19937 rng(7301);
  for (std::size_t i = 0; i < n; ++i) {
    RuleAlarm alarms[5];
    for (auto& a : alarms) {
      a.group = static_cast<int32_t>(1 + rng() % 40);
      a.alarm = static_cast<int32_t>(1000 + rng() % 9000);
    }
    // Declared inside the loop so that almInfos starts empty for each rule.
    Orvafm::CorrelateRule_t r;
    r.id.setAdvRuleID(static_cast<long>(i + 1));
    r.ruleName = "link-down root cause " + std::to_string(i + 1);
    r.xmlRule = RuleXml(alarms, static_cast<uint32_t>(rng()));
    r.hmRule = "If alarm " + std::to_string(alarms[0].alarm) +
               " is raised, alarms on the same slot within 60 s are its "
               "consequences.";
    for (const auto& a : alarms)
      r.almInfos.push_back(AlarmInfo_t(a.group, a.alarm));
    r.rulePeriod = 60;
    // Identifiers 1, 11, 21 and so on get 0. As 10 is a multiple of 5, those rules also have
    // priority 0.
    r.ruleLoad = (i % 10 == 0) ? 0 : 1;
    r.rulePriority = static_cast<int32_t>(i % 5);
    rules.push_back(r);
  }
  return rules;
}

}  // namespace fmcc_bench

#endif  // FMCC_BENCH_RULE_WORKLOAD_H_
