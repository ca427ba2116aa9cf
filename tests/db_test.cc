// The SQL client layer and the database maintenance on a real database
// (SQLite or PostgreSQL, see support/db_fixture.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "fmhost/lost_answer.h"
#include "fmhost/sqlapi.h"
#include "support/db_fixture.h"
#include "support/run_program.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::TraceCapture;
using Orvafm::kResultFailed;
using Orvafm::kResultLoadFailed;
using Orvafm::kResultNoConnection;
using Orvafm::kResultOk;
using Orvafmdb::CDBMaintain;
using Orvafmdb::CFMDBTools;
using Orvafmdb::CTransGuard;
using ::testing::HasSubstr;
using ::testing::Not;

class DbLayerTest : public fmcc_test::DbTest {};

// Database operations written the way the library's stores write them.
int InsertRule(long id, const std::string& name) {
  // The macro supplies dbConn, used below, and makes this function return the given code when no
  // connection can be had.
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    SACommand cmd(
        dbConn.ptr(),
        "insert into tbl_cor_rule (RuleId, RuleName) values(:id, :n)");
    cmd.Param("id").setAsLong() = id;
    cmd.Param("n").setAsString() = name;
    cmd.Execute();
    return cmd.RowsAffected() == 1 ? kResultOk : kResultFailed;
  } catch (const SAException& e) {
    // The second argument opens the traced line; the test of statement errors looks for it.
    CFMDBTools::showDBErrMsg(e, "InsertRule");
    return kResultFailed;
  }
}

int CountRulesGuarded(long& count) {
  FMDB_GET_DB_CONNECTION_AND_GUARD(kResultNoConnection);
  SACommand cmd(dbConn.ptr(), "select count(*) as n from tbl_cor_rule");
  cmd.Execute();
  // count(*) gives one row even for an empty table, so -1 would mean that no row came back at all.
  count = cmd.FetchNext() ? cmd.Field("n").asLong() : -1;
  return kResultOk;
}

// Runs no statement: it only passes a call site of the test's choice to the guard, so that the
// traced file and line can be checked.
int GuardAt(const char* file, int line) {
  FMDB_CONNECTION_GUARD_AT(file, line, kResultLoadFailed);
  return kResultOk;
}

// Waits no longer than the configured time. The connection goes back to the pool when the handle
// is destroyed or reset, so how long a test keeps the handle decides what others can borrow.
SAPooledConnection Borrow() {
  return CDBMaintain::instance()->GetDBPool()->getConn(
      CDBMaintain::instance()->getConnPoolTimeOut());
}

TEST_F(DbLayerTest, TablesExistAndInitIsIdempotent) {
  for (const char* table :
       {"tbl_cor_rule", "tbl_inner_corRule", "tbl_simple_correlation",
        "tbl_cur_alm", "tbl_audit_log", "tbl_fm_event", "tbl_alarm_log",
        "tbl_run"}) {
    // The count succeeds only if the table exists, so this checks both existence and emptiness.
    EXPECT_EQ(0, CountRows(table)) << table;
  }
  ASSERT_EQ(kResultOk, InsertRule(7, "kept"));
  // Init on a pool that exists, and again after destroy, keeps the rows.
  EXPECT_EQ(kResultOk, CDBMaintain::instance()->Init(5));
  CDBMaintain::destroy();
  // instance() after destroy gives an object without a pool; Init, or a guard, has to create one.
  EXPECT_EQ(nullptr, CDBMaintain::instance()->GetDBPool());
  ASSERT_EQ(kResultOk, CDBMaintain::instance()->Init(5));
  EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleId = 7"));
}

TEST_F(DbLayerTest, InitAddsAColumnTheSchemaAddsToAnOlderTableOnce) {
  // tbl_alarm_log as databases made before RunId had it, with a row.
  ASSERT_TRUE(Exec("DROP TABLE tbl_alarm_log"));
  ASSERT_TRUE(Exec(
      "CREATE TABLE tbl_alarm_log (id INTEGER PRIMARY KEY, Csn BIGINT, Kind "
      "INTEGER, GroupId INTEGER, AlarmId INTEGER, NeType INTEGER, Severity "
      "INTEGER, AckStatus INTEGER, ClearStatus INTEGER, AckUtcTime BIGINT, "
      "Location TEXT, StoredAt BIGINT)"));
  ASSERT_TRUE(
      Exec("INSERT INTO tbl_alarm_log (id, Csn, Location) VALUES "
           "(1, 5, 'old')"));
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    // Dropping the pool makes Init go through a full start again, including its look at the
    // existing columns.
    CDBMaintain::destroy();
    TraceCapture trace;
    ASSERT_EQ(kResultOk, CDBMaintain::instance()->Init(5));
    // Added at the first start only; the second finds it there.
    EXPECT_EQ(start == 1,
              trace.Has(3, "added the column RunId to tbl_alarm_log"));
  }
  // The old row survives the change, and its new column is NULL instead of an invented value.
  EXPECT_EQ("1", ReadOne("select count(*) from tbl_alarm_log where Csn = 5 "
                         "and Location = 'old' and RunId is null"));
  ASSERT_TRUE(
      Exec("INSERT INTO tbl_alarm_log (id, Csn, RunId) VALUES "
           "(2, 6, 9)"));
  EXPECT_EQ("9", ReadOne("select RunId from tbl_alarm_log where id = 2"));
}

TEST_F(DbLayerTest, PositionalInsertFollowsTheColumnOrder) {
  SAPooledConnection conn = Borrow();
  // With no column list the values go in by the table's column order, so a column added to or
  // moved in the schema breaks such inserts even though the parameters have names.
  SACommand cmd(conn.ptr(),
                SAString::Format("insert into %s values(:RuleId,:RulePriority,"
                                 ":RuleLoad,:RulePeriod,:RuleName,:XmlRule,"
                                 ":HmRule,:AlmInfos)",
                                 "tbl_cor_rule"));
  cmd.Param("RuleId").setAsLong() = 3;
  cmd.Param("RulePriority").setAsLong() = 2;
  // A negative short has to keep its sign on its way into the wider column.
  cmd.Param("RuleLoad").setAsShort() = -1;
  cmd.Param("RulePeriod").setAsLong() = 60;
  cmd.Param("RuleName").setAsString() = "r3";
  cmd.Param("XmlRule").setAsCLob() = "<rule/>";
  cmd.Param("HmRule").setAsCLob() = "hm";
  cmd.Param("AlmInfos").setAsString() = "1,2";
  cmd.Execute();
  EXPECT_EQ(1, cmd.RowsAffected());
  EXPECT_EQ("-1",
            ReadOne("select RuleLoad from tbl_cor_rule where RuleId = 3"));
  EXPECT_EQ("<rule/>", ReadOne("select XmlRule from tbl_cor_rule"));
  EXPECT_EQ("1,2", ReadOne("select AlmInfos from tbl_cor_rule"));
}

TEST_F(DbLayerTest, NamedPositionalAndRepeatedParameters) {
  SAPooledConnection conn = Borrow();
  SACommand cmd;
  cmd.setConnection(conn.ptr());
  // One command, a new text per row, as the batch writers do.
  cmd.setCommandText(
      "insert into tbl_cor_rule (RuleId, RuleName, AlmInfos)"
      " values(:v1, :v2, :v2)");
  // A name used twice is one parameter: the value set at index 1 fills both RuleName and AlmInfos.
  EXPECT_EQ(2, cmd.ParamCount());
  cmd.ParamByIndex(0).setAsLong() = 1;
  cmd.ParamByIndex(1).setAsString() = "same";
  cmd.Execute();
  cmd.setCommandText(
      " update tbl_cor_rule set RuleName = :v1, RulePeriod = :v2 "
      "where RuleId = :v3 and RuleName <> ':v9' -- :v8 is no parameter\n");
  // The three are :v1, :v2 and :v3. The search for parameters skips quoted text and SQL comments,
  // so :v9 and :v8 are not counted.
  ASSERT_EQ(3, cmd.ParamCount());  // the new text dropped the old ones
  cmd.ParamByIndex(0).setAsString() = "renamed";
  cmd.ParamByIndex(1).setAsLong() = 30;
  cmd.ParamByIndex(2).setAsLong() = 1;
  cmd.Execute();
  EXPECT_EQ(1, cmd.RowsAffected());
  EXPECT_EQ("renamed|30|same",
            ReadOne("select RuleName || '|' || RulePeriod || '|' || AlmInfos"
                    " from tbl_cor_rule where RuleId = 1"));

  // A parameter never set is bound as NULL; unknown names and positions
  // are errors of the caller.
  cmd.setCommandText("update tbl_cor_rule set RuleName = :n where RuleId = 1");
  cmd.Execute();
  EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleName is null"));
  // RuleId was never a parameter of this text, whose only one is n at index 0; that makes 1 the
  // first position out of range.
  EXPECT_THROW(cmd.Param("RuleId"), SAException);
  EXPECT_THROW(cmd.ParamByIndex(1), SAException);
  EXPECT_THROW(cmd.ParamByIndex(-1), SAException);
}

TEST_F(DbLayerTest, PostgresCastIsNoParameter) {
  // A whole-test skip would mark the SQLite run skipped in ctest.
  if (!isPostgres()) return;  // "::" is PostgreSQL syntax
  SAPooledConnection conn = Borrow();
  // The first colon pair is a cast and the second stands inside a literal, so a is the only
  // parameter.
  SACommand cmd(conn.ptr(), "select :a::integer + 1 as v, 'x::y' as t");
  ASSERT_EQ(1, cmd.ParamCount());
  // Bound as text; the cast in the statement lets the server do arithmetic with it.
  cmd.Param("a").setAsString() = "41";
  cmd.Execute();
  ASSERT_TRUE(cmd.FetchNext());
  EXPECT_EQ(42, cmd.Field("v").asLong());
  EXPECT_EQ("x::y", cmd.Field("t").asString());
}

TEST_F(DbLayerTest, TextsRoundTripUnchanged) {
  std::string bytes;
  // Byte 0 is left out because PostgreSQL text cannot hold it; SQLite's handling of it has a test
  // of its own.
  for (int c = 1; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  std::string big(1 << 20, 'x');
  // A letter at every 997th position breaks up the run of x, so a piece lost, repeated or shifted
  // in transfer is noticed even when the length is right.
  for (size_t i = 0; i < big.size(); i += 997)
    big[i] = static_cast<char>('a' + i % 26);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"quotes", "it's \"quoted\"; -- not a comment :x ' or 1=1 --"},
      {"binary-looking bytes", bytes},
      {"backslashes and percent", "C:\\dir\\%s %d \\x00 $1 ?1"},
      {"one megabyte", big},
  };
  SAPooledConnection conn = Borrow();
  long id = 0;
  for (const auto& c : cases) {
    ++id;
    SACommand ins(conn.ptr(),
                  "insert into tbl_cor_rule (RuleId, RuleName, XmlRule)"
                  " values(:id, :name, :xml)");
    ins.Param("id").setAsLong() = id;
    ins.Param("name").setAsString() = c.text;
    // The same text goes through the string and the CLOB path, which are read back differently
    // below.
    ins.Param("xml").setAsCLob() = c.text;
    ins.Execute();

    SACommand sel(
        conn.ptr(),
        "select RuleName, XmlRule from tbl_cor_rule where RuleId = :id");
    sel.Param("id").setAsLong() = id;
    sel.Execute();
    // Called after Execute and before the first fetch; GetClobField follows once a row is there.
    CDBMaintain::instance()->SetClobField(sel.Field("XmlRule"));
    ASSERT_TRUE(sel.FetchNext()) << c.what;
    std::string xml;
    CDBMaintain::instance()->GetClobField(sel.Field("XmlRule"), xml);
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of text.
    EXPECT_TRUE(sel.Field("RuleName").asString() == c.text) << c.what;
    EXPECT_TRUE(xml == c.text) << c.what << ": length " << xml.size();
    EXPECT_FALSE(sel.FetchNext());
  }
}

TEST_F(DbLayerTest, RowsAffectedCountsChangedRows) {
  for (long id = 1; id <= 3; ++id) ASSERT_EQ(kResultOk, InsertRule(id, "r"));
  SAPooledConnection conn = Borrow();
  const struct {
    const char* sql;
    long rows;
  } cases[] = {
      {"update tbl_cor_rule set RulePeriod = 1 where RuleId = 99", 0},
      {"update tbl_cor_rule set RulePeriod = 1 where RuleId = 2", 1},
      {"update tbl_cor_rule set RulePeriod = 2", 3},
      {"delete from tbl_cor_rule where RuleId > 1", 2},
      {"delete from tbl_cor_rule where RuleId = 2", 0},
  };
  SACommand cmd(conn.ptr());
  // The cases build on each other: the last delete finds nothing because the one before it has
  // removed rows 2 and 3.
  for (const auto& c : cases) {
    cmd.setCommandText(c.sql);
    cmd.Execute();
    EXPECT_EQ(c.rows, cmd.RowsAffected()) << c.sql;
    EXPECT_FALSE(cmd.isResultSet()) << c.sql;
    // Fetching after a statement without a result set is no error; it just finds no row.
    EXPECT_FALSE(cmd.FetchNext()) << c.sql;
  }
}

TEST_F(DbLayerTest, ResultSetFetchedInBatches) {
  const int kRows = 450;
  {
    SAPooledConnection conn = Borrow();
    // Declared after the connection, so it is destroyed first and can still roll back on it. The
    // one transaction also spares 450 separate commits.
    CTransGuard tran(conn);
    tran.begin_tran();
    SACommand ins(conn.ptr());
    for (int i = 1; i <= kRows; ++i) {
      ins.setCommandText(
          "insert into tbl_cor_rule (RuleId, RulePriority)"
          " values(:id, :p)");
      ins.Param("id").setAsLong() = i;
      ins.Param("p").setAsLong() = i * 10;
      ins.Execute();
    }
    tran.commit_tran();
  }
  SAPooledConnection conn = Borrow();
  // For 450 rows, 200 gives two full batches and one of 50, 7 gives 64 full ones and 2 rows over,
  // 1 fetches singly, and 1000 takes all at once. The row count must not depend on this choice.
  const SAString batches[] = {SAString::Format("%d", 200), "1", "7", "1000"};
  for (const SAString& batch : batches) {
    SACommand sel(conn.ptr(),
                  " select RuleId, RulePriority from tbl_cor_rule"
                  " order by RuleId");
    sel.setOption("PreFetchRows", batch);
    sel.Execute();
    ASSERT_TRUE(sel.isResultSet());
    int n = 0;
    // Collected in one flag, so a wrong order gives one failure per batch size and not hundreds.
    bool ordered = true;
    while (sel.FetchNext()) {
      ++n;
      // Names match without regard to case.
      ordered = ordered && sel.Field("ruleid").asLong() == n &&
                sel.Field("RULEPRIORITY").asShort() == n * 10;
    }
    EXPECT_EQ(kRows, n) << "batch " << batch;
    EXPECT_TRUE(ordered) << "batch " << batch;
    // Asking again after the end stays false and does not start the result over.
    EXPECT_FALSE(sel.FetchNext());
  }
  SACommand none(conn.ptr(),
                 "select RuleId from tbl_cor_rule where RuleId < 0");
  // The option also takes a number. An empty result is still a result set, which is how a caller
  // tells it from an update.
  none.setOption("PreFetchRows", 200L);
  none.Execute();
  EXPECT_TRUE(none.isResultSet());
  EXPECT_FALSE(none.FetchNext());
  EXPECT_THROW(none.Field("NoSuchColumn"), SAException);
}

TEST_F(DbLayerTest, NullReadsAsZeroOrEmpty) {
  ASSERT_TRUE(Exec("insert into tbl_cor_rule (RuleId) values(4)"));
  SAPooledConnection conn = Borrow();
  SACommand sel(conn.ptr(),
                "select RulePriority, RuleLoad, RuleName, XmlRule"
                " from tbl_cor_rule");
  sel.Execute();
  ASSERT_TRUE(sel.FetchNext());
  EXPECT_EQ(0, sel.Field("RulePriority").asLong());
  EXPECT_EQ(0, sel.Field("RuleLoad").asShort());
  EXPECT_EQ("", sel.Field("RuleName").asString());
  // Zero and the empty string are ordinary values too, so only isNull tells a NULL apart.
  EXPECT_TRUE(sel.Field("XmlRule").isNull());
}

TEST_F(DbLayerTest, IntegerColumnsReadTheirWholeRange) {
  // The values the alarm and rule tables hold at their edges, through
  // asLong, asShort, asString and readString, and NULLs beside them.
  const struct {
    const char* column;  // of tbl_cur_alm
    const char* value;
    // A text is read as the number it begins with: '-12abc' gives -12 and an empty text 0.
    long asLong;
    // Keeps the low 16 bits and does not clamp: 1099511627776 is 2 to the 40th and gives 0,
    // 2147483647 ends in sixteen one bits and gives -1, and -32769 wraps to 32767.
    short asShort;
    const char* asString;
  } cases[] = {
      {"AckUtcTime", "1099511627776", 1099511627776L, 0, "1099511627776"},
      {"AckUtcTime", "-9223372036854775808", LONG_MIN, 0,
       "-9223372036854775808"},
      {"AckUtcTime", "9223372036854775807", LONG_MAX, -1,
       "9223372036854775807"},
      {"GroupId", "2147483647", 2147483647L, -1, "2147483647"},
      {"GroupId", "-2147483648", -2147483648L, 0, "-2147483648"},
      {"GroupId", "0", 0, 0, "0"},
      {"Severity", "-32769", -32769, 32767, "-32769"},
      {"Severity", "null", 0, 0, ""},
      {"Location", "'-12abc'", -12, -12, "-12abc"},
      {"Location", "''", 0, 0, ""},
  };
  SAPooledConnection conn = Borrow();
  long csn = 0;
  for (const auto& c : cases) {
    ++csn;
    // The value is pasted into the text and not bound, so the stored number owes nothing to the
    // parameter code and the test covers reading alone.
    ASSERT_TRUE(Exec(std::string("insert into tbl_cur_alm (Csn, ") + c.column +
                     ") values(" + std::to_string(csn) + ", " + c.value + ")"));
    SACommand sel(conn.ptr(), std::string("select ") + c.column +
                                  " from tbl_cur_alm where Csn = :csn");
    sel.Param("csn").setAsLong() = csn;
    sel.Execute();
    ASSERT_TRUE(sel.FetchNext()) << c.column << " " << c.value;
    SAField& f = sel.Field(0);
    EXPECT_EQ(c.asLong, f.asLong()) << c.column << " " << c.value;
    EXPECT_EQ(c.asShort, f.asShort()) << c.column << " " << c.value;
    EXPECT_EQ(c.asString, f.asString()) << c.column << " " << c.value;
    // readString must replace what the string held, also for NULL, or a caller reusing one string
    // would see the previous row's text.
    std::string into = "the text of an earlier row";
    f.readString(&into);
    EXPECT_EQ(c.asString, into) << c.column << " " << c.value;
    EXPECT_EQ(std::string(c.value) == "null", f.isNull()) << c.value;
  }
}

TEST_F(DbLayerTest, CommandRunsAgainWithNewValues) {
  for (long id = 1; id <= 3; ++id)
    ASSERT_EQ(kResultOk, InsertRule(id, "rule " + std::to_string(id)));
  SAPooledConnection conn = Borrow();
  SACommand sel(conn.ptr(),
                "select RuleName from tbl_cor_rule where RuleId >= :id"
                " order by RuleId");
  const struct {
    long from;  // 0: the parameter left NULL
    std::vector<std::string> names;
    // Fewer than the names listed leaves rows unread, and the next Execute has to discard them.
    size_t read;  // rows read before the next run
  } runs[] = {
      {1, {"rule 1", "rule 2", "rule 3"}, 3},
      {3, {"rule 3"}, 1},
      {2, {"rule 2", "rule 3"}, 1},  // the next run starts over
      {0, {}, 0},
      {1, {"rule 1", "rule 2", "rule 3"}, 3},
  };
  for (const auto& r : runs) {
    if (r.from != 0) {
      sel.Param("id").setAsLong() = r.from;
    } else {
      // Needed because a parameter keeps its value from run to run: without it the 2 of the
      // previous run would be used again. Comparing with NULL is never true, so this run finds no
      // rows.
      sel.Param("id").setAsNull();
    }
    sel.Execute();
    std::vector<std::string> got;
    while (got.size() < r.read && sel.FetchNext())
      got.push_back(sel.Field("RuleName").asString());
    EXPECT_EQ(
        std::vector<std::string>(r.names.begin(), r.names.begin() + r.read),
        got)
        << "from " << r.from;
    // The end can be checked only when all rows were read; in the run from 2 one row is left open
    // on purpose.
    if (r.read == r.names.size()) {
      EXPECT_FALSE(sel.FetchNext()) << "from " << r.from;
    }
  }
  // The same text set again starts with unset (NULL) parameters; writes
  // through one command see the values of each run.
  SACommand upd(conn.ptr());
  for (long id = 1; id <= 3; ++id) {
    upd.setCommandText(
        "update tbl_cor_rule set RuleName = :n where RuleId = :id");
    upd.Param("id").setAsLong() = id;
    // Rule 2 gets no name. If the value of the previous round were kept, it would become "renamed
    // 1" and the NULL count below would be 0.
    if (id != 2) upd.Param("n").setAsString() = "renamed " + std::to_string(id);
    upd.Execute();
    EXPECT_EQ(1, upd.RowsAffected());
  }
  EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleName = 'renamed 3'"));
  EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleName is null"));
}

TEST_F(DbLayerTest, CommandOutlivesAReconnectOfItsConnection) {
  ASSERT_EQ(kResultOk, InsertRule(1, "one"));
  SAPooledConnection conn = Borrow();
  SACommand count(conn.ptr(), "select count(*) as n from tbl_cor_rule");
  count.Execute();
  ASSERT_TRUE(count.FetchNext());
  EXPECT_EQ(1, count.Field("n").asLong());
  // Closed with the statement still prepared, then opened again.
  conn->Disconnect();
  EXPECT_FALSE(conn->isConnected());
  // The command notices the closed connection and throws; it neither crashes on its old statement
  // nor reconnects by itself.
  EXPECT_THROW(count.Execute(), SAException);
  // The same connection object is opened again, so the command's pointer to it stays valid.
  conn->Connect(connectString());
  ASSERT_EQ(kResultOk, InsertRule(2, "two"));
  // No new text is set: the command has to prepare its statement anew on the reopened connection.
  // The result 2 shows that it also runs afresh and does not replay the old row.
  count.Execute();
  ASSERT_TRUE(count.FetchNext());
  EXPECT_EQ(2, count.Field("n").asLong());
}

TEST_F(DbLayerTest, FetchFailingMidwayReportsTheDatabaseError) {
  // 30 rows, of which row 7 cannot be computed.
  ASSERT_TRUE(
      Exec("insert into tbl_cor_rule (RuleId) with recursive n(i) as (select 1 "
           "union all select i + 1 from n where i < 30) select i from n"));
  // Each backend gets an expression that fails only when computed: a division by zero for rule 7,
  // or a text that is not JSON. The cast gives both branches of the case expression the type text,
  // which PostgreSQL requires.
  const std::string bad =
      isPostgres() ? "cast(1 / (RuleId - 7) as text)" : "json('not json')";
  SAPooledConnection conn = Borrow();
  SACommand sel(conn.ptr(), "select RuleId, case when RuleId = 7 then " + bad +
                                " else 'ok' end as v from tbl_cor_rule"
                                " order by RuleId");
  // With batches of 5 the first holds rows 1 to 5. Row 7 spoils the second, so row 6 is not
  // delivered either, and SQLite's count stops at 5.
  sel.setOption("PreFetchRows", 5L);
  int read = 0;
  try {
    // PostgreSQL computes the whole result set on Execute.
    sel.Execute();
    while (sel.FetchNext()) ++read;
    ADD_FAILURE() << "no exception";
  } catch (const SAException& e) {
    if (isPostgres()) {
      EXPECT_EQ("22012", e.ErrSQLState()) << e.ErrText();
    } else {
      // The rows of the batches before the faulty row's are delivered.
      EXPECT_EQ(5, read);
      EXPECT_THAT(e.ErrText(), HasSubstr("malformed JSON"));
      EXPECT_EQ(1, e.ErrNativeCode());  // SQLITE_ERROR
    }
  }
  // After the failure the result is closed: a further fetch says false and does not throw again or
  // go on behind the bad row.
  EXPECT_FALSE(sel.FetchNext());
  // The command runs again.
  sel.setCommandText("select count(*) as n from tbl_cor_rule");
  sel.Execute();
  ASSERT_TRUE(sel.FetchNext());
  EXPECT_EQ(30, sel.Field("n").asLong());
}

TEST_F(DbLayerTest, SqliteTextsAndBlobsReadByteForByte) {
  if (isPostgres()) return;  // its text type holds no NUL byte
  // Three special cases in one row: a BLOB starting with a NUL byte, an empty BLOB, and a text
  // with a NUL in its middle. The fourth column stays NULL for contrast.
  ASSERT_TRUE(
      Exec("insert into tbl_cor_rule (RuleId, RuleName, XmlRule, HmRule) values"
           "(1, x'00ff41', x'', cast(x'610062' as text))"));
  SAPooledConnection conn = Borrow();
  SACommand sel(conn.ptr(),
                "select RuleName, XmlRule, HmRule, AlmInfos from tbl_cor_rule");
  sel.Execute();
  ASSERT_TRUE(sel.FetchNext());
  // The literal is split because A is a hexadecimal digit and would otherwise be taken into the
  // \xff escape. The length 3 is given because the first byte is NUL, where a C string would end.
  EXPECT_EQ(std::string("\0\xff"
                        "A",
                        3),
            sel.Field("RuleName").asString());
  EXPECT_FALSE(sel.Field("XmlRule").isNull());  // an empty BLOB is no NULL
  EXPECT_EQ("", sel.Field("XmlRule").asString());
  EXPECT_EQ(std::string("a\0b", 3), sel.Field("HmRule").asString());
  EXPECT_TRUE(sel.Field("AlmInfos").isNull());
}

TEST_F(DbLayerTest, TransactionGuardCommitsOrRollsBack) {
  SAPooledConnection conn = Borrow();
  SACommand cmd(conn.ptr());
  {
    CTransGuard tran(conn);
    // Until commit_tran is called, the guard's destructor ends the transaction with a rollback, so
    // an early return or an exception leaves nothing behind.
    tran.begin_tran();
    cmd.setCommandText("insert into tbl_cor_rule (RuleId) values(1)");
    cmd.Execute();
    // Left without commit_tran.
  }
  EXPECT_EQ(0, CountRows("tbl_cor_rule"));
  {
    CTransGuard tran(conn);
    tran.begin_tran();
    cmd.setCommandText("insert into tbl_cor_rule (RuleId) values(2)");
    cmd.Execute();
    // The count runs on a connection other than conn, which would see its own uncommitted row.
    EXPECT_EQ(0, CountRows("tbl_cor_rule"));  // not visible before commit
    tran.commit_tran();
  }
  EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleId = 2"));

  // A connection given back inside a transaction is rolled back, so the
  // next user does not inherit it.
  conn.reset();
  {
    SAPooledConnection c = Borrow();
    // Started without a guard, so only the return to the pool is left to end this transaction.
    c->Begin();
    SACommand ins(c.ptr(), "insert into tbl_cor_rule (RuleId) values(3)");
    ins.Execute();
  }
  EXPECT_EQ(0, CountRows("tbl_cor_rule", "RuleId = 3"));
  SAPooledConnection again = Borrow();
  EXPECT_FALSE(again->inTransaction());
}

// The test switch that loses the answer of a statement the database did.
class LostAnswerTest : public DbLayerTest {
 protected:
  void TearDown() override {
    // The switch is global and would hit statements of later tests; it is turned off here so that
    // a failed test cannot leave it armed.
    fmhost_test::DisarmLostAnswer();
    DbLayerTest::TearDown();
  }
  // Runs `cmd`; true when it threw the lost connection.
  static bool AnswerLost(SACommand& cmd) {
    try {
      cmd.Execute();
      return false;
    } catch (const SAException& e) {
      // Checking the message keeps another error, such as a duplicate key, from passing as a lost
      // answer.
      EXPECT_EQ("the connection was lost before the database answered",
                e.ErrText());
      return true;
    }
  }
};

TEST_F(LostAnswerTest, StatementIsDoneAndItsConnectionGone) {
  SAPooledConnection conn = Borrow();
  SACommand first(conn.ptr(), "insert into tbl_cor_rule (RuleId) values(1)");
  SACommand second(conn.ptr(), "insert into tbl_cor_rule (RuleId) values(2)");
  // The switch looks for this piece within the statement's text, so the insert of 1 does not match
  // and the insert of 2 does.
  fmhost_test::ArmLostAnswer("values(2)");
  EXPECT_FALSE(AnswerLost(first));  // another text is answered
  EXPECT_FALSE(fmhost_test::LostAnswerFired());
  EXPECT_TRUE(AnswerLost(second));
  EXPECT_TRUE(fmhost_test::LostAnswerFired());
  EXPECT_FALSE(conn->isConnected());
  // Outside a transaction the insert commits by itself, so the row is there although the caller
  // saw an error. Code that simply repeats the statement would meet its own row.
  EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleId = 2"));  // committed

  // Fired once: the pool reopens the connection and the next statement of
  // the same text is answered.
  conn.reset();
  // The key has to be free again, or the retry would fail as a duplicate and say nothing about the
  // switch.
  ASSERT_TRUE(Exec("delete from tbl_cor_rule where RuleId = 2"));
  SAPooledConnection again = Borrow();
  SACommand retry(again.ptr(), "insert into tbl_cor_rule (RuleId) values(2)");
  EXPECT_FALSE(AnswerLost(retry));
  EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleId = 2"));
}

TEST_F(LostAnswerTest, ArmedCommitIsDoneAndUnheard) {
  SAPooledConnection conn = Borrow();
  // A commit can be armed like a statement; the insert that follows does not contain the word and
  // is answered.
  fmhost_test::ArmLostAnswer("COMMIT");
  conn->Begin();
  SACommand cmd(conn.ptr(), "insert into tbl_cor_rule (RuleId) values(4)");
  EXPECT_FALSE(AnswerLost(cmd));
  try {
    conn->Commit();
    ADD_FAILURE() << "the commit was answered";
  } catch (const SAException& e) {
    // The code is -1, the same as for a pool timeout: the client layer reports this itself, with
    // no error number from the database.
    EXPECT_EQ(-1, e.ErrNativeCode());
  }
  EXPECT_TRUE(fmhost_test::LostAnswerFired());
  EXPECT_FALSE(conn->isConnected());
  // The connection no longer claims an open transaction, so nobody tries to roll back what is
  // already committed.
  EXPECT_FALSE(conn->inTransaction());
  EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleId = 4"));
}

// A statement of a transaction is lost with its connection, and one that
// fails leaves the switch armed.
TEST_F(LostAnswerTest, UncommittedOrFailedStatementsLeaveNoRow) {
  // The row makes the armed insert fail for real, and a statement the database refused is not one
  // whose answer can be lost.
  ASSERT_TRUE(Exec("insert into tbl_cor_rule (RuleId) values(5)"));
  SAPooledConnection conn = Borrow();
  SACommand cmd(conn.ptr(), "insert into tbl_cor_rule (RuleId) values(5)");
  fmhost_test::ArmLostAnswer("values(5)");
  EXPECT_THROW(cmd.Execute(), SAException);  // the row exists already
  EXPECT_FALSE(fmhost_test::LostAnswerFired());
  EXPECT_TRUE(conn->isConnected());

  ASSERT_TRUE(Exec("delete from tbl_cor_rule where RuleId = 5"));
  conn->Begin();
  // The insert is done, but the connection is closed before any commit, so the database drops the
  // row. Outside a transaction the same loss would have left it.
  EXPECT_TRUE(AnswerLost(cmd));
  conn.reset();
  EXPECT_EQ(0, CountRows("tbl_cor_rule", "RuleId = 5"));

  // Disarmed, or armed with no text, it loses nothing.
  SAPooledConnection again = Borrow();
  SACommand six(again.ptr(), "insert into tbl_cor_rule (RuleId) values(6)");
  fmhost_test::ArmLostAnswer("values(6)");
  fmhost_test::DisarmLostAnswer();
  EXPECT_FALSE(AnswerLost(six));
  SACommand seven(again.ptr(), "insert into tbl_cor_rule (RuleId) values(7)");
  fmhost_test::ArmLostAnswer("");
  EXPECT_FALSE(AnswerLost(seven));
  EXPECT_FALSE(fmhost_test::LostAnswerFired());
  EXPECT_EQ(2, CountRows("tbl_cor_rule"));
}

TEST_F(DbLayerTest, StatementErrorsCarryTheDatabaseMessage) {
  ASSERT_TRUE(FailWrites("tbl_cor_rule", "INSERT", "NEW.RuleId = 5"));
  TraceCapture trace;
  // Shows that the trigger refuses rule 5 only, and that a successful insert adds no error line to
  // the single one expected below.
  EXPECT_EQ(kResultOk, InsertRule(4, "ok"));
  EXPECT_EQ(kResultFailed, InsertRule(5, "refused"));
  const std::vector<std::string> errors = trace.Texts(5);
  ASSERT_EQ(1u, errors.size());
  EXPECT_THAT(errors[0], HasSubstr("InsertRule SAException: "));
  EXPECT_THAT(errors[0], HasSubstr("refused by test trigger"));
  EXPECT_THAT(errors[0], HasSubstr("(code "));
  // Database messages can end in or contain line breaks, which would split one trace entry over
  // several lines.
  EXPECT_THAT(errors[0], Not(HasSubstr("\n")));
  EXPECT_EQ(0, CountRows("tbl_cor_rule", "RuleId = 5"));

  // A missing table, and a duplicate key.
  SAPooledConnection conn = Borrow();
  SACommand cmd(conn.ptr(), "select x from tbl_no_such_table");
  try {
    cmd.Execute();
    ADD_FAILURE() << "no exception";
  } catch (const SAException& e) {
    EXPECT_THAT(e.ErrText(), HasSubstr("tbl_no_such_table"));
    EXPECT_NE(0, e.ErrNativeCode());
    if (isPostgres()) {
      // The SQLSTATE for an undefined table. SQLite has no code as fine as that and gives its
      // general error 1.
      EXPECT_EQ("42P01", e.ErrSQLState());
    } else {
      EXPECT_EQ(1, e.ErrNativeCode());  // SQLITE_ERROR
    }
  }
  cmd.setCommandText(
      "insert into tbl_simple_correlation (RuleID,"
      " CorelationCategory) values(1, 1)");
  // Run twice unchanged: the first stores the key, the second meets it. The table must then hold
  // exactly one row.
  cmd.Execute();
  EXPECT_THROW(cmd.Execute(), SAException);
  // The command is usable again after an error.
  cmd.setCommandText("select count(*) as n from tbl_simple_correlation");
  cmd.Execute();
  ASSERT_TRUE(cmd.FetchNext());
  EXPECT_EQ(1, cmd.Field("n").asLong());
}

// The category of what SAException reports, from real statements on the
// backend under test; an empty statement is not run on that backend.
TEST_F(DbLayerTest, ErrorsCarryTheirCategory) {
  // In SQLite an integer primary key is the one column here that insists on its type, hence the
  // text for a number goes into id. It does not enforce the length of varchar(4), so the too long
  // text has a PostgreSQL statement only.
  ASSERT_TRUE(
      Exec("create table fmcc_cat (id integer primary key, n integer not null"
           " check (n >= 0), s varchar(4), t text)"));
  // Needed for the value too big on PostgreSQL: the column could hold the text of 1000 times 32
  // characters, but an index entry must fit into a fraction of a page. For SQLite the blob is one
  // byte over its default limit of 1000000000.
  ASSERT_TRUE(Exec("create index fmcc_cat_t on fmcc_cat (t)"));
  ASSERT_TRUE(Exec("insert into fmcc_cat (id, n) values (1, 0)"));
  // SQLite's trigger refusal (PostgreSQL's is an exception of its own).
  if (!isPostgres()) {
    ASSERT_TRUE(FailWrites("fmcc_cat", "INSERT", "NEW.n = 7"));
  }
  using C = SAErrorCategory;
  const struct {
    const char* what;
    const char* pg;
    const char* sqlite;
    C category;
  } cases[] = {
      {"a key stored already", "insert into fmcc_cat (id, n) values (1, 0)",
       "insert into fmcc_cat (id, n) values (1, 0)", C::kConstraintViolation},
      {"not null", "insert into fmcc_cat (id, n) values (2, null)",
       "insert into fmcc_cat (id, n) values (2, null)",
       C::kConstraintViolation},
      {"check", "insert into fmcc_cat (id, n) values (2, -1)",
       "insert into fmcc_cat (id, n) values (2, -1)", C::kConstraintViolation},
      {"a trigger's refusal", "", "insert into fmcc_cat (id, n) values (2, 7)",
       C::kConstraintViolation},
      {"a text for a number", "insert into fmcc_cat (id, n) values ('x', 0)",
       "insert into fmcc_cat (id, n) values ('x', 0)", C::kDataException},
      {"a text too long for its column",
       "insert into fmcc_cat (id, n, s) values (2, 0, 'abcdef')", "",
       C::kDataException},
      {"a value too big",
       "insert into fmcc_cat (id, n, t) values (2, 0, (select"
       " string_agg(md5(i::text), '') from generate_series(1, 1000) i))",
       "insert into fmcc_cat (id, n, t) values (2, 0, zeroblob(1000000001))",
       C::kLimitExceeded},
      {"no such table", "select x from fmcc_no_such_table",
       "select x from fmcc_no_such_table", C::kInvalidStatement},
      {"a syntax error", "selec 1", "selec 1", C::kInvalidStatement},
  };
  for (const auto& c : cases) {
    const std::string sql = isPostgres() ? c.pg : c.sqlite;
    if (sql.empty()) continue;
    SCOPED_TRACE(c.what);
    // Each case borrows its own connection, so an error in one cannot colour the next.
    SAPooledConnection conn = Borrow();
    SACommand cmd(conn.ptr(), sql);
    try {
      cmd.Execute();
      ADD_FAILURE() << "no exception";
    } catch (const SAException& e) {
      EXPECT_EQ(c.category, e.ErrCategory()) << e.ErrText();
    }
  }
  // A text with a NUL byte: PostgreSQL cannot hold it and the client layer
  // refuses it before sending. It is the value that is refused, and it
  // would be on every try; SQLite stores such a text as given.
  {
    SAPooledConnection conn = Borrow();
    SACommand cmd(conn.ptr(),
                  "insert into fmcc_cat (id, n, t) values (3, 0, :t)");
    // The length 3 is given because the literal alone would end at its NUL byte.
    cmd.Param("t").setAsString() = std::string("a\0b", 3);
    if (isPostgres()) {
      try {
        cmd.Execute();
        ADD_FAILURE() << "no exception";
      } catch (const SAException& e) {
        EXPECT_EQ(C::kDataException, e.ErrCategory()) << e.ErrText();
      }
    } else {
      cmd.Execute();
      // Here the insert succeeds, so the row is removed to let the final count of 1 hold for both
      // backends.
      ASSERT_TRUE(Exec("delete from fmcc_cat where id = 3"));
    }
  }
  // Only the row from the preparation is left: no refused statement stored anything.
  EXPECT_EQ(1, CountRows("fmcc_cat"));
}

// The categories of a connection that cannot be had, is lost, or answers
// no more, and of the client layer's own refusals.
TEST_F(DbLayerTest, ConnectionErrorsCarryTheirCategory) {
  using C = SAErrorCategory;
  // Yields the category of the SAException that f throws. If none comes, the test is failed and
  // kUnknown only completes the function.
  auto categoryOf = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const SAException& e) {
      return e.ErrCategory();
    }
    ADD_FAILURE() << "no exception";
    return C::kUnknown;
  };
  SAConnection unreachable;
  EXPECT_EQ(C::kConnectionError, categoryOf([&] {
              unreachable.Connect(UnreachableConnectString());
            }));
  // A command on a connection that never opened reports the same category as the failed opening,
  // so callers can treat both alike.
  SACommand closed(&unreachable, "select 1");
  EXPECT_EQ(C::kConnectionError, categoryOf([&] { closed.Execute(); }));

  SAPooledConnection conn = Borrow();
  SACommand cmd(conn.ptr(), "select :a");
  // An unknown parameter name is refused by the client layer itself, with nothing sent to the
  // database.
  EXPECT_EQ(C::kInvalidStatement, categoryOf([&] { cmd.Param("b"); }));
  cmd.setCommandText("insert into tbl_cor_rule (RuleId) values (1)");
  fmhost_test::ArmLostAnswer("tbl_cor_rule");
  // Kept apart from kConnectionError: after a lost answer the caller cannot know whether the
  // insert took effect, so it has to look before it repeats it.
  EXPECT_EQ(C::kUnknownTransactionState, categoryOf([&] { cmd.Execute(); }));
  fmhost_test::DisarmLostAnswer();

  if (isPostgres()) {
    // The server ends the connection's process, as a restart does.
    conn = Borrow();
    // The command still refers to the connection lost above and has to be pointed at the new one.
    cmd.setConnection(conn.ptr());
    cmd.setCommandText("select pg_backend_pid()");
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    const std::string pid = cmd.Field(0).asString();
    // The termination is asked for from another connection. The second argument is a wait of up to
    // 10000 ms for the process to end, so the next statement surely meets a dead connection and
    // not one about to die.
    EXPECT_EQ("true",
              ReadOne("select pg_terminate_backend(" + pid + ", 10000)::text"));
    cmd.setCommandText("select 1");
    EXPECT_EQ(C::kConnectionError, categoryOf([&] { cmd.Execute(); }));
  }
}

TEST_F(DbLayerTest, GuardsFailWithTheirMessagesWhenTheDatabaseIsUnreachable) {
  // Saved because UseDatabase replaces the setting.
  const std::string good = connectString();
  const struct {
    const char* guard;
    const char* message;
  } cases[] = {
      {"FMDB_CONNECTION_GUARD",
       "FMDB_CONNECTION_GUARD Get database connection fail!"},
      {"FMDB_GET_DB_CONNECTION_AND_GUARD",
       "FMDB_GET_DB_CONNECTION_AND_GUARD init database connection fail !"},
  };
  for (const auto& c : cases) {
    // The pool must go first: with one in place the guard would not initialise and so would not
    // notice the new setting.
    CDBMaintain::destroy();
    UseDatabase(UnreachableConnectString());
    TraceCapture trace;
    long count = 0;
    // Each helper uses one of the two macros, so the macro's name selects which of them to call.
    const int rc = std::string(c.guard) == "FMDB_CONNECTION_GUARD"
                       ? InsertRule(1, "x")
                       : CountRulesGuarded(count);
    EXPECT_EQ(std::string(c.guard) == "FMDB_CONNECTION_GUARD"
                  ? kResultFailed
                  : kResultNoConnection,
              rc);
    EXPECT_EQ(nullptr, CDBMaintain::instance()->GetDBPool());
    EXPECT_EQ(1, trace.Count(5, c.message)) << c.guard;
    EXPECT_TRUE(trace.Has(5, "CDBMaintain::Init, cannot use the database"))
        << c.guard;

    // Once the database is reachable again, the next call initialises.
    UseDatabase(good);
    // There is no Init call before this: the guard finds no pool and initialises it. A failed
    // start is therefore not remembered as final.
    EXPECT_EQ(kResultOk, CountRulesGuarded(count)) << c.guard;
    EXPECT_EQ(0, count);
  }
}

TEST_F(DbLayerTest, GuardReportsAConnectionThatCannotBeHadInTime) {
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/fmdb/connPoolTimeOut", "50");
  std::vector<SAPooledConnection> held;
  // Borrows the whole pool of five, so the guard has to wait and gives up after the 50 ms set
  // above.
  for (int i = 0; i < 5; ++i) held.push_back(Borrow());
  TraceCapture trace;
  long count = 0;
  EXPECT_EQ(kResultNoConnection, CountRulesGuarded(count));
  EXPECT_EQ(1, trace.Count(5, "Get database throw SAException!"));
  EXPECT_EQ(1, trace.Count(5,
                           "FMDB_GET_DB_CONNECTION_AND_GUARD SAException: no "
                           "free database connection within 50 ms (code -1)"));
  // The third guard macro meets the same shortage, with its own message and the code passed to it.
  EXPECT_EQ(kResultLoadFailed,
            GuardAt("fm_correlate_common/simple_cor_rule_cfg", 93));
  EXPECT_EQ(1, trace.Count(5, "Get database connection throw SAException!"));
  // A handle given back makes the connection available again.
  held.pop_back();
  EXPECT_EQ(kResultOk, CountRulesGuarded(count));
}

TEST_F(DbLayerTest, ThreadLimitTracesTheCallSiteOfATimedOutWait) {
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/fmdb/connPoolTimeOut", "30");
  std::vector<std::unique_ptr<Orvafmdb::CFMThreadLimitSingle>> slots;
  // Takes all five places of the thread limit but no connection, which separates waiting for a
  // place from waiting for a connection.
  for (int i = 0; i < 5; ++i)
    slots.push_back(
        std::make_unique<Orvafmdb::CFMThreadLimitSingle>("a.cc", i));
  TraceCapture trace;
  // The wait for a place times out after 30 ms, is traced with the call site and is then given up.
  // The call still succeeds because connections are free, so the limit only delays and warns.
  EXPECT_EQ(kResultOk, GuardAt("fm_correlate_common/simple_cor_rule_cfg", 126));
  EXPECT_TRUE(
      trace.Has(5, "called from fm_correlate_common/simple_cor_rule_cfg:126"));
  slots.clear();
  // Drops the lines of the first call, so that the check below speaks only of the second, made
  // with the places free again.
  trace.Clear();
  EXPECT_EQ(kResultOk, GuardAt("x.cc", 1));
  EXPECT_TRUE(trace.Texts(5).empty());
}

TEST_F(DbLayerTest, BrokenConnectionIsReopened) {
  if (!isPostgres()) return;  // needs a server connection to break
  ASSERT_EQ(kResultOk, InsertRule(1, "before"));
  // End every server process of the pool, as a server restart does.
  EXPECT_EQ("true", ReadOne("select bool_and(pg_terminate_backend(pid))::text"
                            " from pg_stat_activity where datname ="
                            " current_database() and pid <> pg_backend_pid()"));
  // One call is enough: the dead connection is replaced when it is borrowed, before the insert is
  // sent, so the caller sees no error and need not try again.
  EXPECT_EQ(kResultOk, InsertRule(2, "after"));
  EXPECT_EQ(2, CountRows("tbl_cor_rule"));
}

TEST_F(DbLayerTest, DatabaseFixedLaterIsUsedByTheNextCall) {
  CDBMaintain::destroy();
  std::string broken;
  if (isPostgres()) {
    // Appending works because the database name stands last in the connect string; the name is
    // later cut out after the last equals sign for the same reason.
    broken = connectString() + "_late";
  } else {
    // A file that is no database.
    broken = "sqlite3://db=" + sqliteFile() + ".late";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // Init opens the file.
    std::ofstream(sqliteFile() + ".late") << "this is not a database file\n";
  }
  UseDatabase(broken);
  TraceCapture trace;
  EXPECT_EQ(kResultFailed, CDBMaintain::instance()->Init(5));
  EXPECT_TRUE(trace.Has(5, "CDBMaintain::Init, cannot use the database"));
  // The guard tries to initialise again and fails again, giving its ordinary error code.
  EXPECT_EQ(kResultFailed, InsertRule(1, "x"));

  const std::string dbName = broken.substr(broken.rfind('=') + 1);
  if (isPostgres()) {
    ASSERT_TRUE(Exec("CREATE DATABASE " + dbName));
  } else {
    // With the bad file gone, SQLite makes a new database at the same path on the next opening.
    std::filesystem::remove(dbName);
  }
  // Neither destroy nor Init is called after the repair; the insert has to find the database by
  // itself and also create its tables.
  EXPECT_EQ(kResultOk, InsertRule(1, "x"));
  long count = 0;
  EXPECT_EQ(kResultOk, CountRulesGuarded(count));
  EXPECT_EQ(1, count);
  CDBMaintain::destroy();
  // FORCE ends sessions still open on the database, which would otherwise block the drop.
  if (isPostgres()) Exec("DROP DATABASE " + dbName + " WITH (FORCE)");
}

TEST_F(DbLayerTest, PasswordNeverTraced) {
  // Covers a plain keyword, a quoted value with a space, the URI form and an unknown backend. Each
  // is written differently, so masking one form does not imply the others.
  const struct {
    std::string connect;
    std::string secret;
  } cases[] = {
      {"postgresql://host=/nonexistent-fmcc-dir dbname=fm user=fm "
       "password=s3cr3t-Pw",
       "s3cr3t-Pw"},
      {"postgresql://password = 'quoted s3cr3t' host=/nonexistent-fmcc-dir",
       "quoted s3cr3t"},
      {"postgresql://postgresql://fm:uri-s3cr3t@/fm?host=/nonexistent-fmcc-dir",
       "uri-s3cr3t"},
      {"nosuchbackend://password=other-s3cr3t", "other-s3cr3t"},
  };
  for (const auto& c : cases) {
    CDBMaintain::destroy();
    UseDatabase(c.connect);
    TraceCapture trace;
    EXPECT_EQ(kResultFailed, CDBMaintain::instance()->Init(5)) << c.connect;
    const auto lines = trace.Lines();
    // Without this and the masked flag the test would also pass if nothing were traced: the
    // connect string has to appear, with stars in place of the password.
    EXPECT_FALSE(lines.empty());
    bool masked = false;
    for (const auto& l : lines) {
      EXPECT_THAT(l.text, Not(HasSubstr(c.secret)));
      masked = masked || l.text.find("***") != std::string::npos;
    }
    EXPECT_TRUE(masked) << c.connect;
  }
}

TEST_F(DbLayerTest, SqliteUsesWalAndTheDefaultFile) {
  if (isPostgres()) return;  // SQLite only
  {
    SAPooledConnection conn = Borrow();
    SACommand cmd(conn.ptr(), "PRAGMA journal_mode");
    cmd.Execute();
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ("wal", cmd.Field(0).asString());
  }
  // Without the setting: fmcorr.db in /orva/ifms/fmdb/dir, else in the
  // current directory.
  const std::string dir = std::filesystem::path(sqliteFile()).parent_path();
  const std::string sub = dir + "/default-dir";
  std::filesystem::create_directories(sub);
  const std::string cwd = std::filesystem::current_path();
  for (bool withDir : {true, false}) {
    // The settings are read when a pool is created, so the old one has to go before they change.
    CDBMaintain::destroy();
    OrvaSetting::Setting::instance()->eraseParam("/orva/ifms/fmdb/connection");
    if (withDir) {
      OrvaSetting::Setting::instance()->setParamValue("/orva/ifms/fmdb/dir",
                                                      sub);
    } else {
      OrvaSetting::Setting::instance()->eraseParam("/orva/ifms/fmdb/dir");
      // The current directory belongs to the whole process; it is put back below before any check
      // can use a relative path.
      std::filesystem::current_path(dir);
    }
    EXPECT_EQ(kResultOk, CDBMaintain::instance()->Init(5));
    EXPECT_EQ(kResultOk, InsertRule(1, "x"));
    // Closes the file before the directory changes back and the next round begins.
    CDBMaintain::destroy();
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::exists((withDir ? sub : dir) + "/fmcorr.db"))
        << withDir;
  }
}

// An SQLite file that must exist is never made, and an open connection
// tells when the file at its path is no longer the one it has open.
TEST_F(DbLayerTest, SqliteFileThatMustExistAndAnOpenFileThatGoesAway) {
  if (isPostgres()) return;  // SQLite only
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(sqliteFile()).parent_path() / "going";
  fs::create_directories(dir);
  const fs::path db = dir / "x.db";
  const std::string connect = "sqlite3://db=" + db.string();

  SAConnection missing;
  try {
    // The last argument demands that the file exists; without it SQLite would create an empty
    // database there.
    missing.Connect(connect, 100, true);
    ADD_FAILURE() << "a missing file was opened";
  } catch (const SAException& e) {
    // SQLite's code for a file it cannot open.
    EXPECT_EQ(14, e.ErrNativeCode());
    EXPECT_THAT(e.ErrText(), HasSubstr(db.string() + " does not exist"));
  }
  EXPECT_FALSE(fs::exists(db));
  CDBMaintain::destroy();
  // Now the same demand by way of the settings. Init reports only a result code, so the reason is
  // kept for initError.
  OrvaSetting::Setting::instance()->setParamValue("/orva/ifms/fmdb/connection",
                                                  connect);
  OrvaSetting::Setting::instance()->setParamValue("/orva/ifms/fmdb/mustExist",
                                                  "1");
  EXPECT_EQ(db.string(), CDBMaintain::sqliteFile());
  EXPECT_EQ(kResultFailed, CDBMaintain::instance()->Init(5));
  EXPECT_THAT(CDBMaintain::instance()->initError(),
              HasSubstr(db.string() + " does not exist"));
  EXPECT_FALSE(fs::exists(db));
  OrvaSetting::Setting::instance()->eraseParam("/orva/ifms/fmdb/mustExist");

  struct Case {
    const char* name;
    std::function<void()> lose;
    // A file deleted or replaced is no longer the open one, and the check closes the connection.
    // An overwritten file is still the same file with wrong content, so the connection stays open
    // and only the check fails.
    bool connected;  // isConnected afterwards
    const char* says;
  } cases[] = {
      {"deleted", [&] { fs::remove(db); }, false, "is gone"},
      {"replaced",
       [&] {
         // The other database is complete and closed before it is renamed over the path. The open
         // connection then still holds the old file, while the path leads to the new one.
         SAConnection other;
         other.Connect("sqlite3://db=" + (dir / "other.db").string());
         SACommand(&other, "create table t (a int)").Execute();
         other.Disconnect();
         fs::rename(dir / "other.db", db);
       },
       false, "is gone or is another file"},
      {"overwritten",
       [&] {
         // Truncating writes into the file in place, so its identity stays and only the missing
         // SQLite header gives it away.
         std::ofstream(db, std::ios::binary | std::ios::trunc)
             << std::string(4096, 'z');
       },
       true, "no longer an SQLite database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The WAL and its index go as well: left over from the previous case, they would not belong to
    // the new database.
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(db.string() + suffix);
    SAConnection conn;
    conn.Connect(connect);
    SACommand(&conn, "create table t (a int)").Execute();
    // Moves the new table from the WAL into the main file, so the file itself holds a database
    // before the first check.
    SACommand(&conn, "pragma wal_checkpoint(truncate)").Execute();
    std::string why;
    // Checks that the untouched file passes; otherwise a check that refused everything would
    // satisfy the rest.
    EXPECT_TRUE(conn.fileIntact(&why)) << why;
    EXPECT_TRUE(conn.isConnected());
    c.lose();
    EXPECT_FALSE(conn.fileIntact(&why));
    EXPECT_THAT(why, HasSubstr(c.says));
    EXPECT_EQ(c.connected, conn.isConnected());
  }
}

// The check reads the file through the connection's own handle: a
// descriptor of its own, closed again, would drop every lock the process
// holds on the file, and another process closing the last connection it
// sees would then fold the WAL into the file and delete it under the
// open connection.
TEST_F(DbLayerTest, FileCheckKeepsTheProcessesLocks) {
  if (isPostgres()) return;  // SQLite only
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(sqliteFile()).parent_path() / "locks";
  fs::create_directories(dir);
  const fs::path db = dir / "x.db";
  const std::string connect = "sqlite3://db=" + db.string();
  SAConnection conn;
  conn.Connect(connect);
  SACommand(&conn, "create table t (a int)").Execute();
  SACommand(&conn, "insert into t values (1)").Execute();
  std::string why;
  ASSERT_TRUE(conn.fileIntact(&why)) << why;
  // A precondition: the test can only show that the WAL survives if there is one now.
  ASSERT_TRUE(fs::exists(db.string() + "-wal"));

  // Another process (a program of its own: a forked child would share
  // this process's SQLite state) opens the database, reads and closes.
  fmcc_test::ChildOptions read;
  // Reading is enough, since it is the closing that matters: a process that believes it is the
  // last user folds in and removes the WAL.
  read.args = {"sqlite3", db.string(), "select count(*) from t"};
  const fmcc_test::Result r = fmcc_test::RunProgram(read);
  // 127 is the usual exit code for a program that was not found; the test is then skipped and not
  // failed.
  if (r.rc == 127) GTEST_SKIP() << "no sqlite3 program";
  ASSERT_EQ(r.rc, 0) << r.err;

  EXPECT_TRUE(fs::exists(db.string() + "-wal"))
      << "the other process took the database as unused";
  // Goes on writing after the other process has left. The count of 2 shows that the connection
  // still works on the database it began with.
  SACommand(&conn, "insert into t values (2)").Execute();
  SACommand count(&conn, "select count(*) from t");
  count.Execute();
  ASSERT_TRUE(count.FetchNext());
  EXPECT_EQ(2, count.Field(0).asLong());
}

}  // namespace
