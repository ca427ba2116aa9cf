// Three `fmcorr serve` processes sharing one JetStream cluster and one
// PostgreSQL database, end to end. `fmcorr feed` publishes a generated file
// (FMCC_CLUSTER_RECORDS records, default 200000, 20000 under
// AddressSanitizer, over 12 partitions and 1500 sources) while the test
// SIGKILLs one serve once part of the records are stored, stops one NATS
// node for a while and starts it again, and changes rules: simple rules
// through one process's remote interface, read back through another's,
// and an advanced rule with `fmcorr rules` on the database.
//
// Afterwards: every record fed is stored exactly once (the killed serve's
// records not yet acknowledged were taken over by the others), each
// source's rows in stream order; the two survivors hold 6 partitions each;
// each survivor holds the rules of the tables. Then acknowledged,
// uncleared alarms and an acknowledged-not-cleared rule for them: each is
// escalated exactly once, by the one process that holds the task.
//
// Needs nats-server and FMCC_TEST_PG; skipped without either.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fmhost/sqlapi.h"
#include "replay_csv.h"
#include "support/child_process.h"
#include "support/db_fixture.h"
#include "support/db_value.h"
#include "support/file_text.h"
#include "support/fmcorr_command.h"
#include "support/json_field.h"
#include "support/json_value.h"
#include "support/metrics_text.h"
#include "support/nats_cluster.h"
#include "support/pg_scratch_db.h"
#include "support/serve_child.h"
#include "support/settings_file.h"
#include "support/stream_messages.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace fmcc_test;
namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kServes = 3;
constexpr int kPartitions = 12;
constexpr int kSources = 1500;
const char kStreamKey[] = "jetstream:FM_ALARMS";
// The groups of the rules the test adds; the stream's records are of
// group 7, so no rule of the test decides for them.
constexpr int kFreqGroup = 901, kInterGroup = 902, kAckGroup = 903;
constexpr int kAckAlarm = 3, kAckStrategy = 1, kAckAlarms = 12;
constexpr long kAckCsn = 5000000;

long RecordCount() {
  const char* n = std::getenv("FMCC_CLUSTER_RECORDS");
  if (n != nullptr && std::atol(n) > 0) return std::atol(n);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 20000;
#else
  return 200000;
#endif
}

// The feed's file: `n` records over kSources sources in turn; each
// source's records raise an alarm and clear it again by turns (so that the
// engines' open alarms stay bounded), with their times.
std::string FeedFile(long n) {
  std::string text = std::string(fmcorr::kReplayHeaderWithTime) + "\n";
  text.reserve(static_cast<size_t>(n) * 48);
  for (long i = 0; i < n; ++i) {
    const long source = i % kSources, turn = i / kSources;
    fmcorr::ReplayRecord r;
    const bool clear = turn % 2 == 1;
    r.kind = clear ? 9 : 1;
    r.csn = static_cast<int32_t>(clear ? i + 1 - kSources : i + 1);
    r.groupId = 7;
    r.alarmId = 100 + static_cast<int32_t>(source % 50);
    r.neType = 5;
    r.severity = 2;
    r.clearStatus = clear ? 1 : 0;
    r.location = "Src=" + std::to_string(source);
    r.hasTime = true;
    r.timeMs = 1798185600000LL + i;
    text += fmcorr::FormatReplayLine(r, true) + "\n";
  }
  return text;
}

// The body of an HTTP answer (after its head); empty when there is none.
std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// One line per rule, "<kind> <id> <fields>", in the order of the kinds and
// of the ids: the form both sides of the rules check are brought to. An
// advanced rule's fields are its name and whether it is enabled; a simple
// rule's its group, alarm, enabled, times, seconds and strategy.
using RuleLines = std::vector<std::string>;

std::string Joined(const RuleLines& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

const char* const kSimpleKinds[] = {"frequency", "intermittent",
                                    "ack_not_cleared"};

// What a process's GET /rules says it holds; false when the answer is no
// JSON object of the four arrays.
bool HeldRules(const std::string& body, RuleLines* out, std::string* why) {
  JsonValue v;
  if (!ParseJson(body, &v, why)) return false;
  if (v.type != JsonValue::kObject) {
    *why = "not an object";
    return false;
  }
  out->clear();
  for (const JsonValue& r : v["advanced"].items)
    out->push_back("advanced " + std::to_string(r["id"].asLong()) + " " +
                   r["name"].text + " " + (r["enabled"].boolean ? "1" : "0"));
  for (const char* kind : kSimpleKinds)
    for (const JsonValue& r : v[kind].items)
      out->push_back(std::string(kind) + " " +
                     std::to_string(r["id"].asLong()) + " " +
                     std::to_string(r["group"].asLong()) + " " +
                     std::to_string(r["alarm"].asLong()) + " " +
                     (r["enabled"].boolean ? "1" : "0") + " " +
                     std::to_string(r["times"].asLong()) + " " +
                     std::to_string(r["seconds"].asLong()) + " " +
                     std::to_string(r["strategy"].asLong()));
  for (const char* kind :
       {"advanced", "frequency", "intermittent", "ack_not_cleared"})
    if (v[kind].type != JsonValue::kArray) {
      *why = std::string("no array ") + kind;
      return false;
    }
  return true;
}

// The same read from the tables; false with the database's text in `why`.
bool TableRules(const std::string& connect, RuleLines* out, std::string* why) {
  out->clear();
  try {
    SAConnection conn;
    conn.Connect(connect);
    SACommand adv(&conn,
                  "select RuleId, coalesce(RuleName, ''), coalesce(RuleLoad, "
                  "0) from tbl_cor_rule order by RuleId");
    adv.Execute();
    while (adv.FetchNext())
      out->push_back("advanced " + std::to_string(adv.Field(0).asLong()) + " " +
                     std::string(adv.Field(1).asString()) + " " +
                     (adv.Field(2).asLong() != 0 ? "1" : "0"));
    for (int category = 1; category <= 3; ++category) {
      SACommand s(&conn,
                  "select RuleID, GroupID, AlarmID, coalesce(Enabled, 0), "
                  "coalesce(Times, 0), coalesce(SecondTimes, 0), "
                  "coalesce(Strategy, 0) from tbl_simple_correlation "
                  "where CorelationCategory = " +
                      std::to_string(category) + " order by RuleID");
      s.Execute();
      while (s.FetchNext())
        out->push_back(std::string(kSimpleKinds[category - 1]) + " " +
                       std::to_string(s.Field(0).asLong()) + " " +
                       std::to_string(s.Field(1).asLong()) + " " +
                       std::to_string(s.Field(2).asLong()) + " " +
                       (s.Field(3).asLong() != 0 ? "1" : "0") + " " +
                       std::to_string(s.Field(4).asLong()) + " " +
                       std::to_string(s.Field(5).asLong()) + " " +
                       std::to_string(s.Field(6).asLong()));
    }
    return true;
  } catch (const SAException& e) {
    *why = std::string(e.ErrText());
    return false;
  }
}

class ClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveNatsServer()) GTEST_SKIP() << "nats-server not installed";
    const std::string server = db_detail::ServerParams();
    if (server.empty()) GTEST_SKIP() << "FMCC_TEST_PG is not set";
    ASSERT_TRUE(tmp_.ok());
    try {
      pg_ = std::make_unique<PgScratchDb>(
          server, "fmcc_cluster_" + std::to_string(getpid()));
    } catch (const SAException& e) {
      FAIL() << "cannot make the scratch database: " << e.ErrText();
    }
    db_ = pg_->connectString();
    std::string error;
    ASSERT_TRUE(nats_.Start(3, &error)) << error;
    for (int i = 0; i < kServes; ++i) {
      const fs::path dir = tmp_ / ("n" + std::to_string(i));
      const Result r = RunFmcorr(FMCORR_BIN, dir, {"init"});
      ASSERT_EQ(r.rc, 0) << r.err;
      SetSetting(dir / "fmcorr.conf", "/orva/ifms/fmdb/connection", db_);
      SetSetting(dir / "fmcorr.conf",
                 "/orva/ifms/correlation/AckNotClearInterval", "1");
      dirs_.push_back(dir);
    }
  }
  void TearDown() override {
    feed_.Stop(SIGKILL, seconds(10));
    serves_.clear();
    if (HasFailure()) {
      for (int i = 0; i < kServes; ++i)
        std::cerr << "== serve " << i << " ==\n"
                  << Slurp(tmp_ / ("serve" + std::to_string(i) + ".out"))
                         .substr(0, 20000)
                  << "\n";
      std::cerr << "== feed ==\n" << Slurp(tmp_ / "feed.out") << "\n";
      // The working directories (traces, outputs) for a look afterwards.
      tmp_.Keep();
      std::cerr << "kept " << tmp_.path() << "\n";
    }
  }

  void StartServe(int i) {
    auto s = std::make_unique<ServeChild>(
        FMCORR_BIN, dirs_[i], tmp_ / ("serve" + std::to_string(i) + ".out"));
    std::string why;
    ASSERT_TRUE(s->Start({"--nats", nats_.Urls(), "--engines", "1", "--node",
                          "node" + std::to_string(i)},
                         &why))
        << why;
    EXPECT_NE(s->output().find("\"node\":\"node" + std::to_string(i) + "\""),
              std::string::npos)
        << s->output();
    serves_.push_back(std::move(s));
  }

  // The serves still running.
  std::vector<ServeChild*> Alive() {
    std::vector<ServeChild*> out;
    for (auto& s : serves_)
      if (s->Running()) out.push_back(s.get());
    return out;
  }

  double Sum(const std::string& metric) {
    double sum = 0;
    for (ServeChild* s : Alive()) sum += std::max(0.0, s->Figure(metric));
    return sum;
  }

  // What is missing, for a failure: the stream's count and the first
  // sequences without a row.
  std::string Missing() {
    std::string out = "the stream holds " +
                      std::to_string(fmcc_test::StreamMessageCount(
                          nats_.Urls(), "FM_ALARMS")) +
                      " messages; no row for the sequences";
    for (long k = 0; k < 10; ++k) {
      const long seq = DbLongAt(
          db_,
          "select s from generate_series(1, (select max(StreamLine) from "
          "tbl_alarm_log)) s where not exists (select 1 from "
          "tbl_alarm_log where Stream = '" +
              std::string(kStreamKey) +
              "' and StreamLine = s) order by s offset " + std::to_string(k) +
              " limit 1");
      if (seq <= 0) break;
      out += " " + std::to_string(seq);
    }
    return out;
  }

  long Rows() {
    return DbLongAt(db_, "select count(*) from tbl_alarm_log where Stream = '" +
                             std::string(kStreamKey) + "'");
  }

  // Waits until the stream rows reach `n`; false after `limit`, or at
  // once when the feed failed or no serve runs.
  bool WaitForRows(long n, seconds limit) {
    const auto givenUp = [&] {
      return (feedStarted_ && !feed_.Running() && feed_.exitCode() != 0) ||
             Alive().empty();
    };
    WaitFor([&] { return Rows() >= n || givenUp(); }, limit,
            std::chrono::milliseconds(200));
    return Rows() >= n;
  }

  // A command of the program on the working directory of serve `i`.
  Result Fmcorr(int i, const std::vector<std::string>& args) {
    return RunFmcorr(FMCORR_BIN, dirs_[i], args);
  }

  // The rules serve `i` lists for `kind` through its remote interface.
  JsonValue RemoteList(int i, const std::string& kind) {
    const Result r = Fmcorr(i, {"--json", "simple", "list", "--kind", kind,
                                "--remote", serves_[i]->At()});
    JsonValue v;
    std::string why;
    if (r.rc != 0 || !ParseJson(r.out, &v, &why)) return JsonValue();
    return v;
  }

  // Whether serve `i`'s remote list of `kind` holds rule `id` with
  // `times`.
  bool RemoteHolds(int i, const std::string& kind, long id, long times) {
    for (const JsonValue& r : RemoteList(i, kind).items)
      if (r["id"].asLong() == id && r["times"].asLong() == times) return true;
    return false;
  }

  // Simple rules through serve 1's remote interface, read back through
  // serve 2's; an advanced rule imported and disabled on the database.
  void ChangeRules() {
    Result r =
        Fmcorr(1, {"--json", "simple", "add", "--kind", "frequency", "--group",
                   std::to_string(kFreqGroup), "--alarm", "1", "--times", "3",
                   "--seconds", "60", "--remote", serves_[1]->At()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const long freq = JsonInt(r.out, "id");
    ASSERT_GT(freq, 0) << r.out;
    r = Fmcorr(1,
               {"--json", "simple", "add", "--kind", "intermittent", "--group",
                std::to_string(kInterGroup), "--alarm", "2", "--times", "2",
                "--seconds", "30", "--remote", serves_[1]->At()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const long inter = JsonInt(r.out, "id");
    ASSERT_GT(inter, 0) << r.out;
    EXPECT_TRUE(WaitFor([&] { return RemoteHolds(2, "frequency", freq, 3); },
                        seconds(30)))
        << "serve 2 does not list frequency rule " << freq;
    EXPECT_TRUE(WaitFor(
        [&] { return RemoteHolds(2, "intermittent", inter, 2); }, seconds(30)))
        << "serve 2 does not list intermittent rule " << inter;

    // An update through serve 2 is seen by serve 1.
    r = Fmcorr(2, {"simple", "update", "--kind", "frequency", "--id",
                   std::to_string(freq), "--times", "5", "--remote",
                   serves_[2]->At()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(WaitFor([&] { return RemoteHolds(1, "frequency", freq, 5); },
                        seconds(30)))
        << "serve 1 does not see the update of frequency rule " << freq;

    r = Fmcorr(1, {"rules", "import", (dirs_[1] / "link-down.xml").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    const long advanced = DbLongAt(db_, "select max(RuleId) from tbl_cor_rule");
    ASSERT_GT(advanced, 0);
    r = Fmcorr(2, {"rules", "disable", std::to_string(advanced)});
    ASSERT_EQ(r.rc, 0) << r.err;
  }

  // Whether every running serve's /rules is what the tables hold; `why`
  // names the first that differs.
  bool RulesAgree(std::string* why) {
    RuleLines table;
    if (!TableRules(db_, &table, why)) return false;
    for (size_t i = 0; i < serves_.size(); ++i) {
      if (!serves_[i]->Running()) continue;
      RuleLines held;
      const std::string body = Body(HttpGet(serves_[i]->metricsPort(), "/rules",
                                            std::chrono::seconds(30)));
      if (!HeldRules(body, &held, why)) {
        *why = "serve " + std::to_string(i) + " /rules: " + *why + ": " + body;
        return false;
      }
      if (held != table) {
        *why = "serve " + std::to_string(i) + " holds\n" + Joined(held) +
               "the tables hold\n" + Joined(table);
        return false;
      }
    }
    return true;
  }

  TempDir tmp_{"fmcc-cluster-"};
  std::unique_ptr<PgScratchDb> pg_;  // dropped once the serves are gone
  std::string db_;
  NatsCluster nats_;
  std::vector<fs::path> dirs_;
  std::vector<std::unique_ptr<ServeChild>> serves_;
  ChildProcess feed_;
  bool feedStarted_ = false;
};

TEST_F(ClusterTest, ThreeServesShareTheStreamThroughAKillAndANodeRestart) {
  const long n = RecordCount();
  const fs::path file = tmp_ / "alarms.csv";
  std::ofstream(file, std::ios::binary) << FeedFile(n);
  // The stream is made before the serves start, with its 12 partitions.
  const fs::path empty = tmp_ / "empty.csv";
  std::ofstream(empty, std::ios::binary)
      << fmcorr::kReplayHeaderWithTime << "\n";
  Result made = RunFmcorr(FMCORR_BIN, {},
                          {"feed", empty.string(), "--nats", nats_.Urls(),
                           "--partitions", std::to_string(kPartitions)});
  ASSERT_EQ(made.rc, 0) << made.err;

  for (int i = 0; i < kServes; ++i) ASSERT_NO_FATAL_FAILURE(StartServe(i));
  EXPECT_TRUE(
      WaitFor([&] { return Sum("fmcorr_partitions_held") == kPartitions; },
              seconds(60), std::chrono::milliseconds(200)))
      << "the serves hold " << Sum("fmcorr_partitions_held") << " partitions";

  {
    ChildOptions o;
    o.args = {FMCORR_BIN,     "--json",
              "feed",         file.string(),
              "--nats",       nats_.Urls(),
              "--name",       "cluster-test",
              "--partitions", std::to_string(kPartitions)};
    o.unsetEnv = {"FMCC_CONFIG"};
    const int fd = ::open((tmp_ / "feed.out").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    o.stdoutFd = o.stderrFd = fd;
    std::string why;
    feedStarted_ = feed_.Start(o, &why);
    ::close(fd);
    ASSERT_TRUE(feedStarted_) << why;
  }

  // A serve killed while records flow: what it took and did not
  // acknowledge is delivered again to the others.
  ASSERT_TRUE(WaitForRows(n / 5, seconds(300)))
      << Rows() << " rows of " << n << "\n"
      << serves_[0]->Metrics();
  const std::string before = serves_[0]->Metrics();
  EXPECT_GT(Sample(before, "fmcorr_stream_records_received_total"), 0)
      << "serve 0 took nothing before its kill\n"
      << before;
  serves_[0]->Stop(SIGKILL, seconds(10));
  std::cout << "cluster: serve 0 killed at " << Rows() << " rows; it had "
            << Sample(before, "fmcorr_stream_records_received_total")
            << " received, "
            << Sample(before, "fmcorr_stream_records_acknowledged_total")
            << " acknowledged\n";

  // A NATS node down for a while: the rules change meanwhile, and records
  // go on being stored.
  const long atStop = Rows();
  nats_.Stop(2);
  ASSERT_NO_FATAL_FAILURE(ChangeRules());
  EXPECT_TRUE(WaitForRows(std::min(n, atStop + n / 10), seconds(300)))
      << "no progress with a node down: " << Rows() << " rows";
  std::string error;
  ASSERT_TRUE(nats_.Restart(2, &error)) << error;

  ASSERT_TRUE(feed_.Wait(seconds(600))) << "the feed did not end";
  const std::string fed = Slurp(tmp_ / "feed.out");
  EXPECT_EQ(feed_.exitCode(), 0) << fed;
  EXPECT_EQ(JsonInt(fed, "read"), n) << fed;
  EXPECT_EQ(JsonInt(fed, "acknowledged"), n) << fed;
  EXPECT_EQ(JsonInt(fed, "not_acknowledged"), 0) << fed;

  // Exactly once, and each source's rows in stream order.
  EXPECT_TRUE(WaitForRows(n, seconds(600))) << Rows() << " rows of " << n;
  EXPECT_EQ(Rows(), n) << Missing();
  EXPECT_EQ(DbLongAt(db_,
                     "select count(distinct StreamLine) from tbl_alarm_log "
                     "where Stream = '" +
                         std::string(kStreamKey) + "'"),
            n);
  EXPECT_EQ(DbLongAt(db_,
                     "select count(distinct Location) from tbl_alarm_log "
                     "where Stream = '" +
                         std::string(kStreamKey) + "'"),
            std::min<long>(n, kSources));
  EXPECT_EQ(
      DbLongAt(db_,
               "select count(*) from (select StreamLine, lag(StreamLine) over "
               "(partition by Location order by id) as before from "
               "tbl_alarm_log where Stream = '" +
                   std::string(kStreamKey) +
                   "') t where before is not null and StreamLine <= before"),
      0)
      << "a source's rows are out of stream order";
  std::cout << "cluster: " << n << " records stored, "
            << Sum("fmcorr_records_duplicate_total")
            << " duplicates passed over by the survivors\n";

  // The survivors share the partitions evenly.
  const std::vector<ServeChild*> alive = Alive();
  ASSERT_EQ(alive.size(), 2u);
  EXPECT_TRUE(WaitFor(
      [&] {
        return alive[0]->Figure("fmcorr_partitions_held") == 6 &&
               alive[1]->Figure("fmcorr_partitions_held") == 6;
      },
      seconds(60), std::chrono::milliseconds(200)))
      << "held: " << alive[0]->Figure("fmcorr_partitions_held") << " and "
      << alive[1]->Figure("fmcorr_partitions_held");

  // Every survivor holds what the tables hold.
  std::string why;
  EXPECT_TRUE(WaitFor([&] { return RulesAgree(&why); }, seconds(30),
                      std::chrono::milliseconds(250)))
      << why;

  // Acknowledged long ago and not cleared, then a rule for them: each is
  // escalated once, by the one process that holds the task.
  for (long c = kAckCsn; c < kAckCsn + kAckAlarms; ++c) {
    Result r = Fmcorr(
        1, {"alarms", "add", "--csn", std::to_string(c), "--group",
            std::to_string(kAckGroup), "--alarm", std::to_string(kAckAlarm),
            "--severity", "3", "--location", "Esc=" + std::to_string(c)});
    ASSERT_EQ(r.rc, 0) << r.err;
    r = Fmcorr(1, {"alarms", "ack", std::to_string(c), "--ago", "600"});
    ASSERT_EQ(r.rc, 0) << r.err;
  }
  const Result ack =
      Fmcorr(2, {"simple", "add", "--kind", "ack", "--group",
                 std::to_string(kAckGroup), "--alarm",
                 std::to_string(kAckAlarm), "--seconds", "300", "--strategy",
                 std::to_string(kAckStrategy), "--remote", serves_[2]->At()});
  ASSERT_EQ(ack.rc, 0) << ack.err;
  const std::string escalated =
      "select count(*) from tbl_cur_alm where GroupId = " +
      std::to_string(kAckGroup) +
      " and Severity = " + std::to_string(kAckStrategy);
  EXPECT_TRUE(WaitFor([&] { return DbLongAt(db_, escalated) == kAckAlarms; },
                      seconds(60), std::chrono::milliseconds(200)))
      << DbLongAt(db_, escalated) << " of " << kAckAlarms << " escalated";
  const std::string escalations = "fmcorr_ack_not_cleared_escalations_total";
  WaitFor([&] { return Sum(escalations) >= kAckAlarms; }, seconds(30),
          std::chrono::milliseconds(200));
  EXPECT_EQ(Sum(escalations), kAckAlarms);
  EXPECT_EQ(Sum("fmcorr_lease_task_held{task=\"ack-not-cleared\"}"), 1);
  EXPECT_TRUE(WaitFor([&] { return RulesAgree(&why); }, seconds(30),
                      std::chrono::milliseconds(250)))
      << why;

  // A stop stores what was taken and exits 0.
  for (size_t i = 0; i < serves_.size(); ++i) {
    if (!serves_[i]->Running()) continue;
    EXPECT_TRUE(serves_[i]->Stop(SIGTERM, seconds(120))) << "serve " << i;
    const std::string out = serves_[i]->output();
    EXPECT_EQ(serves_[i]->exitCode(), 0) << out;
    for (const char* report :
         {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
      EXPECT_EQ(out.find(report), std::string::npos) << out;
  }
  EXPECT_EQ(Rows(), n);
}

}  // namespace
