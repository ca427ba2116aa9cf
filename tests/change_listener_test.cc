// The rule changes the PostgreSQL schema announces, as a ChangeListener
// hands them on: committed changes by kind and id, from this process and
// from another, nothing for a rollback, the whole kind for a bulk change,
// and a full reload after every (re)connect.
#include "fmhost/change_listener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/fmcorr_command.h"
#include "support/rule_changes.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::RuleChanges;

class ChangeListenerTest : public fmcc_test::DbTest {
 protected:
  void SetUp() override {
    fmcc_test::DbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!isPostgres())
      GTEST_SKIP() << "SQLite: one process, no rule changes are announced";
  }
  void TearDown() override {
    listener_.Stop();
    fmcc_test::DbTest::TearDown();
  }

  // Starts the listener and waits for its first connect.
  void Listen() {
    ASSERT_TRUE(listener_.Start());
    ASSERT_TRUE(changes_.WaitFor("everything"));
    changes_.Clear();
  }

  RuleChanges changes_;
  fmhost::ChangeListener listener_{
      [this](const fmhost::RuleChange& c) { changes_.Add(c); }};
};

// Each statement is committed alone, then its announcement awaited.
TEST_F(ChangeListenerTest, CommittedChangesArriveWithKindAndIds) {
  Listen();
  struct Case {
    std::string sql;
    std::string expect;
  };
  const Case cases[] = {
      {"insert into tbl_cor_rule (RuleId, RuleName) values (3, 'a'), (1, 'b')",
       "advanced:1,3"},
      {"update tbl_cor_rule set RuleName = 'c' where RuleId = 3", "advanced:3"},
      {"delete from tbl_cor_rule where RuleId = 1", "advanced:1"},
      {"insert into tbl_simple_correlation (RuleID, CorelationCategory) "
       "values (4, 1), (5, 1)",
       "frequency:4,5"},
      {"insert into tbl_simple_correlation (RuleID, CorelationCategory) "
       "values (4, 2)",
       "intermittent:4"},
      {"insert into tbl_simple_correlation (RuleID, CorelationCategory) "
       "values (6, 3)",
       "ack-not-cleared:6"},
      // A rule moved to another kind: both kinds hear of it.
      {"update tbl_simple_correlation set CorelationCategory = 3 where "
       "RuleID = 5 and CorelationCategory = 1",
       "frequency:5"},
      {"delete from tbl_simple_correlation where CorelationCategory = 3",
       "ack-not-cleared:5,6"},
      // More rules than a payload names: the whole kind.
      {"insert into tbl_cor_rule (RuleId) select g from "
       "generate_series(100, 700) g",
       "advanced:*"},
      {"truncate tbl_simple_correlation", "intermittent:*"},
      // What the listener cannot parse asks for a full reload.
      {"notify fm_rule_change, 'weekly:1'", "everything"},
      {"notify fm_rule_change, '" + std::string(7999, 'x') + "'", "everything"},
  };
  for (const Case& c : cases) {
    changes_.Clear();
    ASSERT_TRUE(Exec(c.sql));
    EXPECT_TRUE(changes_.WaitFor(c.expect))
        << c.sql << "\nseen: " << ::testing::PrintToString(changes_.Seen());
  }
}

// A database made before the triggers (here: one taken away) gets them
// when the schema is applied again, and applying it twice changes nothing.
TEST_F(ChangeListenerTest, SchemaAppliedAgainAddsTheTriggers) {
  ASSERT_TRUE(Exec("drop trigger fm_cor_rule_insert on tbl_cor_rule"));
  for (int i = 0; i < 2; ++i) {
    Orvafmdb::CDBMaintain::destroy();
    ASSERT_EQ(Orvafm::kResultOk, Orvafmdb::CDBMaintain::instance()->Init(5));
  }
  EXPECT_EQ("1", ReadOne("select count(*) from pg_trigger where tgname = "
                         "'fm_cor_rule_insert'"));
  Listen();
  ASSERT_TRUE(Exec("insert into tbl_cor_rule (RuleId) values (12)"));
  EXPECT_TRUE(changes_.WaitFor("advanced:12"));
}

// A rolled-back change sends nothing: the change committed after it is the
// first one heard.
TEST_F(ChangeListenerTest, RollbackSendsNothing) {
  Listen();
  ASSERT_TRUE(Exec("begin"));
  ASSERT_TRUE(Exec("insert into tbl_cor_rule (RuleId) values (41)"));
  ASSERT_TRUE(
      Exec("insert into tbl_simple_correlation (RuleID, "
           "CorelationCategory) values (41, 1)"));
  ASSERT_TRUE(Exec("rollback"));
  ASSERT_TRUE(Exec("insert into tbl_cor_rule (RuleId) values (42)"));
  ASSERT_TRUE(changes_.WaitFor("advanced:42"));
  EXPECT_EQ(changes_.Seen(), std::vector<std::string>{"advanced:42"});
}

// Changes made by fmcorr commands, another process on the same database.
TEST_F(ChangeListenerTest, ChangesOfAnotherProcessArrive) {
  Listen();
  fmcc_test::TempDir tmp("fmcc-listen-");
  ASSERT_TRUE(tmp.ok());
  const std::filesystem::path dir = tmp.path() / "work";
  ASSERT_EQ(fmcc_test::RunFmcorr(FMCORR_BIN, dir, {"init"}).rc, 0);
  std::ofstream(dir / "fmcorr.conf", std::ios::app)
      << "/orva/ifms/fmdb/connection = " << connectString() << "\n";

  const fmcc_test::Result added = fmcc_test::RunFmcorr(
      FMCORR_BIN, dir,
      {"simple", "add", "--kind", "intermittent", "--group", "1", "--alarm",
       "2", "--times", "3", "--seconds", "60"});
  ASSERT_EQ(added.rc, 0) << added.err;
  const std::string simpleId = ReadOne(
      "select RuleID from tbl_simple_correlation where CorelationCategory = 2");
  EXPECT_TRUE(changes_.WaitFor("intermittent:" + simpleId))
      << ::testing::PrintToString(changes_.Seen());

  const fmcc_test::Result imported = fmcc_test::RunFmcorr(
      FMCORR_BIN, dir,
      {"rules", "import",
       std::string(FMCC_SOURCE_DIR) + "/config/rules/link-down.xml"});
  ASSERT_EQ(imported.rc, 0) << imported.err;
  const std::string ruleId = ReadOne("select RuleId from tbl_cor_rule");
  EXPECT_TRUE(changes_.WaitFor("advanced:" + ruleId))
      << ::testing::PrintToString(changes_.Seen());
}

// A listener whose backend is ended connects again, asks for a full reload,
// and hears the changes committed afterwards.
TEST_F(ChangeListenerTest, ReconnectsAfterItsBackendIsTerminated) {
  Listen();
  ASSERT_EQ(listener_.connects(), 1);
  ASSERT_EQ("1", ReadOne("select count(pg_terminate_backend(pid)) from "
                         "pg_stat_activity where datname = current_database() "
                         "and query = 'LISTEN fm_rule_change'"));
  ASSERT_TRUE(changes_.WaitFor("everything"));
  EXPECT_EQ(listener_.connects(), 2);
  ASSERT_TRUE(Exec("insert into tbl_cor_rule (RuleId) values (8)"));
  EXPECT_TRUE(changes_.WaitFor("advanced:8"));
}

// A server it cannot reach: Start succeeds, the listener keeps trying, and
// its traces never show the password.
TEST_F(ChangeListenerTest, UnreachableServerIsRetriedWithoutTheSecret) {
  fmcc_test::TraceCapture trace;
  fmhost::ChangeListener::Options o;
  o.connectString =
      "postgresql://host=/nonexistent-fmcc-dir dbname=fm user=fm "
      "password=s3cr3t-word";
  fmhost::ChangeListener l([](const fmhost::RuleChange&) {}, o);
  ASSERT_TRUE(l.Start());
  ASSERT_TRUE(fmcc_test::WaitFor(
      [&] {
        int n = 0;
        for (const std::string& t : trace.Texts(5))
          n += t.find("ChangeListener, cannot connect") != std::string::npos;
        return n >= 2;
      },
      std::chrono::seconds(10)));
  l.Stop();
  EXPECT_EQ(l.connects(), 0);
  for (const fmcc_test::TraceLine& t : trace.Lines())
    EXPECT_EQ(t.text.find("s3cr3t-word"), std::string::npos) << t.text;
}

}  // namespace

// Another backend (SQLite: one process) has nothing to follow: Start says
// so, whatever the test's backend.
TEST(ChangeListenerBackend, DoesNotStartOnSqlite) {
  fmhost::ChangeListener::Options o;
  o.connectString = "sqlite3://db=/nonexistent-fmcc-dir/fm.db";
  fmhost::ChangeListener l([](const fmhost::RuleChange&) {}, o);
  EXPECT_FALSE(l.Start());
  l.Stop();
}
