// Many threads sharing the pool: every operation gets a connection in turn
// and no write is lost, on both backends.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "fmhost/sqlapi.h"
#include "support/db_fixture.h"

namespace {

using Orvafm::kResultFailed;
using Orvafm::kResultOk;

class DbConcurrencyTest : public fmcc_test::DbTest {};

// One guarded insert in its own transaction, then a read of the row.
int InsertAndRead(long id) {
  FMDB_CONNECTION_GUARD(kResultFailed);
  try {
    Orvafmdb::CTransGuard tran(dbConn);
    tran.begin_tran();
    SACommand cmd(
        dbConn.ptr(),
        "insert into tbl_cor_rule (RuleId, RuleName) values(:id, :n)");
    cmd.Param("id").setAsLong() = id;
    cmd.Param("n").setAsString() = "rule " + std::to_string(id);
    cmd.Execute();
    tran.commit_tran();
    cmd.setCommandText("select RuleName from tbl_cor_rule where RuleId = :id");
    cmd.Param("id").setAsLong() = id;
    cmd.Execute();
    if (!cmd.FetchNext() ||
        cmd.Field("RuleName").asString() != "rule " + std::to_string(id))
      return kResultFailed;
    return kResultOk;
  } catch (const SAException& e) {
    Orvafmdb::CFMDBTools::showDBErrMsg(e, "InsertAndRead");
    return kResultFailed;
  }
}

TEST_F(DbConcurrencyTest, MoreThreadsThanConnections) {
  const int kThreads = 12, kPerThread = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i)
        if (InsertAndRead(t * 1000 + i + 1) != kResultOk) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kThreads * kPerThread, CountRows("tbl_cor_rule"));
}

}  // namespace
