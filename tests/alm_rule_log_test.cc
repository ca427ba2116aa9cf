// The advanced rule store on a real database: load, identifiers, batch add,
// update and delete with the error map, queries, and the inner rule table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/lost_answer.h"
#include "support/db_fixture.h"
#include "support/trace_capture.h"

namespace {

using Orvafm::CCorRuleLog;
using Orvafm::CorrelateRule_t;
using Orvafm::InnerCorRuleAttr_t;
using Orvafm::kResultDbWriteFailed;
using Orvafm::kResultFailed;
using Orvafm::kResultLoadFailed;
using Orvafm::kResultNoConnection;
using Orvafm::kResultOk;
using Orvafm::kResultPartial;
using Orvafm::kResultRuleNotDeleted;
using Orvafm::kResultRuleNotUpdated;
using Orvafm::RuleErrorMap;
using Alarms = std::list<AlarmInfo_t>;
using Rules = std::list<CorrelateRule_t>;
using Ids = std::list<long>;

// Derives the other fields from id and name so that a mix-up between rules shows: rule 9 has
// priority 90 and the text "hm nine", the same scheme InsertRow uses for rows.
CorrelateRule_t Rule(long id, int load, const std::string& name,
                     const Alarms& alarms = {}) {
  CorrelateRule_t r;
  r.id.setAdvRuleID(id);
  r.ruleLoad = static_cast<signed char>(load);
  r.ruleName = name;
  r.rulePriority = static_cast<int32_t>(id) * 10;
  r.rulePeriod = 60;
  r.xmlRule = "<rule id=\"" + std::to_string(id) + "\"/>";
  r.hmRule = "hm " + name;
  r.almInfos = alarms;
  return r;
}

// Keeps the order of the list, so one comparison checks both which rules are there and how they
// are ordered.
Ids IdsOf(const Rules& rules) {
  Ids out;
  for (const auto& r : rules) out.push_back(r.id.getRuleID());
  return out;
}

// Every test starts without a store instance, and the first Instance() or Held() call loads the
// table. Rows that the first load should find must therefore be inserted before that call.
class RuleStoreTest : public fmcc_test::DbTest {
 protected:
  void SetUp() override {
    CCorRuleLog::Destroy();
    DbTest::SetUp();
    // The fixture reset the settings: record the entry traces again.
    OrvaSetting::Setting::instance()->setParamValue("/orva/ifms/trace/level",
                                                    "1");
  }
  void TearDown() override {
    CCorRuleLog::Destroy();
    DbTest::TearDown();
  }

  // A row written behind the store's back.
  void InsertRow(long id, int load, const std::string& name,
                 const std::string& almInfos) {
    // The values follow the column order of the table. Texts are put between quotes as they are,
    // so a name must not contain a quote itself.
    Exec("insert into tbl_cor_rule values(" + std::to_string(id) + ", " +
         std::to_string(id * 10) + ", " + std::to_string(load) + ", 60, '" +
         name + "', '<x/>', 'hm " + name + "', '" + almInfos + "')");
  }
  // Rows 3, 9 and 4, in this order; 4 is disabled.
  void InsertThree() {
    // Alarm texts are "group-alarm," pairs, each closed by a comma. A minus sign may also belong
    // to a number, so "-1-5," is group -1 with alarm 5, and "12--5," is group 12 with alarm -5.
    InsertRow(3, 1, "three", "3-1007,3-1008,");
    InsertRow(9, 1, "nine", "-1-5,");
    InsertRow(4, 0, "four", "12--5,");
  }
  std::string Column(const std::string& column, long id) {
    // Reads the table directly and not through the store, so a test can tell what was written from
    // what is held in memory.
    return ReadOne("select " + column +
                   " from tbl_cor_rule where RuleId = " + std::to_string(id));
  }
  // The identifiers in the order the table returns its rows.
  Ids TableOrder() {
    Ids ids;
    // The statement has no "order by", as SQL then promises no order. Tests take the expected
    // order from here instead of assuming that of the inserts.
    SACommand cmd(Helper(), "select RuleId from tbl_cor_rule");
    cmd.Execute();
    while (cmd.FetchNext()) ids.push_back(cmd.Field(0).asLong());
    return ids;
  }
  // The store's copy of rule `id`; a default rule when it holds none.
  static CorrelateRule_t Held(long id) {
    // Goes through QueryRules, so the result is a copy and the call loads the store if there is
    // none yet.
    Rules all;
    CCorRuleLog::Instance()->QueryRules(all);
    for (const auto& r : all)
      if (r.id.getRuleID() == id) return r;
    return CorrelateRule_t();
  }
  // Takes back FailWrites(table, op).
  void DropFailWrites(const std::string& table, const std::string& op) {
    // The name has to match the trigger that FailWrites made for the same table and operation.
    // PostgreSQL wants the table named in the drop, while SQLite does not accept that clause.
    Exec("DROP TRIGGER fmcc_fail_" + table + "_" + op +
         (isPostgres() ? " ON " + table : std::string()));
  }
  // Makes the store unable to reach any database.
  void LoseDatabase() {
    // The old database access is torn down before the connect string changes. Rules already loaded
    // stay in the store's memory, which is what the tests without a connection rely on.
    Orvafmdb::CDBMaintain::destroy();
    UseDatabase(UnreachableConnectString());
  }

  // Constructed with the fixture and so before SetUp, which lets it see the traces of a store's
  // first load in the test body.
  fmcc_test::TraceCapture trace_;
};

TEST_F(RuleStoreTest, LoadsRowsInTableOrderAndCountsOnFromTheHighest) {
  InsertThree();
  InsertRow(5, 257, "five", "");  // load flag keeps its low 8 bits
  CCorRuleLog* store = CCorRuleLog::Instance();
  EXPECT_EQ("tbl_cor_rule", store->GetTableName());

  // The stale rule shows that QueryRules empties the list it is given, unlike GetEnabledRules,
  // which appends.
  Rules all = {Rule(100, 1, "stale")};
  EXPECT_EQ(kResultOk, store->QueryRules(all));
  EXPECT_EQ(TableOrder(), IdsOf(all));
  const CorrelateRule_t nine = Held(9);
  EXPECT_EQ("nine", nine.ruleName);
  EXPECT_EQ(90, nine.rulePriority);
  EXPECT_EQ(60, nine.rulePeriod);
  EXPECT_EQ("<x/>", nine.xmlRule);
  EXPECT_EQ("hm nine", nine.hmRule);
  EXPECT_EQ((Alarms{{-1, 5}}), nine.almInfos);
  EXPECT_EQ((Alarms{{12, -5}}), Held(4).almInfos);
  // 257 is 256 + 1, so the low byte is 1 and the rule counts as enabled.
  EXPECT_EQ(1, Held(5).ruleLoad);
  EXPECT_TRUE(Held(5).almInfos.empty());

  // An empty alarm text is traced as a failure, but the rule is kept all the same: the size traced
  // below is 4, rule 5 included.
  EXPECT_EQ(1, trace_.Count(5,
                            "Get AlmInfos from correlate rules failed, "
                            "ruleID is 5!"));
  EXPECT_EQ(1, trace_.Count(3,
                            "CCorRuleLog::InitAdvancedCorRules, "
                            "m_rules.size():4"));
  // The next identifier follows the highest one held, 9 + 1 = 10, and not the number of rows,
  // which would give 5.
  EXPECT_EQ(10, store->AllocateID());
  EXPECT_EQ(11, store->AllocateID());
}

// With no rule held the highest identifier counts as 0, so the first one handed out is 1.
TEST_F(RuleStoreTest, EmptyTableStartsIdentifiersAtOne) {
  CCorRuleLog* store = CCorRuleLog::Instance();
  EXPECT_EQ(0, store->getRuleCount());
  EXPECT_EQ(1, store->AllocateID());
}

TEST_F(RuleStoreTest, FailedLoadStillCountsAboveEveryHeldRule) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();
  // Makes sure the three rules are in memory before the table goes, as the second load can read
  // nothing.
  ASSERT_EQ(3, store->getRuleCount());
  // A second load whose statement fails: what was read stays, and the next
  // identifier does not fall back below the rules held.
  Exec("drop table tbl_cor_rule");
  trace_.Clear();
  EXPECT_EQ(kResultFailed, store->Init(nullptr, "tbl_cor_rule", 2000000));
  EXPECT_TRUE(trace_.Has(5, "CCorRuleLog::Init SAException"));
  EXPECT_EQ(3, store->getRuleCount());
  // Rule 9 is still held, so the counter must go on from it. Starting again at 1 would soon hand
  // out the identifiers of held rules.
  EXPECT_EQ(10, store->AllocateID());
}

TEST_F(RuleStoreTest, FetchFailingMidwayKeepsIdentifiersAboveWhatWasRead) {
  // 300 rows, of which row 250 cannot be computed: the fetch fails there.
  Exec("create table tbl_rows as select * from tbl_cor_rule");
  // The recursive query counts i from 1 to 300 and writes one enabled rule for each number, named
  // r1 to r300.
  Exec(
      "insert into tbl_rows with recursive n(i) as (select 1 union all "
      "select i + 1 from n where i < 300) select i, 0, 1, 60, 'r' || i, '', "
      "'', '1-2,' from n");
  Exec("drop table tbl_cor_rule");
  // The store reads this view under the table's name. For row 250 PostgreSQL divides by zero;
  // SQLite would just return null for that, so there json() is given the text "r250", which is not
  // valid JSON.
  Exec(std::string("create view tbl_cor_rule as select RuleId, RulePriority, "
                   "RuleLoad, RulePeriod, RuleName, XmlRule, HmRule, case "
                   "when RuleId = 250 then ") +
       (isPostgres() ? "cast(1 / (RuleId - 250) as text)" : "json(RuleName)") +
       " else AlmInfos end as AlmInfos from tbl_rows");
  CCorRuleLog* store = CCorRuleLog::Instance();
  EXPECT_TRUE(trace_.Has(5, "CCorRuleLog::Init SAException"));
  Rules held;
  store->QueryRules(held);
  EXPECT_LT(held.size(), 300u);
  // SQLite delivers the rows before the faulty one; they stay.
  if (!isPostgres()) {
    EXPECT_FALSE(held.empty());
  }
  // How many rows arrive before the error depends on the database, so the expected identifier is
  // computed from what is held. If nothing was read, highest stays 0 and the next identifier is 1.
  long highest = 0;
  for (const auto& r : held) highest = std::max(highest, r.id.getRuleID());
  EXPECT_EQ(highest + 1, store->AllocateID());
}

// Instance() still returns a usable store when its load fails: it holds no rules and starts its
// identifiers at 1.
TEST_F(RuleStoreTest, FirstLoadFailureLeavesAnEmptyStore) {
  Exec("drop table tbl_cor_rule");
  CCorRuleLog* store = CCorRuleLog::Instance();
  EXPECT_TRUE(trace_.Has(5, "CCorRuleLog::Init SAException"));
  EXPECT_EQ(0, store->getRuleCount());
  EXPECT_EQ(1, store->AllocateID());
}

TEST_F(RuleStoreTest, LoadWithoutConnection) {
  // Created while the database can still be reached, so the only failure traced after Clear()
  // comes from the explicit Init.
  CCorRuleLog* store = CCorRuleLog::Instance();
  LoseDatabase();
  trace_.Clear();
  // No connection has a code of its own here, different from the kResultFailed of a load whose
  // statement fails.
  EXPECT_EQ(kResultLoadFailed, store->Init(nullptr, "tbl_cor_rule", 2000000));
  EXPECT_EQ(1, trace_.Count(
                   5, "FMDB_CONNECTION_GUARD Get database connection fail!"));
}

TEST_F(RuleStoreTest, AddedRulesReadBackAfterRestart) {
  CCorRuleLog* store = CCorRuleLog::Instance();
  // The pairs cover a negative group, a negative alarm and two positive numbers, the forms in
  // which the minus sign and the separator could be confused.
  CorrelateRule_t big =
      Rule(store->AllocateID(), 1, "big", {{-1, 5}, {12, -5}, {3, 1007}});
  big.xmlRule = std::string(100000, 'x');  // long texts are read whole
  big.hmRule = std::string(70000, 'h');
  CorrelateRule_t bare = Rule(store->AllocateID(), 0, "bare");
  Rules batch = {big, bare};
  Ids ids;
  Rules loaded;
  RuleErrorMap errors;
  EXPECT_EQ(kResultOk, store->AddRules(batch, ids, loaded, errors));
  // Empty table, so the two AllocateID calls gave 1 and 2. AddRules reports the identifiers in
  // batch order.
  EXPECT_EQ((Ids{1, 2}), ids);
  EXPECT_EQ((Ids{1}), IdsOf(loaded));  // only the enabled rule
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ("-1-5,12--5,3-1007,", Column("AlmInfos", 1));
  EXPECT_EQ("", Column("AlmInfos", 2));  // an empty list is the empty text

  // Dropping the instance forces the next one to read from the table, so the comparisons below
  // check what was stored and not the old copies in memory.
  CCorRuleLog::Destroy();
  store = CCorRuleLog::Instance();
  const CorrelateRule_t back = Held(1);
  EXPECT_EQ(big.almInfos, back.almInfos);
  EXPECT_EQ(big.xmlRule, back.xmlRule);
  EXPECT_EQ(big.hmRule, back.hmRule);
  EXPECT_EQ(big.rulePriority, back.rulePriority);
  EXPECT_EQ(1, back.ruleLoad);
  EXPECT_EQ(0, Held(2).ruleLoad);
  EXPECT_TRUE(Held(2).almInfos.empty());
  // The reloaded store goes on after the highest stored identifier, 2, although that rule is
  // disabled.
  EXPECT_EQ(3, store->AllocateID());
}

TEST_F(RuleStoreTest, AddBatchWithARefusedWrite) {
  CCorRuleLog* store = CCorRuleLog::Instance();
  ASSERT_TRUE(FailWrites("tbl_cor_rule", "INSERT", "NEW.RuleId = 2"));
  Rules batch = {Rule(1, 1, "one"), Rule(2, 1, "two"), Rule(3, 1, "three")};
  Ids ids;
  Rules loaded;
  RuleErrorMap errors;
  EXPECT_EQ(kResultPartial, store->AddRules(batch, ids, loaded, errors));
  // The list has one entry for each rule of the batch, with -1 in the place of a failed one, so
  // callers can match results to rules by position.
  EXPECT_EQ((Ids{1, -1, 3}), ids);
  EXPECT_EQ((Ids{1, 3}), IdsOf(loaded));
  // The error map goes from a result code to the identifiers that failed with it, so the refused
  // rule is named here even though ids shows -1.
  EXPECT_EQ((RuleErrorMap{{kResultDbWriteFailed, {2}}}), errors);
  EXPECT_EQ(2, store->getRuleCount());
  EXPECT_EQ(0, CountRows("tbl_cor_rule", "RuleId = 2"));
  EXPECT_EQ(2, CountRows("tbl_cor_rule"));
  EXPECT_TRUE(trace_.Has(5, "CCorRuleLog::AddSingleRuleToDB SAException"));
}

// When no rule of a batch is written the result is the write error itself; kResultPartial is for
// batches in which at least one rule succeeded.
TEST_F(RuleStoreTest, AddBatchThatFailsWholly) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();
  // Duplicate keys: both identifiers are in the table already.
  Rules batch = {Rule(3, 1, "again"), Rule(9, 1, "again")};
  Ids ids;
  Rules loaded;
  RuleErrorMap errors;
  EXPECT_EQ(kResultDbWriteFailed, store->AddRules(batch, ids, loaded, errors));
  EXPECT_EQ((Ids{-1, -1}), ids);
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ((RuleErrorMap{{kResultDbWriteFailed, {3, 9}}}), errors);
  EXPECT_EQ(3, store->getRuleCount());
  // The refused duplicate must not replace the held rule either, so rule 3 still has its old name.
  EXPECT_EQ("three", Held(3).ruleName);

  LoseDatabase();
  Rules one = {Rule(20, 1, "twenty")};
  // Emptied so that the entries checked below come from the second call alone.
  ids.clear();
  errors.clear();
  EXPECT_EQ(kResultDbWriteFailed, store->AddRules(one, ids, loaded, errors));
  EXPECT_EQ((Ids{-1}), ids);
  EXPECT_EQ(3, store->getRuleCount());
}

// A batch is one transaction with a savepoint per rule: a rule whose insert
// fails, wherever it stands, is undone alone (on a server the failure would
// otherwise refuse every later statement of the transaction), and the
// others are committed and held in batch order after the rules held.
TEST_F(RuleStoreTest, EachRuleOfABatchSucceedsOrFailsAlone) {
  const struct {
    const char* name;
    const char* refuse;  // a trigger condition refusing inserts, or null
    Ids batch;
    // The expected result for each rule in batch order, with -1 where the rule fails.
    Ids ids;
  } cases[] = {
      {"refused first", "NEW.RuleId = 11", {11, 12, 13}, {-1, 12, 13}},
      {"refused last", "NEW.RuleId = 13", {11, 12, 13}, {11, 12, -1}},
      {"refused twice", "NEW.RuleId in (11, 13)", {11, 12, 13}, {-1, 12, -1}},
      {"row already in the table", nullptr, {11, 9, 12}, {11, -1, 12}},
      {"identifier twice in the batch", nullptr, {11, 12, 11}, {11, 12, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same three rows and a newly loaded store, so nothing written by
    // one case can collide in the next.
    CCorRuleLog::Destroy();
    Exec("delete from tbl_cor_rule");
    InsertThree();
    CCorRuleLog* store = CCorRuleLog::Instance();
    Ids held = TableOrder();
    if (c.refuse != nullptr) {
      ASSERT_TRUE(FailWrites("tbl_cor_rule", "INSERT", c.refuse));
    }
    Rules batch;
    // Numbers the names by position in the batch. With identifiers 11, 12, 11 the two rules for 11
    // are called "new 1" and "new 3", and the name check below tells which was written.
    long n = 0;
    for (long id : c.batch)
      batch.push_back(Rule(id, 1, "new " + std::to_string(++n)));
    Ids ids;
    Rules loaded;
    RuleErrorMap errors;
    EXPECT_EQ(kResultPartial, store->AddRules(batch, ids, loaded, errors));
    EXPECT_EQ(c.ids, ids);
    Ids written, failed;
    auto a = c.batch.begin();
    // Walks the batch and the results side by side and sorts each batch identifier by its result.
    // For batch 11, 9, 12 with results 11, -1, 12, written becomes 11, 12 and failed becomes 9.
    for (long id : ids) (id < 0 ? failed : written).push_back(*a++);
    // New rules go after those already held, so the expected memory is the old table order
    // followed by the written identifiers.
    held.insert(held.end(), written.begin(), written.end());
    EXPECT_EQ((RuleErrorMap{{kResultDbWriteFailed, failed}}), errors);
    EXPECT_EQ(written, IdsOf(loaded));
    Rules all;
    store->QueryRules(all);
    EXPECT_EQ(held, IdsOf(all));
    // The table holds what memory holds, row for row: the rule written
    // first under an identifier given twice, the old row of a duplicate.
    for (const auto& r : all) {
      EXPECT_EQ(r.ruleName, Column("RuleName", r.id.getRuleID()));
    }
    EXPECT_EQ(static_cast<long>(all.size()), CountRows("tbl_cor_rule"));
    // The trigger is named after the table and the operation, so the next case could not create
    // its own while this one exists.
    if (c.refuse != nullptr) DropFailWrites("tbl_cor_rule", "INSERT");
  }
}

// A commit that the database refuses fails every rule of the batch, held
// or not by the savepoints, and leaves memory and table as they were; the
// connection goes back to the pool fit for the next batch.
TEST_F(RuleStoreTest, BatchWhoseCommitIsRefusedFailsWholly) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();
  const Ids rows = TableOrder();
  // Rule 12's row breaks a constraint checked only at commit.
  if (isPostgres()) {
    // The function raises an error whenever it runs. The constraint trigger below is initially
    // deferred, so it runs at commit and the insert of rule 12 itself succeeds.
    ASSERT_TRUE(
        Exec("CREATE FUNCTION fmcc_refuse_commit() RETURNS trigger AS $$ BEGIN "
             "RAISE EXCEPTION 'refused at commit'; END $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(
        Exec("CREATE CONSTRAINT TRIGGER fmcc_refuse_commit AFTER INSERT ON "
             "tbl_cor_rule DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN "
             "(NEW.RuleId = 12) EXECUTE FUNCTION fmcc_refuse_commit()"));
  } else {
    // SQLite checks deferred foreign keys at commit, on connections that
    // enforce them: every connection of the pool does here.
    std::vector<SAPooledConnection> pool;
    auto* p = Orvafmdb::CDBMaintain::instance()->GetDBPool();
    for (int i = 0; i < p->size(); ++i) {
      pool.push_back(p->getConn(1000));
      SACommand(pool.back().ptr(), "PRAGMA foreign_keys = ON").Execute();
    }
    // This table stays empty, so the 0 that the trigger puts into the child table refers to no
    // parent. The key is deferred, which moves the error to the commit.
    ASSERT_TRUE(Exec("create table fmcc_parent(id integer primary key)"));
    ASSERT_TRUE(
        Exec("create table fmcc_child(ref integer references "
             "fmcc_parent(id) deferrable initially deferred)"));
    ASSERT_TRUE(
        Exec("CREATE TRIGGER fmcc_refuse_commit AFTER INSERT ON tbl_cor_rule "
             "FOR EACH ROW WHEN NEW.RuleId = 12 BEGIN insert into fmcc_child "
             "values(0); END"));
  }
  // Rule 3 fails alone at its insert; the commit then fails the rest.
  Rules batch = {Rule(11, 1, "eleven"), Rule(3, 1, "again"),
                 Rule(12, 1, "twelve")};
  Ids ids;
  Rules loaded;
  RuleErrorMap errors;
  trace_.Clear();
  EXPECT_EQ(kResultDbWriteFailed, store->AddRules(batch, ids, loaded, errors));
  EXPECT_EQ((Ids{-1, -1, -1}), ids);
  // The identifiers stand in batch order, although rule 3 failed first, at its own insert, and the
  // other two only at the commit.
  EXPECT_EQ((RuleErrorMap{{kResultDbWriteFailed, {11, 3, 12}}}), errors);
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(3, store->getRuleCount());
  EXPECT_EQ("three", Held(3).ruleName);
  EXPECT_TRUE(trace_.Has(5, "CCorRuleLog::AddSingleRuleToDB SAException"));
  // Dropping the trigger needs the write lock that an SQLite transaction
  // left open would still hold.
  ASSERT_TRUE(Exec(std::string("DROP TRIGGER fmcc_refuse_commit") +
                   (isPostgres() ? " ON tbl_cor_rule" : "")));
  // The same identifiers in the same order: no row of the failed batch was left behind.
  EXPECT_EQ(rows, TableOrder());

  ids.clear();
  errors.clear();
  // The trigger is gone, so the same two rules now go in, giving 3 + 2 = 5 rows.
  Rules again = {Rule(11, 1, "eleven"), Rule(12, 1, "twelve")};
  EXPECT_EQ(kResultOk, store->AddRules(again, ids, loaded, errors));
  EXPECT_EQ((Ids{11, 12}), ids);
  EXPECT_EQ(5, CountRows("tbl_cor_rule"));
}

TEST_F(RuleStoreTest, UpdateListsOnlyTheRulesThatWereNotWritten) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();
  ASSERT_TRUE(FailWrites("tbl_cor_rule", "UPDATE", "OLD.RuleId = 9"));
  // One rule for each outcome: 3 is written and disabled, 9 is refused by the table, 4 is written
  // and enabled, and 77 is not held at all.
  Rules batch = {Rule(3, 0, "three v2"), Rule(9, 1, "nine v2"),
                 Rule(4, 1, "four v2", {{-7, 2}}), Rule(77, 1, "missing")};
  Rules loaded = {Rule(100, 1, "stale")};
  RuleErrorMap errors;
  EXPECT_EQ(kResultPartial, store->UpdateRules(batch, loaded, errors));
  // The missing rule is found in the scan, the refused one in the write.
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotUpdated, {77, 9}}}), errors);
  EXPECT_EQ((Ids{4}), IdsOf(loaded));  // enabled and written; emptied first

  // Memory follows the table rule by rule: 3 and 4 have their new contents, while 9 keeps the old
  // one in both places.
  EXPECT_EQ("three v2", Held(3).ruleName);
  EXPECT_EQ("nine", Held(9).ruleName);
  EXPECT_EQ((Alarms{{-7, 2}}), Held(4).almInfos);
  EXPECT_EQ("three v2", Column("RuleName", 3));
  EXPECT_EQ("0", Column("RuleLoad", 3));
  EXPECT_EQ("nine", Column("RuleName", 9));
  EXPECT_EQ("-7-2,", Column("AlmInfos", 4));
  EXPECT_EQ(1, trace_.Count(5, "update record fail!"));
  EXPECT_TRUE(trace_.Has(5, "CCorRuleLog::UpdateRuleInDB SAException"));
  // Traced twice, as many times as there are failed rules, 77 and 9.
  EXPECT_EQ(2, trace_.Count(3, "update rule logical error!"));
  EXPECT_EQ(3, store->getRuleCount());
}

// An update in which no rule is written returns kResultRuleNotUpdated, whether the rule is missing
// or the table refuses it.
TEST_F(RuleStoreTest, UpdateFailures) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();
  Rules loaded;
  RuleErrorMap errors;
  Rules missing = {Rule(77, 1, "missing")};
  EXPECT_EQ(kResultRuleNotUpdated, store->UpdateRules(missing, loaded, errors));
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotUpdated, {77}}}), errors);

  // Without a condition the trigger refuses every update of the table, so both rules exist and
  // both fail at the write.
  ASSERT_TRUE(FailWrites("tbl_cor_rule", "UPDATE"));
  Rules all = {Rule(3, 1, "x"), Rule(4, 1, "y")};
  errors.clear();
  EXPECT_EQ(kResultRuleNotUpdated, store->UpdateRules(all, loaded, errors));
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotUpdated, {3, 4}}}), errors);
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ("three", Held(3).ruleName);
  EXPECT_EQ("four", Held(4).ruleName);
  // The trace that the partly failed batch of the previous test wrote twice is absent when the
  // whole batch fails.
  EXPECT_EQ(0, trace_.Count(3, "update rule logical error!"));
}

// A lost connection is reported like a refused write, rule by rule, and the new names must not
// have reached memory.
TEST_F(RuleStoreTest, UpdateWithoutConnectionChangesNothing) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();
  LoseDatabase();
  Rules batch = {Rule(3, 1, "x"), Rule(4, 1, "y")};
  Rules loaded;
  RuleErrorMap errors;
  EXPECT_EQ(kResultRuleNotUpdated, store->UpdateRules(batch, loaded, errors));
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotUpdated, {3, 4}}}), errors);
  EXPECT_EQ("three", Held(3).ruleName);
  EXPECT_EQ("four", Held(4).ruleName);
}

TEST_F(RuleStoreTest, DeleteOfMissingIdentifiers) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();
  RuleErrorMap errors;
  // Rule 3 is deleted although 77 is unknown: a missing identifier is listed in the map and does
  // not stop the rest of the batch.
  EXPECT_EQ(kResultPartial, store->DelRules({3, 77}, errors));
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotDeleted, {77}}}), errors);
  EXPECT_EQ(0, CountRows("tbl_cor_rule", "RuleId = 3"));
  EXPECT_EQ(2, store->getRuleCount());
  EXPECT_EQ(1, trace_.Count(3, "CCorRuleLog::DelRules: ID=77."));
  // The first number counts all failed identifiers and the second those whose row could not be
  // deleted. Rule 77 was not held, so its failure is in the first only.
  EXPECT_EQ(1, trace_.Count(3,
                            "CCorRuleLog::DelRules: return 33001. del "
                            "fail: 1, del DB fail(not exist): 0."));

  errors.clear();
  EXPECT_EQ(kResultRuleNotDeleted, store->DelRules({77, 78}, errors));
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotDeleted, {77, 78}}}), errors);

  // An identifier given twice is deleted once and missing the second time.
  errors.clear();
  EXPECT_EQ(kResultPartial, store->DelRules({4, 4}, errors));
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotDeleted, {4}}}), errors);
  // Rules 3 and 4 are gone by now, so only 9 is left in memory.
  EXPECT_EQ((Ids{9}), [&] {
    Rules all;
    store->QueryRules(all);
    return IdsOf(all);
  }());
}

TEST_F(RuleStoreTest, RuleWhoseRowCannotBeDeletedStaysHeld) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();
  ASSERT_TRUE(FailWrites("tbl_cor_rule", "DELETE", "OLD.RuleId = 9"));
  RuleErrorMap errors;
  EXPECT_EQ(kResultPartial, store->DelRules({9, 4}, errors));
  // The code differs from that of a missing identifier, so a caller can tell a rule that still
  // exists from one that never did.
  EXPECT_EQ((RuleErrorMap{{kResultDbWriteFailed, {9}}}), errors);
  // The rule stays active because its row stays. Were it dropped from memory alone, it would come
  // back at the next load.
  EXPECT_TRUE(store->IsActiveRuleEx(9));
  EXPECT_EQ(1, CountRows("tbl_cor_rule", "RuleId = 9"));
  EXPECT_EQ(0, CountRows("tbl_cor_rule", "RuleId = 4"));
  EXPECT_EQ(2, store->getRuleCount());
  EXPECT_EQ(1, trace_.Count(5, "delete record fail!"));
  // Here both numbers are 1, as the single failure is a row the table would not delete.
  EXPECT_EQ(1, trace_.Count(3,
                            "CCorRuleLog::DelRules: return 33001. del "
                            "fail: 1, del DB fail(not exist): 1."));

  // Once the table lets go, a retry deletes it.
  Exec(isPostgres() ? "drop trigger fmcc_fail_tbl_cor_rule_DELETE on "
                      "tbl_cor_rule"
                    : "drop trigger fmcc_fail_tbl_cor_rule_DELETE");
  errors.clear();
  EXPECT_EQ(kResultOk, store->DelRules({9}, errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(1, store->getRuleCount());
  EXPECT_EQ(0, CountRows("tbl_cor_rule", "RuleId = 9"));
}

TEST_F(RuleStoreTest, DeleteWithoutConnectionKeepsEveryRule) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();
  LoseDatabase();
  RuleErrorMap errors;
  // All three identifiers fail, but under two different codes, so neither code can stand for the
  // batch and the result is the general kResultFailed.
  EXPECT_EQ(kResultFailed, store->DelRules({3, 9, 77}, errors));
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotDeleted, {77}},
                          {kResultDbWriteFailed, {3, 9}}}),
            errors);
  EXPECT_EQ(3, store->getRuleCount());
}

// The result comes from comparing the entries of the whole map, earlier ones included, with the
// size of the batch. No entries give kResultOk; as many entries as identifiers give the map's code
// if there is one, or kResultFailed if there are two; other counts give kResultPartial. With rule
// 5 listed before, deleting 77 and 3 adds 77 under a second code: two entries for two identifiers,
// hence kResultFailed.
TEST_F(RuleStoreTest, BatchResultCountsTheWholeErrorMap) {
  const struct {
    RuleErrorMap before;
    Ids ids;  // 3 is held, 77 and 78 are not
    long result;
  } cases[] = {
      {{}, {3}, kResultOk},
      {{{kResultRuleNotDeleted, {100}}},
       {3},
       kResultRuleNotDeleted},  // one listed for one rule
      {{{kResultRuleNotDeleted, {100, 101}}},
       {3},
       kResultPartial},  // more listed than the batch
      {{{kResultRuleNotUpdated, {5}}},
       {77},
       kResultPartial},  // two listed for one rule
      {{{kResultRuleNotUpdated, {5}}},
       {77, 3},
       kResultFailed},  // as many, but two codes
      {{{kResultRuleNotDeleted, {5}}},
       {77, 78},
       kResultPartial},  // three listed for two rules
      {{{kResultRuleNotDeleted, {5}}}, {77}, kResultPartial},
  };
  for (const auto& c : cases) {
    // Each case needs rule 3 back, both in the table and in a newly loaded store, since an earlier
    // case may have deleted it.
    CCorRuleLog::Destroy();
    Exec("delete from tbl_cor_rule");
    InsertRow(3, 1, "three", "");
    RuleErrorMap errors = c.before;
    EXPECT_EQ(c.result, CCorRuleLog::Instance()->DelRules(c.ids, errors))
        << "case with " << c.ids.size() << " ids, result " << c.result;
  }
}

TEST_F(RuleStoreTest, Queries) {
  InsertThree();
  CCorRuleLog* store = CCorRuleLog::Instance();

  Rules out = {Rule(100, 1, "kept")};
  EXPECT_EQ(kResultOk, store->GetEnabledRules(out));
  EXPECT_EQ((Ids{100, 3, 9}), IdsOf(out));  // appended

  Rules byId;
  EXPECT_EQ(kResultOk, store->GetRulesByIds({9, 77, 3}, byId));
  // The rules come in the order they were asked for and not in that of the store, and the unknown
  // 77 is passed over.
  EXPECT_EQ((Ids{9, 3}), IdsOf(byId));
  EXPECT_EQ(1, trace_.Count(5, "CCorRuleLog::GetRulesByIds, rule size:2"));

  Rules none;
  // Finding nothing counts as a failure only when the list is empty afterwards. The call below
  // finds nothing either, but its list already holds a rule, so it returns kResultOk.
  EXPECT_EQ(kResultFailed, store->GetRulesByIds({77, 78}, none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(1, trace_.Count(5, "CCorRuleLog::GetRulesByIds, failed"));
  Rules handedIn = {Rule(100, 1, "kept")};
  EXPECT_EQ(kResultOk, store->GetRulesByIds({77}, handedIn));
  EXPECT_EQ(1u, handedIn.size());

  EXPECT_TRUE(store->IsActiveRuleEx(3));
  EXPECT_FALSE(store->IsActiveRuleEx(4));   // load flag 0
  EXPECT_FALSE(store->IsActiveRuleEx(77));  // not held
  // Entry traces have level 1, which is why SetUp lowers the trace level again after the base
  // fixture has reset the settings.
  EXPECT_TRUE(trace_.Has(1, "CCorRuleLog::GetEnabledRules enter"));
}

TEST_F(RuleStoreTest, HmTextFilledOnlyWhereEmptyAndOnlyInMemory) {
  InsertThree();
  Exec("update tbl_cor_rule set HmRule = '' where RuleId = 9");
  CCorRuleLog* store = CCorRuleLog::Instance();
  CorrelateRule_t nine = Rule(9, 1, "nine");
  nine.hmRule = "filled";
  CorrelateRule_t three = Rule(3, 1, "three");
  three.hmRule = "ignored";
  // One call covers the three cases: 9 has an empty text and is filled, 3 has a text and keeps it,
  // and 77 is not held and must not be added.
  store->updateHmRuleContent({nine, three, Rule(77, 1, "missing")});
  EXPECT_EQ("filled", Held(9).hmRule);
  EXPECT_EQ("hm three", Held(3).hmRule);
  // The column stays empty, so the filled text lasts only as long as this instance of the store.
  EXPECT_EQ("", Column("HmRule", 9));
  EXPECT_EQ(3, store->getRuleCount());
}

// ---- writes whose answer was lost --------------------------------------

// A write the database did but whose answer was lost is reported failed;
// the store puts its row back as it was before its next change, so memory
// and table agree and the failure holds.
class InDoubtTest : public RuleStoreTest {
 protected:
  void TearDown() override {
    // Disarmed before the base class cleans up, so that a loss a test armed but never triggered
    // cannot hit a statement of the teardown.
    fmhost_test::DisarmLostAnswer();
    RuleStoreTest::TearDown();
  }
  // Both TableRows and HeldRows use this form, so comparing two vectors compares every column. Row
  // 9 of InsertThree reads "9 p90 l1 d60 [nine] [<x/>] [hm nine] [-1-5,]".
  static std::string Render(long id, long priority, long load, long period,
                            const std::string& name, const std::string& xml,
                            const std::string& hm,
                            const std::string& almInfos) {
    return std::to_string(id) + " p" + std::to_string(priority) + " l" +
           std::to_string(load) + " d" + std::to_string(period) + " [" + name +
           "] [" + xml + "] [" + hm + "] [" + almInfos + "]";
  }
  // Every row, by RuleId.
  std::vector<std::string> TableRows() {
    std::vector<std::string> out;
    SACommand cmd(Helper(),
                  "select RuleId, RulePriority, RuleLoad, RulePeriod, "
                  "RuleName, XmlRule, HmRule, AlmInfos from tbl_cor_rule "
                  "order by RuleId");
    cmd.Execute();
    while (cmd.FetchNext())
      out.push_back(Render(cmd.Field(0).asLong(), cmd.Field(1).asLong(),
                           cmd.Field(2).asLong(), cmd.Field(3).asLong(),
                           cmd.Field(4).asString(), cmd.Field(5).asString(),
                           cmd.Field(6).asString(), cmd.Field(7).asString()));
    return out;
  }
  // The store's rules in the same form, by RuleId.
  static std::vector<std::string> HeldRows() {
    Rules all;
    CCorRuleLog::Instance()->QueryRules(all);
    // The store keeps rules in load and insert order while TableRows sorts by RuleId, so the copy
    // is sorted before the two are compared.
    all.sort([](const CorrelateRule_t& a, const CorrelateRule_t& b) {
      return a.id.getRuleID() < b.id.getRuleID();
    });
    std::vector<std::string> out;
    for (const auto& r : all) {
      // Writes the alarms back in the form of the column, so the pair -1 and 5 becomes "-1-5,".
      std::string alarms;
      for (const auto& a : r.almInfos)
        alarms +=
            std::to_string(a.groupId) + "-" + std::to_string(a.alarmId) + ",";
      out.push_back(Render(r.id.getRuleID(), r.rulePriority, r.ruleLoad,
                           r.rulePeriod, r.ruleName, r.xmlRule, r.hmRule,
                           alarms));
    }
    return out;
  }
  // The row of rule `id`; empty when there is none.
  std::string Row(long id) {
    // The blank after the number ends the identifier, so looking for rule 2 does not find the row
    // that begins with "20 ".
    const std::string prefix = std::to_string(id) + " ";
    for (const auto& row : TableRows())
      if (row.compare(0, prefix.size(), prefix) == 0) return row;
    return std::string();
  }
  // Sends a batch of one rule and passes on only the result code and the error map; Update and
  // Delete below do the same.
  static long Add(const CorrelateRule_t& rule, RuleErrorMap& errors) {
    Rules batch = {rule}, loaded;
    Ids ids;
    return CCorRuleLog::Instance()->AddRules(batch, ids, loaded, errors);
  }
  static long Update(const CorrelateRule_t& rule, RuleErrorMap& errors) {
    Rules batch = {rule}, loaded;
    return CCorRuleLog::Instance()->UpdateRules(batch, loaded, errors);
  }
  static long Delete(long id, RuleErrorMap& errors) {
    return CCorRuleLog::Instance()->DelRules({id}, errors);
  }
};

TEST_F(InDoubtTest, WriteDoneButUnheardIsPutBackBeforeTheNextChange) {
  InsertThree();
  RuleStoreTest::Held(3);  // loads the store
  struct Case {
    const char* name;
    const char* lose;  // the statement whose answer is lost
    long id;           // the rule it writes
    std::function<long(RuleErrorMap&)> change;
    long refused;  // what the change reports
    // The next change, which puts the row back first, and the row of its
    // rule afterwards.
    std::function<long(RuleErrorMap&)> next;
    long nextId;
  } cases[] = {
      {"add", "COMMIT", 20,
       [](RuleErrorMap& e) { return Add(Rule(20, 1, "twenty"), e); },
       kResultDbWriteFailed,
       [](RuleErrorMap& e) { return Update(Rule(9, 0, "nine again"), e); }, 9},
      {"update", "COMMIT", 9,
       [](RuleErrorMap& e) { return Update(Rule(9, 1, "changed"), e); },
       kResultRuleNotUpdated, [](RuleErrorMap& e) { return Delete(4, e); }, 4},
      {"delete", "delete from tbl_cor_rule", 3,
       [](RuleErrorMap& e) { return Delete(3, e); }, kResultDbWriteFailed,
       [](RuleErrorMap& e) { return Add(Rule(21, 1, "twenty-one"), e); }, 21},
  };
  // The cases build on each other: the first leaves rule 9 disabled and renamed, and the second
  // starts from that row and finally deletes rule 4. The expected rows are therefore read anew for
  // each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rowBefore = Row(c.id);
    const std::vector<std::string> heldBefore = HeldRows();
    // Armed only after the rows and the held rules have been read, so the loss falls on the change
    // itself.
    fmhost_test::ArmLostAnswer(c.lose);
    RuleErrorMap errors;
    EXPECT_EQ(c.refused, c.change(errors));
    // The caller sees an ordinary failure, listed under the same code that was returned.
    EXPECT_EQ((RuleErrorMap{{c.refused, {c.id}}}), errors);
    ASSERT_TRUE(fmhost_test::LostAnswerFired());
    // The row did change, though the change was reported as failed. Without this check a write
    // that never happened would pass the test as well.
    EXPECT_NE(rowBefore, Row(c.id)) << "the database did not do the write";
    EXPECT_EQ(heldBefore, HeldRows());

    const std::string nextBefore = Row(c.nextId);
    errors.clear();
    EXPECT_EQ(kResultOk, c.next(errors));
    EXPECT_TRUE(errors.empty());
    // The earlier state is back: the added row is gone, the updated row has its old contents, and
    // the deleted row is there again.
    EXPECT_EQ(rowBefore, Row(c.id));
    EXPECT_NE(nextBefore, Row(c.nextId)) << "the next change was not made";
    // Both changes are settled by now, so memory and table must agree in every column of every
    // rule.
    EXPECT_EQ(HeldRows(), TableRows());
  }
}

// A batch whose commit answer is lost: the rows the commit wrote are in
// doubt and put back before the next change; a rule of the batch that had
// failed alone wrote nothing, so the row it collided with stays.
TEST_F(InDoubtTest, BatchWhoseCommitIsUnheardIsPutBackWhole) {
  InsertThree();
  RuleStoreTest::Held(3);
  const std::vector<std::string> rowsBefore = TableRows();
  const std::vector<std::string> heldBefore = HeldRows();
  fmhost_test::ArmLostAnswer("COMMIT");
  // Rules 20 and 21 are new, while 3 collides with a held row and fails at its own insert, before
  // the commit whose answer is lost.
  Rules batch = {Rule(20, 1, "twenty"), Rule(3, 1, "again"),
                 Rule(21, 0, "twenty-one")};
  Rules loaded;
  Ids ids;
  RuleErrorMap errors;
  EXPECT_EQ(kResultDbWriteFailed,
            CCorRuleLog::Instance()->AddRules(batch, ids, loaded, errors));
  ASSERT_TRUE(fmhost_test::LostAnswerFired());
  EXPECT_EQ((Ids{-1, -1, -1}), ids);
  EXPECT_EQ((RuleErrorMap{{kResultDbWriteFailed, {20, 3, 21}}}), errors);
  EXPECT_TRUE(loaded.empty());
  EXPECT_EQ(heldBefore, HeldRows());
  // Both new rows are in the table although the batch was reported as failed and memory does not
  // hold them.
  EXPECT_FALSE(Row(20).empty()) << "the database did not do the write";
  EXPECT_FALSE(Row(21).empty());
  EXPECT_EQ(1,
            trace_.Count(5, "CCorRuleLog: the write of rule 20 is in doubt"));
  // Putting back rule 3 as if this batch had inserted it would delete the original row, so it must
  // not be marked as in doubt.
  EXPECT_EQ(0, trace_.Count(5, "CCorRuleLog: the write of rule 3 is in doubt"));

  errors.clear();
  // Updates a rule that has nothing to do with the batch: whichever change comes next first takes
  // out rows 20 and 21.
  EXPECT_EQ(kResultOk, Update(Rule(9, 0, "nine again"), errors));
  EXPECT_TRUE(Row(20).empty());
  EXPECT_TRUE(Row(21).empty());
  // TableRows is sorted by RuleId, so the first entry is rule 3, the lowest identifier.
  EXPECT_EQ(rowsBefore[0], Row(3));
  EXPECT_EQ(HeldRows(), TableRows());
}

// While the row of a write in doubt cannot be put back, every change is
// refused and leaves memory and table alone; once it can, the next change
// puts it back and is made.
TEST_F(InDoubtTest, ChangesWaitUntilTheWriteInDoubtIsSettled) {
  InsertThree();
  RuleStoreTest::Held(3);
  fmhost_test::ArmLostAnswer("COMMIT");
  RuleErrorMap errors;
  EXPECT_EQ(kResultDbWriteFailed, Add(Rule(20, 1, "twenty"), errors));
  ASSERT_TRUE(fmhost_test::LostAnswerFired());
  ASSERT_FALSE(Row(20).empty());
  const std::vector<std::string> held = HeldRows();

  // Undoing the unheard insert of rule 20 means deleting its row, so a trigger that refuses
  // deletes keeps the write in doubt.
  ASSERT_TRUE(FailWrites("tbl_cor_rule", "DELETE"));
  RuleErrorMap addErrors, updateErrors, deleteErrors;
  // The trigger does not concern inserts or updates. Adding 21 and changing 9 fail because row 20
  // has to be put back first and cannot be.
  EXPECT_EQ(kResultDbWriteFailed, Add(Rule(21, 1, "twenty-one"), addErrors));
  EXPECT_EQ((RuleErrorMap{{kResultDbWriteFailed, {21}}}), addErrors);
  EXPECT_EQ(kResultRuleNotUpdated, Update(Rule(9, 1, "changed"), updateErrors));
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotUpdated, {9}}}), updateErrors);
  EXPECT_EQ(kResultDbWriteFailed, Delete(3, deleteErrors));
  EXPECT_EQ((RuleErrorMap{{kResultDbWriteFailed, {3}}}), deleteErrors);
  // None of the three refused changes reached memory, and row 20 is still waiting in the table.
  EXPECT_EQ(held, HeldRows());
  EXPECT_FALSE(Row(20).empty());
  EXPECT_TRUE(Row(21).empty());
  EXPECT_TRUE(trace_.Has(5, "CCorRuleLog::SettleInDoubt SAException"));

  DropFailWrites("tbl_cor_rule", "DELETE");
  errors.clear();
  // With deletes possible again this one call does both steps: it removes row 20 and then adds
  // rule 21.
  EXPECT_EQ(kResultOk, Add(Rule(21, 1, "twenty-one"), errors));
  EXPECT_TRUE(Row(20).empty());
  EXPECT_FALSE(Row(21).empty());
  EXPECT_EQ(HeldRows(), TableRows());
}

// ---- the inner rule table ----------------------------------------------

const char kInnerSelect[] =
    "select ruleId, packageId, name, ruleKey, ruleContent, type, corAlarms, "
    "rulePeriod, active, item1 from tbl_inner_corRule order by ruleId";

// The tests of the separate inner rule table, with the store and the settings prepared as in
// RuleStoreTest.
class InnerRuleTest : public RuleStoreTest {
 protected:
  void InsertInner(int id, const std::string& corAlarms, int active = 1,
                   int type = 2) {
    // Texts are derived from the identifier, as in "name1" and "key1", so a column read into the
    // wrong field shows up in the comparisons.
    Exec("insert into tbl_inner_corRule values(" + std::to_string(id) +
         ", 7, 'name" + std::to_string(id) + "', 'key" + std::to_string(id) +
         "', 'content" + std::to_string(id) + "', " + std::to_string(type) +
         ", '" + corAlarms + "', 30, " + std::to_string(active) + ", 'item')");
  }
  std::string Active(int id) {
    return ReadOne("select active from tbl_inner_corRule where ruleId = " +
                   std::to_string(id));
  }
};

TEST_F(InnerRuleTest, LoadsRowsAfterWhatTheCallerHolds) {
  InsertInner(1, "3,1007, 3,1008", 257, 257);
  InsertInner(2, "1,2,3");  // odd count: no alarm
  InsertInner(3, "");
  InsertInner(4, "-1,5");
  // The list starts with one default element, so loading four rows must give 1 + 4 = 5.
  std::list<InnerCorRuleAttr_t> out(1);
  CCorRuleLog* store = CCorRuleLog::Instance();
  EXPECT_EQ(kResultOk, store->loadInnerCorRuleFromDB(kInnerSelect, out));
  ASSERT_EQ(5u, out.size());
  // Skips the element that was there before, which makes rows[0] the row with ruleId 1.
  std::vector<InnerCorRuleAttr_t> rows(++out.begin(), out.end());
  EXPECT_EQ(1, rows[0].ruleId);
  EXPECT_EQ(7, rows[0].packageId);
  EXPECT_EQ("name1", rows[0].name);
  EXPECT_EQ("key1", rows[0].ruleKey);
  EXPECT_EQ("content1", rows[0].ruleContent);
  EXPECT_EQ(1, rows[0].type);    // 257: low 8 bits
  EXPECT_EQ(1, rows[0].active);  // 257: low 8 bits
  EXPECT_EQ(30, rows[0].rulePeriod);
  EXPECT_EQ("item", rows[0].item1);
  EXPECT_EQ("3,1007, 3,1008", rows[0].corAlarms);
  // Here a comma separates both the two numbers and the pairs, unlike the "group-alarm," form of
  // the other table, and the blank before the second pair is ignored.
  EXPECT_EQ((Alarms{{3, 1007}, {3, 1008}}), rows[0].almInfos);
  // "1,2,3" has a number without a partner, so the whole text is rejected; the pair 1 and 2 is not
  // kept.
  EXPECT_TRUE(rows[1].almInfos.empty());
  EXPECT_TRUE(rows[2].almInfos.empty());
  EXPECT_EQ((Alarms{{-1, 5}}), rows[3].almInfos);
  EXPECT_EQ(1, trace_.Count(3, std::string("CCorrelateTask::reloadInnerCorRule"
                                           ", strsql:") +
                                   kInnerSelect));
  // The size traced is that of the whole list, the caller's own element included, not the number
  // of rows read.
  EXPECT_EQ(1, trace_.Count(3,
                            "CCorRuleLog::loadInnerCorRuleFromDB, "
                            "InnerCorRule size:5"));

  // A converted row keeps its key as the name and its flag as the load flag.
  CorrelateRule_t rule;
  rule.convert(rows[0]);
  EXPECT_EQ("key1", rule.ruleName);
  EXPECT_EQ(1, rule.ruleLoad);
}

// The two elements handed in must survive a load without rows, a failing statement and a lost
// connection alike.
TEST_F(InnerRuleTest, LoadWithoutRowsOrWithABadStatement) {
  CCorRuleLog* store = CCorRuleLog::Instance();
  std::list<InnerCorRuleAttr_t> out(2);
  // No rows is a success and not an error, unlike a statement that cannot be executed.
  EXPECT_EQ(kResultOk, store->loadInnerCorRuleFromDB(kInnerSelect, out));
  EXPECT_EQ(2u, out.size());
  EXPECT_EQ(1, trace_.Count(3,
                            "CCorRuleLog::loadInnerCorRuleFromDB, "
                            "InnerCorRule size:2"));

  trace_.Clear();
  EXPECT_EQ(kResultFailed,
            store->loadInnerCorRuleFromDB("select * from no_such_table", out));
  EXPECT_EQ(2u, out.size());
  EXPECT_TRUE(
      trace_.Has(5, "CCorRuleLog::loadInnerCorRuleFromDB. SAException"));
  EXPECT_FALSE(trace_.Has(3, "InnerCorRule size"));

  LoseDatabase();
  EXPECT_EQ(kResultFailed, store->loadInnerCorRuleFromDB(kInnerSelect, out));
  EXPECT_EQ(2u, out.size());
}

TEST_F(InnerRuleTest, SwitchesTheActiveFlag) {
  InsertInner(1, "");
  CCorRuleLog* store = CCorRuleLog::Instance();
  RuleErrorMap errors;
  EXPECT_EQ(kResultOk, store->updateInnerRuleIsActiveInDB(1, "0", errors));
  EXPECT_EQ("0", Active(1));
  // Blanks around the number are accepted, and the column then holds the plain 1.
  EXPECT_EQ(kResultOk, store->updateInnerRuleIsActiveInDB(1, " 1 ", errors));
  EXPECT_EQ("1", Active(1));
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(trace_.Has(3, "CCorRuleLog::updateInnerRuleIsActiveInDB, sql:"));

  // An id without a row, twice: listed twice.
  EXPECT_EQ(kResultRuleNotUpdated,
            store->updateInnerRuleIsActiveInDB(99, "1", errors));
  EXPECT_EQ(kResultRuleNotUpdated,
            store->updateInnerRuleIsActiveInDB(99, "1", errors));
  // The same map was passed to both calls, and each added its own entry: the function appends and
  // does not remove duplicates.
  EXPECT_EQ((RuleErrorMap{{kResultRuleNotUpdated, {99, 99}}}), errors);
  EXPECT_EQ(2, trace_.Count(5,
                            "CCorRuleLog::updateInnerRuleIsActiveInDB. "
                            "ruleId = [99]"));
}

TEST_F(InnerRuleTest, RefusedFlagUpdatesLeaveTheRowAsItWas) {
  InsertInner(1, "", 1);
  CCorRuleLog* store = CCorRuleLog::Instance();
  // Texts the column cannot take are refused before the table is touched.
  for (const char* bad : {"", "abc", "1x", "40000", "- 1"}) {
    // The map is created anew for each text, so every refusal has to list rule 1 by itself.
    RuleErrorMap errors;
    EXPECT_EQ(kResultFailed, store->updateInnerRuleIsActiveInDB(1, bad, errors))
        << bad;
    EXPECT_EQ((RuleErrorMap{{kResultFailed, {1}}}), errors) << bad;
    EXPECT_EQ("1", Active(1)) << bad;
  }

  // The text "0" is valid this time, so the refusal comes from the table, and it is reported with
  // the same code as a bad text.
  ASSERT_TRUE(FailWrites("tbl_inner_corRule", "UPDATE"));
  RuleErrorMap errors;
  EXPECT_EQ(kResultFailed, store->updateInnerRuleIsActiveInDB(1, "0", errors));
  EXPECT_EQ((RuleErrorMap{{kResultFailed, {1}}}), errors);
  EXPECT_TRUE(
      trace_.Has(5, "CCorRuleLog::updateInnerRuleIsActiveInDB SAException"));
  EXPECT_EQ("1", Active(1));

  LoseDatabase();
  errors.clear();
  // A missing connection has its own code and adds nothing to the map, so callers have to look at
  // the result as well.
  EXPECT_EQ(kResultNoConnection,
            store->updateInnerRuleIsActiveInDB(1, "0", errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(1, trace_.Count(5,
                            "FMDB_GET_DB_CONNECTION_AND_GUARD init "
                            "database connection fail !"));
}

// The column is a 16-bit integer: both ends of its range are written, the
// first number past either end is refused and leaves the row alone.
TEST_F(InnerRuleTest, ActiveFlagTakesTheSixteenBitRangeToItsEnds) {
  InsertInner(1, "", 1);
  CCorRuleLog* store = CCorRuleLog::Instance();
  struct Case {
    const char* text;
    bool written;
    const char* active;  // the column afterwards
  } cases[] = {
      {"32767", true, "32767"},
      {"32768", false, "32767"},
      {"-32768", true, "-32768"},
      {"-32769", false, "-32768"},
  };
  // Each case starts from the value the one before it left: 32768 is refused with 32767 in the
  // column, and -32769 with -32768.
  for (const Case& c : cases) {
    RuleErrorMap errors;
    const long rc = store->updateInnerRuleIsActiveInDB(1, c.text, errors);
    if (c.written) {
      EXPECT_EQ(kResultOk, rc) << c.text;
      EXPECT_TRUE(errors.empty()) << c.text;
    } else {
      EXPECT_EQ(kResultFailed, rc) << c.text;
      EXPECT_EQ((RuleErrorMap{{kResultFailed, {1}}}), errors) << c.text;
    }
    EXPECT_EQ(c.active, Active(1)) << c.text;
  }
}

// The call reports success for an existing rule and for an unknown one, and the row count shows
// that the existing row is still there.
TEST_F(InnerRuleTest, DeleteTouchesNothing) {
  InsertInner(1, "");
  EXPECT_EQ(kResultOk, CCorRuleLog::Instance()->DelInnerCorRuleFromDB(1));
  EXPECT_EQ(kResultOk, CCorRuleLog::Instance()->DelInnerCorRuleFromDB(99));
  EXPECT_EQ(1, CountRows("tbl_inner_corRule"));
}

}  // namespace
