// fmcorr alarms: the current alarms (tbl_cur_alm), so that an operator can
// watch the acknowledged-not-cleared rules act.
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arg_checks.h"
#include "commands.h"
#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/alm_record.h"
#include "fmhost/cur_alm_mgr.h"
#include "fmhost/db_maintain.h"
#include "simple_rules.h"
#include "text_table.h"

namespace fmcorr {

namespace {

const char kTable[] = "tbl_cur_alm";

// One set of arguments serves all the subcommands. In `ago` and `at`, -1 means "not given"; the
// option checks refuse negative values, so 0 stays usable as a real time or age.
struct AlarmArgs {
  long csn = 0;
  int group = 0;
  int alarm = 0;
  int severity = 3;
  int neType = 0;
  std::string location;
  long ago = -1;
  long at = -1;
};

// Opens the database before asking for the manager, and throws if that fails. The commands call
// CurAlmMgr::destroy() once they are through with the pointer, so it must not be kept past that
// call.
CurAlmMgr* Alarms() {
  OpenDatabaseOrThrow();
  return CurAlmMgr::instance(kTable);
}

// Statuses and the acknowledge time go out as the stored numbers, unlike in the text table, which
// turns them into yes/no and a date.
void WriteAlarm(JsonWriter& w, const AlmRecord_t& a) {
  w.BeginObject();
  w.Field("csn", a.getCsn());
  w.Field("group_id", a.getGroupId());
  w.Field("alarm_id", a.getAlarmId());
  w.Field("severity", a.getSeverity());
  w.Field("ack_status", a.getAckStatus());
  w.Field("clear_status", a.getClearStatus());
  w.Field("ack_utc_time", a.getAckUtcTime());
  w.Field("ne_type", a.getNeType());
  w.Field("location", a.getLocation());
  w.EndObject();
}

void PrintAlarms(const Globals& g, const std::vector<AlmRecord_t>& alarms) {
  if (g.json) {
    JsonWriter w;
    w.BeginArray();
    for (const auto& a : alarms) WriteAlarm(w, a);
    w.EndArray();
    PrintJson(w);
    return;
  }
  TextTable t({"csn", "group", "alarm", "severity", "acked", "cleared",
               "acked at (UTC)", "location"});
  for (size_t c : {0, 1, 2, 3}) t.AlignRight(c);
  for (const auto& a : alarms) {
    std::string when = "-";
    // The time is shown only for an acknowledged alarm; otherwise a stored 0 would print as
    // 1970-01-01 00:00:00. gmtime_r keeps the result in UTC whatever the local zone is.
    if (a.getAckStatus() == 1) {
      const time_t tt = static_cast<time_t>(a.getAckUtcTime());
      char buf[32];
      struct tm tmv;
      gmtime_r(&tt, &tmv);
      std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
      when = buf;
    }
    t.AddRow({std::to_string(a.getCsn()), std::to_string(a.getGroupId()),
              std::to_string(a.getAlarmId()), std::to_string(a.getSeverity()),
              a.getAckStatus() == 1 ? "yes" : "no",
              a.getClearStatus() == 1 ? "yes" : "no", when, a.getLocation()});
  }
  std::printf("%s", t.Render().c_str());
}

// Common ending of add, ack and clear. Any code but kResultOk becomes a CommandError, and only
// kResultFailed gets the hint about its likely causes. Success prints nothing in text mode and a
// small object with the code and the serial number in JSON mode.
void Done(const Globals& g, int rc, const std::string& what, long csn) {
  if (rc != Orvafm::kResultOk)
    throw CommandError("cannot " + what + " alarm " + std::to_string(csn) +
                       (rc == Orvafm::kResultFailed
                            ? " (no such alarm, or a database "
                              "failure; see the trace file)"
                            : ""));
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("result", rc);
    w.Field("csn", csn);
    w.EndObject();
    PrintJson(w);
  }
}

void RunAdd(const Globals& g, const AlarmArgs& a) {
  OpenOrThrow(g);
  AlmRecord_t r;
  r.setKind(kAlmKindNew);
  r.setCsn(a.csn);
  r.setGroupId(a.group);
  r.setAlarmId(a.alarm);
  r.setSeverity(static_cast<char>(a.severity));
  r.setNeType(a.neType);
  r.setLocation(a.location);
  CurAlmMgr* m = Alarms();
  AlmRecord_t existing;
  // Looked up first so that a serial number already in use gets a message of its own. Any other
  // result of the lookup goes on to addAlarm, whose code Done then reports.
  if (m->getAlarm(a.csn, existing) == Orvafm::kResultOk)
    throw CommandError("alarm " + std::to_string(a.csn) + " exists");
  Done(g, m->addAlarm(r), "add", a.csn);
  CurAlmMgr::destroy();
}

void RunAck(const Globals& g, const AlarmArgs& a) {
  OpenOrThrow(g);
  // Starts from the current time; `at` replaces it and `ago` is taken off it. With the clock at
  // 1000, --ago 60 gives 940 and --at 500 gives 500. The parser refuses both together, so the two
  // steps never combine.
  long when = static_cast<long>(std::time(nullptr));
  if (a.at >= 0) when = a.at;
  if (a.ago >= 0) when -= a.ago;
  Done(g, Alarms()->ackAlarm(a.csn, when), "acknowledge", a.csn);
  CurAlmMgr::destroy();
}

void RunClear(const Globals& g, const AlarmArgs& a) {
  OpenOrThrow(g);
  Done(g, Alarms()->clearAlarm(a.csn), "clear", a.csn);
  CurAlmMgr::destroy();
}

void RunList(const Globals& g) {
  OpenOrThrow(g);
  std::vector<AlmRecord_t> alarms;
  CurAlmMgr* m = Alarms();
  // Cleared after the database is open and just before the read, so that an error left by an
  // earlier step is not reported as the reason for this one.
  Orvafmdb::CFMDBTools::clearLastError();
  if (m->listAlarms(alarms) != Orvafm::kResultOk)
    throw CommandError("cannot read tbl_cur_alm" + DatabaseSaid());
  // The records are held by value in `alarms`, so they can still be printed once the manager is
  // gone.
  CurAlmMgr::destroy();
  PrintAlarms(g, alarms);
}

// Finds out what the task did by comparing severities: it lists the alarms, runs the task once,
// lists them again and reports the differences. A severity that something else changes between the
// two lists is reported as well.
void RunApplyRules(const Globals& g) {
  OpenOrThrow(g);
  CurAlmMgr* m = Alarms();
  std::vector<AlmRecord_t> before, after;
  if (m->listAlarms(before) != Orvafm::kResultOk)
    throw CommandError("cannot read tbl_cur_alm (see the trace file)");
  // One run of the task, as the timer makes it. (Creating the manager also
  // registers its timer task, whose first run may be this one: runs never
  // overlap, and destroy() returns only once no run is under way.)
  Orvafmdb::CFMDBTools::clearLastError();
  Orvafm::AckNotClearMgr* mgr = Orvafm::AckNotClearMgr::instance();
  if (mgr->loadResult() != Orvafm::kResultOk) {
    // The text is built before DestroySimpleStores(), because it still reads from `mgr`.
    const std::string why =
        Orvafm::ResultCodeText(mgr->loadResult()) + DatabaseSaid();
    DestroySimpleStores();
    throw CommandError("cannot read the acknowledged-not-cleared rules: " +
                       why);
  }
  mgr->TimeOut(0);
  // Done before the second list, so that the rule manager's timer task cannot change severities
  // after they are read.
  DestroySimpleStores();
  if (m->listAlarms(after) != Orvafm::kResultOk)
    throw CommandError("cannot read tbl_cur_alm (see the trace file)");
  CurAlmMgr::destroy();
  std::map<long, int> was;
  for (const auto& a : before) was[a.getCsn()] = a.getSeverity();
  std::vector<AlmRecord_t> changed;
  // Alarms are matched by serial number. If csn 7 had severity 3 and now has 1, it is reported as
  // 3 -> 1. One that appears in only one of the lists is passed over, since it has no pair to
  // compare.
  for (const auto& a : after) {
    auto it = was.find(a.getCsn());
    if (it != was.end() && it->second != a.getSeverity()) changed.push_back(a);
  }
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Key("changed");
    w.BeginArray();
    for (const auto& a : changed) {
      w.BeginObject();
      w.Field("csn", a.getCsn());
      // The lookup with [] adds no entry: `changed` holds only alarms that were found in `was`.
      w.Field("from", was[a.getCsn()]);
      w.Field("to", a.getSeverity());
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    PrintJson(w);
    return;
  }
  for (const auto& a : changed)
    std::printf("alarm %ld: severity %d -> %d\n", a.getCsn(), was[a.getCsn()],
                a.getSeverity());
  std::printf("%zu alarm%s changed\n", changed.size(),
              changed.size() == 1 ? "" : "s");
}

}  // namespace

// Parsing runs nothing here: each callback only stores the chosen work in g.action, for the caller
// to run later. The lambdas hold `g` by reference, so it must outlive both the parse and the
// action.
void AddAlarmsCommands(CLI::App& app, Globals& g) {
  auto* alarms = app.add_subcommand(
      "alarms",
      "Current alarms (tbl_cur_alm): add, ack, clear, list, and apply-rules, "
      "which runs the acknowledged-not-cleared task once");
  alarms->require_subcommand(1);
  // Shared ownership keeps the arguments alive after this function returns, as the options write
  // into them and the actions read them later. Sharing one object is harmless because exactly one
  // subcommand is required.
  auto a = std::make_shared<AlarmArgs>();

  auto* add = alarms->add_subcommand("add", "Add a current alarm");
  add->add_option("--csn", a->csn, "Its serial number (new)")->required();
  add->add_option("--group", a->group, "Group id")->required();
  add->add_option("--alarm", a->alarm, "Alarm id")->required();
  // The bounds are those of a signed 8-bit value, since RunAdd narrows the severity to a char; 200
  // would not survive that cast.
  add->add_option("--severity", a->severity, "Severity (default 3)")
      ->check(InRange(-128L, 127L));
  add->add_option("--ne-type", a->neType, "Network-element type");
  add->add_option("--location", a->location, "Location text");
  add->callback([&g, a] { g.action = [&g, a] { RunAdd(g, *a); }; });

  auto* ack = alarms->add_subcommand(
      "ack", "Acknowledge an alarm (now, or at a time given)");
  ack->add_option("CSN", a->csn, "The alarm")->required();
  // Kept in a variable so that --at can name it in excludes(), which makes giving both a usage
  // error.
  auto* ago =
      ack->add_option("--ago", a->ago, "Acknowledged this many seconds ago")
          ->check(AtLeast(0));
  ack->add_option("--at", a->at, "Acknowledged at this UTC time (seconds)")
      ->check(AtLeast(0))
      ->excludes(ago);
  ack->callback([&g, a] { g.action = [&g, a] { RunAck(g, *a); }; });

  auto* clear = alarms->add_subcommand("clear", "Clear an alarm");
  clear->add_option("CSN", a->csn, "The alarm")->required();
  clear->callback([&g, a] { g.action = [&g, a] { RunClear(g, *a); }; });

  alarms->add_subcommand("list", "List the current alarms")->callback([&g] {
    g.action = [&g] { RunList(g); };
  });

  alarms
      ->add_subcommand("apply-rules",
                       "Run the acknowledged-not-cleared task once: an "
                       "acknowledged, uncleared alarm acknowledged longer ago "
                       "than its rule's seconds gets the rule's strategy as "
                       "its severity")
      ->callback([&g] { g.action = [&g] { RunApplyRules(g); }; });
}

}  // namespace fmcorr
