// Several engines: the router keeps every record of an alarm on one engine,
// and a stream spread over five engines is marked as one engine marks it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fmcorr_engine/result.h"
#include "fmcorr_engine/router.h"
#include "fmcorr_engine/rule_set.h"
#include "support/engine_mixed.h"
#include "support/engine_rows.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::Dry;
using fmcc_test::Got;
using fmcc_test::In;
using fmcc_test::kAck;
using fmcc_test::kClear;
using fmcc_test::kRaise;
using fmcc_test::Record;
using fmengine::Router;
using fmengine::RuleSet;

using MarksByRecord = std::map<std::pair<int, int>, std::vector<std::string>>;

// What each record (CSN and kind) came out as, in output order per record.
MarksByRecord ByRecord(const std::vector<Got>& got) {
  MarksByRecord m;
  for (const Got& g : got) m[{g.csn, g.kind}].push_back(fmcc_test::Marks(g));
  return m;
}

class EngineRouting : public testing::Test {
 protected:
  void SetUp() override { fmcc_test::ResetSettings(); }
};

TEST_F(EngineRouting, FiveEnginesMarkEveryRecordAsOneEngineDoes) {
  const auto rules = fmcc_test::MixedRules();
  const std::vector<In> stream = fmcc_test::MixedStream(4, 0, 0);

  Dry one(rules);
  one.FeedOneByOne(stream);
  one.Finish();

  Router router(5);
  router.SetRules(rules);
  std::vector<std::unique_ptr<Dry>> five;
  for (int e = 0; e < 5; ++e) five.push_back(std::make_unique<Dry>(rules, e));
  std::set<int> used;
  for (const In& in : stream) {
    const int e = router.Route(*Record(in));
    ASSERT_GE(e, 0);
    ASSERT_LT(e, 5);
    used.insert(e);
    five[e]->FeedOneByOne({in});
  }
  std::vector<Got> spread;
  for (auto& d : five) {
    d->Finish();
    spread.insert(spread.end(), d->all().begin(), d->all().end());
  }

  EXPECT_GT(used.size(), 1u) << "the stream was not spread";
  EXPECT_EQ(ByRecord(one.all()), ByRecord(spread));
  // Every input record came out, and the stream gave every kind of rule its
  // work.
  const MarksByRecord marks = ByRecord(one.all());
  for (const In& in : stream)
    EXPECT_EQ(marks.count({in.csn, in.kind}), 1u) << in.csn << " " << in.kind;
  std::set<std::string> results;
  for (const Got& g : one.all())
    results.insert(fmengine::ResultName(g.cor.result));
  for (const char* word :
       {"root", "correlated", "frequent", "folded", "intermittent", "flapping",
        "reentered", "released", "cleared_with_root", "follow_up"})
    EXPECT_EQ(results.count(word), 1u) << word;
}

// Records a rule can relate go to one engine; the rest of the key spreads
// them. Each case names records that must meet, for locations k = 1..20.
TEST_F(EngineRouting, RelatedAlarmsMeetOnOneEngine) {
  using fmcc_test::Act;
  using fmcc_test::Advanced;
  using fmcc_test::Cond;
  using fmcc_test::Obj;
  using fmcc_test::SameLocation;
  const Orvafm::RuleFormal_t byText =
      Advanced(7, 60, 1, {Obj(1, 1, 1001), Obj(2, 1, 1002)},
               {SameLocation(1, 2)}, {Act(2, fmengine::kActAttachToRoot)});
  const Orvafm::RuleFormal_t byPort =
      Advanced(9, 60, 1, {Obj(1, 1, 1005), Obj(2, 1, 1002)},
               {Cond(1, 2, fmengine::kFieldLocation, fmengine::kOpEqual, "",
                     "Port", "Port")},
               {Act(2, fmengine::kActAttachToRoot)});
  struct Case {
    const char* what;
    std::shared_ptr<const RuleSet> rules;
    // The records of location k that must meet.
    std::vector<In> (*meet)(int k);
    bool spread;  // whether different k may go to different engines
  };
  const Case cases[] = {
      {"frequency: one identity and location",
       fmcc_test::Build({}, {fmcc_test::Frequency(4, 2, 2001, 3, 60)}),
       [](int k) {
         const std::string at = "Shelf=1, Port=" + std::to_string(k);
         return std::vector<In>{In(0, kRaise, 10 * k, 2, 2001, at),
                                In(1, kRaise, 10 * k + 1, 2, 2001, at)};
       },
       true},
      {"intermittent: one identity and location",
       fmcc_test::Build({}, {fmcc_test::Intermittent(5, 3, 3001, 3, 60)}),
       [](int k) {
         const std::string at = "Port=" + std::to_string(k);
         return std::vector<In>{In(0, kRaise, 10 * k, 3, 3001, at),
                                In(1, kRaise, 10 * k + 1, 3, 3001, at)};
       },
       true},
      {"advanced, the same location", fmcc_test::Build({byText}, {}),
       [](int k) {
         const std::string at = "Shelf=1, Port=" + std::to_string(k);
         return std::vector<In>{In(0, kRaise, 10 * k, 1, 1001, at),
                                In(1, kRaise, 10 * k + 1, 1, 1002, at)};
       },
       true},
      {"advanced, the same property", fmcc_test::Build({byPort}, {}),
       [](int k) {
         const std::string p = "Port=" + std::to_string(k);
         return std::vector<In>{
             In(0, kRaise, 10 * k, 1, 1005, "Shelf=1, " + p),
             In(1, kRaise, 10 * k + 1, 1, 1002, "Shelf=2, " + p)};
       },
       true},
      // Rules sharing (1, 1002) route together, by the property.
      {"two rules sharing an alarm", fmcc_test::Build({byText, byPort}, {}),
       [](int k) {
         const std::string p = "Port=" + std::to_string(k);
         return std::vector<In>{
             In(0, kRaise, 10 * k, 1, 1001, "Shelf=1, " + p),
             In(1, kRaise, 10 * k + 1, 1, 1002, "Shelf=1, " + p),
             In(2, kRaise, 10 * k + 2, 1, 1005, "Shelf=2, " + p)};
       },
       true},
      // Related by NE type only: every alarm of the rule on one engine.
      {"advanced, related otherwise",
       fmcc_test::Build({fmcc_test::MixedNodeRule()}, {}),
       [](int k) {
         return std::vector<In>{
             In(0, kRaise, 10 * k, 4, 4001, "Node=" + std::to_string(k)),
             In(1, kRaise, 10 * k + 1, 4, 4002,
                "Node=" + std::to_string(k + 1)),
             In(2, kRaise, 10 * k + 2, 4, 4002, "Node=1")};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::set<int> engines;
    for (int k = 1; k <= 20; ++k) {
      const std::vector<In> records = c.meet(k);
      const int e = c.rules->EngineFor(*Record(records[0]), 5);
      ASSERT_GE(e, 0);
      ASSERT_LT(e, 5);
      engines.insert(e);
      for (const In& in : records)
        EXPECT_EQ(c.rules->EngineFor(*Record(in), 5), e)
            << "csn " << in.csn << " at " << in.location;
    }
    if (c.spread)
      EXPECT_GT(engines.size(), 1u) << "twenty locations on one engine";
    else
      EXPECT_EQ(engines.size(), 1u);
  }
}

// Without rules alarms are spread by CSN; with a frequency rule on their
// identity they go by location. The records of an alarm raised before the
// change still follow its raise, until its clear.
TEST_F(EngineRouting, RouterKeepsAnAlarmOnItsEngineAcrossARuleChange) {
  const auto byLocation =
      fmcc_test::Build({}, {fmcc_test::Frequency(4, 2, 2001, 3, 60)});
  Router router(5);
  router.SetRules(RuleSet::Empty());
  std::map<int, int> engineOf;
  std::set<int> used;
  int moved = 0;
  for (int csn = 1; csn <= 40; ++csn) {
    const In raise(csn, kRaise, csn, 2, 2001, "Port=" + std::to_string(csn));
    engineOf[csn] = router.Route(*Record(raise));
    used.insert(engineOf[csn]);
    moved += byLocation->EngineFor(*Record(raise), 5) != engineOf[csn];
  }
  EXPECT_GT(used.size(), 1u) << "alarms no rule names are spread by CSN";
  ASSERT_GT(moved, 0) << "the new rules route none of the alarms elsewhere";
  EXPECT_EQ(router.tracked(), 40u);

  router.SetRules(byLocation);
  for (int csn = 1; csn <= 40; ++csn) {
    const std::string at = "Port=" + std::to_string(csn);
    EXPECT_EQ(router.Route(*Record(In(50, kAck, csn, 2, 2001, at))),
              engineOf[csn])
        << csn;
    EXPECT_EQ(router.Route(*Record(In(60, kClear, csn, 2, 2001, at))),
              engineOf[csn])
        << csn;
  }
  EXPECT_EQ(router.tracked(), 0u);
  EXPECT_EQ(router.forgotten(), 0);
  // Cleared, the alarm is forgotten: a late record of it goes where the
  // rules send it; so does every record of an alarm raised since.
  for (const In& in : {In(70, kAck, 7, 2, 2001, "Port=7"),
                       In(80, kRaise, 41, 2, 2001, "Port=7"),
                       In(81, kRaise, 42, 2, 2001, "Port=7")})
    EXPECT_EQ(router.Route(*Record(in)), byLocation->EngineFor(*Record(in), 5));
  EXPECT_EQ(
      byLocation->EngineFor(*Record(In(80, kRaise, 41, 2, 2001, "Port=7")), 5),
      byLocation->EngineFor(*Record(In(81, kRaise, 42, 2, 2001, "Port=7")), 5))
      << "one location, one engine";
}

TEST_F(EngineRouting, RouterLetsTheOldestAlarmGoAtItsBound) {
  const auto byLocation =
      fmcc_test::Build({}, {fmcc_test::Frequency(4, 2, 2001, 3, 60)});
  Router router(5, 2);
  router.SetRules(RuleSet::Empty());
  std::map<int, int> engineOf;
  for (int csn = 1; csn <= 3; ++csn)
    engineOf[csn] = router.Route(
        *Record(In(csn, kRaise, csn, 2, 2001, "Port=" + std::to_string(csn))));
  EXPECT_EQ(router.tracked(), 2u);
  EXPECT_EQ(router.forgotten(), 1);

  router.SetRules(byLocation);
  // Alarm 1 was let go: its clear goes where the rules send it now; alarm 3
  // is still known.
  const In clear1(10, kClear, 1, 2, 2001, "Port=1");
  EXPECT_EQ(router.Route(*Record(clear1)),
            byLocation->EngineFor(*Record(clear1), 5));
  EXPECT_EQ(router.Route(*Record(In(11, kClear, 3, 2, 2001, "Port=3"))),
            engineOf[3]);
}

// An alarm cleared and raised again is as new as its last raise: at the
// bound the alarm raised before it goes first.
TEST_F(EngineRouting, RouterCountsAnAlarmRaisedAgainFromItsLastRaise) {
  Router router(5, 2);
  router.SetRules(RuleSet::Empty());
  const int again = router.Route(*Record(In(1, kRaise, 1, 2, 2001, "P")));
  router.Route(*Record(In(2, kClear, 1, 2, 2001, "P")));
  router.Route(*Record(In(3, kRaise, 2, 2, 2001, "P")));
  router.Route(*Record(In(4, kRaise, 1, 2, 2001, "P")));  // 1 again
  router.Route(*Record(In(5, kRaise, 3, 2, 2001, "P")));  // 2 goes
  EXPECT_EQ(router.forgotten(), 1);
  EXPECT_EQ(router.tracked(), 2u);
  // Alarm 1 is still known: its clear goes where its raise went and ends
  // it, leaving alarm 3 alone.
  EXPECT_EQ(router.Route(*Record(In(6, kClear, 1, 2, 2001, "P"))), again);
  EXPECT_EQ(router.tracked(), 1u);
}

}  // namespace
