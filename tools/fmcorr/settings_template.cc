/*
 * Builds the settings file's text from a table of keys, defaults, active flags and comments.
 * SettingsTemplate asks SettingsEntries for the table of one working directory and writes the
 * entries in table order, so the order of the initializer is the order of the file. An entry with
 * no comment belongs to the group above it. The table is made afresh on each call, and nothing
 * here touches the disk.
 */
#include "settings_template.h"

namespace fmcorr {

// The header declares these names extern, which gives them external linkage here. A const at
// namespace scope is otherwise local to its file, and other files that use the names would not
// link.
const char kSettingsFileName[] = "fmcorr.conf";
const char kDatabaseFileName[] = "fmcorr.db";
const char kRestrictionFileName[] = "rule-restriction.xml";
const char kCatalogueFileName[] = "messages.xml";
const char kKeyFileName[] = "remote.key";
const char kTraceFileName[] = "trace.log";

std::vector<SettingEntry> SettingsEntries(const std::string& dir) {
  // The slash goes into file values; the database directory key takes the directory as given. For
  // /srv/fm the trace file becomes /srv/fm/trace.log and the connection value ends in
  // /srv/fm/fmcorr.db.
  const std::string d = dir + "/";
  // An empty comment means that the comment above covers this key too, as the one at
  // MaxRuleXmlBytes also explains MaxRuleXmlDepth. An entry put between such a pair would leave
  // the second key under the wrong explanation.
  return {
      {"/orva/ifms/trace/level", "3", true,
       "Trace: messages of this level and above are recorded (1 function\n"
       "entry/exit, 2 steps of periodic tasks, 3 information, 5 failures)."},
      {"/orva/ifms/trace/file", d + kTraceFileName, true,
       "The trace file; the host traces to stderr when it is unset (fmcorr\n"
       "then uses this file all the same, to keep its output clean)."},

      {"/orva/ifms/fmdb/dir", dir, true,
       "Database: the directory of the SQLite file " +
           std::string(kDatabaseFileName) + " when no connection is set."},
      {"/orva/ifms/fmdb/connection", "sqlite3://db=" + d + kDatabaseFileName,
       false,
       "Connection string with its backend, e.g.\n"
       "  postgresql://host=/run/postgresql dbname=fm user=fm\n"
       "A password in it is never traced or printed; keep this file private\n"
       "(mode 0600) when it holds one."},
      {"/orva/ifms/fmdb/connPoolTimeOut", "30000", false,
       "Milliseconds a caller waits for a free pooled connection."},
      {"/orva/ifms/fmdb/busyTimeOut", "5000", false,
       "Milliseconds an SQLite statement waits for a locked database."},
      {"/orva/ifms/fmdb/tables/SIMPLE_RULE/name", "tbl_simple_correlation",
       true, "Name of the simple-rule table."},

      {"/orva/ifms/correlation/EngineNum", "1", true,
       "Correlation engines, 1..5 (fmcorr replay --engines overrides it)."},
      {"/orva/ifms/correlation/ClassType", "0", true,
       "The rule store's class keys: 1 by alarm (group id, alarm id), 0 by\n"
       "group id alone. (The engines match a rule's objects by group id and\n"
       "alarm id either way.)"},
      {"/orva/ifms/correlation/IsSaveDB", "1", true,
       "1: correlation output is stored; 0: the output buffer drops it\n"
       "(fmcorr replay refuses to run then, nothing could be checked)."},
      {"/orva/ifms/correlation/EngineSwitch", "1", true,
       "1: the correlation engine is switched on; 0: off."},
      {"/orva/ifms/correlation/MaxInterval", "10", true,
       "Maximum correlation interval, in seconds."},
      {"/orva/ifms/correlation/AckNotClearInterval", "60", false,
       "Seconds between runs of the acknowledged-not-cleared task."},
      {"/orva/ifms/correlation/RuleRestrictFile", d + kRestrictionFileName,
       true, "The rule-restriction file: the vocabulary of advanced rules."},
      {"/orva/ifms/correlation/MaxRuleXmlBytes", "4194304", false,
       "Bounds of an advanced rule's XML: its size in bytes and how deep\n"
       "its elements nest; a rule beyond either is refused (33401)."},
      {"/orva/ifms/correlation/MaxRuleXmlDepth", "256", false, ""},
      {"/orva/ifms/correlation/LatenessSeconds", "10", false,
       "Engines: how far behind an engine's clock (the latest record time it\n"
       "has seen) a record may be and still be correlated as if on time;\n"
       "the longest a correlative alarm is held waiting for its root; and\n"
       "how many alarms an engine tracks at most (the oldest are let go)."},
      {"/orva/ifms/correlation/MaxHoldSeconds", "30", false, ""},
      {"/orva/ifms/correlation/MaxTrackedAlarms", "1000000", false, ""},

      {"/orva/ifms/omc/NeType", "0", true,
       "Management centre: its network-element type, and the alarm id of\n"
       "its buffer-blocked alarm (raised when the buffers pass their high\n"
       "water mark, cleared below the low one)."},
      {"/orva/ifms/omc/BufBlkAlarmId", "0", true, ""},

      {"/orva/ifms/system/BuffCntLimit", "100000", true,
       "Buffers: the storm threshold for the total of all buffers; the high\n"
       "and low water marks are 80% and 30% of it, and an engine's input\n"
       "buffer lets new alarms bypass correlation above 50% of it.\n"
       "(fmcorr replay --synthetic works out its own values.)"},
      {"/orva/ifms/system/GetInBuffLimit", "200", true,
       "Most records one fetch from an engine's input buffer hands out."},
      {"/orva/ifms/system/GetOutBuffLimit", "200", true,
       "Most records one fetch from the output buffer hands out."},

      {"/orva/ifms/orva/intermittent/LongPeriodThreshold", "10", true,
       "Intermittent rules: a rule whose SecondTimes exceeds this is long,\n"
       "and at most LongPeriodRuleThreshold long rules are held."},
      {"/orva/ifms/orva/intermittent/LongPeriodRuleThreshold", "5", true, ""},

      {"/orva/ifms/ifmsplib/location_parser/PathFileName",
       "/usr/lib/fmcorr/liblocation_parser.so", false,
       "A plug-in library exporting createLocationParser; the built-in\n"
       "location parser is used when it is unset or cannot be loaded."},

      {"/orva/ifms/remote/KeyFile", d + kKeyFileName, true,
       "Remote interface: the access-key file (mode 0600, made by init),\n"
       "and the endpoint the server listens on (loopback by default)."},
      {"/orva/ifms/remote/Endpoint", "giop:tcp:127.0.0.1:0", false, ""},
      {"/orva/ifms/msg/Catalogue", d + kCatalogueFileName, true,
       "The message catalogue (texts of the audit records)."},
  };
}

std::string SettingsTemplate(const std::string& dir) {
  std::string out =
      "# Settings of the correlation library and its host layer, made by\n"
      "# fmcorr init. One \"key = value\" a line; '#' starts a comment. A\n"
      "# commented key shows its default.\n";
  for (const SettingEntry& e : SettingsEntries(dir)) {
    // The blank line is written only with a comment, so keys that share one stay together as a
    // block.
    if (!e.comment.empty()) {
      out += "\n";
      size_t start = 0;
      // Splits the comment at its line ends: for two lines of one character each (size 3), start
      // goes 0, 2, 4 and the loop stops. Start may equal the size, where substr still works and
      // gives an empty string, so a comment that ends in a line end yields a last bare "# " line.
      while (start <= e.comment.size()) {
        size_t nl = e.comment.find('\n', start);
        // The last line has no line end, so its end is the size, and start then moves past the
        // size and ends the loop. With npos left in place, npos + 1 would wrap to 0 and the loop
        // would begin again without end.
        if (nl == std::string::npos) nl = e.comment.size();
        out += "# " + e.comment.substr(start, nl - start) + "\n";
        start = nl + 1;
      }
    }
    // The parentheses keep the choice to the prefix; without them an active entry would add
    // nothing at all. An inactive one comes out as "# /orva/ifms/fmdb/busyTimeOut = 5000".
    out += (e.active ? "" : "# ") + e.key + " = " + e.value + "\n";
  }
  return out;
}

}  // namespace fmcorr
