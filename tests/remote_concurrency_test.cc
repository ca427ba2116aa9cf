// Remote batches from many threads at once: every record lands once, with
// one audit row and one event per batch.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fm_correlate_common/ack_not_clear_mgr.h"
#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/intermittent_rule_cfg.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/simple_cor_mrb_adapter.h"
#include "fmhost/event_sender.h"
#include "support/db_fixture.h"

namespace {

using Orvafm::kResultOk;

// Four threads send batches of new rules to one store at the same time, and the totals are then
// compared with what was sent. Threads use separate groups, so no record repeats another's alarm
// and each batch should succeed. Results are read only after the threads have been joined.
// Teardown destroys the stores, which would otherwise outlive the test.
class RemoteConcurrency : public fmcc_test::DbTest {
 protected:
  void TearDown() override {
    Orvafm::AlarmFrequencyRuleCfg::destroy();
    Orvafm::IntermittentRuleCfg::destroy();
    Orvafm::AckNotClearMgr::destroy();
    fmcc_test::DbTest::TearDown();
  }
};

TEST_F(RemoteConcurrency, ParallelBatchesOnOneStoreAllLand) {
  constexpr int kThreads = 4;
  constexpr int kBatches = 5;
  constexpr int kPerBatch = 3;
  // Guards texts, as the callback may run on several sending threads at once.
  std::mutex mu;
  // A multiset, so that a rule announced twice raises the count instead of vanishing as a
  // duplicate.
  std::multiset<std::string> texts;
  int subscription =
      CCommonEventSender::instance()->subscribe([&](const FMEvent_t& e) {
        std::lock_guard<std::mutex> l(mu);
        for (const auto& nv : e.values) texts.insert(nv.value);
      });

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the locals captured by
    // reference outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      SecurityToken token;
      token.UserName = CORBA::string_dup(("user" + std::to_string(t)).c_str());
      token.AccessKey = CORBA::string_dup("");
      for (int b = 0; b < kBatches; ++b) {
        FmIdl::SimpleCorrelationSeq seq;
        seq.length(kPerBatch);
        for (int r = 0; r < kPerBatch; ++r) {
          seq[r].CorelationCategory = 1;
          seq[r].GroupID = t;
          // Gives each thread alarms 0 to 14: batch 4, record 2 is 4 * 3 + 2 = 14.
          seq[r].AlarmID = b * kPerBatch + r;
          seq[r].Comments = CORBA::string_dup("c");
        }
        if (Orvafm::SimpleCorMrbAdapter::setRules(token, 1, seq) != kResultOk)
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Unsubscribing only after the join keeps the callback in place for every batch.
  CCommonEventSender::instance()->unsubscribe(subscription);

  constexpr int kRules = kThreads * kBatches * kPerBatch;
  EXPECT_EQ(0, failures.load());
  FmIdl::SimpleCorrelationSeq_var seq;
  ASSERT_EQ(kResultOk, Orvafm::SimpleCorMrbAdapter::getRules(1, seq.out()));
  ASSERT_EQ(static_cast<CORBA::ULong>(kRules), seq->length());
  // Sixty distinct ids with lowest 1 and highest 60 can only be 1 to 60, so none was given twice
  // or skipped.
  std::set<int> ids;
  for (CORBA::ULong i = 0; i < seq->length(); ++i) ids.insert(seq[i].RuleID);
  EXPECT_EQ(static_cast<size_t>(kRules), ids.size());
  EXPECT_EQ(1, *ids.begin());
  EXPECT_EQ(kRules, *ids.rbegin());
  EXPECT_EQ(kRules, CountRows("tbl_simple_correlation"));
  // Audit rows and events are counted per batch, 4 * 5 = 20, whereas the event texts are counted
  // per rule, 60.
  EXPECT_EQ(kThreads * kBatches, CountRows("tbl_audit_log", "Result = 33000"));
  EXPECT_EQ(kThreads * kBatches, CountRows("tbl_fm_event", "EventType = 40"));
  EXPECT_EQ(static_cast<size_t>(kRules), texts.size());
}

}  // namespace
