// Database faults while rule changes run on several threads.
//
// PostgreSQL: a server of the test's own (never the suite's shared one) is
// stopped, fast or immediately, and started again while the workers run.
// SQLite: the database file and its -wal/-shm turn read-only and writable
// again. Afterwards every store's memory equals its table; each worker's
// record of the changes reported done equals its rows of the table, so a
// change reported done is there and a refused one left the table as it was;
// and no change made while the database was up was refused, so the process
// recovers without a restart.
//
// File modes do not bind root: as root the SQLite tests run in a child
// process of this program that lacks the capabilities overriding them.
//
// Exits with 77 (skipped) when every test that ran was skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "faults/cutting_proxy.h"
#include "faults/fault_run.h"
#include "faults/pg_server.h"
#include "faults/sqlite_file.h"
#include "faults/stores.h"
#include "faults/table_reader.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/simple_cor_rule_cfg.h"
#include "fmhost/db_maintain.h"
#include "fmhost/sqlapi.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace fmcc_fault;
using Orvafm::AlarmFrequencyRuleCfg;
using Orvafm::CCorRuleLog;
using Orvafm::CorrelateRule_t;
using Orvafm::RuleErrorMap;
using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

constexpr const char* kChildEnv = "FMCC_FAULT_TEST_CHILD";

// ---- outages of the test's own PostgreSQL server ---------------------------

class DbFaultTest : public ::testing::Test {
 protected:
  void TearDown() override { DestroyStores(); }
};

// Outages of a running server: workers change rules through every store
// while the server is stopped (fast: sessions are ended; immediate: the
// server is killed and recovers from its log at the next start) and
// started again; the test's own changes during each outage are refused.
TEST_F(DbFaultTest, PostgresStopsAndStartsWhileRulesChange) {
  const std::string bin = PostgresBin();
  if (bin.empty()) GTEST_SKIP() << "no PostgreSQL server programs";
  PgServer server;
  std::string why;
  if (!server.Create(bin, why)) GTEST_SKIP() << why;
  ASSERT_TRUE(server.Start()) << "cannot start the test's server";
  OpenStores(server.ConnectString());
  if (HasFatalFailure()) return;

  FaultRun run;
  run.StepEach(4);
  run.StartThreads();
  const char* const modes[] = {"fast", "immediate", "fast", "immediate"};
  int outages = 0;
  for (const char* mode : modes) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.clock.BeginFault();
    ASSERT_TRUE(server.Stop(mode)) << "pg_ctl stop -m " << mode;
    ProbeEveryStore(false, 900, ++outages, mode);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(server.Start()) << "pg_ctl start after -m " << mode;
    run.clock.EndFault();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.StopThreads();
  run.problems.Report();
  ProbeEveryStore(true, 901, 1, "after the last start");
  run.CheckTables(server.ConnectString());
  ExpectNoProbeRows(server.ConnectString(), 900);

  const Tally total = run.Total();
  EXPECT_GT(total.refused, 0) << "no change met an outage";
  run.Print("changes");
  std::cout << "outages: " << outages << " (2 fast, 2 immediate); changes "
            << total.done << " done, " << total.refused << " refused"
            << std::endl;
}

// ---- a connection cut after the server answered ---------------------------

// A change whose connection is cut once the server has done it is
// reported refused, and the store puts the table back before its next
// change, so memory and table agree and the refusal holds.
TEST_F(DbFaultTest, PostgresChangeDoneButUnheardIsPutBack) {
  const std::string bin = PostgresBin();
  if (bin.empty()) GTEST_SKIP() << "no PostgreSQL server programs";
  PgServer server;
  std::string why;
  if (!server.Create(bin, why)) GTEST_SKIP() << why;
  ASSERT_TRUE(server.Start()) << "cannot start the test's server";
  const fmcc_test::TempDir proxyTmp("fmcc-fault-proxy.");
  ASSERT_TRUE(proxyTmp.ok());
  const std::string proxyDir = proxyTmp.path().string();
  {
    CuttingProxy proxy(proxyDir, server.SocketDir());
    ASSERT_TRUE(proxy.ok());
    OpenStores(server.ConnectString(proxyDir), /*ackNotClear=*/false);
    if (HasFatalFailure()) return;
    SimpleCorRuleCfg* simple = AlarmFrequencyRuleCfg::instance();
    CCorRuleLog* adv = CCorRuleLog::Instance();
    TableReader table(server.ConnectString());

    // The rules the changes start from.
    SimpleCorRule held;
    held.CorelationCategory = 1;
    held.GroupID = 5;
    held.AlarmID = 1;
    held.Comments = "held";
    long id = 0;
    ASSERT_EQ(Orvafm::kResultOk,
              simple->setRule(SimpleCorRuleCfg::OP_ADD, held, id));
    held.RuleID = static_cast<int32_t>(id);
    CorrelateRule_t heldAdv;
    heldAdv.id.setAdvRuleID(adv->AllocateID());
    heldAdv.ruleName = "held";
    {
      std::list<CorrelateRule_t> batch = {heldAdv}, loaded;
      std::list<long> ids;
      RuleErrorMap errors;
      ASSERT_EQ(Orvafm::kResultOk, adv->AddRules(batch, ids, loaded, errors));
    }

    struct Case {
      const char* name;
      const char* cutAfter;  // text of the statement whose answer is lost
      std::function<bool()> change;  // true when reported done
    };
    int alarm = 10;
    const Case cases[] = {
        {"simple add", "insert into tbl_simple_correlation",
         [&] {
           SimpleCorRule r = held;
           r.AlarmID = ++alarm;
           long newId = 0;
           return simple->setRule(SimpleCorRuleCfg::OP_ADD, r, newId) ==
                  Orvafm::kResultOk;
         }},
        {"simple update", "update tbl_simple_correlation",
         [&] {
           SimpleCorRule r = held;
           r.Times = 77;
           r.Comments = "changed";
           long sameId = 0;
           return simple->setRule(SimpleCorRuleCfg::OP_UPDATE, r, sameId) ==
                  Orvafm::kResultOk;
         }},
        {"simple delete", "delete from tbl_simple_correlation",
         [&] {
           long sameId = 0;
           return simple->setRule(SimpleCorRuleCfg::OP_DELETE, held, sameId) ==
                  Orvafm::kResultOk;
         }},
        {"advanced add", "COMMIT",
         [&] {
           CorrelateRule_t r;
           r.id.setAdvRuleID(adv->AllocateID());
           r.ruleName = "added";
           std::list<CorrelateRule_t> batch = {r}, loaded;
           std::list<long> ids;
           RuleErrorMap errors;
           return adv->AddRules(batch, ids, loaded, errors) ==
                  Orvafm::kResultOk;
         }},
        {"advanced update", "COMMIT",
         [&] {
           CorrelateRule_t r = heldAdv;
           r.ruleName = "changed";
           std::list<CorrelateRule_t> batch = {r}, loaded;
           RuleErrorMap errors;
           return adv->UpdateRules(batch, loaded, errors) == Orvafm::kResultOk;
         }},
        {"advanced delete", "delete from tbl_cor_rule",
         [&] {
           RuleErrorMap errors;
           return adv->DelRules({heldAdv.id.getRuleID()}, errors) ==
                  Orvafm::kResultOk;
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<std::string> simpleBefore = table.SimpleRows(1);
      const std::map<long, std::string> advBefore = table.AdvancedRows();
      proxy.Arm(c.cutAfter);
      EXPECT_FALSE(c.change()) << "reported done";
      ASSERT_TRUE(proxy.Fired()) << "the connection was not cut";
      // The server did the change...
      EXPECT_TRUE(simpleBefore != table.SimpleRows(1) ||
                  advBefore != table.AdvancedRows())
          << "the cut came before the change was done";
      // ... and the next change of the store puts it back first.
      SimpleCorRule other = held;
      other.GroupID = 6;
      other.AlarmID = ++alarm;
      long otherId = 0;
      ASSERT_EQ(Orvafm::kResultOk,
                simple->setRule(SimpleCorRuleCfg::OP_ADD, other, otherId));
      other.RuleID = static_cast<int32_t>(otherId);
      ASSERT_EQ(Orvafm::kResultOk,
                simple->setRule(SimpleCorRuleCfg::OP_DELETE, other, otherId));
      RuleErrorMap errors;
      CorrelateRule_t probe;
      probe.id.setAdvRuleID(adv->AllocateID());
      probe.ruleName = "next";
      std::list<CorrelateRule_t> batch = {probe}, loaded;
      std::list<long> ids;
      ASSERT_EQ(Orvafm::kResultOk, adv->AddRules(batch, ids, loaded, errors));
      ASSERT_EQ(Orvafm::kResultOk,
                adv->DelRules({probe.id.getRuleID()}, errors));
      EXPECT_EQ(simpleBefore, table.SimpleRows(1));
      EXPECT_EQ(advBefore, table.AdvancedRows());
    }
    ExpectStoresMatchTables(server.ConnectString(), {1});
  }
}

// ---- SQLite made read-only -------------------------------------------------

// As root, runs the current test again in a child process without the
// capabilities that override file modes, and returns true (the child's
// result is this test's; `skipped` tells whether it skipped). Otherwise
// returns false: the test runs here.
bool RanUnprivileged(bool& skipped) {
  skipped = false;
  if (::geteuid() != 0 || std::getenv(kChildEnv) != nullptr) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const std::string self =
      std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || ::access("/usr/bin/setpriv", X_OK) != 0) {
    ADD_FAILURE() << "root needs setpriv to run this test without its "
                     "file-mode override";
    return true;
  }
  // Its output goes where this process's goes.
  fmcc_test::ChildOptions o;
  o.args = {"/usr/bin/setpriv",
            "--bounding-set=-dac_override,-dac_read_search,-fowner,"
            "-linux_immutable",
            "--", self,
            std::string("--gtest_filter=") + info->test_suite_name() + "." +
                info->name()};
  o.setEnv = {std::string(kChildEnv) + "=1"};
  fmcc_test::ChildProcess child;
  std::string why;
  if (!child.Start(o, &why)) {
    ADD_FAILURE() << why;
    return true;
  }
  // The child's own run is bounded by the test's time-out.
  child.Wait(std::chrono::hours(1));
  const int status = child.exitCode();
  if (status == 77) {
    skipped = true;
    return true;
  }
  EXPECT_EQ(0, status) << "the unprivileged run failed (its output is above)";
  return true;
}

// A connection opened while the file is read-only is refused rather than
// kept: kept, it could never write again once the file is writable.
TEST_F(DbFaultTest, SqliteConnectionOpenedReadOnlyIsNotKept) {
  bool skipped = false;
  if (RanUnprivileged(skipped)) {
    if (skipped) GTEST_SKIP() << "skipped in the unprivileged run";
    return;
  }
  SqliteFile file;
  ASSERT_TRUE(file.ok());
  {
    SAConnection setup;
    setup.Connect(file.ConnectString());
    SACommand(&setup, "create table t(x integer)").Execute();
  }
  Orvafmdb::OrvaDBConnPool pool(file.ConnectString(), 1, 1000);
  file.SetMode(0444);
  ASSERT_TRUE(file.ModesBind());
  try {
    SAPooledConnection conn = pool.getConn(1000);
    ADD_FAILURE() << "a read-only connection was lent";
  } catch (const SAException& e) {
    EXPECT_EQ(8, e.ErrNativeCode()) << e.ErrText();
  }
  file.SetMode(0644);
  SAPooledConnection conn = pool.getConn(1000);
  EXPECT_NO_THROW(SACommand(conn.ptr(), "insert into t values(1)").Execute());
}

// The file turns read-only while workers change rules, then writable again.
// Connections open before keep writing (modes are checked when a file is
// opened); the ones the pool opens meanwhile cannot write.
TEST_F(DbFaultTest, SqliteTurnsReadOnlyWhileRulesChange) {
  bool skipped = false;
  if (RanUnprivileged(skipped)) {
    if (skipped) GTEST_SKIP() << "skipped in the unprivileged run";
    return;
  }
  SqliteFile file;
  ASSERT_TRUE(file.ok());
  OpenStores(file.ConnectString());
  if (HasFatalFailure()) return;

  FaultRun run;
  // One at a time: the pool has opened one connection when the fault comes.
  run.StepEach(4);
  run.clock.BeginFault();
  file.SetMode(0444);
  ASSERT_TRUE(file.ModesBind()) << "file modes do not bind this process";
  run.StartThreads();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Tally duringFault = run.Total();
  file.SetMode(0644);
  run.clock.EndFault();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.StopThreads();
  run.problems.Report();
  ProbeEveryStore(true, 901, 1, "once writable again");
  run.CheckTables(file.ConnectString());

  EXPECT_GT(duringFault.refused, 0) << "no change met the read-only file";
  const Tally total = run.Total();
  run.Print("changes");
  std::cout << "read-only spells: 1; changes " << total.done << " done, "
            << total.refused << " refused" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (rc == 0 && unit->test_to_run_count() > 0 &&
      unit->skipped_test_count() == unit->test_to_run_count())
    return 77;
  return rc;
}
