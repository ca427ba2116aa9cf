// fmcorr simple: the simple correlation rules (frequency, intermittent,
// acknowledged-not-cleared).
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "arg_checks.h"
#include "commands.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "simple_admin.h"
#include "simple_rules.h"
#include "text_table.h"

namespace fmcorr {

namespace {

using Orvafm::SimpleCorRule;

// Holds the parsed options of one subcommand; list, add, update and delete each have their own
// instance. The option pointers are set by AddRuleFields, which runs only for add and update, so
// they stay null for list and delete and must not be followed there.
struct SimpleArgs {
  std::string kind;
  std::string remote;
  int remoteTimeout = SimpleAdmin::kDefaultTimeoutSeconds;
  // Exactly one id for update, one or more for delete; list and add leave it empty.
  std::vector<long> ids;
  int group = 0;
  int alarm = 0;
  int seconds = 0;
  int times = 0;
  int strategy = 0;
  int alarmCategory = 0;
  bool disabled = false;
  bool enabled = false;
  std::string comment;
  // Which options were given (update keeps the others).
  CLI::Option* oGroup = nullptr;
  CLI::Option* oAlarm = nullptr;
  CLI::Option* oSeconds = nullptr;
  CLI::Option* oTimes = nullptr;
  CLI::Option* oStrategy = nullptr;
  CLI::Option* oAlarmCategory = nullptr;
  CLI::Option* oComment = nullptr;
  CLI::Option* oDisabled = nullptr;
};

// The kind comes from the caller and not from the rule's own CorelationCategory, so the caller
// must pass the kind the rule was listed or changed under. Enabled is a number in the rule and
// becomes a JSON boolean: 0 gives false and anything else true.
void WriteRuleJson(JsonWriter& w, int kind, const SimpleCorRule& r) {
  w.BeginObject();
  w.Field("kind", SimpleKindName(kind));
  w.Field("id", r.RuleID);
  w.Field("group_id", r.GroupID);
  w.Field("alarm_id", r.AlarmID);
  w.Field("enabled", r.Enabled != 0);
  w.Field("seconds", r.SecondTimes);
  w.Field("times", r.Times);
  w.Field("strategy", r.Strategy);
  w.Field("alarm_category", r.AlarmCategory);
  w.Field("comment", r.Comments);
  w.EndObject();
}

// Gathers the rules of every wanted kind before it prints, so a failure on a later kind ends in
// the error alone, without a half-written table or JSON array before it.
void RunList(const Globals& g, const SimpleArgs& a) {
  OpenOrThrow(g);
  // Kinds are numbered 1 to 3 (frequency, intermittent, ack), which leaves 0 free to mean no
  // filter when --kind is absent.
  const int only = a.kind.empty() ? 0 : SimpleKindNumber(a.kind);
  std::vector<std::pair<int, SimpleCorRule>> rules;
  for (int kind = 1; kind <= 3; ++kind) {
    if (only != 0 && kind != only) continue;
    std::vector<SimpleCorRule> some;
    const long rc = SimpleAdmin(a.remote, a.remoteTimeout).List(kind, &some);
    // The database's message is added only for local access: with --remote the failing database
    // call ran in the server, so this process has no message of its own to show.
    if (rc != Orvafm::kResultOk)
      throw CommandError(std::string("cannot list the ") +
                         SimpleKindName(kind) +
                         " rules: " + Orvafm::ResultCodeText(rc) +
                         (a.remote.empty() ? DatabaseSaid() : std::string()));
    for (const auto& r : some) rules.emplace_back(kind, r);
  }
  if (g.json) {
    JsonWriter w;
    w.BeginArray();
    for (const auto& [kind, r] : rules) WriteRuleJson(w, kind, r);
    w.EndArray();
    PrintJson(w);
    return;
  }
  TextTable t({"kind", "id", "group", "alarm", "enabled", "seconds", "times",
               "strategy", "comment"});
  // These are the number columns, counted from 0; kind, enabled and comment keep the default
  // alignment.
  for (size_t c : {1, 2, 3, 5, 6, 7}) t.AlignRight(c);
  for (const auto& [kind, r] : rules)
    t.AddRow({SimpleKindName(kind), std::to_string(r.RuleID),
              std::to_string(r.GroupID), std::to_string(r.AlarmID),
              r.Enabled ? "yes" : "no", std::to_string(r.SecondTimes),
              std::to_string(r.Times), std::to_string(r.Strategy), r.Comments});
  std::printf("%s", t.Render().c_str());
}

// Reports an add or an update, then throws if it failed. `what` serves both as the JSON key and as
// the first word of the text line. The caller must clear the last database error before its Apply,
// because the error text built here reads that message and would otherwise quote an older failure.
void PrintResult(const Globals& g, const char* what, int kind, long rc,
                 const std::vector<SimpleCorRule>& rules) {
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("result", rc);
    w.Key(what);
    w.BeginArray();
    // On failure the array is still written, but empty, so a reader of the JSON finds the same
    // members in both cases and tells them apart by "result".
    if (rc == Orvafm::kResultOk)
      for (const auto& r : rules) WriteRuleJson(w, kind, r);
    w.EndArray();
    w.EndObject();
    PrintJson(w);
  } else if (rc == Orvafm::kResultOk) {
    for (const auto& r : rules)
      std::printf("%s %s rule %d (group %d, alarm %d)\n", what,
                  SimpleKindName(kind), static_cast<int>(r.RuleID),
                  static_cast<int>(r.GroupID), static_cast<int>(r.AlarmID));
  }
  // Comes after the output on purpose: with --json a failed change prints its object on stdout
  // first, and the exception then gives the message on stderr and the exit code.
  if (rc != Orvafm::kResultOk) {
    // The store only gives a code; the database's own message tells why
    // (e.g. bytes the database's encoding does not take).
    const std::string cause = Orvafmdb::CFMDBTools::lastError();
    throw CommandError(
        std::string("not ") + what + ": " + Orvafm::ResultCodeText(rc) +
        (cause.empty() ? std::string() : "; the database said: " + cause));
  }
}

// The numbers of a frequency or intermittent rule that the engines cannot
// run are refused: Times and SecondTimes below 1, and a frequency rule's
// Strategy other than 0 (fold the repeats) and 1 (mark only). An add needs
// --times and --seconds for these kinds; an update checks what it is given.
void CheckNumbers(int kind, const SimpleArgs& a, bool add) {
  // Ack rules pass unchecked, since their seconds and strategy mean other things: how long an
  // alarm has been acknowledged, and a severity.
  if (kind != 1 && kind != 2) return;
  if (add && (a.oTimes->count() == 0 || a.oSeconds->count() == 0))
    throw UsageError(std::string("--kind ") + SimpleKindName(kind) +
                     " needs --times N and --seconds W (1 or more)");
  // The test needs count() as well as the value, because an option that was not given also leaves
  // 0 in its field. An update with --times 0 is refused, while one without --times passes and
  // keeps the stored number.
  if (a.oTimes->count() && a.times < 1)
    throw UsageError("--times: " + std::to_string(a.times) +
                     " is not 1 or more");
  if (a.oSeconds->count() && a.seconds < 1)
    throw UsageError("--seconds: " + std::to_string(a.seconds) +
                     " is not 1 or more");
  // An add without --strategy passes and stores the field's default 0. Intermittent rules get no
  // limit on this number here.
  if (kind == 1 && a.oStrategy->count() && a.strategy != 0 && a.strategy != 1)
    throw UsageError("--strategy: " + std::to_string(a.strategy) +
                     " is not 0 (fold the repeats) or 1 (mark only)");
}

void RunAdd(const Globals& g, const SimpleArgs& a) {
  const int kind = SimpleKindNumber(a.kind);
  // Runs before the database is opened, so a usage error is reported whatever state the working
  // directory is in.
  CheckNumbers(kind, a, true);
  OpenOrThrow(g);
  // RuleID is not set here. The rule is handed to Apply by pointer inside `done`, and the id that
  // is printed is read from there afterwards.
  SimpleCorRule r;
  r.GroupID = a.group;
  r.AlarmID = a.alarm;
  r.Enabled = a.disabled ? 0 : 1;
  r.SecondTimes = a.seconds;
  r.Times = a.times;
  r.Strategy = a.strategy;
  // Without --alarm-category an ack rule gets 1 and the other kinds 0. Testing count() lets an
  // explicit 0 stand for an ack rule too.
  r.AlarmCategory =
      a.oAlarmCategory->count() ? a.alarmCategory : (kind == 3 ? 1 : 0);
  r.CorelationCategory = kind;
  r.Comments = a.comment;
  SimpleAdmin admin(a.remote, a.remoteTimeout);
  std::vector<SimpleCorRule> done = {r};
  // Must come right before Apply, so that a message PrintResult finds afterwards belongs to this
  // change.
  Orvafmdb::CFMDBTools::clearLastError();
  const long rc = admin.Apply(kind, Orvafm::SimpleCorRuleCfg::OP_ADD, &done);
  PrintResult(g, "added", kind, rc, done);
}

// The rule of `id`, or a CommandError.
SimpleCorRule Find(SimpleAdmin& admin, int kind, long id) {
  // Fetches all rules of the kind and scans them for the id. An id that exists only under another
  // kind is therefore reported as missing.
  std::vector<SimpleCorRule> rules;
  const long rc = admin.List(kind, &rules);
  if (rc != Orvafm::kResultOk)
    throw CommandError("cannot list the rules: " + Orvafm::ResultCodeText(rc));
  for (const auto& r : rules)
    if (r.RuleID == id) return r;
  throw CommandError(std::string("no ") + SimpleKindName(kind) + " rule " +
                     std::to_string(id));
}

// Reads the stored rule, lays the given options over it and sends the whole rule back. Starting
// from the stored rule is what keeps the fields that were not given, CorelationCategory among
// them.
void RunUpdate(const Globals& g, const SimpleArgs& a) {
  const int kind = SimpleKindNumber(a.kind);
  CheckNumbers(kind, a, false);
  OpenOrThrow(g);
  SimpleAdmin admin(a.remote, a.remoteTimeout);
  // front() relies on the parser: --id is required and takes one value, so the vector is not empty
  // here.
  SimpleCorRule r = Find(admin, kind, a.ids.front());
  // Each field is replaced when its option was given, whatever the value. With --group 0 the count
  // is 1 and GroupID becomes 0; without --group the count is 0 and the stored group stays.
  if (a.oGroup->count()) r.GroupID = a.group;
  if (a.oAlarm->count()) r.AlarmID = a.alarm;
  if (a.oSeconds->count()) r.SecondTimes = a.seconds;
  if (a.oTimes->count()) r.Times = a.times;
  if (a.oStrategy->count()) r.Strategy = a.strategy;
  if (a.oAlarmCategory->count()) r.AlarmCategory = a.alarmCategory;
  if (a.oComment->count()) r.Comments = a.comment;
  // With neither flag the stored state stays, which one boolean could not express. The parser
  // refuses both flags together, so the order of these two lines does not matter.
  if (a.disabled) r.Enabled = 0;
  if (a.enabled) r.Enabled = 1;
  std::vector<SimpleCorRule> done = {r};
  Orvafmdb::CFMDBTools::clearLastError();
  const long rc = admin.Apply(kind, Orvafm::SimpleCorRuleCfg::OP_UPDATE, &done);
  PrintResult(g, "updated", kind, rc, done);
}

// The batch result tells only whether every rule, some or none were
// deleted: the rules held before and after tell which.
void RunDelete(const Globals& g, const SimpleArgs& a) {
  OpenOrThrow(g);
  const int kind = SimpleKindNumber(a.kind);
  SimpleAdmin admin(a.remote, a.remoteTimeout);
  std::vector<SimpleCorRule> before, after;
  // Taken before the delete because it is the only source for the group and alarm of the deleted
  // rules, and for telling an unknown id from one the store kept. If it fails, the command stops
  // while nothing has been changed.
  long rc = admin.List(kind, &before);
  if (rc != Orvafm::kResultOk)
    throw CommandError("nothing deleted: cannot list the rules: " +
                       Orvafm::ResultCodeText(rc));
  std::vector<SimpleCorRule> rules;
  std::set<long> asked;
  for (long id : a.ids) {
    // A repeated id goes into the batch once: ids 5, 5, 7 give two entries, and the "of N rules"
    // count in the error is 2.
    if (!asked.insert(id).second) continue;
    SimpleCorRule r;
    r.RuleID = static_cast<int32_t>(id);
    r.CorelationCategory = kind;
    rules.push_back(r);
  }
  Orvafmdb::CFMDBTools::clearLastError();
  rc = admin.Apply(kind, Orvafm::SimpleCorRuleCfg::OP_DELETE, &rules);
  // The store only gives a code; the database's own message tells why.
  const std::string cause = Orvafmdb::CFMDBTools::lastError();
  // `cause` is copied before this call, since listing again uses the database and could replace
  // the message. A failure here does not end the command, because the delete has already run and
  // its outcome must still be reported.
  const bool listed = admin.List(kind, &after) == Orvafm::kResultOk;
  std::map<long, SimpleCorRule> was, now;
  for (const auto& r : before) was[r.RuleID] = r;
  for (const auto& r : after) now[r.RuleID] = r;

  std::vector<SimpleCorRule> deleted;
  std::vector<std::pair<long, std::string>> kept;  // id, why
  // Sorts each asked id into deleted or kept, in ascending order. Take ids 5, 7 and 9 with 5 and 7
  // listed before and only 7 after: 5 was deleted, 7 was kept by the store, 9 never existed. If
  // the second listing failed, a result of OK counts every id known before as deleted, and another
  // result leaves them as unknown.
  for (long id : asked) {
    auto w = was.find(id);
    if (w == was.end())
      kept.emplace_back(id, "no rule with that id");
    else if (!listed && rc != Orvafm::kResultOk)
      kept.emplace_back(id, "unknown: the rules cannot be listed again");
    else if (listed && now.count(id) != 0)
      kept.emplace_back(id, "the store kept it: " + Orvafm::ResultCodeText(rc));
    else
      deleted.push_back(w->second);
  }
  // Both outcomes are printed before the error below is thrown, so a partly successful batch still
  // shows which rules are gone.
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("result", rc);
    w.Key("deleted");
    w.BeginArray();
    for (const auto& r : deleted) WriteRuleJson(w, kind, r);
    w.EndArray();
    w.Key("not_deleted");
    w.BeginArray();
    for (const auto& [id, why] : kept) {
      w.BeginObject();
      w.Field("id", id);
      w.Field("reason", why);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    PrintJson(w);
  } else {
    for (const auto& r : deleted)
      std::printf("deleted %s rule %d (group %d, alarm %d)\n",
                  SimpleKindName(kind), static_cast<int>(r.RuleID),
                  static_cast<int>(r.GroupID), static_cast<int>(r.AlarmID));
  }
  // Both conditions are needed: an id that matched no rule makes the command fail even if the
  // store reported OK for the batch.
  if (rc == Orvafm::kResultOk && kept.empty()) return;
  std::string text;
  for (const auto& [id, why] : kept)
    text += (text.empty() ? "" : ", ") + std::string(SimpleKindName(kind)) +
            " rule " + std::to_string(id) + " (" + why + ")";
  // Reached with an empty text when every asked rule is gone although the store returned an error;
  // the code's text is then the only reason to give.
  if (text.empty()) text = Orvafm::ResultCodeText(rc);
  // For the ids 5, 7 and 9 above, of which one was deleted, the message begins "deleted 1 of 3
  // rules; not deleted: " and then names rules 7 and 9 with their reasons.
  throw CommandError(
      (deleted.empty() ? std::string("nothing deleted")
                       : "deleted " + std::to_string(deleted.size()) + " of " +
                             std::to_string(asked.size()) + " rules") +
      "; not deleted: " + text + " (result " + std::to_string(rc) + ")" +
      (cause.empty() ? std::string() : "; the database said: " + cause));
}

// Binds the options add and update share and keeps their pointers for the count() tests made
// later. `required` covers only the group and alarm; whether --seconds and --times are needed
// depends on the kind, so CheckNumbers decides that after parsing.
void AddRuleFields(CLI::App* sub, SimpleArgs& a, bool required) {
  a.oGroup = sub->add_option("--group", a.group, "Group id of the alarm");
  a.oAlarm = sub->add_option("--alarm", a.alarm, "Alarm id of the alarm");
  if (required) {
    a.oGroup->required();
    a.oAlarm->required();
  }
  a.oSeconds = sub->add_option(
      "--seconds", a.seconds,
      "SecondTimes: for frequency and intermittent rules, the window in "
      "seconds (1 or more; needed by add); for ack rules, how long an alarm "
      "must have been acknowledged");
  a.oTimes = sub->add_option("--times", a.times,
                             "Times: for frequency rules the raises, for "
                             "intermittent rules the cycles within the "
                             "window that make it (1 or more; needed by add)");
  a.oStrategy = sub->add_option(
      "--strategy", a.strategy,
      "Strategy: for frequency rules 0 (fold the repeats, the default) or 1 "
      "(mark only); for ack rules, the severity the alarm is given");
  a.oAlarmCategory = sub->add_option("--alarm-category", a.alarmCategory,
                                     "AlarmCategory (ack rules: default 1)");
  a.oComment =
      sub->add_option("--comment", a.comment, "A comment of at most 300 bytes");
  a.oDisabled =
      sub->add_flag("--disabled", a.disabled, "The rule is not in force");
}

}  // namespace

// Registers the four subcommands. The parser writes into the SimpleArgs through references and the
// action reads them after this function has returned, so they are held by shared pointers that the
// callbacks copy.
void AddSimpleCommands(CLI::App& app, Globals& g) {
  auto* simple = app.add_subcommand(
      "simple",
      "Simple correlation rules, through the same batch path as the remote "
      "interface (one audit record per change; frequency and intermittent "
      "changes also send an event to the alarm preprocessing)");
  simple->require_subcommand(1);
  auto list = std::make_shared<SimpleArgs>();
  auto add = std::make_shared<SimpleArgs>();
  auto upd = std::make_shared<SimpleArgs>();
  auto del = std::make_shared<SimpleArgs>();
  // Limits --kind to the names the Run functions convert with SimpleKindNumber. Only list may
  // leave it out, which RunList handles as all kinds.
  const auto kinds = CLI::IsMember({"frequency", "intermittent", "ack"});
  // Given to all four subcommands; without --remote the address stays empty and the local database
  // is used.
  auto remoteOpt = [](CLI::App* sub, SimpleArgs& a) {
    sub->add_option("--remote", a.remote,
                    "HOST:PORT of a running 'fmcorr serve': the change goes "
                    "through its remote interface, with the access key of "
                    "the key file")
        ->check(HostPort());
    sub->add_option("--remote-timeout", a.remoteTimeout,
                    "Seconds to wait for the server to take the connection "
                    "and for each answer (default 30)")
        ->check(InRange(1L, 3600L));
  };

  auto* l = simple->add_subcommand("list", "List rules (all kinds, or one)");
  l->add_option("--kind", list->kind, "frequency, intermittent or ack")
      ->check(kinds);
  remoteOpt(l, *list);
  // Parsing only stores the action. `g` is captured by reference and must outlive the parser,
  // while the copied `list` pointer keeps the arguments alive until the action runs.
  l->callback([&g, list] { g.action = [&g, list] { RunList(g, *list); }; });

  auto* a = simple->add_subcommand("add", "Add a rule");
  a->add_option("--kind", add->kind, "frequency, intermittent or ack")
      ->required()
      ->check(kinds);
  AddRuleFields(a, *add, true);
  remoteOpt(a, *add);
  a->callback([&g, add] { g.action = [&g, add] { RunAdd(g, *add); }; });

  auto* u = simple->add_subcommand(
      "update", "Change a rule; the fields not given keep their values");
  u->add_option("--kind", upd->kind, "frequency, intermittent or ack")
      ->required()
      ->check(kinds);
  // The field is a vector because delete shares it, so expected(1) is what holds update to a
  // single id.
  u->add_option("--id", upd->ids, "The rule's id")->required()->expected(1);
  AddRuleFields(u, *upd, false);
  // Must follow AddRuleFields, which sets oDisabled; before that call the pointer given to
  // excludes() would be null.
  u->add_flag("--enabled", upd->enabled, "The rule is in force")
      ->excludes(upd->oDisabled);
  remoteOpt(u, *upd);
  u->callback([&g, upd] { g.action = [&g, upd] { RunUpdate(g, *upd); }; });

  auto* d = simple->add_subcommand("delete", "Delete rules (one batch)");
  d->add_option("--kind", del->kind, "frequency, intermittent or ack")
      ->required()
      ->check(kinds);
  // No expected() here, so one --id can be followed by several ids, which RunDelete sends as one
  // batch.
  d->add_option("--id", del->ids, "Rule ids")->required();
  remoteOpt(d, *del);
  d->callback([&g, del] { g.action = [&g, del] { RunDelete(g, *del); }; });
}

}  // namespace fmcorr
