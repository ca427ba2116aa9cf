// Black-box tests of the fmcorr program: each test makes a working
// directory in a fresh temporary directory and runs the built binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fmhost/sqlapi.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/fmcorr_command.h"
#include "support/json_field.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/work_dir_db.h"

namespace {

namespace fs = std::filesystem;

using fmcc_test::JsonDouble;
using fmcc_test::JsonInt;
using fmcc_test::Result;
using fmcc_test::Slurp;

// The column line of the alarm CSV format, ended by a newline so that tests can append records
// straight to it. A record follows the same ten columns: "1,1,2,1101,5,3,0,0,0,Port=1" is kind 1,
// csn 1, group 2, alarm 1101, ne_type 5, severity 3, neither acknowledged nor cleared, at Port=1.
// The location comes last, which lets it hold unquoted commas.
const char kHeader[] =
    "kind,csn,group_id,alarm_id,ne_type,severity,ack_status,clear_status,"
    "ack_utc_time,location\n";

// Counts newline characters, not pieces of text: "" gives 0, "a\nb\n" gives 2 and "a" without a
// newline gives 0. A check that stderr has one line therefore also demands that the message is
// ended by a newline.
int Lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Gives a test its own temporary directory and the helpers to run the program and look at its
// database. gtest builds a new fixture object for each test, so nothing is shared between tests.
// The fixture does not make the working directory itself: a test calls Init(), or runs "init" on
// its own terms, before the commands that need one.
class FmcorrCli : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs its commands without a
  // temporary directory.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  // Runs fmcorr with --dir and `args` in the temporary directory, without
  // FMCC_CONFIG; stdin is `input` when given.
  Result Run(const std::vector<std::string>& args,
             const std::string& input = "", bool withDir = true) {
    // An empty path stands for a run without --dir. The program's own default directory then
    // applies, which the "alarms list" case of FailuresExitNonZeroWithOneLine looks for in the
    // message.
    return fmcc_test::RunFmcorr(FMCORR_BIN, withDir ? dir_ : fs::path(), args,
                                input, tmp_.path());
  }

  // Runs `sql` on the working directory's database; the rows it returns
  // as their columns joined by " ", each row ended by " | ".
  std::string Sql(const std::string& sql) {
    // Rows are fetched as text, so numbers compare as written: a row of 1, 0 and 0 becomes "1 0 0
    // | ". A statement that returns no rows gives "", which tests use to check that an "alter
    // table" or "create trigger" went through.
    std::vector<fmcc_test::TextRow> rows;
    std::string out;
    // On failure the text the helper left in `out` is returned in place of rows, so the caller's
    // comparison prints it. The trace goes to a file beside the working directory, not into it,
    // which leaves the program's own trace.log and the directory's contents as the program made
    // them.
    if (!fmcc_test::WorkDirRows(dir_, tmp_ / "test-trace.log", sql, &rows,
                                &out))
      return out;
    for (const fmcc_test::TextRow& row : rows) {
      // The separator goes before every column but the first. An empty column still gets its
      // separator: csn 12, kind 9 and an empty location give "12 9 " and, with the row's end, "12
      // 9  | " with two blanks. Expected strings in the tests depend on that.
      for (size_t i = 0; i < row.size(); ++i)
        out += (i > 0 ? " " : "") + row[i];
      out += " | ";
    }
    return out;
  }

  // The rows of tbl_alarm_log in storage order: "csn kind location | ...".
  std::string AlarmLog() {
    // The location is selected last because it may hold blanks itself; csn and kind in front of it
    // stay easy to tell apart. Rows of all runs are included, as there is no condition on RunId.
    return Sql("select Csn, Kind, Location from tbl_alarm_log order by id");
  }

  // Makes the working directory at whatever dir_ names at the moment, so a test can point dir_
  // elsewhere and call it again for a second one. A failed ASSERT_EQ leaves this helper and marks
  // the test as failed, but the calling test function itself runs on.
  void Init() {
    const Result r = Run({"init"});
    ASSERT_EQ(r.rc, 0) << r.err;
  }

  // Must stay declared before dir_: members are initialised in the order of declaration, and the
  // initialiser of dir_ reads tmp_.
  fmcc_test::TempDir tmp_{"fmcorr-cli-"};
  // Names a directory that does not exist until "init" has run, which is what the tests of a
  // missing working directory rely on. It is not const because the server test switches it to a
  // second directory and back.
  fs::path dir_ = tmp_ / "var";
};

// Gives the nine permission bits of a path, without the file type or the set-id and sticky bits. A
// path that cannot be examined gives 0, so a missing file fails a comparison with 0600 or 0700
// instead of passing unnoticed.
unsigned Mode(const fs::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Runs init three times on one directory. The first must create the files, the second must be
// refused and leave key and rules as they were, and the third, with --force, must replace both.
// The key read after the first run is the reference for the other two.
TEST_F(FmcorrCli, InitMakesTheWorkingDirectoryAndKeepsItUnlessForced) {
  const Result r = Run({"init"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* f : {"fmcorr.conf", "fmcorr.db", "remote.key",
                        "rule-restriction.xml", "messages.xml"})
    EXPECT_TRUE(fs::is_regular_file(dir_ / f)) << f;
  EXPECT_EQ(Mode(dir_ / "remote.key"), 0600u);
  EXPECT_EQ(Mode(dir_ / "fmcorr.conf"), 0600u);
  const std::string key = Slurp(dir_ / "remote.key");
  // npos means that no character outside the set was found: the key file holds hexadecimal digits
  // and line ends and nothing else. The size check below counts a line end too.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdefABCDEF\n"),
            std::string::npos);
  EXPECT_GE(key.size(), 64u);
  // Looks for the first 16 characters instead of the whole key, so that a shortened or wrapped
  // print of the key is noticed as well.
  EXPECT_EQ(r.out.find(key.substr(0, 16)), std::string::npos)
      << "init printed the key";
  // The settings must name the restriction file by its path inside this working directory, so that
  // later commands find it whatever directory they are started from.
  EXPECT_NE(Slurp(dir_ / "fmcorr.conf")
                .find("/orva/ifms/correlation/RuleRestrictFile = " +
                      (dir_ / "rule-restriction.xml").string()),
            std::string::npos);

  // A rule in the database, then init again: refused, nothing touched.
  ASSERT_EQ(Run({"rules", "import", (dir_ / "link-down.xml").string()}).rc, 0);
  const Result again = Run({"init"});
  EXPECT_NE(again.rc, 0);
  EXPECT_EQ(Lines(again.err), 1) << again.err;
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  // The refused init is judged by what is left: the same key bytes as before, and the imported
  // rule still listed. The exit code alone would not show a file that was rewritten before the
  // refusal.
  EXPECT_EQ(Slurp(dir_ / "remote.key"), key);
  EXPECT_NE(Run({"rules", "list"}).out.find("Link down"), std::string::npos);

  const Result forced = Run({"init", "--force"});
  ASSERT_EQ(forced.rc, 0) << forced.err;
  EXPECT_NE(Slurp(dir_ / "remote.key"), key) << "--force keeps the old key";
  EXPECT_EQ(Run({"rules", "list"}).out.find("Link down"), std::string::npos)
      << "--force keeps the old database";
}

// Whatever the umask, the working directory is the owner's alone: it holds
// the key and settings that can name a plug-in to load.
TEST_F(FmcorrCli, InitKeepsTheWorkingDirectoryPrivateUnderAnyUmask) {
  // A child process inherits the umask. With 0 the system masks nothing out, so a file or
  // directory the program creates without asking for tight permissions shows up with wide ones.
  const mode_t old = umask(0);
  const Result r = Run({"init"});
  // A later command writes the trace and the database's journal files.
  const Result list = Run({"rules", "list"});
  // Restored before the first ASSERT, because a failing ASSERT returns from the test at once and
  // the open umask would then stay in force for the tests that run later in this process. That is
  // why both results are kept and checked only afterwards.
  umask(old);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(list.rc, 0) << list.err;
  EXPECT_EQ(Mode(dir_), 0700u);
  size_t files = 0;
  // Checks what is actually in the directory, not a fixed list, so a journal file or any other
  // file a later version of the commands leaves there must be private too.
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_EQ(Mode(e.path()), 0600u) << e.path();
  }
  for (const char* f :
       {"fmcorr.conf", "fmcorr.db", "remote.key", "rule-restriction.xml",
        "messages.xml", "trace.log", "link-down.xml"})
    EXPECT_TRUE(fs::is_regular_file(dir_ / f)) << f;
  // Keeps the loop above from passing on a nearly empty directory. The bound is the number of
  // files named in the list; it is a minimum because the database may have journal files beside
  // it.
  EXPECT_GE(files, 7u);
}

// On a UTF-8 PostgreSQL database a comment of bytes that are not UTF-8 is
// refused by the database; the command says why, not only that the row did
// not change. Needs the test server of FMCC_TEST_PG.
TEST_F(FmcorrCli, SimpleAddReportsTheDatabasesEncodingError) {
  // An unset and an empty variable both skip the test, so the suite can run without a PostgreSQL
  // server.
  const char* server = std::getenv("FMCC_TEST_PG");
  if (server == nullptr || *server == '\0')
    GTEST_SKIP() << "FMCC_TEST_PG is not set";
  // The process id keeps test processes that run at the same time on one server from using the
  // same database.
  const std::string db = "fmcc_enc_" + std::to_string(getpid());
  // Opens a connection of its own for the one statement, to the server as FMCC_TEST_PG names it
  // and not to the database under test: PostgreSQL refuses to drop the database a session is
  // connected to. Errors come out as SAException and are left to the caller.
  auto admin = [&](const std::string& sql) {
    SAConnection conn;
    conn.Connect(std::string("postgresql://") + server);
    SACommand cmd(&conn, sql);
    cmd.Execute();
  };
  try {
    // Drops what an earlier run with the same process id may have left. The new database is copied
    // from template0 because PostgreSQL does not allow another encoding or locale than the
    // template's when copying from template1.
    admin("DROP DATABASE IF EXISTS " + db);
    admin("CREATE DATABASE " + db +
          " ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  } catch (const SAException& e) {
    FAIL() << e.ErrText();
  }
  Init();
  std::string params = server;
  // Takes a "dbname=..." out of the server's parameters, with the blank after it, so that the
  // test's own database is the one named. In "host=h dbname=x user=u" it starts at 7 and the next
  // blank is at 15, so 15 - 7 + 1 = 9 characters go and "host=h user=u" is left. Without a blank
  // after it, everything to the end goes.
  const size_t at = params.find("dbname=");
  if (at != std::string::npos)
    params.erase(at, params.find(' ', at) == std::string::npos
                         ? std::string::npos
                         : params.find(' ', at) - at + 1);
  // Adds the connection to the settings init wrote instead of replacing the file. The stream is a
  // temporary, destroyed at the end of the statement, so the text is on disk before the next
  // command reads it.
  std::ofstream(dir_ / "fmcorr.conf", std::ios::app)
      << "/orva/ifms/fmdb/connection = postgresql://" << params
      << " dbname=" << db << "\n";

  // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so the server refuses the insert itself.
  // The rest of the rule is valid, which leaves the comment as the one reason to fail.
  const Result r = Run({"simple", "add", "--kind", "frequency", "--group", "1",
                        "--alarm", "2", "--times", "3", "--seconds", "60",
                        "--comment", "bad\xff\xfe bytes"});
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(Lines(r.err), 1) << r.err;
  // PostgreSQL's own wording. It must reach the user's single error line and the trace, which
  // shows that the database's text is passed on and not replaced by a general message.
  const std::string cause = "invalid byte sequence for encoding \"UTF8\"";
  EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
  EXPECT_NE(Slurp(dir_ / "trace.log").find(cause), std::string::npos);
  // Nothing was added; a valid comment goes in as ever.
  EXPECT_EQ(Run({"simple", "list"}).out.find("bytes"), std::string::npos);
  // Uses the same kind, group and alarm as the refused command. A second rule for one alarm is
  // refused as already present, so success here also shows that the first attempt left no row
  // behind. The two bytes after "caf" are the valid UTF-8 form of one letter.
  EXPECT_EQ(
      Run({"simple", "add", "--kind", "frequency", "--group", "1", "--alarm",
           "2", "--times", "3", "--seconds", "60", "--comment", "caf\xc3\xa9"})
          .rc,
      0);
  // Cleaning up is best effort: FORCE ends sessions still connected to the database, and an error
  // is swallowed because the test's verdict is already in.
  try {
    admin("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  } catch (const SAException&) {
  }
}

// Goes through failures in stages: without a working directory, with a good one, with a damaged
// database, and last with a damaged settings file as well. The order matters, as the later stages
// spoil the directory for any ordinary command.
TEST_F(FmcorrCli, FailuresExitNonZeroWithOneLine) {
  // Without a working directory.
  struct Case {
    std::vector<std::string> args;
    bool withDir;
    // A part of the expected message; the rest of the line is free to differ.
    const char* says;
  };
  // Failures before anything is set up. Some come from the command line alone, such as no
  // subcommand, an unknown one or a missing NAME. The others reach the directory: with --dir the
  // user is told to run init, and without it the message says that the path came from the default.
  const Case before[] = {
      {{"rules", "list"}, true, "run 'fmcorr init' first"},
      {{"alarms", "list"}, false, "/var (from default)"},
      {{}, true, "subcommand"},
      {{"rules"}, true, "subcommand"},
      {{"frobnicate"}, true, "frobnicate"},
      {{"location", "a"}, true, "NAME"},
  };
  for (const Case& c : before) {
    const Result r = Run(c.args, "", c.withDir);
    // Prints the number of arguments because one case has none, and args[0] of an empty vector
    // must not be read.
    EXPECT_NE(r.rc, 0) << c.args.size();
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    // rfind with position 0 can match at index 0 and nowhere else, so this asks whether the text
    // starts with "fmcorr: " without searching the rest.
    EXPECT_EQ(r.err.rfind("fmcorr: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }

  Init();
  // With a working directory in place the cause must be the argument or the object named: an
  // option out of range, a rule or alarm that is not there, a file that cannot be opened, an
  // address without a port.
  const Case after[] = {
      {{"location", "a", "b", "--mode", "x"}, true, "--mode"},
      {{"replay", "--engines", "9", "--synthetic", "1000"}, true, "--engines"},
      {{"rules", "show", "42"}, true, "no rule 42"},
      {{"rules", "import", "/nonexistent.xml"}, true, "/nonexistent.xml"},
      {{"simple", "add", "--kind", "weekly", "--group", "1", "--alarm", "2"},
       true,
       "--kind"},
      {{"alarms", "ack", "77"}, true, "alarm 77"},
      {{"simple", "list", "--remote", "nocolon"}, true, "HOST:PORT"},
  };
  for (const Case& c : after) {
    const Result r = Run(c.args, "", c.withDir);
    EXPECT_NE(r.rc, 0) << c.args[0];
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }

  // A database that cannot be opened.
  std::ofstream(dir_ / "fmcorr.db", std::ios::trunc) << "not a database file";
  const Result broken = Run({"alarms", "list"});
  EXPECT_NE(broken.rc, 0);
  EXPECT_EQ(Lines(broken.err), 1) << broken.err;
  EXPECT_NE(broken.err.find("database"), std::string::npos) << broken.err;

  // A malformed settings file names its line.
  std::ofstream(dir_ / "fmcorr.conf", std::ios::app) << "no equals sign here\n";
  // The database is still the damaged one from the step above, yet the message must name the
  // settings file: settings are read before the database is opened.
  const Result bad = Run({"rules", "list"});
  EXPECT_NE(bad.rc, 0);
  EXPECT_EQ(Lines(bad.err), 1) << bad.err;
  EXPECT_NE(bad.err.find("fmcorr.conf"), std::string::npos) << bad.err;
}

// A database that is missing, no database, or whose tables cannot be read
// is an error for every command that uses it: exit 1 and the reason, never
// an empty list. Only init makes the database: no other command leaves one
// behind where there was none.
TEST_F(FmcorrCli, CommandsOnAMissingOrUnreadableDatabaseFailWithTheReason) {
  Init();
  const fs::path db = dir_ / "fmcorr.db";
  const std::string rule = (dir_ / "link-down.xml").string();
  // The commands that load the rule stores. They are kept apart from the rest because the last
  // stage of the test breaks just the rule tables, and these are the commands that must notice it.
  const std::vector<std::vector<std::string>> reads = {
      {"rules", "list"},
      {"rules", "show", "1"},
      {"rules", "formal"},
      {"simple", "list"},
      {"simple", "list", "--kind", "ack"},
      {"alarms", "apply-rules"},
      // The stores are read before the stream (any file that opens).
      {"rules", "test", rule},
  };
  // All commands that open the database: those that read the rules plus those that change rules,
  // show alarms, replay or serve. The two damage stages for the whole file run over this list.
  std::vector<std::vector<std::string>> all = reads;
  for (const std::vector<std::string>& more :
       std::vector<std::vector<std::string>>{
           {"rules", "delete", "1"},
           {"rules", "import", rule},
           {"simple", "add", "--kind", "ack", "--group", "1", "--alarm", "2",
            "--seconds", "5"},
           {"alarms", "list"},
           {"replay", "--synthetic", "100"},
           {"serve"}})
    all.push_back(more);
  // Runs one command and checks the whole form of a refusal: exit code 1, one line on stderr
  // holding `says`, and no "id" key on stdout, so no record was printed before the failure.
  // SCOPED_TRACE adds the command line to failure messages until the lambda returns.
  auto expectRefused = [&](const std::vector<std::string>& args,
                           const std::string& says) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = Run(args);
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\"id\""), std::string::npos) << r.out;
  };

  // Missing: every command but init refuses and makes none, also those
  // that do not read the database.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(db.string() + suffix);
  // Two commands that do not read the database join in for this stage. They stay out of `all`,
  // since they would not meet the unreadable contents that the next stage is about.
  std::vector<std::vector<std::string>> missing = all;
  missing.push_back({"rules", "restriction"});
  missing.push_back({"location", "Slot=3", "Slot"});
  for (const std::vector<std::string>& args : missing) {
    expectRefused(args, "the database " + db.string() +
                            " does not exist; run 'fmcorr init'");
    // Checked after each command and not once at the end, so the failure names the command that
    // created the file. It also keeps the following commands honest: each must start with no
    // database there.
    EXPECT_FALSE(fs::exists(db)) << args[0] << " made a database";
  }

  // No database: the file holds other bytes.
  std::ofstream(db, std::ios::binary | std::ios::trunc)
      << std::string(8192, 'x');
  // The file now has a plausible size but not the header that SQLite files start with, so the text
  // expected is the one SQLite gives for such a file.
  for (const std::vector<std::string>& args : all)
    expectRefused(args, "file is not a database");

  // A database whose rule tables cannot be read: the stores' loads fail.
  ASSERT_EQ(Run({"init", "--force"}).rc, 0);
  // Renaming a column leaves a valid database that opens without error; the failure comes when the
  // store selects the old column name. "init --force" was needed first to get a real database
  // back. The comparison with "" also catches an error text from the statement.
  ASSERT_EQ(Sql("alter table tbl_cor_rule rename column RuleName to Other"),
            "");
  ASSERT_EQ(Sql("alter table tbl_simple_correlation rename column Comments "
                "to Other"),
            "");
  // One command is checked for the full wording, with the table and the result number; the loop
  // below checks the others for the part they share, the database's own reason.
  expectRefused({"rules", "list"},
                "cannot read the rules from tbl_cor_rule (result 33002); the "
                "database said: ");
  for (const std::vector<std::string>& args : reads)
    expectRefused(args, "the database said: ");
}

// A restriction file that does not parse is an error naming where the
// parser stopped in the file and why, not the lists read before that.
TEST_F(FmcorrCli, RuleRestrictionThatDoesNotParseNamesLineAndColumn) {
  Init();
  // The error is on the fourth line, at the slash where a quoted value should start. It is the
  // 24th character there but the 25th byte, as the letter ä takes two bytes in UTF-8, so the
  // expected column 24 shows that characters are counted. The third line holds a good entry that
  // must not be printed.
  std::ofstream(dir_ / "rule-restriction.xml", std::ios::trunc)
      << "<RESTRICT>\n  <DESC type=\"FieldList\"/>\n  <PARA name=\"Severity\" "
         "value=\"3\"/>\n  <PARA name=\"ä\" value=/>\n</RESTRICT>\n";
  const Result r = Run({"rules", "restriction"});
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Lines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find((dir_ / "rule-restriction.xml").string() +
                       " (setting /orva/ifms/correlation/RuleRestrictFile): "
                       "line 4, column 24: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("attribute value"), std::string::npos) << r.err;
}

// Wrong use must give exit code 2, apart from the 1 of commands that were understood and failed.
// The test first stores one simple rule and one alarm, runs all the wrong commands, and then
// checks that those two are as they were and that nothing was added.
TEST_F(FmcorrCli, UsageErrorsExitTwoWithARangeReadAndChangeNothing) {
  Init();
  const std::string rule = (dir_ / "link-down.xml").string();
  // Stored disabled and with the default strategy 0, so that a wrongly executed "update --enabled"
  // or "--strategy" case would show in the final query.
  ASSERT_EQ(
      Run({"simple", "add", "--kind", "frequency", "--group", "2", "--alarm",
           "1101", "--times", "3", "--seconds", "60", "--disabled"})
          .rc,
      0);
  ASSERT_EQ(
      Run({"alarms", "add", "--csn", "7", "--group", "1", "--alarm", "1001"})
          .rc,
      0);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The cases cover missing operands, options that exclude each other, ranges and formats. No
  // x.csv exists here: a command that opened it before checking its options would fail with 1
  // instead of 2. The rule file does exist, so the import cases can fail on nothing but their
  // options.
  const Case cases[] = {
      {{"replay"}, "replay needs a FILE or --synthetic N"},
      {{"replay", "x.csv", "--synthetic", "1000"}, "excludes"},
      {{"replay", "--synthetic", "1000", "--seconds", "0.1"},
       "--seconds: 0.1 is not in range 0.5 to 3600"},
      {{"replay", "--synthetic", "1000", "--engine-rate", "-1"},
       "--engine-rate: -1 is not 0 or more"},
      {{"replay", "--synthetic", "many"},
       "--synthetic: 'many' is not a number"},
      {{"alarms", "ack", "7", "--ago", "-5"}, "--ago: -5 is not 0 or more"},
      {{"alarms", "ack", "7", "--ago", "5", "--at", "9"}, "excludes"},
      {{"alarms", "add", "--csn", "8", "--group", "1", "--alarm", "1",
        "--severity", "300"},
       "--severity: 300 is not in range -128 to 127"},
      {{"rules", "import", rule, "--period", "-3"},
       "--period: -3 is not in range 1 to 2147483647"},
      {{"rules", "import", rule, rule, "--name", "Twice"},
       "--name needs exactly one rule file"},
      {{"simple", "update", "--kind", "frequency", "--id", "1", "--enabled",
        "--disabled"},
       "excludes"},
      {{"simple", "add", "--remote", "nonsense", "--kind", "ack", "--group",
        "1", "--alarm", "2"},
       "--remote: must be HOST:PORT, not 'nonsense'"},
      {{"simple", "list", "--remote", "localhost:70000"}, "HOST:PORT"},
      {{"serve", "--metrics", "nonsense"},
       "--metrics: must be HOST:PORT, not 'nonsense'"},
      {{"serve", "--alarm-port", "65536"},
       "--alarm-port: 65536 is not in range 0 to 65535"},
      // What the engines cannot run of a frequency or intermittent rule.
      {{"simple", "add", "--kind", "frequency", "--group", "2", "--alarm",
        "1102"},
       "--kind frequency needs --times N and --seconds W (1 or more)"},
      {{"simple", "add", "--kind", "frequency", "--group", "2", "--alarm",
        "1102", "--times", "3", "--seconds", "60", "--strategy", "2"},
       "--strategy: 2 is not 0 (fold the repeats) or 1 (mark only)"},
      {{"simple", "add", "--kind", "intermittent", "--group", "2", "--alarm",
        "1102", "--times", "0", "--seconds", "60"},
       "--times: 0 is not 1 or more"},
      {{"simple", "update", "--kind", "intermittent", "--id", "1", "--seconds",
        "0"},
       "--seconds: 0 is not 1 or more"},
      {{"simple", "update", "--kind", "frequency", "--id", "1", "--enabled",
        "--strategy", "-1"},
       "--strategy: -1 is not 0 (fold the repeats) or 1 (mark only)"},
      {{"rules", "test"}, "FILE is required"},
      {{"rules", "test", "x.csv", "--engines", "6"},
       "--engines: 6 is not in range 1 to 5"},
      {{"rules", "test", "x.csv", "--rule", "weekly:3"},
       "--rule: must be ID, advanced:ID, frequency:ID or intermittent:ID"},
      {{"rules", "test", "x.csv", "--rule", "ack:1"},
       "--rule: ack rules act on the current alarms, not on a stream"},
      {{"rules", "test", "x.csv", "--rule", "frequency:0"},
       "the rule id must be a whole number from 1 to 2147483647"},
      {{"rules", "test", "x.csv", "--explain", "abc"},
       "--explain: 'abc' is not a number"},
  };
  // Runs all cases on the same working directory without resetting it; that is sound because none
  // of them may change anything, which is checked once after the loop.
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    std::string cmd;
    for (const std::string& a : c.args) cmd += a + " ";
    EXPECT_EQ(r.rc, 2) << cmd << r.err;
    EXPECT_EQ(Lines(r.err), 1) << cmd << r.err;
    EXPECT_EQ(r.err.rfind("fmcorr: ", 0), 0u) << cmd << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << cmd << r.err;
    // A bound on the length keeps the message to the reason itself, without a list of options or a
    // usage text joined to it.
    EXPECT_LT(r.err.size(), 100u) << cmd << r.err;
  }
  // Nothing was changed: no rule imported, the simple rule still disabled
  // with its strategy and no other added, alarm 7 not acknowledged, no
  // replay stored.
  EXPECT_EQ(Run({"--json", "rules", "list"}).out, "[]\n");
  // "1 0 0" is rule id 1, Enabled 0 and Strategy 0, the values stored at the start. A second row
  // would mean that one of the refused "simple add" commands had gone through.
  EXPECT_EQ(Sql("select RuleId, Enabled, Strategy from "
                "tbl_simple_correlation"),
            "1 0 0 | ");
  EXPECT_NE(Run({"--json", "alarms", "list"}).out.find("\"ack_status\":0"),
            std::string::npos);
  // An empty log shows that the refused replay commands stored no records.
  EXPECT_EQ(AlarmLog(), "");
}

// Follows imported rules through their life: import, list, refusals, import with changed header
// values, formal view, enable and delete. Rule ids matter across the steps: the sample becomes
// rule 1, and the refused imports must leave id 2 free for the rule imported after them.
TEST_F(FmcorrCli, RuleImportListFormalAndRefusals) {
  Init();
  const Result imp =
      Run({"--json", "rules", "import", (dir_ / "link-down.xml").string()});
  ASSERT_EQ(imp.rc, 0) << imp.err;
  EXPECT_NE(imp.out.find("\"id\":1,\"name\":\"Link down\""), std::string::npos)
      << imp.out;

  const Result list = Run({"--json", "rules", "list"});
  ASSERT_EQ(list.rc, 0) << list.err;
  // Enabled, period and priority come from the header of the sample file, as the import was given
  // no options for them.
  EXPECT_NE(list.out.find("\"enabled\":true,\"period\":60,\"priority\":1"),
            std::string::npos)
      << list.out;
  // Class keys by group (the default setting ClassType 0).
  EXPECT_NE(list.out.find("\"class_keys\":[{\"group_id\":1,\"alarm_id\":-1}]"),
            std::string::npos)
      << list.out;

  // Header values from options win; a broken file imports nothing.
  const fs::path good = tmp_ / "good.xml", broken = tmp_ / "broken.xml";
  fs::copy_file(dir_ / "link-down.xml", good);
  // DESC is opened and not closed, so the closing Rule tag does not match and the XML is not well
  // formed.
  std::ofstream(broken) << "<Rule><DESC name=\"Head\"></Rule>";
  // The good file comes first on purpose. If files were stored one by one, it would be in the
  // database before the broken one is met; the "rules show 2" below finds out.
  const Result refused =
      Run({"rules", "import", good.string(), broken.string()});
  EXPECT_NE(refused.rc, 0);
  EXPECT_NE(refused.err.find("broken.xml"), std::string::npos) << refused.err;
  EXPECT_EQ(Run({"rules", "show", "2"}).rc, 1) << "a refused batch imported";
  // A rule nested beyond the bound is refused with the reason.
  const fs::path deep = tmp_ / "deep.xml";
  {
    std::ofstream out(deep);
    // 300 nested elements against a bound of 256. All are closed again, so the XML is well formed
    // and the depth is what the parser must object to.
    for (int i = 0; i < 300; ++i) out << "<E>";
    for (int i = 0; i < 300; ++i) out << "</E>";
  }
  const Result tooDeep = Run({"rules", "import", deep.string()});
  EXPECT_NE(tooDeep.rc, 0);
  EXPECT_NE(tooDeep.err.find("deep.xml: the rule XML nests elements deeper "
                             "than 256 (/orva/ifms/correlation/"
                             "MaxRuleXmlDepth)"),
            std::string::npos)
      << tooDeep.err;

  // The file is an exact copy of rule 1, which is why --allow-duplicate is needed beside the
  // changed name. Name, period and state are given as options and must win over 60 s and enabled
  // in the file.
  ASSERT_EQ(Run({"rules", "import", good.string(), "--name", "Other",
                 "--period", "5", "--disabled", "--allow-duplicate"})
                .rc,
            0);
  const Result two = Run({"--json", "rules", "show", "2"});
  EXPECT_NE(two.out.find("\"name\":\"Other\",\"enabled\":false,\"period\":5"),
            std::string::npos)
      << two.out;

  const Result formal = Run({"rules", "formal", "1"});
  ASSERT_EQ(formal.rc, 0) << formal.err;
  EXPECT_NE(formal.out.find("{\"object\":3,\"group_id\":1,\"alarm_id\":1003}"),
            std::string::npos)
      << formal.out;
  EXPECT_NE(formal.out.find("\"failed\":{}"), std::string::npos);

  ASSERT_EQ(Run({"rules", "enable", "2"}).rc, 0);
  EXPECT_NE(Run({"--json", "rules", "show", "2"}).out.find("\"enabled\":true"),
            std::string::npos);
  // One id that exists and one that does not. Rule 2 is deleted all the same, the other is named
  // with the reason, and the exit code reports that not everything was done.
  const Result del = Run({"rules", "delete", "2", "9"});
  EXPECT_NE(del.rc, 0);
  EXPECT_NE(del.err.find("9 (no such rule)"), std::string::npos) << del.err;
  EXPECT_EQ(Run({"rules", "show", "2"}).rc, 1);

  const Result restriction = Run({"rules", "restriction"});
  ASSERT_EQ(restriction.rc, 0) << restriction.err;
  EXPECT_NE(restriction.out.find("{\"id\":5,\"name\":\"Location\"}"),
            std::string::npos)
      << restriction.out;
}

TEST_F(FmcorrCli, RuleImportRefusesADuplicateUnlessAllowed) {
  Init();
  const std::string sample = Slurp(dir_ / "link-down.xml");
  // Guards the helper below: it passes the result of find to replace, and a position of npos would
  // end in an exception instead of a readable failure.
  ASSERT_NE(sample.find("name: Link down"), std::string::npos);
  // Writes a copy of the sample with the first occurrence of `from` replaced by `to` and returns
  // its path for the command line. An empty `to` deletes the text, which leaves a rule without a
  // name in its header.
  auto write = [&](const char* file, const std::string& from,
                   const std::string& to) {
    std::string text = sample;
    text.replace(text.find(from), from.size(), to);
    std::ofstream(tmp_ / file) << text;
    return (tmp_ / file).string();
  };
  const std::string same = (dir_ / "link-down.xml").string();
  // Changes an alarm number but keeps the name, so this file clashes with rule 1 by name alone.
  const std::string otherXml = write("other-xml.xml", "1003", "1004");
  // The files a and b are identical to each other and differ from rule 1 in the name line. That
  // line counts as part of the XML that is compared: a rule that differs in nothing else has
  // neither the name nor the XML of rule 1.
  const std::string a = write("a.xml", "name: Link down", "name: New");
  const std::string b = write("b.xml", "name: Link down", "name: New");
  // z has the XML of x (both named by their files) and the name of y: the
  // first earlier rule with either is the one named.
  fs::create_directory(tmp_ / "sub");
  const std::string x = write("x.xml", "name: Link down", "");
  const std::string y = write("y.xml", "name: Link down", "name: z");
  const std::string z = write("sub/z.xml", "name: Link down", "");
  ASSERT_EQ(Run({"rules", "import", same}).rc, 0);

  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string says;  // in stderr, or empty
  };
  // The first three cases meet the stored rule 1: both alike, XML alone, name alone. The next
  // three meet a rule of the same import. The order of x and y decides which one z is said to
  // repeat: with x first it is the same XML, with y first the same name. The last case lifts the
  // check.
  const Case cases[] = {
      {{same}, 1, "has the same name and XML as rule 1 'Link down'"},
      {{same, "--name", "Other"}, 1, "has the same XML as rule 1"},
      {{otherXml}, 1, "has the same name as rule 1"},
      // Within one batch: nothing of it is imported.
      {{a, b}, 1, "b.xml: 'New' has the same name and XML as "},
      {{x, y, z}, 1, "z.xml: 'z' has the same XML as " + x + "'s rule"},
      {{y, x, z}, 1, "z.xml: 'z' has the same name as " + y + "'s rule"},
      {{same, "--allow-duplicate"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"rules", "import"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args);
    EXPECT_EQ(r.rc, c.rc) << c.args[0] << " " << r.err;
    // An empty `says` is found at position 0 of any text, so the successful case passes this check
    // without a branch of its own.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.rc != 0) {
      EXPECT_EQ(Lines(r.err), 1) << r.err;
      EXPECT_NE(r.err.find("nothing imported (--allow-duplicate"),
                std::string::npos)
          << r.err;
    }
  }
  // Two rows remain: rule 1 and the copy allowed by the last case. Id 2 for that copy shows that
  // the six refused imports stored nothing.
  EXPECT_EQ(Sql("select RuleId, RuleName from tbl_cor_rule order by RuleId"),
            "1 Link down | 2 Link down | ");
}

// Covers an import that passes all checks and then fails in the database for one of its rules.
// Unlike a refused file, which stops the whole import, a failed write leaves the other rules
// stored, and the report must say which are in and which are not.
TEST_F(FmcorrCli, RuleImportNamesTheFilesAFailedWriteLeftOut) {
  Init();
  const std::string sample = Slurp(dir_ / "link-down.xml");
  auto write = [&](const char* file, const char* name) {
    std::string text = sample;
    const std::string from = "name: Link down";
    text.replace(text.find(from), from.size(), std::string("name: ") + name);
    std::ofstream(tmp_ / file) << text;
    return (tmp_ / file).string();
  };
  const std::string fine = write("fine.xml", "Fine");
  const std::string fails = write("fails.xml", "Fails");
  // The trigger makes SQLite abort the insert of a rule named "Fails" and lets others pass. The
  // program cannot foresee that from the files, so the failure appears at the write, after "Fine"
  // may already have been stored.
  ASSERT_EQ(Sql("create trigger refuse before insert on tbl_cor_rule when "
                "NEW.RuleName = 'Fails' begin select raise(abort, 'no'); end"),
            "");

  const Result r = Run({"--json", "rules", "import", fine, fails});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(Lines(r.err), 1) << r.err;
  EXPECT_NE(r.err.find("imported 1 of 2 rules; not imported: " + fails +
                       " (the database write failed)"),
            std::string::npos)
      << r.err;
  // The JSON report lists both halves, with file and name for each rule and the new id for the
  // stored one, so a script can repeat the import for the rest.
  EXPECT_NE(r.out.find("\"imported\":[{\"file\":\"" + fine +
                       "\",\"id\":1,\"name\":\"Fine\"}],\"not_imported\":[{"
                       "\"file\":\"" +
                       fails +
                       "\",\"name\":\"Fails\",\"reason\":\"the database "
                       "write failed\"}]"),
            std::string::npos)
      << r.out;

  // With no rule stored the message starts differently: "no rule imported" in place of "imported 1
  // of 2 rules".
  const Result none = Run({"rules", "import", fails});
  EXPECT_EQ(none.rc, 1);
  EXPECT_NE(none.err.find("no rule imported; not imported: " + fails),
            std::string::npos)
      << none.err;
  EXPECT_EQ(Sql("select RuleName from tbl_cor_rule"), "Fine | ");
}

// A rule the engines cannot run refuses the whole import, naming the file,
// the rule and why; so does a rule-restriction file that cannot be read.
// The store keeps what it held.
TEST_F(FmcorrCli, RuleImportRefusesWhatTheEnginesCannotRun) {
  Init();
  // Puts one rule into the store first, so that "keeps what it held" is checked against something
  // and not against an empty table.
  ASSERT_EQ(Run({"rules", "import", (dir_ / "link-down.xml").string()}).rc, 0);
  const std::string sample = Slurp(dir_ / "link-down.xml");
  // The sample rule renamed, with `from` replaced by `to`.
  auto write = [&](const char* name, const std::string& from,
                   const std::string& to) {
    std::string text = sample;
    // 15 is the length of "name: Link down". The new name is also the file's name, so a message
    // can be matched by file and by rule.
    text.replace(text.find("name: Link down"), 15,
                 std::string("name: ") + name);
    if (!from.empty()) text.replace(text.find(from), from.size(), to);
    const fs::path p = tmp_ / (std::string(name) + ".xml");
    std::ofstream(p) << text;
    return p.string();
  };
  const std::string fine = write("fine", "", "");
  // Turns the first condition from field 5 with operator 1 into field 3 with operator 5. Both
  // numbers are known to the program, as the expected message names them; it is the combination
  // that cannot run.
  const std::string contains =
      write("contains",
            "<PARA name=\"FieldID\" value=\"5\"/>\n"
            "<PARA name=\"OperationID\" value=\"1\"/>",
            "<PARA name=\"FieldID\" value=\"3\"/>\n"
            "<PARA name=\"OperationID\" value=\"5\"/>");
  // Without the period line in the header the period is taken as 0 s, which the engines cannot
  // run.
  const std::string noPeriod = write("no-period", "period: 60\n", "");
  const std::string held = "1 Link down | ";
  struct Case {
    std::vector<std::string> files;
    std::string says;
  };
  // The rule that can run stands first in one case and second in the other, so neither order lets
  // it in when its companion is refused.
  const Case cases[] = {
      {{fine, contains},
       contains +
           ": the engines cannot run rule 'contains': condition 1: operator "
           "5 (Contains) does not apply to field 3 (NeType); nothing "
           "imported"},
      {{noPeriod, fine},
       noPeriod + ": the engines cannot run rule 'no-period': the rule's "
                  "period is 0 s"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"rules", "import"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const Result r = Run(args);
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(Sql("select RuleId, RuleName from tbl_cor_rule order by RuleId"),
              held);
  }

  // Without its vocabulary no rule can be checked: the file is named, not
  // every rule refused.
  fs::remove(dir_ / "rule-restriction.xml");
  // Imports the file that gave no cause for refusal above. The missing restriction file is the one
  // thing wrong now, and the message must name it with the setting that points to it.
  const Result r = Run({"rules", "import", fine});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("the rule-restriction file " +
                       (dir_ / "rule-restriction.xml").string() +
                       " (setting /orva/ifms/correlation/RuleRestrictFile) "
                       "is missing or empty"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Sql("select RuleId, RuleName from tbl_cor_rule order by RuleId"),
            held);
}

// Files are converted many at a time, yet the refusal named is the first
// in file order with its own reason, whether it lies inside a batch of
// conversions or past its end, and whatever is wrong with later files.
TEST_F(FmcorrCli, RuleImportNamesTheFirstFileRefused) {
  // Each case fills one directory with n rule files, some of them wrong in different ways, and
  // imports the directory as a whole. The cases around positions 511 and 512 stand on the two
  // sides of the border between the first and second batch.
  Init();
  const std::string sample = Slurp(dir_ / "link-down.xml");
  const fs::path many = tmp_ / "many";
  // `n` distinct rules; the file at position k (name order) holds `text`.
  auto make = [&](int n, const std::map<int, std::string>& odd) {
    // Clears the directory first, so that files from a case with 700 rules do not stay behind for
    // a case with fewer.
    fs::remove_all(many);
    fs::create_directory(many);
    for (int i = 0; i < n; ++i) {
      char name[16];
      // The zero padding makes name order the same as number order: "r0002.xml" sorts before
      // "r0010.xml". The name takes 9 characters and the terminating zero, which fits the 16 of
      // the buffer.
      std::snprintf(name, sizeof(name), "r%04d.xml", i);
      std::string text = sample;
      text.replace(text.find("name: Link down"), 15,
                   "name: Rule " + std::to_string(i));
      // Together with the name above, a different alarm number makes the rules distinct, for
      // example "Rule 3" with alarm 5003. Otherwise the import would be refused for duplicates
      // before the fault under test could show.
      text.replace(text.find("1001"), 4, std::to_string(5000 + i));
      auto o = odd.find(i);
      std::ofstream(many / name) << (o == odd.end() ? text : o->second);
    }
  };
  // Three faults that are found in different ways: XML that does not parse, XML that parses but
  // names no alarm, and a header value that is not a number. Mixing them in one directory shows
  // that the kind of fault does not decide which file is named.
  const std::string badXml = "<Rule><DESC name=\"Head\"></Rule>";
  const std::string noAlarm = "<Rule><DESC name=\"Head\"/></Rule>";
  const std::string badHeader = "<!-- period: x -->\n<Rule/>";
  struct Case {
    const char* name;
    int n;
    std::map<int, std::string> odd;
    const char* says;
  };
  // Where a case has two faulty files, the one with the lower number must be reported. In the
  // first case that is position 2 although 4 is wrong as well; in the 700-file case it is 650 and
  // not 690, although 650 good files come before it.
  const Case cases[] = {
      {"XML of the third",
       5,
       {{2, badXml}, {4, badHeader}},
       "r0002.xml: the rule XML does not parse"},
      {"no alarm before bad XML",
       5,
       {{1, noAlarm}, {3, badXml}},
       "r0001.xml: the rule names no alarm"},
      {"header before bad XML",
       5,
       {{1, badHeader}, {3, badXml}},
       "r0001.xml: "},
      {"past the first batch",
       700,
       {{650, badXml}, {690, noAlarm}},
       "r0650.xml: the rule XML does not parse"},
      {"last of the first batch",
       700,
       {{511, noAlarm}},
       "r0511.xml: the rule names no alarm"},
      {"first of the second batch",
       700,
       {{512, badXml}},
       "r0512.xml: the rule XML does not parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.n, c.odd);
    const Result r = Run({"rules", "import", many.string()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    // Joining the directory with `says` builds the start of the message in one go: the text begins
    // with the file name, so the result reads as the full path followed by ": " and the reason.
    EXPECT_NE(r.err.find((many / c.says).string()), std::string::npos) << r.err;
    EXPECT_EQ(Sql("select count(*) from tbl_cor_rule"), "0 | ");
  }
  // The counterpart without faults: 700 files, more than one batch, must all go in.
  make(700, {});
  const Result all = Run({"rules", "import", many.string()});
  ASSERT_EQ(all.rc, 0) << all.err;
  // Ids must follow file order across the batches: r0000.xml holds "Rule 0" and gets id 1,
  // r0699.xml gets id 700. The condition keeps just the rows where name and id agree, so a count
  // of 700 with ids 1 to 700 leaves no row out of order.
  EXPECT_EQ(Sql("select count(*), min(RuleId), max(RuleId) from tbl_cor_rule "
                "where RuleName = 'Rule ' || (RuleId - 1)"),
            "700 1 700 | ");
}

// Deletes several simple rules by id in one command and checks that the answer names what went and
// what did not. Four rules, with ids 1 to 4 for alarms 1101 to 1104, are used up step by step
// until the list is empty.
TEST_F(FmcorrCli, SimpleDeleteNamesWhatItDeletedAndWhatNot) {
  Init();
  for (const char* alarm : {"1101", "1102", "1103", "1104"})
    ASSERT_EQ(Run({"simple", "add", "--kind", "frequency", "--group", "2",
                   "--alarm", alarm, "--times", "3", "--seconds", "60"})
                  .rc,
              0);
  struct Case {
    std::vector<std::string> ids;
    int rc;
    const char* out;
    const char* err;  // part of stderr
  };
  // In order: each case sees what the cases before it left.
  const Case cases[] = {
      {{"1", "99"},
       1,
       "deleted frequency rule 1 (group 2, alarm 1101)\n",
       "deleted 1 of 2 rules; not deleted: frequency rule 99 (no rule with "
       "that id) (result 33001)"},
      {{"1"},
       1,
       "",
       "nothing deleted; not deleted: frequency rule 1 (no rule with that "
       "id)"},
      {{"2", "3"},
       0,
       "deleted frequency rule 2 (group 2, alarm 1102)\n"
       "deleted frequency rule 3 (group 2, alarm 1103)\n",
       ""},
  };
  for (const Case& c : cases) {
    // --id takes several values, so it is put last and the ids of the case are appended directly
    // after it.
    std::vector<std::string> args = {"simple", "delete", "--kind", "frequency",
                                     "--id"};
    args.insert(args.end(), c.ids.begin(), c.ids.end());
    const Result r = Run(args);
    EXPECT_EQ(r.rc, c.rc) << c.ids[0] << " " << r.err;
    // stdout is compared as a whole: a rule that was not deleted must not appear there, and a
    // command that deleted nothing prints nothing. For stderr a part of the text is enough.
    EXPECT_EQ(r.out, c.out) << c.ids[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err), c.rc == 0 ? 0 : 1) << r.err;
  }

  // Rule 4 is the last one left and 7 was not there at any time, so the JSON answer must have one
  // entry in each of its two lists. The entry for the deleted rule still carries its group and
  // alarm.
  const Result j = Run(
      {"--json", "simple", "delete", "--kind", "frequency", "--id", "4", "7"});
  EXPECT_EQ(j.rc, 1);
  EXPECT_NE(j.out.find("\"result\":33001,\"deleted\":[{\"kind\":\"frequency\","
                       "\"id\":4,\"group_id\":2,\"alarm_id\":1104"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"not_deleted\":[{\"id\":7,\"reason\":\"no rule with "
                       "that id\"}]"),
            std::string::npos)
      << j.out;
  EXPECT_EQ(Run({"--json", "simple", "list"}).out, "[]\n");
}

// Replays one small file that mixes good records with awkward ones and follows it through the
// summary, the alarm log and the table for people. A malformed record is skipped and reported
// while the run succeeds; a wrong header line, tested last, fails the command.
TEST_F(FmcorrCli, ReplayOfAFileReportsTheMalformedLineAndStoresTheRest) {
  Init();
  // The sample rule's root is (1, 1001): alarm 10 opens an episode of it.
  ASSERT_EQ(Run({"rules", "import", (dir_ / "link-down.xml").string()}).rc, 0);
  const fs::path csv = tmp_ / "alarms.csv";
  std::ofstream(csv)
      << "kind,csn,group_id,alarm_id,ne_type,severity,"
         "ack_status,clear_status,ack_utc_time,location\n"
         "1,10,1,1001,5,2,0,0,0,Frame=1, Slot=2, Port=3\n"
         "2,10,1,1001,5,2,1,0,1700000000,Frame=1, Slot=2, Port=3\n"
         "1,11,x,1101,5,3,0,0,0,Port=1\n"  // line 4
         "1,12,2,1101,5,3,0,0,0,\"say \"\"hi\"\"\"\n"
         "\n"
         "9,12,2,1101,5,3,0,1,0,\r\n"
         "9,10,1,1001,5,2,1,1,1700000000,Frame=1, Slot=2, Port=3";
  const Result r = Run({"--json", "replay", csv.string(), "--engines", "1"});
  // One refused record does not make the replay fail: the exit code is 0 and stderr stays empty,
  // with the refusal given in the summary.
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(JsonInt(r.out, "read"), 5) << r.out;
  EXPECT_EQ(JsonInt(r.out, "refused"), 1);
  EXPECT_NE(r.out.find("\"refused_lines\":[\"line 4: field group_id: 'x' is "
                       "not a number\"]"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(JsonInt(r.out, "stored"), 5);
  EXPECT_EQ(JsonInt(r.out, "lost"), 0);
  // The engines' figures in all: the root's raise was decided for.
  EXPECT_EQ(JsonInt(r.out, "correlated"), 1);
  EXPECT_EQ(JsonInt(r.out, "held"), 0);
  EXPECT_EQ(JsonInt(r.out, "released"), 0);
  // The engines' figures by kind and by rule: the root's episode.
  EXPECT_NE(
      r.out.find("\"advanced\":{\"matched\":1,\"correlated\":1,"
                 "\"suppressed\":0,\"episodes\":1,\"held\":0,"
                 "\"released\":0,\"generated\":0,\"folded\":0}},\"rules\":[{"
                 "\"kind\":\"advanced\",\"id\":1,\"name\":\"Link "
                 "down\",\"matched\":1,\"correlated\":1,"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"correlation\":{\"by_kind\":{\"frequency\":{"
                       "\"matched\":0,"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("],\"late\":0,\"follow_ups\":0,\"rule_changes\":"),
            std::string::npos)
      << r.out;
  // Nothing holds a file replay back.
  EXPECT_NE(r.out.find("\"paced\":false,\"cpu_seconds\":"), std::string::npos)
      << r.out;

  // Nothing waits for a root: the records are stored in the order they
  // came. Locations are kept as they were.
  EXPECT_EQ(AlarmLog(),
            "10 1 Frame=1, Slot=2, Port=3 | 10 2 Frame=1, Slot=2, Port=3 | "
            "12 1 say \"hi\" | 12 9  | 10 9 Frame=1, Slot=2, Port=3 | ");

  // Without --json: a table, and the refused line named.
  const Result people = Run({"replay", csv.string()});
  ASSERT_EQ(people.rc, 0) << people.err;
  EXPECT_NE(people.out.find("refused line 4: field group_id"),
            std::string::npos)
      << people.out;
  // The figures are in aligned columns, so the patterns allow any number of blanks and are tied to
  // the start of a line by the leading newline.
  EXPECT_TRUE(std::regex_search(people.out, std::regex("\nlost +0 ")))
      << people.out;
  EXPECT_TRUE(std::regex_search(
      people.out,
      std::regex("\nrule kind +matched +correlated +suppressed +episodes +"
                 "held +released +generated\nfrequency +0 +0 +0 +0 +0 +0 +0\n"
                 "intermittent +0 +0 +0 +0 +0 +0 +0\nadvanced +1 +1 +0 +1 +0 "
                 "+0 +0\n\nrule +matched [^\n]+\nadvanced rule 1 'Link down' "
                 "+1 +1 +0 +1 +0 +0 +0\n")))
      << people.out;

  // A kind the format does not have is refused like any malformed field.
  const Result kind5 = Run({"--json", "replay", "-"},
                           std::string(kHeader) + "5,13,2,1101,5,3,0,0,0,x\n");
  EXPECT_EQ(kind5.rc, 0) << kind5.err;
  EXPECT_NE(kind5.out.find("\"refused_lines\":[\"line 2: field kind: '5' is "
                           "not a record kind"),
            std::string::npos)
      << kind5.out;
  EXPECT_EQ(JsonInt(kind5.out, "stored"), 0) << kind5.out;

  // With the columns in another order no record could be read correctly, so here the command fails
  // as a whole and names stdin as the source.
  const Result bad = Run({"replay", "-"}, "csn,kind\n1,2\n");
  EXPECT_NE(bad.rc, 0);
  EXPECT_EQ(Lines(bad.err), 1) << bad.err;
  EXPECT_NE(bad.err.find("stdin: line 1: expected the header"),
            std::string::npos)
      << bad.err;
}

// rules test: a stream through the engines with two frequency rules, each
// reached after three raises of one key within a minute (the stream has no
// time column: its records are correlated on the time they are read, a
// few milliseconds apart).
class FmcorrRulesTest : public FmcorrCli {
 protected:
  // Extends the base set-up, which must come first as it checks the temporary directory, and then
  // makes the working directory, two frequency rules and the stream that the tests share.
  void SetUp() override {
    FmcorrCli::SetUp();
    Init();
    // The second digit of the alarm picks the rest of the rule. Alarm 1101 gives rule 1: group 2,
    // 3 raises in 60 s. Alarm 1201 gives rule 2: group 3, 2 raises in 60 s. The different
    // thresholds let the tests tell the rules apart by where they first act.
    for (const char* alarm : {"1101", "1201"})
      ASSERT_EQ(Run({"simple", "add", "--kind", "frequency", "--group",
                     alarm[1] == '1' ? "2" : "3", "--alarm", alarm, "--times",
                     alarm[1] == '1' ? "3" : "2", "--seconds", "60"})
                    .rc,
                0);
    stream_ = tmp_ / "stream.csv";
    std::ofstream(stream_) << kHeader
                           << "1,1,2,1101,5,3,0,0,0,Port=1\n"  // line 2
                              "1,2,2,1101,5,3,0,0,0,Port=1\n"
                              "1,3,2,1101,5,3,0,0,0,Port=1\n"  // frequent
                              "1,4,2,1101,5,3,0,0,0,Port=1\n"  // folded
                              "9,4,2,1101,5,3,0,1,0,Port=1\n"  // follows
                              "1,5,2,1101,5,3,0,0,0,Port=2\n"  // other key
                              "1,6,3,1201,5,3,0,0,0,Port=1\n"
                              "1,7,3,1201,5,3,0,0,0,Port=1\n"   // rule 2
                              "1,8,4,1301,5,3,0,0,0,Port=1\n"   // no rule
                              "1,x,4,1301,5,3,0,0,0,Port=1\n";  // line 11
  }

  // The "decisions" array of a JSON report.
  static std::string Decisions(const std::string& json) {
    // Cuts out the text from the key to the first closing bracket, which is right as long as no
    // decision contains a bracket itself. A report without the key gives "", so a search in the
    // result fails plainly.
    const size_t at = json.find("\"decisions\":[");
    if (at == std::string::npos) return "";
    return json.substr(at, json.find(']', at) - at + 1);
  }

  // The path of the stream, under the temporary directory. A test may write the file anew before
  // it runs the program.
  fs::path stream_;
};

// The decision for csn 3, whose raise is the third and reaches the threshold of rule 1. The text
// stops after the rule id because the fields that follow are left unchecked.
const char kFrequent[] =
    "{\"line\":4,\"csn\":3,\"kind\":1,\"result\":\"frequent\",\"rule_kind\":"
    "\"frequency\",\"rule_id\":1,";
// The decision for csn 4: folded into the alarm with csn 3 and suppressed, with a count of 4
// because it is the fourth raise of the key. This text covers the object to its closing brace.
const char kFolded[] =
    "{\"line\":5,\"csn\":4,\"kind\":1,\"result\":\"folded\",\"rule_kind\":"
    "\"frequency\",\"rule_id\":1,\"root_csn\":3,\"suppressed\":true,"
    "\"count\":4}";
// The clear of csn 4. Its raise was folded, so the clear is handled the same way and points to csn
// 3 as well.
const char kFollowUp[] =
    "{\"line\":6,\"csn\":4,\"kind\":9,\"result\":\"follow_up\",\"rule_kind\":"
    "\"frequency\",\"rule_id\":1,\"root_csn\":3,\"suppressed\":true,";
const char kSecondRule[] =
    "{\"line\":9,\"csn\":7,\"kind\":1,\"result\":\"frequent\",\"rule_kind\":"
    "\"frequency\",\"rule_id\":2,";

// Compares the dry run in its several forms, with one engine or three, from a file or stdin, with
// all rules or one, as JSON or for people. The database tables are read before the first dry run
// and after the last, so a write by any of them would show.
TEST_F(FmcorrRulesTest, ShowsWhatEachRuleDecidedAndWritesNothing) {
  // Something in both tables the engines' results would go to.
  ASSERT_EQ(Run({"replay", stream_.string()}).rc, 0);
  ASSERT_EQ(
      Run({"alarms", "add", "--csn", "70", "--group", "2", "--alarm", "1101"})
          .rc,
      0);
  // Copies of the alarm log, the current alarms and the list of runs. The next checks make sure
  // that the first two are not empty, as comparing two empty tables would prove little.
  const std::string log = Sql("select * from tbl_alarm_log order by id");
  const std::string current = Sql("select * from tbl_cur_alm order by Csn");
  const std::string runs = Sql("select * from tbl_run");
  ASSERT_NE(log, "");
  ASSERT_NE(current, "");

  const Result j = Run({"--json", "rules", "test", stream_.string()});
  ASSERT_EQ(j.rc, 0) << j.err;
  EXPECT_EQ(j.err, "");
  EXPECT_EQ(j.out.rfind("{\"records\":9,\"refused\":[\"line 11: field csn: "
                        "'x' is not a number\"],\"engines\":1,",
                        0),
            0u)
      << j.out;
  EXPECT_EQ(JsonInt(j.out, "late"), 0) << j.out;
  EXPECT_NE(j.out.find("\"skipped\":[]"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"by_kind\":{\"frequency\":{\"matched\":"),
            std::string::npos)
      << j.out;
  const std::string decided = Decisions(j.out);
  for (const char* d : {kFrequent, kFolded, kFollowUp, kSecondRule})
    EXPECT_NE(decided.find(d), std::string::npos) << d << "\n" << j.out;
  // Only those: the other key, the raises before the threshold and the
  // alarm no rule names were not marked.
  for (const char* csn : {"1", "2", "5", "6", "8"})
    EXPECT_EQ(decided.find(std::string("\"csn\":") + csn + ","),
              std::string::npos)
        << csn << "\n"
        << decided;

  // The same decisions whatever the number of engines, and from stdin.
  const Result three =
      Run({"rules", "test", "-", "--engines", "3", "--json"}, Slurp(stream_));
  ASSERT_EQ(three.rc, 0) << three.err;
  EXPECT_EQ(JsonInt(three.out, "engines"), 3);
  // Compared as whole text, so the order of the decisions must not depend on how the records were
  // spread over the engines.
  EXPECT_EQ(Decisions(three.out), decided);

  // --rule takes only the rules named.
  const Result only = Run(
      {"--json", "rules", "test", stream_.string(), "--rule", "frequency:2"});
  ASSERT_EQ(only.rc, 0) << only.err;
  EXPECT_NE(Decisions(only.out).find(kSecondRule), std::string::npos)
      << only.out;
  EXPECT_EQ(Decisions(only.out).find("\"rule_id\":1"), std::string::npos)
      << only.out;

  // For people: the figures and the alarms of each rule, and the line
  // refused.
  const Result people = Run({"rules", "test", stream_.string()});
  ASSERT_EQ(people.rc, 0) << people.err;
  EXPECT_NE(people.out.find("rules test of " + stream_.string() +
                            ": 9 records, 1 engine, 0 late"),
            std::string::npos)
      << people.out;
  // Figures that are not the point of the test are matched as any number, while the rows are
  // checked by line, csn, record, result, root and count. A dash stands in the root column of the
  // alarm that is itself the frequent one.
  EXPECT_TRUE(std::regex_search(
      people.out,
      std::regex("\nfrequency rule 1 \\(2, 1101\\): matched [0-9]+, correlated "
                 "[0-9]+, "
                 "suppressed 1,[^\n]*\n +line +csn +record +result +root +"
                 "count +suppressed\n +4 +3 +raise +frequent +- +3 *\n +5 +4 "
                 "+raise +folded +3 +4 +yes\n +6 +4 +clear +follow_up +3 ")))
      << people.out;
  EXPECT_TRUE(std::regex_search(
      people.out,
      std::regex("\nfrequency rule 2 \\(3, 1201\\): [^\n]*\n[^\n]*\n +9 +7 "
                 "+raise +frequent ")))
      << people.out;
  EXPECT_NE(people.out.find("\nrefused line 11: field csn"), std::string::npos)
      << people.out;

  // The same queries as before the dry runs must give the same text, row for row.
  EXPECT_EQ(Sql("select * from tbl_alarm_log order by id"), log);
  EXPECT_EQ(Sql("select * from tbl_cur_alm order by Csn"), current);
  EXPECT_EQ(Sql("select * from tbl_run"), runs);
}

// A rule decides more alarms than are listed: the first 20, then how many
// more; --json lists them all.
TEST_F(FmcorrRulesTest, ListsTheFirstTwentyDecisionsOfARule) {
  {
    // Writes over the shared stream with 30 raises of one key. Csn n is on line n + 1. The inner
    // block closes the file before the program reads it.
    std::ofstream f(stream_, std::ios::trunc);
    f << kHeader;
    for (int csn = 1; csn <= 30; ++csn)
      f << "1," << csn << ",2,1101,5,3,0,0,0,Port=1\n";
  }
  // Raises 3 to 30 are decided: 28, the 20th of them at line 23.
  const Result people = Run({"rules", "test", stream_.string()});
  ASSERT_EQ(people.rc, 0) << people.err;
  EXPECT_TRUE(std::regex_search(people.out,
                                std::regex("\n +23 +22 +raise +folded +3 +22 "
                                           "+yes\n  and 8 more\n")))
      << people.out;
  const Result j = Run({"--json", "rules", "test", stream_.string()});
  ASSERT_EQ(j.rc, 0) << j.err;
  EXPECT_NE(j.out.find("{\"line\":31,\"csn\":30,\"kind\":1,\"result\":"
                       "\"folded\""),
            std::string::npos)
      << j.out;
}

// Asks for the history of one alarm: first one that a rule decided for, then ones that no rule
// looked at, each for people and partly as JSON. The shared stream provides all of them.
TEST_F(FmcorrRulesTest, ExplainsAnAlarmOrWhyNoRuleLookedAtIt) {
  const Result decided =
      Run({"--json", "rules", "test", stream_.string(), "--explain", "4"});
  ASSERT_EQ(decided.rc, 0) << decided.err;
  // Two records belong to csn 4, its raise and its clear. The text is cut from here on so that the
  // searches below cannot match the decisions listed earlier in the report.
  const size_t at = decided.out.find("\"explain\":{\"csn\":4,\"records\":2,");
  ASSERT_NE(at, std::string::npos) << decided.out;
  const std::string explain = decided.out.substr(at);
  // Its raise and its clear, each with the rule that decided it.
  EXPECT_NE(explain.find("{\"kind\":1,\"time\":"), std::string::npos)
      << explain;
  EXPECT_NE(explain.find("{\"kind\":9,\"time\":"), std::string::npos)
      << explain;
  EXPECT_NE(explain.find("\"rule_kind\":\"frequency\",\"rule_id\":1,"),
            std::string::npos)
      << explain;
  // The "none" key belongs to an alarm with no record in the stream, as the last check of this
  // test shows.
  EXPECT_EQ(explain.find("\"none\""), std::string::npos) << explain;

  const Result people =
      Run({"rules", "test", stream_.string(), "--explain", "4"});
  ASSERT_EQ(people.rc, 0) << people.err;
  EXPECT_TRUE(std::regex_search(
      people.out, std::regex("\nexplain alarm 4 \\(2 records\\):\n  raise at "
                             "[0-9-]+ [0-9:.]+ UTC: [^\n]+\n")))
      << people.out;

  // The engine says why no rule looked at a record; an alarm the stream
  // does not hold is said to be missing.
  struct Case {
    std::vector<std::string> more;
    const char* says;  // a pattern
  };
  // The second case uses an alarm that rule 2 does name, but --rule leaves just rule 1 loaded; the
  // heading must say so, or the answer would mislead. In the third the alarm is not in the stream
  // at all.
  const Case none[] = {
      {{"--explain", "8"},
       "\nexplain alarm 8 \\(1 record\\):\n  raise at [^\n]+: no rule "
       "names the alarm identity \\(4, 1301\\)\n"},
      {{"--explain", "6", "--rule", "frequency:1"},
       "\nexplain alarm 6 \\(1 record; only the rules named by "
       "--rule\\):\n  raise at [^\n]+: no rule names the alarm identity "
       "\\(3, 1201\\)\n"},
      {{"--explain", "99"},
       "\nexplain alarm 99: no rule looked at it: it is not in the stream\n"},
  };
  for (const Case& c : none) {
    std::vector<std::string> args = {"rules", "test", stream_.string()};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const Result r = Run(args);
    // Finding nothing is an answer and not an error, so the exit code is 0 even for an alarm the
    // stream does not hold.
    EXPECT_EQ(r.rc, 0) << c.more[1] << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.says))) << c.says << "\n"
                                                              << r.out;
  }
  // For a record that no rule looked at, the JSON has null as rule kind and 0 as rule id, and the
  // engine's reason as text.
  const Result j =
      Run({"--json", "rules", "test", stream_.string(), "--explain", "8"});
  EXPECT_NE(j.out.find("\"rule_kind\":null,\"rule_id\":0,\"text\":\"no "
                       "rule names the alarm identity (4, 1301)\"}]}"),
            std::string::npos)
      << j.out;
  const Result missing =
      Run({"--json", "rules", "test", stream_.string(), "--explain", "99"});
  EXPECT_NE(missing.out.find("\"explain\":{\"csn\":99,\"records\":0,"
                             "\"lines\":[],\"none\":\"it is not in the "
                             "stream\"}"),
            std::string::npos)
      << missing.out;
}

// A stream that cannot be read and rules that are not there fail with the
// reason (exit 1), before anything is run.
TEST_F(FmcorrRulesTest, StreamsAndRulesThatCannotBeReadFail) {
  std::ofstream(tmp_ / "bad.csv") << "csn,kind\n1,2\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string says;
  };
  // An absent file, a wrong header, an empty stdin and unknown rules. In the last case both
  // missing rules are named in one message, and the plain "7" is read as an advanced rule, like
  // "advanced:7".
  const Case cases[] = {
      {{(tmp_ / "none.csv").string()},
       "",
       "cannot open " + (tmp_ / "none.csv").string()},
      {{(tmp_ / "bad.csv").string()},
       "",
       (tmp_ / "bad.csv").string() + ": line 1: expected the header"},
      {{"-"}, "", "stdin: no header line"},
      {{stream_.string(), "--rule", "frequency:9", "--rule", "7"},
       "",
       "no advanced rule 7, frequency rule 9"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"rules", "test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args, c.input);
    EXPECT_EQ(r.rc, 1) << c.args[0] << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Empty stdout shows that the failure came before any part of a report was printed.
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

// --report: the page of a replay and of a dry run, its summary cells those
// of the JSON summary, its rules linking to the alarms they decided for; a
// page that cannot be written is an error after the run's summary, and the
// run's results stay.
TEST_F(FmcorrRulesTest, ReportPageOfAReplayAndOfADryRun) {
  // What differs between the two commands: the words of the command, the summary figure to
  // compare, and the page's key for the folded figure, which a replay puts one level deeper.
  struct Case {
    std::string command;
    std::string figure;  // a figure of the JSON summary
    std::string folded;  // the key of the frequency rules' folded figure
  };
  const Case cases[] = {
      {"replay", "stored", "correlation.by_kind.frequency.folded"},
      {"rules test", "records", "by_kind.frequency.folded"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> args = {"--json"};
    // "rules test" is two arguments and "replay" one, so the command cannot be passed on as a
    // single word.
    if (c.command == "replay")
      args.push_back("replay");
    else
      args.insert(args.end(), {"rules", "test"});
    args.push_back(stream_.string());
    // Each case gets a directory of its own, so that counting the files in it afterwards tells
    // whether the page is alone there.
    const fs::path dir = tmp_ / ("pages-" + c.figure);
    fs::create_directory(dir);
    const fs::path page = dir / "report.html";
    std::vector<std::string> withPage = args;
    withPage.insert(withPage.end(), {"--report", page.string()});
    const Result r = Run(withPage);
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string html = Slurp(page);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << html.substr(0, 200);
    // The number in the page's cell is compared with the JSON summary of the same run, not with a
    // fixed value, so page and summary cannot drift apart.
    EXPECT_NE(html.find("data-key=\"" + c.figure + "\">" +
                        std::to_string(JsonInt(r.out, c.figure)) + "</td>"),
              std::string::npos)
        << r.out;
    // One raise of the shared stream is folded, csn 4, so both commands must show 1.
    EXPECT_NE(html.find("data-key=\"" + c.folded + "\">1</td>"),
              std::string::npos);
    for (const char* row : {"id=\"row-rule-1-1\"", "id=\"row-rule-1-2\"",
                            ">frequent<", ">folded<"})
      EXPECT_NE(html.find(row), std::string::npos) << row;
    // Only the page is left in its directory.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
        1);

    // Counted after the successful run, so the difference found below belongs to the failing run
    // alone. The arguments are built from `args` again, without the page that could be written.
    const long before = std::stol(Sql("select count(*) from tbl_alarm_log"));
    std::vector<std::string> nowhere = args;
    const fs::path missing = tmp_ / "no-such-dir" / "report.html";
    nowhere.insert(nowhere.end(), {"--report", missing.string()});
    const Result bad = Run(nowhere);
    EXPECT_EQ(bad.rc, 1);
    EXPECT_EQ(Lines(bad.err), 1) << bad.err;
    EXPECT_NE(
        bad.err.find("the report page: cannot create " + missing.string()),
        std::string::npos)
        << bad.err;
    // The summary must be printed in full although the page failed: its figure equals that of the
    // run that succeeded.
    EXPECT_EQ(JsonInt(bad.out, c.figure), JsonInt(r.out, c.figure)) << bad.out;
    // A replay adds its nine good records to the log even when the page cannot be written; a dry
    // run adds none.
    EXPECT_EQ(std::stol(Sql("select count(*) from tbl_alarm_log")),
              before + (c.command == "replay" ? 9 : 0));
  }
}

TEST_F(FmcorrCli, EachReplayIsARunOfItsOwnInTheAlarmLog) {
  Init();
  const fs::path csv = tmp_ / "seven.csv";
  {
    std::ofstream f(csv);
    f << kHeader;
    for (int csn = 1; csn <= 7; ++csn)
      f << "1," << csn << ",2,1101,5,3,0,0,0,Port=" << csn << "\n";
  }
  // Replays the same file three times and expects run numbers 1, 2 and 3. The same alarms are
  // stored again each time, as rows of the new run.
  for (int run = 1; run <= 3; ++run) {
    const Result r = Run({"replay", csv.string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string n = std::to_string(run);
    EXPECT_NE(
        r.out.find("replay of " + csv.string() + ", 1 engine, run " + n + "\n"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nstored +7  rows of tbl_alarm_log with RunId " + n +
                          ": 7 records")))
        << r.out;
  }
  const Result j = Run({"--json", "replay", csv.string()});
  ASSERT_EQ(j.rc, 0) << j.err;
  EXPECT_EQ(j.out.rfind("{\"run_id\":4,", 0), 0u) << j.out;
  EXPECT_EQ(JsonInt(j.out, "stored"), 7) << j.out;
  // Seven rows for each of the four runs: no run replaced or added to the rows of another.
  EXPECT_EQ(Sql("select RunId, count(*) from tbl_alarm_log group by RunId "
                "order by RunId"),
            "1 7 | 2 7 | 3 7 | 4 7 | ");
  // The command is kept as "replay" and the file. Run 4 was started with --json, and its text is
  // the same as that of the others.
  EXPECT_EQ(Sql("select id, Command from tbl_run order by id"),
            "1 replay " + csv.string() + " | 2 replay " + csv.string() +
                " | 3 replay " + csv.string() + " | 4 replay " + csv.string() +
                " | ");
}

// Drives generated load through two engines fast enough to fill their buffers, then checks the
// balance of records and the order of the storm events. Exact figures are asserted where the run
// fixes them; where timing has a say, as for bypassed and correlated records, it is enough that
// they are above 0.
TEST_F(FmcorrCli, SyntheticStormGoesThroughTheStormStatesAndLosesNothing) {
  Init();
  ASSERT_EQ(Run({"rules", "import", (dir_ / "link-down.xml").string()}).rc, 0);
  const Result r = Run({"--json", "replay", "--synthetic", "4000", "--engines",
                        "2", "--seconds", "2"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(JsonInt(r.out, "read"), 4000) << r.out;
  EXPECT_EQ(JsonInt(r.out, "lost"), 0) << r.out;
  EXPECT_EQ(JsonInt(r.out, "buffer_alarm_records"), 2) << r.out;
  // The 4000 records read plus the two of the buffer-blocked alarm, its raise and its clear, which
  // the program adds itself.
  EXPECT_EQ(JsonInt(r.out, "stored"), 4002) << r.out;
  EXPECT_EQ(JsonInt(r.out, "storm_episodes"), 1) << r.out;
  EXPECT_EQ(JsonInt(r.out, "buffer_alarms_raised"), 1) << r.out;
  EXPECT_EQ(JsonInt(r.out, "buffer_alarms_cleared"), 1) << r.out;
  EXPECT_GT(JsonInt(r.out, "bypassed"), 0) << r.out;
  EXPECT_GT(JsonInt(r.out, "correlated"), 0) << r.out;
  // Held symptoms are released once their root comes (correlated) or their
  // hold ends (as they were).
  EXPECT_LE(JsonInt(r.out, "released"), JsonInt(r.out, "held")) << r.out;
  // The storm is entered because the buffers filled beyond their limit, so the highest fill seen
  // must be above the limit the report names.
  EXPECT_GT(JsonInt(r.out, "peak_total"), JsonInt(r.out, "BuffCntLimit"));
  // The storm is paced, so its records/s say little; the CPU time it took
  // is given beside them, also per record.
  EXPECT_NE(r.out.find("\"paced\":true,\"pacing\":\"records offered over "
                       "about 2 s (--seconds), each engine at most "),
            std::string::npos)
      << r.out;
  const double cpu = JsonDouble(r.out, "cpu_seconds");
  EXPECT_GT(cpu, 0) << r.out;
  // The figure per record is the CPU time spread over the 4000 records: 0.2 s would be 50
  // microseconds. The tolerance of 1 allows for the rounding of both numbers in the report.
  EXPECT_NEAR(JsonDouble(r.out, "cpu_us_per_record"), cpu * 1e6 / 4000, 1)
      << r.out;
  // The states in order: storm on, ending, normal; the alarm raised before
  // it is cleared.
  const size_t on = r.out.find("\"what\":\"storm_state\",\"state\":2");
  const size_t ending = r.out.find("\"what\":\"storm_state\",\"state\":3");
  const size_t normal = r.out.find("\"what\":\"storm_state\",\"state\":1");
  const size_t raised = r.out.find("\"raised\":true");
  const size_t cleared = r.out.find("\"raised\":false");
  ASSERT_NE(on, std::string::npos) << r.out;
  ASSERT_NE(ending, std::string::npos) << r.out;
  ASSERT_NE(normal, std::string::npos) << r.out;
  EXPECT_LT(on, ending);
  EXPECT_LT(ending, normal);
  ASSERT_NE(raised, std::string::npos) << r.out;
  ASSERT_NE(cleared, std::string::npos) << r.out;
  EXPECT_LT(raised, cleared);
  // The buffer-blocked alarm's records are rows of the run too.
  const long run = JsonInt(r.out, "run_id");
  // The program's own alarm is stored with group 0, which sets it apart from the generated
  // records. The run id narrows the count to this run.
  EXPECT_EQ(Sql("select count(*) from tbl_alarm_log where GroupId = 0 and "
                "RunId = " +
                std::to_string(run)),
            "2 | ");

  // Without a terminal the events are printed as they happen.
  const Result people = Run(
      {"replay", "--synthetic", "1000", "--engines", "1", "--seconds", "1"});
  ASSERT_EQ(people.rc, 0) << people.err;
  EXPECT_NE(people.out.find("storm state 2 (storm on)"), std::string::npos)
      << people.out;
  EXPECT_NE(people.out.find("buffer-blocked alarm raised"), std::string::npos);
  // The pattern checks that the time is explained: the elapsed time is set by the pacing, and the
  // CPU line gives the cost without it. Numbers depend on the machine, so any value is accepted.
  EXPECT_TRUE(std::regex_search(
      people.out,
      std::regex("\ntime +[0-9.]+ s, [0-9]+ records/s, set by the pacing "
                 "below\npaced +records offered over about 1 s \\(--seconds\\)"
                 ", each engine at most [0-9]+ records/s \\(--engine-rate\\)\n"
                 "cpu +[0-9.]+ s user \\+ system, [0-9.]+ us per record: the "
                 "cost without the pacing\n")))
      << people.out;
  // A carriage return is what a progress line uses to overwrite itself. In a file or pipe that
  // would only leave clutter, so there must be none here.
  EXPECT_EQ(people.out.find("\r"), std::string::npos)
      << "a progress line without a terminal";
}

TEST_F(FmcorrCli, SimpleRulesAddedLocallyAndListed) {
  Init();
  // The apostrophe in the comment checks that text reaches the database unharmed, as it would end
  // a string literal if it were pasted into SQL.
  ASSERT_EQ(Run({"simple", "add", "--kind", "frequency", "--group", "2",
                 "--alarm", "1101", "--seconds", "60", "--times", "5",
                 "--comment", "it's flapping"})
                .rc,
            0);
  ASSERT_EQ(Run({"simple", "add", "--kind", "ack", "--group", "1", "--alarm",
                 "1001", "--seconds", "100", "--strategy", "1"})
                .rc,
            0);
  // Same kind, group and alarm as the first rule but other figures: it is still refused, since an
  // alarm has at most one rule of a kind. To change the figures, "simple update" is used below.
  const Result dup =
      Run({"simple", "add", "--kind", "frequency", "--group", "2", "--alarm",
           "1101", "--times", "2", "--seconds", "10"});
  EXPECT_NE(dup.rc, 0);
  EXPECT_NE(dup.err.find("already has a rule"), std::string::npos) << dup.err;

  const Result list = Run({"--json", "simple", "list"});
  ASSERT_EQ(list.rc, 0) << list.err;
  EXPECT_NE(list.out.find("{\"kind\":\"frequency\",\"id\":1,\"group_id\":2,"
                          "\"alarm_id\":1101,\"enabled\":true,\"seconds\":60,"
                          "\"times\":5,\"strategy\":0,\"alarm_category\":0,"
                          "\"comment\":\"it's flapping\"}"),
            std::string::npos)
      << list.out;
  // The id is 1 again although a frequency rule 1 exists: ids are counted per kind, which is why
  // update and delete need --kind beside --id.
  EXPECT_NE(list.out.find("{\"kind\":\"ack\",\"id\":1,\"group_id\":1,"
                          "\"alarm_id\":1001,\"enabled\":true,\"seconds\":100"),
            std::string::npos)
      << list.out;

  // Gives one field. The 60 seconds and the comment must survive, so the update has to start from
  // the stored rule and not from default values.
  ASSERT_EQ(Run({"simple", "update", "--kind", "frequency", "--id", "1",
                 "--times", "9"})
                .rc,
            0);
  const Result after = Run({"--json", "simple", "list", "--kind", "frequency"});
  EXPECT_NE(after.out.find("\"seconds\":60,\"times\":9"), std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("it's flapping"), std::string::npos)
      << "update lost a field it was not given";
  ASSERT_EQ(Run({"simple", "delete", "--kind", "frequency", "--id", "1"}).rc,
            0);
  EXPECT_EQ(Run({"--json", "simple", "list", "--kind", "frequency"}).out,
            "[]\n");
}

// Starts a real server, adds a rule through it with the right key, tries again with the key of
// another working directory, and then stops the server. The list taken afterwards shows that the
// refused request changed nothing.
TEST_F(FmcorrCli, SimpleRulesThroughARunningServerNeedTheKey) {
  Init();
  const fs::path out = tmp_ / "serve.out";
  // Killed on every way out of the test.
  fmcc_test::ChildProcess serve;
  {
    // Both output streams of the server go to this file, which the test reads while the server
    // runs. O_CLOEXEC keeps the descriptor itself from staying open in programs that are started.
    const int fd =
        ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    fmcc_test::ChildOptions o;
    o.args = {FMCORR_BIN, "--dir", dir_.string(), "--json", "serve"};
    o.stdoutFd = o.stderrFd = fd;
    std::string why;
    // The outcome is kept and checked after the descriptor is closed, so the test's own copy is
    // released on failure too.
    const bool started = serve.Start(o, &why);
    ::close(fd);
    ASSERT_TRUE(started) << why;
  }
  // The server prints its address once it listens.
  long port = -1;
  // Polls the output every 50 ms for up to 30 s. It also stops when the server has exited, so a
  // failed start is reported at once with the output and not after the full wait.
  fmcc_test::WaitFor(
      [&] {
        port = JsonInt(Slurp(out), "port");
        return port > 0 || !serve.Running();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  ASSERT_GT(port, 0) << Slurp(out);
  // The port comes from the server's own output, so the test does not depend on a fixed one being
  // free.
  const std::string at = "127.0.0.1:" + std::to_string(port);
  const Result add =
      Run({"simple", "add", "--remote", at, "--kind", "intermittent", "--group",
           "3", "--alarm", "1201", "--seconds", "20", "--times", "3"});
  EXPECT_EQ(add.rc, 0) << add.err;
  EXPECT_EQ(add.out, "added intermittent rule 1 (group 3, alarm 1201)\n");

  // A client of another working directory has another key: refused.
  const fs::path mine = dir_;
  // Run() takes the directory, and with it the key, from dir_. Pointing dir_ elsewhere and running
  // init there makes the next command a client with a key of its own. It is set back before the
  // checks, as the later commands need the server's directory.
  dir_ = tmp_ / "other";
  Init();
  const Result refused =
      Run({"simple", "add", "--remote", at, "--kind", "frequency", "--group",
           "1", "--alarm", "2", "--times", "3", "--seconds", "60"});
  dir_ = mine;
  EXPECT_NE(refused.rc, 0);
  EXPECT_EQ(Lines(refused.err), 1) << refused.err;
  EXPECT_NE(refused.err.find("refused the access key"), std::string::npos)
      << refused.err;
  const std::string key = Slurp(dir_ / "remote.key");

  const Result list = Run({"--json", "simple", "list", "--remote", at});
  EXPECT_EQ(list.rc, 0) << list.err;
  EXPECT_NE(list.out.find("\"kind\":\"intermittent\",\"id\":1,\"group_id\":3"),
            std::string::npos)
      << list.out;
  // The refused request was for a frequency rule and the accepted one for an intermittent rule, so
  // the kind alone tells whether the refused one got in.
  EXPECT_EQ(list.out.find("\"kind\":\"frequency\""), std::string::npos)
      << "a refused batch changed the store";
  // SIGTERM must lead to an orderly end within 60 s and exit code 0. Stopping comes before the
  // search for the key, so the search covers all the server printed, including what it writes on
  // its way out.
  EXPECT_TRUE(serve.Stop(SIGTERM, std::chrono::seconds(60))) << Slurp(out);
  EXPECT_EQ(serve.exitCode(), 0) << Slurp(out);
  EXPECT_EQ(Slurp(out).find(key.substr(0, 16)), std::string::npos)
      << "the server printed the key";
}

// Applies an acknowledge rule of 100 s before and after its time has passed, using --ago to set
// the time of acknowledgement back instead of waiting. Alarm 8 has no rule and must keep its
// severity throughout.
TEST_F(FmcorrCli, AcknowledgedAlarmEscalatedOnceItsRuleTimeHasPassed) {
  Init();
  ASSERT_EQ(Run({"simple", "add", "--kind", "ack", "--group", "1", "--alarm",
                 "1001", "--seconds", "100", "--strategy", "1"})
                .rc,
            0);
  ASSERT_EQ(Run({"alarms", "add", "--csn", "7", "--group", "1", "--alarm",
                 "1001", "--severity", "3", "--location", "Port=1"})
                .rc,
            0);
  // An alarm without a rule is never touched.
  ASSERT_EQ(Run({"alarms", "add", "--csn", "8", "--group", "1", "--alarm",
                 "1002", "--severity", "3"})
                .rc,
            0);
  // Alarm 8 was acknowledged long before the 100 s, so time is not what spares it; the missing
  // rule is.
  ASSERT_EQ(Run({"alarms", "ack", "8", "--ago", "1000"}).rc, 0);

  // Acknowledged 50 s ago: the rule's 100 s have not passed.
  ASSERT_EQ(Run({"alarms", "ack", "7", "--ago", "50"}).rc, 0);
  Result apply = Run({"--json", "alarms", "apply-rules"});
  ASSERT_EQ(apply.rc, 0) << apply.err;
  EXPECT_EQ(apply.out, "{\"changed\":[]}\n");

  // Acknowledges the same alarm again with an earlier time, which replaces the 50 s of the first
  // attempt. With 150 s against 100 s the rule now applies.
  ASSERT_EQ(Run({"alarms", "ack", "7", "--ago", "150"}).rc, 0);
  apply = Run({"--json", "alarms", "apply-rules"});
  ASSERT_EQ(apply.rc, 0) << apply.err;
  // The answer lists alarm 7 alone, with its severity before and after: 3 becomes 1. The list
  // below shows that the change was stored and that alarm 8 still has 3.
  EXPECT_EQ(apply.out, "{\"changed\":[{\"csn\":7,\"from\":3,\"to\":1}]}\n");

  const Result list = Run({"--json", "alarms", "list"});
  EXPECT_NE(list.out.find("{\"csn\":7,\"group_id\":1,\"alarm_id\":1001,"
                          "\"severity\":1,"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("{\"csn\":8,\"group_id\":1,\"alarm_id\":1002,"
                          "\"severity\":3,"),
            std::string::npos)
      << list.out;
}

// Looks up one name in a location text in the modes list, token and sub, and checks value and exit
// code. A name that is not found gives 1 with one line on stderr and nothing on stdout.
TEST_F(FmcorrCli, LocationLookUpsInTheThreeModes) {
  Init();
  struct Case {
    const char* text;
    const char* name;
    const char* mode;
    int rc;
    const char* out;
  };
  // The same text shows the difference of two modes: "Port = 7:9" gives "7:9" as list but "7" as
  // token. Blanks around the equals sign do not matter. "slot" finds "Slot" in list mode, and
  // "Slot" is not found inside "SubSlot". "Port 5" has no equals sign and so holds no value.
  const Case cases[] = {
      {"Frame=1, Slot=2, Port=3", "slot", "list", 0, "2\n"},
      {"Port = 7:9, x=1", "Port", "list", 0, "7:9\n"},
      {"Port = 7:9, x=1", "Port", "token", 0, "7\n"},
      {"SubSlot=4, Slot=2", "Slot", "token", 0, "2\n"},
      {"Rack=1-Shelf=2-Slot=", "Shelf", "sub", 0, "2\n"},
      {"Rack=1-Shelf=2-Slot=", "slot", "sub", 1, ""},
      {"Port 5", "Port", "list", 1, ""},
  };
  for (const Case& c : cases) {
    const Result r = Run({"location", c.text, c.name, "--mode", c.mode});
    EXPECT_EQ(r.rc, c.rc) << c.text << " " << c.name << " " << c.mode;
    EXPECT_EQ(r.out, c.out) << c.text << " " << c.name << " " << c.mode;
    if (c.rc != 0) {
      EXPECT_EQ(Lines(r.err), 1) << r.err;
    }
  }
  // In token mode the quotes around q belong to the value. The whole line is compared to check
  // that they are escaped wherever the text is repeated, in the location as well as in the value.
  const Result j =
      Run({"--json", "location", "a=\"q\"", "a", "--mode", "token"});
  EXPECT_EQ(
      j.out,
      "{\"location\":\"a=\\\"q\\\"\",\"name\":\"a\",\"mode\":\"token\","
      "\"parser\":\"built-in\",\"found\":true,\"value\":\"\\\"q\\\"\"}\n");
}

}  // namespace
