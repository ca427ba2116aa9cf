// fmcorr rules test: a dry run of a recorded stream through the engines
// with the current rules, and what each rule did with it.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arg_checks.h"
#include "commands.h"
#include "correlation_report.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmcorr_engine/result.h"
#include "fmcorr_engine/rule_set.h"
#include "fmhost/db_maintain.h"
#include "fmhost/orva_setting_op.h"
#include "report_page.h"
#include "rule_alarms.h"
#include "rules_test.h"
#include "run_report.h"
#include "simple_rules.h"
#include "text_table.h"
#include "timeline.h"

namespace fmcorr {

namespace {

using fmengine::RuleSet;
using Orvafm::kResultOk;

// Decisions listed per rule, and refused lines listed, without --json.
constexpr size_t kDecisionsShown = 20;
constexpr size_t kRefusedShown = 50;

// Filled by the command line and read by RunTest. It is held through a shared_ptr, since the
// parser writes into these fields after the function that declared the options has returned.
struct TestArgs {
  std::string file;
  std::vector<std::string> rules;  // --rule
  int32_t explainCsn = 0;
  // Kept to ask count() whether --explain was given. The value in explainCsn cannot tell, because
  // 0 and negative numbers are accepted as CSNs.
  CLI::Option* explain = nullptr;
  int engines = 0;     // 0: the setting
  std::string report;  // --report FILE.html
};

// One --rule value: ID or advanced:ID (an advanced rule), frequency:ID,
// intermittent:ID. False with `why` for another form.
bool ParseRuleRef(const std::string& text, int32_t* kind, int32_t* id,
                  std::string* why) {
  // The text is split at the first colon: "frequency:12" gives "frequency" and "12", while "12"
  // has no word and means an advanced rule. `*kind` is set before the number is checked, so the
  // outputs count only when the function returns true.
  const size_t colon = text.find(':');
  const std::string word =
      colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string number =
      colon == std::string::npos ? text : text.substr(colon + 1);
  // The missing colon is tested, not the empty word. ":12" has an empty word too, but it has a
  // colon and so ends in the last branch as a bad form.
  if (colon == std::string::npos || word == "advanced")
    *kind = fmengine::kAdvancedRule;
  else if (word == "frequency")
    *kind = fmengine::kFrequencyRule;
  else if (word == "intermittent")
    *kind = fmengine::kIntermittentRule;
  else if (word == "ack") {
    *why =
        "ack rules act on the current alarms, not on a stream: '" + text + "'";
    return false;
  } else {
    *why = "must be ID, advanced:ID, frequency:ID or intermittent:ID, not '" +
           text + "'";
    return false;
  }
  char* end = nullptr;
  // strtol alone is too lenient: it skips leading blanks and takes a sign. The digit test below
  // refuses " 5" and "+5", the check of `end` refuses "5x", and "frequency:1:2" fails as well, as
  // its number part is "1:2".
  const long v = std::strtol(number.c_str(), &end, 10);
  if (number.empty() || *end != '\0' || v < 1 || v > INT32_MAX ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    *why = "'" + text + "': the rule id must be a whole number from 1 to " +
           std::to_string(INT32_MAX);
    return false;
  }
  *id = static_cast<int32_t>(v);
  return true;
}

// Lets the command line refuse a bad --rule value while it is being parsed. An empty string means
// accepted, and other text is the message shown. The parsed values are dropped here; Selection
// parses the text again.
CLI::Validator RuleRef() {
  return CLI::Validator(
      [](std::string& in) {
        int32_t kind = 0, id = 0;
        std::string why;
        return ParseRuleRef(in, &kind, &id, &why) ? std::string() : why;
      },
      "RULE");
}

// Turns the --rule values into the three identifier sets that RuleSet::Load takes. Without values
// `all` is true and the sets stay empty. A rule named twice counts once, because the identifiers
// are inserted into sets.
fmengine::RuleSelection Selection(const std::vector<std::string>& refs) {
  fmengine::RuleSelection s;
  s.all = refs.empty();
  for (const std::string& r : refs) {
    int32_t kind = 0, id = 0;
    std::string why;
    // The option's validator has applied the same parser already, so this throw guards callers
    // that pass unchecked text.
    if (!ParseRuleRef(r, &kind, &id, &why)) throw UsageError("--rule: " + why);
    if (kind == fmengine::kAdvancedRule)
      s.advanced.insert(id);
    else if (kind == fmengine::kFrequencyRule)
      s.frequency.insert(id);
    else
      s.intermittent.insert(id);
  }
  return s;
}

// The stores the rule set is loaded from live for one command.
struct Stores {
  // Destroys what RuleSet::Load and Missing use, on a normal end and on a throw alike.
  ~Stores() {
    Orvafm::CRuleParser::Destroy();
    Orvafm::CCorRuleLog::Destroy();
    DestroySimpleStores();
  }
};

// The rules named by --rule that the stores do not hold ("advanced rule 9,
// frequency rule 4", or empty), and those that are disabled (a line each
// in `disabled`). The stores are loaded (RuleSet::Load did).
std::string Missing(const fmengine::RuleSelection& s,
                    std::vector<std::string>* disabled) {
  std::string out;
  // Sorts one named rule into three cases: not held goes into the returned text, held but disabled
  // becomes a note, held and enabled adds nothing. A disabled rule therefore does not stop the
  // test, while an absent one makes RunTest throw.
  auto look = [&](const char* kind, int32_t id, bool held, bool enabled) {
    const std::string label = std::string(kind) + " rule " + std::to_string(id);
    if (!held)
      out += (out.empty() ? "" : ", ") + label;
    else if (!enabled)
      disabled->push_back(label + ": disabled, not tested (enable it first)");
  };
  for (int32_t id : s.advanced) {
    std::list<Orvafm::CorrelateRule_t> one;
    const bool held =
        Orvafm::CCorRuleLog::Instance()->GetRulesByIds({id}, one) == kResultOk;
    // `held` is tested first because `one` may be empty when the lookup failed, and front() on an
    // empty list is undefined.
    look("advanced", id, held, held && one.front().ruleLoad != 0);
  }
  // Kind 1 is matched with the frequency set and kind 2 with the intermittent set, as the choice
  // in the inner loop shows.
  for (int kind : {1, 2}) {
    std::vector<Orvafm::SimpleCorRule> rules;
    SimpleStore(kind)->getAllRules(rules);
    // The map separates two answers that a plain list of enabled rules would merge: no entry means
    // the store lacks the rule, an entry of false means it is there but disabled.
    std::map<int32_t, bool> enabled;
    for (const auto& r : rules) enabled[r.RuleID] = r.Enabled != 0;
    for (int32_t id : kind == 1 ? s.frequency : s.intermittent) {
      auto e = enabled.find(id);
      look(SimpleKindName(kind), id, e != enabled.end(),
           e != enabled.end() && e->second);
    }
  }
  return out;
}

// Kinds without a word of their own fall through to "record", so an unlisted kind still prints
// something readable.
const char* RecordKindWord(int32_t kind) {
  switch (kind) {
    case 1:
      return "raise";
    case 2:
      return "ack";
    case 9:
      return "clear";
    case 20:
      return "change";
  }
  return "record";
}

// Milliseconds since 1970 as "2024-05-01 10:00:00.123 UTC".
std::string UtcText(int64_t ms) { return AlarmTimeText(ms) + " UTC"; }

// Three decimals, for JSON.
double Milli(double v) {
  // The cast cuts off and does not round: 1.2349 becomes 1234 and then 1.234.
  return static_cast<double>(static_cast<long>(v * 1000)) / 1000;
}

// Everything the three outputs need: RunTest fills it, then WriteJson, PrintText and WriteReport
// read it without changing it. That keeps the JSON, the text and the page on the same figures.
struct Report {
  std::string what;  // the file's name, or "stdin"
  int engines = 0;
  bool all = true;   // every enabled rule, not only those of --rule
  size_t rules = 0;  // rules in the set
  std::vector<std::string> skipped;
  RuleNames names;
  RulesTestResult result;
  bool explain = false;
  int32_t explainCsn = 0;
  std::string whyNone;  // with explain and no explanation: why

  double Rate() const {
    // A run too short to measure would divide by zero, so it reports a rate of 0. As an example,
    // 5000 records in 2 seconds give 2500.
    return result.seconds > 0
               ? static_cast<double>(result.records) / result.seconds
               : 0;
  }
};

// Why no rule explained a record of the alarm asked about.
std::string WhyNone(const RuleSet& set, const RulesTestResult& r, bool all) {
  // The reasons are tried from the widest to the narrowest: the alarm never came, no rule names
  // it, or rules name it but none looked. The identity is read after this check, since it has a
  // meaning only once a record with the CSN was seen.
  if (r.explainRecords == 0) return "it is not in the stream";
  const int32_t g = r.explainGroup, a = r.explainAlarm;
  const std::string identity =
      "(" + std::to_string(g) + ", " + std::to_string(a) + ")";
  const std::vector<int>* roots = set.RootRulesOf(g, a);
  const std::vector<int>* cors = set.CorrelativeRulesOf(g, a);
  // The root and correlative lookups can give null or an empty vector, and both count as no rule.
  // The simple rules are looked up separately because they are held by kind and identity.
  const bool named =
      (roots != nullptr && !roots->empty()) ||
      (cors != nullptr && !cors->empty()) ||
      set.SimpleRuleOf(fmengine::kFrequencyRule, g, a) != nullptr ||
      set.SimpleRuleOf(fmengine::kIntermittentRule, g, a) != nullptr;
  // With --rule the set holds a selection, so the wording says "named by --rule": another rule
  // outside the selection may well name the alarm.
  if (!named)
    return "no rule " + std::string(all ? "" : "named by --rule ") +
           "names its alarm identity " + identity;
  return "rules name its alarm identity " + identity +
         ", yet none looked at its records";
}

// The rules to report on: those with figures and those that decided.
std::set<std::pair<int32_t, int32_t>> RulesOf(const RulesTestResult& r) {
  // A set of (kind, id) pairs removes duplicates and fixes the order of the output: by kind, then
  // by id. Both sources are needed, since a rule can have figures without a decision in the list,
  // and the reverse is allowed for.
  std::set<std::pair<int32_t, int32_t>> out;
  for (const auto& [key, f] : r.stats.byRule) out.insert(key);
  for (const RuleDecision& d : r.decisions)
    if (d.correlation.ruleKind != 0)
      out.insert({d.correlation.ruleKind, d.correlation.ruleId});
  return out;
}

// The kind's word, or null for none.
void RuleKind(JsonWriter& w, int32_t kind) {
  if (kind == 0)
    w.Null();
  else
    w.String(fmengine::RuleKindName(kind));
}

// The summary for --json, into `w`; the report page's summary pairs are
// its members (JsonWriter::CollectPairs).
void WriteJson(JsonWriter& w, const Report& rep) {
  const RulesTestResult& r = rep.result;
  w.BeginObject();
  w.Field("records", r.records);
  w.Key("refused");
  w.BeginArray();
  for (const std::string& s : r.refused) w.String(s);
  w.EndArray();
  w.Field("engines", rep.engines);
  w.Field("seconds", Milli(r.seconds));
  w.Field("records_per_second", static_cast<int64_t>(rep.Rate()));
  w.Field("late", r.stats.late);
  w.Key("skipped");
  w.BeginArray();
  for (const std::string& s : rep.skipped) w.String(s);
  w.EndArray();
  // Adds its members straight into the object that is open here, so it must stay between
  // BeginObject and EndObject and its member names must not clash with those written around it.
  WriteCorrelationMembers(w, r.stats, rep.names);
  w.Key("decisions");
  w.BeginArray();
  for (const RuleDecision& d : r.decisions) {
    const AlmCorrelation_t& c = d.correlation;
    w.BeginObject();
    w.Key("line");
    // A line number that is not positive is written as null, so a reader cannot take it for a
    // place in the file.
    if (d.line > 0)
      w.Int(d.line);
    else
      w.Null();
    w.Field("csn", d.csn);
    w.Field("kind", d.kind);
    w.Field("result", fmengine::ResultName(c.result));
    w.Key("rule_kind");
    RuleKind(w, c.ruleKind);
    w.Field("rule_id", c.ruleId);
    w.Key("root_csn");
    // null, and not 0, stands for "no root"; a CSN of 0 would look like a real one.
    if (c.hasRoot)
      w.Int(c.rootCsn);
    else
      w.Null();
    w.Field("suppressed", c.suppressed);
    w.Field("count", c.count);
    w.EndObject();
  }
  w.EndArray();
  if (rep.explain) {
    w.Key("explain");
    w.BeginObject();
    w.Field("csn", rep.explainCsn);
    w.Field("records", r.explainRecords);
    w.Key("lines");
    w.BeginArray();
    for (const fmengine::Explanation& x : r.explanations) {
      w.BeginObject();
      w.Field("kind", x.recordKind);
      w.Field("time", x.timeMs);
      w.Key("rule_kind");
      RuleKind(w, x.ruleKind);
      w.Field("rule_id", x.ruleId);
      w.Field("text", x.text);
      w.EndObject();
    }
    w.EndArray();
    // "none" is present only when "lines" is empty, so its presence tells a reader that no rule
    // explained the alarm.
    if (r.explanations.empty()) w.Field("none", rep.whyNone);
    w.EndObject();
  }
  w.EndObject();
}

// The report page of the dry run: its timeline on the records' own time,
// the summary pairs of its JSON, the rules with the alarms they decided.
void WriteReport(const std::string& path, const Report& rep,
                 const Timeline& timeline,
                 std::vector<std::pair<std::string, std::string>> pairs) {
  // Both limits, per rule and in total, are set when the log is made, because a long stream can
  // decide far more alarms than a page can show.
  RuleAlarmLog alarms(kReportMaxAlarmsPerRule, kReportMaxAlarms);
  for (const RuleDecision& d : rep.result.decisions)
    if (d.correlation.ruleKind != 0)
      alarms.Add(d.correlation.ruleKind, d.correlation.ruleId,
                 {d.csn, d.occurMs, d.correlation.result});
  ReportInput in;
  in.title = "fmcorr rules test";
  in.what = "dry run of " + rep.what + ", " + std::to_string(rep.engines) +
            " engine" + (rep.engines == 1 ? "" : "s") +
            ", on the records' own time (no buffers)";
  in.timeline = timeline.Snapshot();
  // `pairs` is taken by value and moved on, so the caller gives up its copy and the summary is not
  // duplicated.
  in.summary = std::move(pairs);
  in.rules = ReportRules(rep.result.stats, rep.names, alarms.Snapshot());
  WriteReportFile(path, RenderReportPage(in));
}

void PrintFigures(const char* label, const fmengine::RuleFigures& f) {
  std::printf(
      "%s: matched %ld, correlated %ld, suppressed %ld, episodes %ld, held "
      "%ld, released %ld, generated %ld\n",
      label, f.matched, f.correlated, f.suppressed, f.episodes, f.held,
      f.released, f.generated);
}

// The decisions of one rule (or of none: kind 0), the first
// kDecisionsShown of them.
void PrintDecisions(const std::vector<const RuleDecision*>& ds) {
  if (ds.empty()) {
    std::printf("  no alarm decided\n");
    return;
  }
  TextTable t(
      {"line", "csn", "record", "result", "root", "count", "suppressed"});
  // Line, csn, root and count hold numbers and are aligned right; the other three columns are
  // words.
  for (size_t c : {0, 1, 4, 5}) t.AlignRight(c);
  for (size_t i = 0; i < ds.size() && i < kDecisionsShown; ++i) {
    const RuleDecision& d = *ds[i];
    const AlmCorrelation_t& c = d.correlation;
    t.AddRow({d.line > 0 ? std::to_string(d.line) : "-", std::to_string(d.csn),
              RecordKindWord(d.kind), fmengine::ResultName(c.result),
              c.hasRoot ? std::to_string(c.rootCsn) : "-",
              std::to_string(c.count), c.suppressed ? "yes" : ""});
  }
  std::string table = t.Render();
  // Indented under the rule's line.
  std::string out;
  // Puts two spaces before each line of the finished table: "a\nb\n" becomes "  a\n  b\n". The
  // loop relies on the last line ending in a line break too, as `at` is moved to just past the one
  // found.
  for (size_t at = 0; at < table.size();) {
    const size_t end = table.find('\n', at);
    out += "  " + table.substr(at, end - at + 1);
    at = end + 1;
  }
  std::printf("%s", out.c_str());
  // The rest is counted, not dropped silently: 25 decisions print 20 rows and "and 5 more".
  if (ds.size() > kDecisionsShown)
    std::printf("  and %zu more\n", ds.size() - kDecisionsShown);
}

void PrintText(const Report& rep) {
  const RulesTestResult& r = rep.result;
  for (const std::string& s : rep.skipped)
    std::printf("skipped %s\n", s.c_str());
  std::printf(
      "rules test of %s: %ld record%s, %d engine%s, %ld late, %.2f s (%.0f "
      "records/s)\n",
      rep.what.c_str(), r.records, r.records == 1 ? "" : "s", rep.engines,
      rep.engines == 1 ? "" : "s", r.stats.late, r.seconds, rep.Rate());
  if (rep.rules == 0)
    std::printf("no rule to test: %s\n",
                rep.all ? "no enabled rule the engines can run"
                        : "none of those named the engines can run");
  std::printf("%s", KindTable(r.stats).c_str());

  // Groups the decisions by rule and keeps their order within a group. The map holds pointers into
  // rep.result, which must not change while this function runs.
  std::map<std::pair<int32_t, int32_t>, std::vector<const RuleDecision*>> by;
  for (const RuleDecision& d : r.decisions)
    by[{d.correlation.ruleKind, d.correlation.ruleId}].push_back(&d);
  for (const auto& key : RulesOf(r)) {
    std::printf("\n");
    // A rule that has decisions but no figures is printed with default figures, so its decisions
    // are not lost from the output.
    auto f = r.stats.byRule.find(key);
    PrintFigures(
        RuleLabel(key.first, key.second, rep.names).c_str(),
        f == r.stats.byRule.end() ? fmengine::RuleFigures() : f->second);
    // The lookup creates an empty group for a rule that has figures but no decisions, and
    // PrintDecisions then says "no alarm decided". The loop after this one passes over such
    // groups, as it takes kind 0 alone.
    PrintDecisions(by[key]);
  }
  // Records marked without a rule (late ones).
  for (const auto& [key, ds] : by) {
    if (key.first != 0) continue;
    std::printf("\nwithout a rule: %zu records\n", ds.size());
    PrintDecisions(ds);
  }
  // Prints the first 50 refused lines. With 120 of them the message below counts the other 70 and
  // points to --json, which lists them in full.
  for (size_t i = 0; i < r.refused.size() && i < kRefusedShown; ++i)
    std::printf("refused %s\n", r.refused[i].c_str());
  if (r.refused.size() > kRefusedShown)
    std::printf("... and %zu more refused lines (all of them with --json)\n",
                r.refused.size() - kRefusedShown);
  // The explanation is the last section, so nothing that applies without --explain may be added
  // below this return.
  if (!rep.explain) return;
  std::printf("\nexplain alarm %d", static_cast<int>(rep.explainCsn));
  if (r.explanations.empty()) {
    std::printf(": no rule looked at it: %s\n", rep.whyNone.c_str());
    return;
  }
  std::printf(" (%ld record%s%s):\n", r.explainRecords,
              r.explainRecords == 1 ? "" : "s",
              rep.all ? "" : "; only the rules named by --rule");
  for (const fmengine::Explanation& x : r.explanations)
    std::printf("  %s at %s: %s\n", RecordKindWord(x.recordKind),
                UtcText(x.timeMs).c_str(), x.text.c_str());
}

// Checks the input, loads the rules, runs the stream, then prints and writes the page. The cheap
// checks come first, so a bad --rule or a wrong file name ends the command before the rules are
// loaded.
void RunTest(const Globals& g, const TestArgs& a) {
  const fmengine::RuleSelection selection = Selection(a.rules);
  OpenOrThrow(g);
  const int engines =
      a.engines > 0 ? a.engines : COrvaSettingOP::instance()->getCorEngineNum();

  // Lives as long as the function because `in` may point to it. It stays closed when the input is
  // "-" and std::cin is read instead.
  std::ifstream file;
  std::istream* in = &std::cin;
  Report rep;
  rep.what = a.file == "-" ? "stdin" : a.file;
  if (a.file != "-") {
    file.open(a.file, std::ios::binary);
    if (!file) throw CommandError("cannot open " + a.file);
    in = &file;
  }

  OpenDatabaseOrThrow();
  // Declared before `set`, so at the end of the function the rule set is released first and the
  // stores after it.
  Stores stores;
  std::string error;
  Orvafmdb::CFMDBTools::clearLastError();
  std::shared_ptr<const RuleSet> set =
      RuleSet::Load(selection, fmengine::RuleSetOptions::FromSettings(),
                    &rep.skipped, &error);
  if (!set)
    throw CommandError("cannot load the rules: " + error + DatabaseSaid());
  // Must come after RuleSet::Load, which fills the stores that Missing reads. Without --rule no
  // rule is named and so none can be missing.
  if (!selection.all) {
    const std::string missing = Missing(selection, &rep.skipped);
    if (!missing.empty()) throw CommandError("no " + missing);
  }

  rep.engines = engines;
  rep.all = selection.all;
  rep.rules =
      set->advancedCount() + set->frequencyCount() + set->intermittentCount();
  rep.explain = a.explain->count() > 0;
  rep.explainCsn = a.explainCsn;
  RulesTestOptions o;
  o.engines = engines;
  o.explain = rep.explain;
  o.explainCsn = a.explainCsn;
  TimelineOptions to;
  to.engines = engines;
  Timeline timeline(to);
  // The timeline is attached only when a page was asked for; otherwise the run gets no pointer to
  // it and has nothing to record there.
  if (!a.report.empty()) o.timeline = &timeline;
  if (!RunRulesTest(*in, rep.what, set, o, &rep.result, &error))
    throw CommandError(error);
  // Names are looked up after the run, because only then is it known which rules have something to
  // report.
  for (const auto& key : RulesOf(rep.result))
    rep.names[key] = set->RuleName(key.first, key.second);
  if (rep.explain && rep.result.explanations.empty())
    rep.whyNone = WhyNone(*set, rep.result, rep.all);

  std::vector<std::pair<std::string, std::string>> pairs;
  JsonWriter w;
  // The pairs are collected while the JSON is written, so WriteJson runs even without --json; its
  // text is then simply not printed. CollectPairs has to be called before the first member.
  w.CollectPairs(&pairs);
  WriteJson(w, rep);
  if (g.json)
    PrintJson(w);
  else
    PrintText(rep);
  // A failure to write the page is kept and not thrown at once, so that the check for kept records
  // below still runs and both problems can be told in one message.
  std::string reportError;
  if (!a.report.empty()) {
    // Pushes the results out before the page is built, so that they are not left waiting in the
    // buffer while it is written.
    std::fflush(stdout);
    try {
      WriteReport(a.report, rep, timeline, std::move(pairs));
    } catch (const CommandError& e) {
      reportError = e.what();
    }
  }
  // Records left in the engines mean the figures above do not cover the whole stream, so the
  // command fails though its output is printed. With 3 kept and a failed page, the message gives
  // the count first and the page's error after "; ".
  if (rep.result.kept > 0)
    throw CommandError("the engines kept " + std::to_string(rep.result.kept) +
                       " records after the end of the stream" +
                       (reportError.empty() ? "" : "; " + reportError));
  if (!reportError.empty()) throw CommandError(reportError);
}

}  // namespace

// Declares the options and, like the other rules commands, stores the work in g.action to be run
// after parsing. `a` is captured by value to keep the arguments alive until then.
void AddRulesTestCommand(CLI::App* rules, Globals& g) {
  auto a = std::make_shared<TestArgs>();
  auto* sub = rules->add_subcommand(
      "test",
      "Dry run: the records of FILE (the replay format) through the engines "
      "with the current rules, on the records' own time, writing nothing to "
      "the database; prints what each rule did and the alarms it decided. "
      "Refused lines are reported with their numbers and skipped");
  sub->add_option("FILE", a->file, "The CSV file ('-': standard input)")
      ->required();
  sub->add_option("--rule", a->rules,
                  "Only this rule (may be given again): ID or advanced:ID for "
                  "an advanced rule, frequency:ID, intermittent:ID for a "
                  "simple rule")
      ->check(RuleRef());
  // The option itself is stored, not just its value, because RunTest asks it whether it was given.
  // The range spans the whole of int32_t, so negative CSNs are accepted too.
  a->explain = sub->add_option("--explain", a->explainCsn,
                               "Every explanation of the alarm with this CSN: "
                               "which rule and condition decided its records, "
                               "or why none applied")
                   ->check(InRange(static_cast<long>(INT32_MIN),
                                   static_cast<long>(INT32_MAX)));
  // Without the option the field keeps its 0, which RunTest replaces with the configured number of
  // engines.
  AddEnginesOption(sub, &a->engines);
  sub->add_option("--report", a->report,
                  "Write the dry run's report page to FILE.html as well: its "
                  "timeline on the records' own time (what the rules did), "
                  "the summary and the rules with their alarms");
  sub->callback([&g, a] { g.action = [&g, a] { RunTest(g, *a); }; });
}

}  // namespace fmcorr
