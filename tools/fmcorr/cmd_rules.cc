// fmcorr rules: the advanced correlation rules, through the rule store and
// the rule parser.
#include <cstdio>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <climits>

#include "arg_checks.h"
#include "commands.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmhost/central_cfg.h"
#include "fmhost/db_maintain.h"
#include "rule_file.h"
#include "rule_import.h"
#include "text_table.h"

namespace fmcorr {

namespace {

using Orvafm::CCorRuleLog;
using Orvafm::CorrelateRule_t;
using Orvafm::CRuleParser;
using Orvafm::RuleErrorMap;

using Orvafm::kResultOk;

// One instance, made in AddRulesCommands, backs all the subcommands that take arguments here. They
// can share `ids` and the rest because require_subcommand(1) lets one subcommand run per call, so
// the values of two commands cannot mix.
struct RulesArgs {
  std::vector<std::string> paths;
  std::vector<long> ids;
  std::string name;
  // -1 means the option was not given. The range checks on --period (from 1) and --priority (from
  // 0) keep a user from entering it, so the import can tell "not given" from a real 0 priority.
  int period = -1;
  int priority = -1;
  bool disabled = false;
  bool allowDuplicate = false;
};

// The rule store and parser live for one command; destroyed on the way out.
struct Library {
  Library() = default;
  ~Library() {
    // The parser goes first, then the store. Pointers obtained from either Instance() must not be
    // used once a Library has left scope.
    CRuleParser::Destroy();
    CCorRuleLog::Destroy();
  }
};

// The rule store, loaded: a CommandError with the reason when the database
// cannot be opened or the rule table cannot be read (an empty list would
// say there are no rules).
CCorRuleLog* Rules() {
  // Callers declare their Library before they call this, so the store is destroyed even when one
  // of the throws below ends the command.
  OpenDatabaseOrThrow();
  // Any error left by an earlier database call is dropped before the load, so that a failure here
  // is not explained with the text of an older one.
  Orvafmdb::CFMDBTools::clearLastError();
  CCorRuleLog* store = CCorRuleLog::Instance();
  const long rc = store->LoadResult();
  if (rc != kResultOk)
    throw CommandError("cannot read the rules from tbl_cor_rule (result " +
                       std::to_string(rc) + ")" + DatabaseSaid());
  return store;
}

// "7 (no such rule), 9 (no such rule)" for the failed identifiers.
std::string Failures(const RuleErrorMap& errors) {
  std::string out;
  // The result is grouped by code, not in the order the identifiers were typed, and an identifier
  // listed under two codes appears twice. An empty map gives an empty string.
  for (const auto& [code, ids] : errors)
    for (long id : ids) {
      if (!out.empty()) out += ", ";
      out += std::to_string(id) + " (" + Orvafm::RuleFailureText(code) + ")";
    }
  return out;
}

// Two alarms of group 3 with ids 100 and 101 become "(3,100) (3,101)". The separator is added
// before an element once something is there, so no space trails and an empty list gives an empty
// string.
std::string AlarmsText(const std::list<AlarmInfo_t>& alarms) {
  std::string s;
  for (const AlarmInfo_t& a : alarms) {
    if (!s.empty()) s += " ";
    s +=
        "(" + std::to_string(a.groupId) + "," + std::to_string(a.alarmId) + ")";
  }
  return s;
}

// Writes just the array value. Inside an object the caller must have written the key first, as
// WriteRule does; an empty list still yields an empty array, which keeps the member present.
void WriteAlarms(JsonWriter& w, const std::list<AlarmInfo_t>& alarms) {
  w.BeginArray();
  for (const AlarmInfo_t& a : alarms) {
    w.BeginObject();
    w.Field("group_id", a.groupId);
    w.Field("alarm_id", a.alarmId);
    w.EndObject();
  }
  w.EndArray();
}

// Shared by list and show so that both give a rule the same members. The XML is left to the
// caller's choice: PrintRules passes false to keep the list short, RunShow passes true.
void WriteRule(JsonWriter& w, const CorrelateRule_t& r, bool withXml) {
  w.BeginObject();
  w.Field("id", r.id.getRuleID());
  w.Field("name", r.ruleName);
  // Any value of ruleLoad other than 0 counts as enabled. The text output in PrintRules and
  // RunShow uses the same test, so the two formats agree.
  w.Field("enabled", r.ruleLoad != 0);
  w.Field("period", r.rulePeriod);
  w.Field("priority", r.rulePriority);
  w.Key("alarms");
  WriteAlarms(w, r.almInfos);
  w.Key("class_keys");
  // classKeys is copied into a list because WriteAlarms takes that container; RunShow does the
  // same for AlarmsText.
  WriteAlarms(w,
              std::list<AlarmInfo_t>(r.classKeys.begin(), r.classKeys.end()));
  if (withXml) w.Field("xml", r.xmlRule);
  w.EndObject();
}

void PrintRules(const Globals& g, const std::list<CorrelateRule_t>& rules) {
  // The JSON form is a bare array of rules, so no rules gives an empty array and not a missing
  // value. The early return keeps the table out of the JSON output.
  if (g.json) {
    JsonWriter w;
    w.BeginArray();
    for (const CorrelateRule_t& r : rules) WriteRule(w, r, false);
    w.EndArray();
    PrintJson(w);
    return;
  }
  TextTable t({"id", "name", "enabled", "period", "priority", "alarms"});
  t.AlignRight(0);
  t.AlignRight(3);
  t.AlignRight(4);
  for (const CorrelateRule_t& r : rules)
    t.AddRow({std::to_string(r.id.getRuleID()), r.ruleName,
              r.ruleLoad ? "yes" : "no", std::to_string(r.rulePeriod),
              std::to_string(r.rulePriority), AlarmsText(r.almInfos)});
  std::printf("%s", t.Render().c_str());
}

// Imports in three stages: settle the file list, load the store, then hand everything to
// ImportRuleFiles. A false return means the import as a whole was refused; single rules that were
// not stored come back inside the outcome and are reported below.
void RunImport(const Globals& g, const RulesArgs& a) {
  OpenOrThrow(g);
  // Declared before the first use of the store, so its destructor also runs on each throw that
  // follows. The other commands here follow the same order.
  Library lib;
  std::vector<std::string> files;
  std::string error;
  if (!ListRuleFiles(a.paths, &files, &error)) throw CommandError(error);
  // The count is taken on the expanded list, not on the arguments: one directory holding two rule
  // files is refused with --name, while one holding a single file is accepted.
  if (!a.name.empty() && files.size() != 1)
    throw UsageError("--name needs exactly one rule file");

  ImportOptions options;
  options.name = a.name;
  options.period = a.period;
  options.priority = a.priority;
  options.disabled = a.disabled;
  options.allowDuplicate = a.allowDuplicate;
  Rules();  // the database opens and the rule table reads
  ImportOutcome out;
  if (!ImportRuleFiles(files, options, &out, &error)) throw CommandError(error);

  // These four run in parallel: position i in each describes the same file. A negative id marks a
  // rule that was not imported, and the reason at that position says why. The loops below index
  // them together, so they must have equal lengths.
  const std::vector<std::string>& names = out.files;
  const std::vector<long>& got = out.ids;
  const std::vector<std::string>& why = out.reasons;
  const std::list<CorrelateRule_t>& rules = out.rules;
  std::string notImported;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] < 0)
      notImported +=
          (notImported.empty() ? "" : ", ") + names[i] + " (" + why[i] + ")";
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("result", out.result);
    // Walks the whole outcome once per call and keeps the entries whose state matches `done`. With
    // ids 12, -1, 13 the first call writes files 0 and 2 under "imported", the second writes file
    // 1 under "not_imported".
    auto list = [&](const char* key, bool done) {
      w.Key(key);
      w.BeginArray();
      auto r = rules.begin();
      // The list iterator advances in the loop header and not in the body, because the `continue`
      // below would otherwise leave it behind the index and pair a file with another rule's name.
      for (size_t i = 0; i < names.size(); ++i, ++r) {
        if ((got[i] >= 0) != done) continue;
        w.BeginObject();
        w.Field("file", names[i]);
        if (done) w.Field("id", got[i]);
        w.Field("name", r->ruleName);
        if (!done) w.Field("reason", why[i]);
        w.EndObject();
      }
      w.EndArray();
    };
    list("imported", true);
    list("not_imported", false);
    w.EndObject();
    PrintJson(w);
  } else {
    TextTable t({"id", "name", "file"});
    t.AlignRight(0);
    auto r = rules.begin();
    for (size_t i = 0; i < names.size(); ++i, ++r)
      t.AddRow(
          {got[i] < 0 ? "-" : std::to_string(got[i]), r->ruleName, names[i]});
    std::printf("%s", t.Render().c_str());
  }
  // Thrown after the output, so the user sees what was imported even when part of it failed. With
  // 2 of 3 stored the message starts "imported 2 of 3 rules; not imported: " and goes on with the
  // file and its reason; with none stored it starts "no rule imported".
  if (out.imported != rules.size())
    throw CommandError((out.imported == 0
                            ? std::string("no rule imported")
                            : "imported " + std::to_string(out.imported) +
                                  " of " + std::to_string(rules.size()) +
                                  " rules") +
                       "; not imported: " + notImported);
}

void RunList(const Globals& g) {
  OpenOrThrow(g);
  Library lib;
  std::list<CorrelateRule_t> rules;
  // Rules() throws when the table cannot be read, so this line is reached only with a loaded
  // store, and an empty output is not the sign of a failed load.
  Rules()->QueryRules(rules);
  PrintRules(g, rules);
}

void RunShow(const Globals& g, long id) {
  OpenOrThrow(g);
  Library lib;
  std::list<CorrelateRule_t> rules;
  // The store is loaded by now, so a result other than kResultOk is reported as an unknown
  // identifier. The front() below relies on kResultOk meaning that the list was filled.
  if (Rules()->GetRulesByIds({id}, rules) != kResultOk)
    throw CommandError("no rule " + std::to_string(id));
  const CorrelateRule_t& r = rules.front();
  if (g.json) {
    JsonWriter w;
    WriteRule(w, r, true);
    PrintJson(w);
    return;
  }
  // The last label ends without a line break on purpose: the second printf goes on in the same
  // line with the class keys, then leaves an empty line before the XML. The casts to int match the
  // %d conversions.
  std::printf(
      "id        %ld\nname      %s\nenabled   %s\nperiod    %d\n"
      "priority  %d\nalarms    %s\nclass keys ",
      r.id.getRuleID(), r.ruleName.c_str(), r.ruleLoad ? "yes" : "no",
      static_cast<int>(r.rulePeriod), static_cast<int>(r.rulePriority),
      AlarmsText(r.almInfos).c_str());
  std::printf(
      "%s\n\n%s\n",
      AlarmsText(std::list<AlarmInfo_t>(r.classKeys.begin(), r.classKeys.end()))
          .c_str(),
      r.xmlRule.c_str());
}

// Common ending of delete, enable and disable. `what` is used three times: as the JSON key of the
// successes, as the word before each identifier in text, and in the error "not deleted: ...". With
// ids 3, 7, 9 and an error for 7, the text shows "deleted 3" and "deleted 9", then the throw names
// 7.
void PrintChange(const Globals& g, const char* what, long rc,
                 const std::vector<long>& ids, const RuleErrorMap& errors) {
  // The per-code lists are flattened for lookup. An identifier counts as done when it stands in
  // none of them, so a store operation must list what it could not do or it is shown here as a
  // success.
  std::set<long> failed;
  for (const auto& [code, list] : errors)
    failed.insert(list.begin(), list.end());
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("result", rc);
    w.Key(what);
    w.BeginArray();
    for (long id : ids)
      if (!failed.count(id)) w.Int(id);
    w.EndArray();
    w.Key("failed");
    w.BeginObject();
    for (const auto& [code, list] : errors) {
      // JSON member names are strings, so the numeric code is converted; the identifiers under it
      // stay numbers.
      w.Key(std::to_string(code));
      w.BeginArray();
      for (long id : list) w.Int(id);
      w.EndArray();
    }
    w.EndObject();
    w.EndObject();
    PrintJson(w);
  } else {
    for (long id : ids)
      if (!failed.count(id)) std::printf("%s %ld\n", what, id);
  }
  // Comes last so that the successes are already printed when the command ends in an error.
  if (rc != kResultOk)
    throw CommandError(std::string("not ") + what + ": " + Failures(errors));
}

void RunDelete(const Globals& g, const std::vector<long>& ids) {
  OpenOrThrow(g);
  Library lib;
  RuleErrorMap errors;
  // The identifiers go to the store in one call, and the ones it could not delete come back in
  // `errors`. PrintChange works out the deleted ones from the difference.
  const long rc =
      Rules()->DelRules(std::list<long>(ids.begin(), ids.end()), errors);
  PrintChange(g, "deleted", rc, ids, errors);
}

// Reads each rule from the store, changes its ruleLoad and writes it back, so that UpdateRules
// gets complete rules in which the other fields keep their stored values. An unknown identifier
// does not stop the rest.
void RunEnable(const Globals& g, const std::vector<long>& ids, bool enable) {
  OpenOrThrow(g);
  Library lib;
  CCorRuleLog* store = Rules();
  RuleErrorMap errors;
  std::list<CorrelateRule_t> rules;
  for (long id : ids) {
    // A fresh list for each identifier makes sure that front() below is the rule just asked for
    // and not one from an earlier turn.
    std::list<CorrelateRule_t> one;
    if (store->GetRulesByIds({id}, one) != kResultOk) {
      // An identifier that was not found is filed under the same code as a failed update, so
      // PrintChange reports it together with the store's own failures.
      errors[Orvafm::kResultRuleNotUpdated].push_back(id);
      continue;
    }
    one.front().ruleLoad = enable ? 1 : 0;
    rules.push_back(one.front());
  }
  long rc = kResultOk;
  // With no rule found there is nothing to write, so the store is not called and rc stays
  // kResultOk until the next check.
  if (!rules.empty()) {
    std::list<CorrelateRule_t> loaded;
    rc = store->UpdateRules(rules, loaded, errors);
  }
  // Lookup failures do not show in rc. For ids 4 and 9, where 9 is unknown and 4 is updated, rc
  // would still be kResultOk; raising it to partial makes PrintChange throw and puts a non-ok
  // "result" in the JSON.
  if (!errors.empty() && rc == kResultOk) rc = Orvafm::kResultPartial;
  PrintChange(g, enable ? "enabled" : "disabled", rc, ids, errors);
}

// Writes one converted rule as an object with its objects, conditions and actions. Fields,
// operations and actions appear as their bare identifiers, without a name beside them.
void WriteFormal(JsonWriter& w, const Orvafm::RuleFormal_t& f) {
  w.BeginObject();
  w.Field("id", f.ruleId);
  w.Field("name", f.name);
  w.Field("load", f.load);
  w.Field("period", f.period);
  w.Field("priority", f.priority);
  w.Key("objects");
  w.BeginArray();
  for (const auto& o : f.content.objects) {
    w.BeginObject();
    w.Field("object", o.objectId);
    w.Field("group_id", o.alarm.groupId);
    w.Field("alarm_id", o.alarm.alarmId);
    w.EndObject();
  }
  w.EndArray();
  w.Key("conditions");
  w.BeginArray();
  for (const auto& c : f.content.conditions) {
    w.BeginObject();
    w.Field("object1", c.object1);
    w.Field("object2", c.object2);
    w.Field("field", c.fieldId);
    w.Field("prop1", c.propName1);
    w.Field("prop2", c.propName2);
    w.Field("operation", c.operationId);
    w.Field("value", c.value);
    w.EndObject();
  }
  w.EndArray();
  w.Key("actions");
  w.BeginArray();
  for (const auto& a : f.content.actions) {
    w.BeginObject();
    w.Field("action", a.actionId);
    w.Field("object", a.objectId);
    w.Field("value", a.value);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Converts stored rules and prints JSON whether or not --json was given. No identifiers means the
// whole store; with identifiers, the unknown ones are collected and the known ones are still
// converted.
void RunFormal(const Globals& g, const std::vector<long>& ids) {
  OpenOrThrow(g);
  Library lib;
  CCorRuleLog* store = Rules();
  std::list<CorrelateRule_t> rules;
  std::vector<long> missing;
  if (ids.empty()) {
    store->QueryRules(rules);
  } else {
    for (long id : ids) {
      std::list<CorrelateRule_t> one;
      // splice moves the found rule over without copying its XML and keeps the order in which the
      // identifiers were given.
      if (store->GetRulesByIds({id}, one) == kResultOk)
        rules.splice(rules.end(), one);
      else
        missing.push_back(id);
    }
  }
  std::list<Orvafm::RuleFormal_t> formal;
  RuleErrorMap errors;
  const long rc =
      CRuleParser::Instance()->XmlRuleToFormRule(rules, formal, errors);
  JsonWriter w;
  w.BeginObject();
  // This is the conversion's code alone. Unknown identifiers do not change it, so a reader of the
  // JSON must look at "missing" as well.
  w.Field("result", rc);
  w.Key("formal");
  w.BeginArray();
  for (const auto& f : formal) WriteFormal(w, f);
  w.EndArray();
  w.Key("failed");
  w.BeginObject();
  for (const auto& [code, list] : errors) {
    w.Key(std::to_string(code));
    w.BeginArray();
    for (long id : list) w.Int(id);
    w.EndArray();
  }
  w.EndObject();
  w.Key("missing");
  w.BeginArray();
  for (long id : missing) w.Int(id);
  w.EndArray();
  w.EndObject();
  PrintJson(w);
  // Unknown identifiers are named before conversion failures, and only one error can be thrown.
  // Nothing is lost when both occur, as "failed" and "missing" are already in the printed JSON.
  // For 4 and 9 missing the message is "no rule 4, 9".
  if (!missing.empty()) {
    std::string s;
    for (long id : missing) s += (s.empty() ? "" : ", ") + std::to_string(id);
    throw CommandError("no rule " + s);
  }
  if (rc != kResultOk)
    throw CommandError("rules that do not parse: " + Failures(errors));
}

// Works on the parser alone: Rules() is not called, so the rule table is not loaded for this
// command. The output is JSON whether or not --json was given.
void RunRestriction(const Globals& g) {
  OpenOrThrow(g);
  Library lib;
  Orvafm::RuleRestrict_t r;
  CRuleParser* p = CRuleParser::Instance();
  // A file that does not parse is an error, not the entries before the
  // parser stopped.
  if (!p->RestrictionError().empty())
    throw CommandError(
        "the rule-restriction file " +
        CCentralCfg::instance()->GetRuleRestrictFileName() + " (setting " +
        "/orva/ifms/correlation/RuleRestrictFile): " + p->RestrictionError());
  p->LoadFormRestriction(r);
  std::string xml;
  // The XML text is fetched just to find out whether the file could be read; an empty text is
  // taken as a failure. It is not printed, since the output comes from the parsed form in `r`.
  p->LoadXmlRestriction(xml);
  if (xml.empty())
    throw CommandError(
        "the rule-restriction file cannot be read (setting "
        "/orva/ifms/correlation/RuleRestrictFile; see the trace file)");
  JsonWriter w;
  // The three vocabularies share one element type, so one lambda writes them as arrays of id and
  // name. It must be called while the outer object is open.
  auto items = [&](const char* key,
                   const std::list<Orvafm::RestrictItem_t>& l) {
    w.Key(key);
    w.BeginArray();
    for (const auto& i : l) {
      w.BeginObject();
      w.Field("id", i.id);
      w.Field("name", i.name);
      w.EndObject();
    }
    w.EndArray();
  };
  w.BeginObject();
  items("fields", r.fieldList);
  items("operators", r.operatorList);
  items("actions", r.actionList);
  w.Key("condition_modes");
  w.BeginArray();
  for (const auto& m : r.conditionModeList) {
    w.BeginObject();
    w.Field("mode", m.modeId);
    w.Key("values");
    w.BeginArray();
    for (int32_t v : m.values) w.Int(v);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("action_modes");
  w.BeginArray();
  for (const auto& m : r.actionModeList) {
    w.BeginObject();
    w.Field("key", m.key);
    w.Field("value", m.value);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  PrintJson(w);
}

}  // namespace

// Only declares the commands. Parsing fills `args` and runs a callback, which stores the work in
// g.action for the caller to start later. `args` is captured by value because this function has
// returned by then; `g` is captured by reference and must outlive the action.
void AddRulesCommands(CLI::App& app, Globals& g) {
  auto* rules = app.add_subcommand(
      "rules",
      "Advanced correlation rules: import, list, show, delete, "
      "enable, disable, formal, restriction, test");
  rules->require_subcommand(1);
  auto args = std::make_shared<RulesArgs>();

  auto* imp = rules->add_subcommand(
      "import",
      "Import rules. Each file holds one rule's XML; its name, period, "
      "priority and whether it is enabled come from a comment in the file "
      "with lines 'name: ...', 'period: N', 'priority: N', 'enabled: 0|1' "
      "(defaults: the file name without .xml, 0, 0, 1), or from the options, "
      "which win. The alarms of the rule are its objects' (GroupID, "
      "AlarmID). A directory imports its *.xml files. Each rule is checked "
      "against the rule vocabulary (the rule-restriction file) and what the "
      "engines implement; its period must be 1 second or more. Nothing is "
      "imported when one file is refused, or when a rule would have the "
      "name or the XML text of a rule held or of another file given "
      "(unless --allow-duplicate)");
  imp->add_option("FILE", args->paths, "Rule files or directories")->required();
  imp->add_option("--name", args->name, "The rule's name (one file only)");
  // The lower bound of 1 differs from that of --priority, where 0 is accepted. The upper bound is
  // INT_MAX because the value is stored in an int.
  imp->add_option("--period", args->period, "The rule's period in seconds")
      ->check(InRange(1L, static_cast<long>(INT_MAX)));
  imp->add_option("--priority", args->priority, "The rule's priority")
      ->check(InRange(0L, static_cast<long>(INT_MAX)));
  imp->add_flag("--disabled", args->disabled, "Import the rules disabled");
  imp->add_flag("--allow-duplicate", args->allowDuplicate,
                "Import a rule even when a rule held, or another file "
                "given, has its name or its XML text (refused otherwise)");
  imp->callback([&g, args] { g.action = [&g, args] { RunImport(g, *args); }; });

  rules->add_subcommand("list", "List the rules")->callback([&g] {
    g.action = [&g] { RunList(g); };
  });

  auto* show = rules->add_subcommand("show", "Show one rule with its XML");
  // required() and expected(1) together guarantee one identifier, which the front() in the
  // callback below depends on.
  show->add_option("ID", args->ids, "The rule's identifier")
      ->required()
      ->expected(1);
  show->callback(
      [&g, args] { g.action = [&g, args] { RunShow(g, args->ids.front()); }; });

  auto* del = rules->add_subcommand("delete", "Delete rules");
  del->add_option("ID", args->ids, "Rule identifiers")->required();
  del->callback(
      [&g, args] { g.action = [&g, args] { RunDelete(g, args->ids); }; });

  auto* en = rules->add_subcommand("enable", "Enable rules");
  en->add_option("ID", args->ids, "Rule identifiers")->required();
  en->callback(
      [&g, args] { g.action = [&g, args] { RunEnable(g, args->ids, true); }; });
  auto* dis = rules->add_subcommand("disable", "Disable rules");
  dis->add_option("ID", args->ids, "Rule identifiers")->required();
  dis->callback([&g, args] {
    g.action = [&g, args] { RunEnable(g, args->ids, false); };
  });

  auto* formal = rules->add_subcommand(
      "formal",
      "Print the formal rules (all, or the identifiers given) as JSON, with "
      "the identifiers that failed to convert under their result codes");
  // Not required, unlike in the other commands that take identifiers: RunFormal reads an empty
  // list as a request for all the rules.
  formal->add_option("ID", args->ids, "Rule identifiers");
  formal->callback(
      [&g, args] { g.action = [&g, args] { RunFormal(g, args->ids); }; });

  rules
      ->add_subcommand("restriction",
                       "Print the parsed rule-restriction file as JSON")
      ->callback([&g] { g.action = [&g] { RunRestriction(g); }; });

  // The dry run has its own argument struct and registers itself on the same parent, so it falls
  // under the one-subcommand rule too.
  AddRulesTestCommand(rules, g);
}

}  // namespace fmcorr
