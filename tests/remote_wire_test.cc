// The remote rule interface end to end: a client in another process reaches
// the servant through corbaloc on loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/simple_cor_servant.h"
#include "fmhost/corba_server.h"
#include "fmhost/remote_key.h"
#include "fmhost/setting.h"
#include "support/db_fixture.h"
#include "support/trace_capture.h"

namespace {

// Inside single quotes the shell takes every character literally except the quote itself. Each
// quote in the argument therefore closes the string, adds an escaped quote and opens the string
// again: it's becomes 'it'\''s'.
std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// The exit code is -1 when the client could not be started or did not exit normally. The lines are
// its standard output without the line ends.
struct ClientRun {
  int exitCode;
  std::vector<std::string> lines;
};

class RemoteWire : public fmcc_test::DbTest {
 protected:
  void SetUp() override {
    fmcc_test::DbTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, not from this
    // one. Without this check the server would start with no usable database behind it.
    if (IsSkipped() || HasFatalFailure()) return;
    keyFile_ = "/tmp/fmcc-remote-wire-" + std::to_string(getpid()) + ".key";
    // SetUpKeyFile keeps an existing key, so a leftover file is removed to give each test a new
    // one.
    std::remove(keyFile_.c_str());
    ASSERT_EQ(0, Orvaremote::SetUpKeyFile(keyFile_));
    ASSERT_EQ(0, Orvaremote::ReadKeyFile(keyFile_, key_));
    // The setting is made before the server starts, so that no call can arrive while the servant
    // has no key to compare with.
    OrvaSetting::Setting::instance()->setParamValue(Orvaremote::kKeyFileSetting,
                                                    keyFile_);
    ASSERT_EQ(0,
              server_.start(&servant_, Orvafm::SimpleCorServant::kObjectKey));
    ASSERT_EQ("127.0.0.1", server_.host());
  }
  void TearDown() override {
    // The server stops first, so no call can come in during the clean-up. The refusals still held
    // back are written next, while the database is there, then the rule managers are dropped, and
    // the base class closes down last.
    server_.shutdown();
    servant_.flushRefusals();
    Orvafm::AlarmFrequencyRuleCfg::destroy();
    Orvafm::IntermittentRuleCfg::destroy();
    Orvafm::AckNotClearMgr::destroy();
    std::remove(keyFile_.c_str());
    fmcc_test::DbTest::TearDown();
  }

  // Runs the client process with these arguments after the corbaloc.
  ClientRun Client(const std::string& keySpec, const std::string& user,
                   const std::vector<std::string>& args) {
    // The order is corbaloc, key, user, then the command and its rules. The key is a path to a key
    // file, the text after "wrong:", or "-" for none. Each part is quoted because rule texts
    // contain blanks and quotes.
    std::string cmd = Quote(FMCC_REMOTE_CLIENT) + " " +
                      Quote(server_.corbaloc()) + " " + Quote(keySpec) + " " +
                      Quote(user);
    for (const std::string& a : args) cmd += " " + Quote(a);
    // popen reads standard output only, so this merely keeps the client's error messages out of
    // the test's own output.
    cmd += " 2>/dev/null";
    ClientRun run{-1, {}};
    FILE* out = popen(cmd.c_str(), "r");
    if (out == nullptr) return run;
    char buf[1024];
    // fgets returns at most 1023 characters at a time, so a longer line would arrive as several
    // entries. The lines compared in these tests are far shorter.
    while (std::fgets(buf, sizeof buf, out)) {
      std::string line = buf;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      run.lines.push_back(line);
    }
    // pclose waits for the client to end and gives a wait status, not an exit code, so it has to
    // be unpacked first.
    int status = pclose(out);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  // Members are destroyed in reverse order, so the server goes before the servant it calls.
  // Swapping these two lines would turn that round.
  Orvafm::SimpleCorServant servant_;
  Orvaremote::CorbaServer server_;
  std::string keyFile_;
  std::string key_;
};

TEST_F(RemoteWire, ClientAddsReadsBackAndDeletes) {
  // Both rules travel in one call, each with 0 as its second number. The read below shows them
  // stored as 1 and 2, and the later delete puts 1 in that same place to name the first rule.
  ClientRun add = Client(
      keyFile_, "alice",
      {"set", "1", "1:0:5:7:60:first rule", "1:0:6:1:0:it's the second"});
  ASSERT_EQ(0, add.exitCode);
  EXPECT_EQ((std::vector<std::string>{"rc=33000"}), add.lines);

  ClientRun get = Client(keyFile_, "alice", {"get", "1"});
  ASSERT_EQ(0, get.exitCode);
  EXPECT_EQ(
      (std::vector<std::string>{"rc=33000", "1 5 7 1 60 3 4 1 1 first rule",
                                "2 6 1 1 0 3 4 1 1 it's the second"}),
      get.lines);

  ClientRun del = Client(keyFile_, "alice", {"set", "3", "1:1:5:7:0:"});
  ASSERT_EQ(0, del.exitCode);
  EXPECT_EQ((std::vector<std::string>{"rc=33000"}), del.lines);
  get = Client(keyFile_, "alice", {"get", "1"});
  EXPECT_EQ((std::vector<std::string>{"rc=33000",
                                      "2 6 1 1 0 3 4 1 1 it's the second"}),
            get.lines);

  EXPECT_EQ(1, CountRows("tbl_simple_correlation"));
  // The batch of two rules leaves a single audit record, because the record stands for the call
  // and not for a rule.
  EXPECT_EQ(1, CountRows("tbl_audit_log",
                         "UserName = 'alice' and OperationName = "
                         "'Add_Alarm_Freq_Rule' and Result = 33000"));
  EXPECT_EQ(
      1, CountRows("tbl_audit_log",
                   "OperationName = 'Del_Alarm_Freq_Rule' and Target = '1'"));
  EXPECT_EQ(1, CountRows("tbl_fm_event", "EventType = 40"));
  EXPECT_EQ(1, CountRows("tbl_fm_event", "EventType = 42"));
}

TEST_F(RemoteWire, WrongKeyIsRefusedAuditedAndChangesNothing) {
  ASSERT_EQ(0,
            Client(keyFile_, "alice", {"set", "1", "1:0:5:7:0:kept"}).exitCode);
  // The counts are taken after the good call, so its own audit record and event belong to the
  // baseline and only what the refused calls add is measured.
  const long audits = CountRows("tbl_audit_log");
  const long events = CountRows("tbl_fm_event");
  fmcc_test::TraceCapture cap;

  std::string wrong = key_;
  // Only the first digit changes, to '1' if it was '0' and to '0' otherwise. The result is certain
  // to differ from the key, yet has the same length and is still hexadecimal.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string keySpec;
    std::vector<std::string> args;
  } cases[] = {
      {"wrong key, add", "wrong:" + wrong, {"set", "1", "1:0:9:9:0:intruder"}},
      {"wrong key, delete", "wrong:" + wrong, {"set", "3", "1:1:5:7:0:"}},
      {"key prefix, read", "wrong:" + key_.substr(0, 32), {"get", "1"}},
      {"no key, add", "-", {"set", "1", "1:0:9:9:0:intruder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun run = Client(c.keySpec, "mallory", c.args);
    EXPECT_EQ(3, run.exitCode);
    EXPECT_EQ((std::vector<std::string>{"NO_PERMISSION"}), run.lines);
  }

  // Nothing changed: the one rule is still there and no event was sent.
  // The refused calls are all in the audit log, in at most one record per
  // second of the one peer, each counting the calls it stands for.
  servant_.flushRefusals();
  EXPECT_EQ(1, CountRows("tbl_simple_correlation"));
  EXPECT_EQ(1, CountRows("tbl_simple_correlation", "Comments = 'kept'"));
  EXPECT_EQ(events, CountRows("tbl_fm_event"));
  // The number of rows depends on timing: four calls within one second may share a record, while
  // slow ones may get one each. Hence a range of 1 to 4 here, and the exact figure only in the sum
  // of Total below.
  const long refusedRows = CountRows("tbl_audit_log") - audits;
  EXPECT_GE(refusedRows, 1);
  EXPECT_LE(refusedRows, 4);
  // The conditions must hold for every new row, so the count is compared with refusedRows. Total
  // equals FailedCount because a record of refusals contains no call that succeeded.
  EXPECT_EQ(refusedRows,
            CountRows("tbl_audit_log",
                      "UserName = 'mallory' and OperationName = "
                      "'Refused_Remote_Call' and Target = '-1' and Result = "
                      "33002 and Total = FailedCount and Description like "
                      "'%from giop:tcp:127.0.0.1%'"));
  EXPECT_EQ("4", ReadOne("select sum(Total) from tbl_audit_log where "
                         "OperationName = 'Refused_Remote_Call'"));
  // The refused calls came from the same loopback address, so this also shows that refusals do not
  // shut out a peer that offers the right key.
  ClientRun get = Client(keyFile_, "alice", {"get", "1"});
  EXPECT_EQ((std::vector<std::string>{"rc=33000", "1 5 7 1 0 3 4 1 1 kept"}),
            get.lines);

  // Neither the real key nor the offered ones show in the trace or the log.
  EXPECT_TRUE(cap.Has(5,
                      "SimpleCorServant::setRules: access refused for user "
                      "\"mallory\""));
  // Searching for the first 32 digits finds the whole key as well as the half offered in the third
  // case. The altered key needs its own search, because its first digit differs.
  for (const auto& line : cap.Lines()) {
    EXPECT_EQ(std::string::npos, line.text.find(key_.substr(0, 32)))
        << line.text;
    EXPECT_EQ(std::string::npos, line.text.find(wrong)) << line.text;
  }
  EXPECT_EQ(0, CountRows("tbl_audit_log",
                         "Description like '%" + key_.substr(0, 16) + "%'"));
}

// A flood of refused calls, each with a 1 MB user name: every call is
// refused, and what they leave in the audit log and the trace is bounded.
TEST_F(RemoteWire, RefusedCallsAreBoundedInWhatTheyWrite) {
  constexpr int kCalls = 100;
  // The name has 1,048,576 bytes. It is passed as "x*1048576" and built up by the client, which
  // keeps the command line short.
  constexpr size_t kName = 1 << 20;
  fmcc_test::TraceCapture cap;
  // The steady clock does not jump when the system time is set, so the row limit worked out from
  // it stays valid.
  const auto began = std::chrono::steady_clock::now();
  ClientRun run =
      Client("-", "x*" + std::to_string(kName),
             {"calls=" + std::to_string(kCalls), "set", "1", "1:0:9:9:0:x"});
  const auto took = std::chrono::steady_clock::now() - began;
  servant_.flushRefusals();

  EXPECT_EQ(3, run.exitCode);
  EXPECT_EQ(std::vector<std::string>(kCalls, "NO_PERMISSION"), run.lines);
  EXPECT_EQ(kCalls, servant_.refusedCalls());
  EXPECT_EQ(kCalls, servant_.textsCut());
  EXPECT_EQ(0, CountRows("tbl_simple_correlation"));

  // One record a second of the run at most, and the one the flush wrote.
  const long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(took).count();
  const long rows = CountRows("tbl_audit_log");
  EXPECT_GE(rows, 1);
  // The cast drops the fraction of a second, which accounts for one of the two added rows; the
  // flush accounts for the other. A run of 2.7 s counts as 2 and allows 4 rows.
  EXPECT_LE(rows, seconds + 2);
  EXPECT_EQ(std::to_string(kCalls),
            ReadOne("select sum(Total) from tbl_audit_log where "
                    "OperationName = 'Refused_Remote_Call'"));
  // The cut name is 61 characters and three dots, 64 in all.
  const std::string cutName = std::string(61, 'x') + "...";
  EXPECT_EQ(rows, CountRows("tbl_audit_log", "UserName = '" + cutName + "'"));
  // Name and description together must average under 2000 characters a record. A single name
  // stored whole would exceed that by far, whatever the number of rows.
  EXPECT_GT(2000 * rows,
            std::strtol(ReadOne("select sum(length(UserName) + "
                                "length(Description)) from tbl_audit_log")
                            .c_str(),
                        nullptr, 10));

  size_t traced = 0;
  int refusals = 0;
  int whole = 0;
  for (const auto& line : cap.Lines()) {
    traced += line.text.size();
    // A cut name has only 61 of these letters in a row, so a run of 65 can come only from a name
    // that was not cut.
    if (line.text.find(std::string(65, 'x')) != std::string::npos) ++whole;
    if (line.text.find("access refused for user \"" + cutName + "\"") !=
        std::string::npos)
      ++refusals;
  }
  EXPECT_EQ(0, whole) << "trace lines with more of the name than 64 bytes";
  // A refusal is traced once per audit record, not once per call: 100 calls gathered into one
  // record leave one such line.
  EXPECT_EQ(rows, refusals);
  EXPECT_LT(traced, 4096u * static_cast<size_t>(rows));
}

TEST_F(RemoteWire, WithoutKeyFileEveryCallIsRefused) {
  // SetUp configured the file, and this takes the setting away again. The client still reads the
  // file and offers the right key, so the refusal is due to the server having none.
  OrvaSetting::Setting::instance()->eraseParam(Orvaremote::kKeyFileSetting);
  ClientRun run = Client(keyFile_, "alice", {"set", "1", "1:0:5:7:0:x"});
  EXPECT_EQ(3, run.exitCode);
  EXPECT_EQ(0, CountRows("tbl_simple_correlation"));
  // The count is taken without flushRefusals, so the record of a first refusal has to be written
  // at once and not held back.
  EXPECT_EQ(
      1, CountRows("tbl_audit_log", "OperationName = 'Refused_Remote_Call'"));
}

}  // namespace
