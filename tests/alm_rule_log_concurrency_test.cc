// The advanced rule store used from several threads at once.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <thread>
#include <vector>

#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/result_code.h"
#include "support/db_fixture.h"

namespace {

using Orvafm::CCorRuleLog;
using Orvafm::CorrelateRule_t;
using Orvafm::kResultOk;
using Orvafm::RuleErrorMap;

// The store is a singleton that outlives a test. Destroying it before SetUp makes the first
// Instance() load from this test's database, and destroying it before the base TearDown keeps it
// from outlasting that database.
class RuleStoreThreads : public fmcc_test::DbTest {
 protected:
  void SetUp() override {
    CCorRuleLog::Destroy();
    DbTest::SetUp();
  }
  void TearDown() override {
    CCorRuleLog::Destroy();
    DbTest::TearDown();
  }
};

// Threads that allocate identifiers, add rules and read the store at once
// end with distinct identifiers and every rule held and in the table.
TEST_F(RuleStoreThreads, AddersAndReadersShareTheStore) {
  constexpr int kThreads = 4;
  constexpr int kRulesEach = 10;
  std::vector<std::list<long>> allocated(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t. Each thread
    // fills only its own list in allocated.
    threads.emplace_back([t, &allocated] {
      CCorRuleLog* store = CCorRuleLog::Instance();
      for (int i = 0; i < kRulesEach; ++i) {
        CorrelateRule_t rule;
        rule.id.setAdvRuleID(store->AllocateID());
        rule.ruleLoad = 1;
        // The pair of thread and loop number gives every rule a different alarm.
        rule.almInfos = {{t, i}};
        std::list<CorrelateRule_t> batch = {rule}, loaded;
        std::list<long> ids;
        RuleErrorMap errors;
        EXPECT_EQ(kResultOk, store->AddRules(batch, ids, loaded, errors));
        allocated[t].push_back(ids.front());
        // The rule must be visible as soon as AddRules returns, while other threads are still
        // adding.
        EXPECT_TRUE(store->IsActiveRuleEx(static_cast<int>(ids.front())));
        std::list<CorrelateRule_t> all;
        store->QueryRules(all);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<long> distinct;
  for (const auto& ids : allocated) distinct.insert(ids.begin(), ids.end());
  // Four threads with ten rules each make 40. An identifier handed out twice would leave the set
  // smaller.
  EXPECT_EQ(static_cast<size_t>(kThreads * kRulesEach), distinct.size());
  EXPECT_EQ(kThreads * kRulesEach, CCorRuleLog::Instance()->getRuleCount());
  EXPECT_EQ(kThreads * kRulesEach, CountRows("tbl_cor_rule"));
}

}  // namespace
