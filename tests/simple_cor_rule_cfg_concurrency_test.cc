// A read of the simple-rule store that meets a change under way. The change
// is held inside the store, between taking the store and changing its
// rules, until the reader has begun its read; the reader must then see the
// change whole. Without the read lock the read runs during the change: it
// returns the rules as they were, or (under ThreadSanitizer) races with it.
//
// The change is held where the store's statement waits for a database slot:
// the test takes every slot, so that wait times out at once and the thread
// limiter traces it from inside the store, on the changing thread; a trace
// listener holds that thread there.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fm_correlate_common/alarm_frequency_rule_cfg.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "fmhost/setting.h"
#include "fmhost/trace.h"
#include "support/simple_rule_fixture.h"

namespace {

using fmcc_test::MakeRule;
using Orvafm::AlarmFrequencyRuleCfg;
using Orvafm::kResultOk;
using Orvafm::SimpleCorRule;
using Orvafm::SimpleCorRuleCfg;

constexpr int kFreq = 1;
constexpr int kRules = 50;

// Holds the changing thread at the limiter's trace until Release(), and
// tells when it got there and when the reader began.
class ChangeHold {
 public:
  ChangeHold() {
    id_ = Orvacommon::TraceClient::Instance()->addListener(
        [this](int level, int, const std::string& text) { Seen(level, text); });
  }
  ~ChangeHold() {
    Release();
    Orvacommon::TraceClient::Instance()->removeListener(id_);
  }
  void WaitForChange() { Wait(&changeHeld_); }
  void WaitForReader() { Wait(&readerBegun_); }
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Seen(int level, const std::string& text) {
    std::unique_lock<std::mutex> l(mu_);
    if (level == 5 && text.find("no database slot free") != std::string::npos &&
        text.find("simple_cor_rule_cfg:") != std::string::npos) {
      changeHeld_ = true;
      cv_.notify_all();
      cv_.wait(l, [this] { return released_; });
    } else if (level == 1 && text == "SimpleCorRuleCfg::getAllRules enter") {
      readerBegun_ = true;
      cv_.notify_all();
    }
  }
  void Wait(const bool* flag) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [flag] { return *flag; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool changeHeld_ = false;
  bool readerBegun_ = false;
  bool released_ = false;
  int id_;
};

class ReadDuringChange : public fmcc_test::SimpleRuleTest {};

TEST_F(ReadDuringChange, ReaderSeesTheChangeUnderWayWhole) {
  for (int i = 1; i <= kRules; ++i)
    InsertRow(MakeRule(kFreq, i, 1, i, 0, "rule " + std::to_string(i)));
  SimpleCorRuleCfg* store = AlarmFrequencyRuleCfg::instance();
  std::vector<SimpleCorRule> rules;
  store->getAllRules(rules);
  ASSERT_EQ(static_cast<size_t>(kRules), rules.size());

  auto* settings = OrvaSetting::Setting::instance();
  settings->setParamValue("/orva/ifms/trace/level", "1");
  settings->setParamValue("/orva/ifms/fmdb/connPoolTimeOut", "1");
  std::vector<std::unique_ptr<Orvafmdb::CFMThreadLimitSingle>> slots;
  const int size = Orvafmdb::CDBMaintain::instance()->GetDBPool()->size();
  for (int i = 0; i < size; ++i)
    slots.emplace_back(new Orvafmdb::CFMThreadLimitSingle(__FILE__, __LINE__));

  SimpleCorRule changed = MakeRule(kFreq, 25, 1, 25, 9, "changed");
  changed.Times = 77;
  int rc = 0;
  std::vector<SimpleCorRule> seen;
  {
    ChangeHold hold;
    std::thread writer([&] {
      long id = 0;
      rc = store->setRule(SimpleCorRuleCfg::OP_UPDATE, changed, id);
    });
    hold.WaitForChange();
    std::thread reader([&] { store->getAllRules(seen); });
    hold.WaitForReader();
    hold.Release();
    writer.join();
    reader.join();
  }
  slots.clear();

  EXPECT_EQ(kResultOk, rc);
  ASSERT_EQ(static_cast<size_t>(kRules), seen.size());
  int found = 0;
  for (const auto& r : seen) {
    if (r.RuleID != 25) continue;
    ++found;
    EXPECT_EQ(77, r.Times);
    EXPECT_EQ(9, r.SecondTimes);
    EXPECT_EQ("changed", r.Comments);
  }
  EXPECT_EQ(1, found);
}

}  // namespace
