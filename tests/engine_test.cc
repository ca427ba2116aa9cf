// The correlation engine in dry runs: what each kind of rule makes of small
// hand-worked streams, on the records' own time.
//
// Rules of the tests (rule kind / id):
//   frequency 4:    (2, 2001), 3 raises in 60 s
//   intermittent 5: (3, 3001), 3 cycles in 60 s
//   advanced 7:     root (1, 1001), correlative (1, 1002) at the same
//                   location, period 60 (some tests vary it)
// and (9, 9001), an alarm no rule names. Every expected table is written
// out: csn, record kind, result, rule kind, rule id, root, suppressed, count,
// severity.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fmcorr_engine/correlation_engine.h"
#include "fmcorr_engine/result.h"
#include "fmcorr_engine/rule_check.h"
#include "fmcorr_engine/rule_set.h"
#include "support/engine_rows.h"
#include "support/trace_capture.h"

namespace {

using fmcc_test::Act;
using fmcc_test::Advanced;
using fmcc_test::Build;
using fmcc_test::Cond;
using fmcc_test::Dry;
using fmcc_test::Frequency;
using fmcc_test::Got;
using fmcc_test::In;
using fmcc_test::Intermittent;
using fmcc_test::kAck;
using fmcc_test::kAdv;
using fmcc_test::kAny;
using fmcc_test::kChange;
using fmcc_test::kClear;
using fmcc_test::kFreq;
using fmcc_test::kInt;
using fmcc_test::kNone;
using fmcc_test::kRaise;
using fmcc_test::Ms;
using fmcc_test::Obj;
using fmcc_test::Out;
using fmcc_test::Plain;
using fmcc_test::Rows;
using fmcc_test::RowsInAnyOrder;
using fmcc_test::SameLocation;
using fmengine::RuleSet;

Orvafm::SimpleCorRule FrequencyRule(int strategy = 0) {
  return Frequency(4, 2, 2001, 3, 60, strategy);
}
Orvafm::SimpleCorRule IntermittentRule() {
  return Intermittent(5, 3, 3001, 3, 60);
}

// Rule 7: root (1, 1001) and correlative (1, 1002) at the same location.
Orvafm::RuleFormal_t RootAndSymptom(std::list<Orvafm::RuleAction_t> actions,
                                    int period = 60) {
  return Advanced(7, period, 1, {Obj(1, 1, 1001), Obj(2, 1, 1002)},
                  {SameLocation(1, 2)}, std::move(actions));
}
Orvafm::RuleFormal_t Attaching(int period = 60) {
  return RootAndSymptom({Act(2, fmengine::kActAttachToRoot)}, period);
}

fmengine::RuleFigures FiguresOf(const fmengine::EngineStats& s, int kind,
                                int id) {
  auto it = s.byRule.find({kind, id});
  return it == s.byRule.end() ? fmengine::RuleFigures() : it->second;
}

class Engine : public testing::Test {
 protected:
  void SetUp() override { fmcc_test::ResetSettings(); }
};

struct StreamCase {
  const char* what;
  std::vector<In> in;
  std::vector<Out> want;
};

// -- frequency rules --

TEST_F(Engine, FrequencyThresholdWindowEdgeAndSources) {
  const StreamCase cases[] = {
      {"N-1 raises",
       {{0, kRaise, 1, 2, 2001, "L1"}, {10, kRaise, 2, 2, 2001, "L1"}},
       {Plain(1, kRaise), Plain(2, kRaise)}},
      {"N raises",
       {{0, kRaise, 1, 2, 2001, "L1"},
        {10, kRaise, 2, 2, 2001, "L1"},
        {20, kRaise, 3, 2, 2001, "L1"}},
       {Plain(1, kRaise), Plain(2, kRaise),
        Out(3, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3)}},
      {"N+1 raises",
       {{0, kRaise, 1, 2, 2001, "L1"},
        {10, kRaise, 2, 2, 2001, "L1"},
        {20, kRaise, 3, 2, 2001, "L1"},
        {30, kRaise, 4, 2, 2001, "L1"}},
       {Plain(1, kRaise), Plain(2, kRaise),
        Out(3, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3),
        Out(4, kRaise, "folded", kFreq, 4, 3, 1, 4, 3)}},
      // The window of a raise at t is (t - 60, t]: a raise 60 s after the
      // first no longer sees it.
      {"third raise W after the first",
       {{0, kRaise, 1, 2, 2001, "L1"},
        {10, kRaise, 2, 2, 2001, "L1"},
        {60, kRaise, 3, 2, 2001, "L1"}},
       {Plain(1, kRaise), Plain(2, kRaise), Plain(3, kRaise)}},
      {"third raise just inside the window",
       {{0, kRaise, 1, 2, 2001, "L1"},
        {10, kRaise, 2, 2, 2001, "L1"},
        {59.999, kRaise, 3, 2, 2001, "L1"}},
       {Plain(1, kRaise), Plain(2, kRaise),
        Out(3, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3)}},
      // Each location counts on its own.
      {"two sources",
       {{0, kRaise, 1, 2, 2001, "L1"},
        {5, kRaise, 2, 2, 2001, "L2"},
        {10, kRaise, 3, 2, 2001, "L1"},
        {15, kRaise, 4, 2, 2001, "L2"},
        {20, kRaise, 5, 2, 2001, "L1"},
        {25, kRaise, 6, 2, 2001, "L2"}},
       {Plain(1, kRaise), Plain(2, kRaise), Plain(3, kRaise), Plain(4, kRaise),
        Out(5, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3),
        Out(6, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3)}},
      // Another alarm identity at the same location is not counted.
      {"another alarm in between",
       {{0, kRaise, 1, 2, 2001, "L1"},
        {5, kRaise, 2, 9, 9001, "L1"},
        {10, kRaise, 3, 2, 2001, "L1"}},
       {Plain(1, kRaise), Plain(2, kRaise), Plain(3, kRaise)}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    Dry dry(Build({}, {FrequencyRule()}));
    EXPECT_TRUE(Rows(dry.Feed(c.in), c.want));
  }
}

// The acknowledgement, change and clear of a repeat follow it; an unrelated
// alarm is not touched.
TEST_F(Engine, FrequencyRepeatsAndTheirFollowUpsByStrategy) {
  const std::vector<In> in = {
      {0, kRaise, 1, 2, 2001, "L1"},  {10, kRaise, 2, 2, 2001, "L1"},
      {20, kRaise, 3, 2, 2001, "L1"}, {30, kRaise, 4, 2, 2001, "L1"},
      {31, kAck, 4, 2, 2001, "L1"},   {32, kChange, 4, 2, 2001, "L1"},
      {33, kClear, 4, 2, 2001, "L1"}, {34, kRaise, 9, 9, 9001, "L1"},
  };
  struct Case {
    int strategy;
    std::vector<Out> want;
  };
  const Case cases[] = {
      {0,
       {Plain(1, kRaise), Plain(2, kRaise),
        Out(3, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3),
        Out(4, kRaise, "folded", kFreq, 4, 3, 1, 4, 3),
        Out(4, kAck, "follow_up", kFreq, 4, 3, 1, 4, 3),
        Out(4, kChange, "follow_up", kFreq, 4, 3, 1, 4, 3),
        Out(4, kClear, "follow_up", kFreq, 4, 3, 1, 4, 3), Plain(9, kRaise)}},
      {1,
       {Plain(1, kRaise), Plain(2, kRaise),
        Out(3, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3),
        Out(4, kRaise, "repeat", kFreq, 4, 3, 0, 4, 3),
        Out(4, kAck, "follow_up", kFreq, 4, 3, 0, 4, 3),
        Out(4, kChange, "follow_up", kFreq, 4, 3, 0, 4, 3),
        Out(4, kClear, "follow_up", kFreq, 4, 3, 0, 4, 3), Plain(9, kRaise)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("strategy " + std::to_string(c.strategy));
    Dry dry(Build({}, {FrequencyRule(c.strategy)}));
    EXPECT_TRUE(Rows(dry.Feed(in), c.want));
    const fmengine::EngineStats s = dry.engine().Stats();
    const fmengine::RuleFigures f = FiguresOf(s, kFreq, 4);
    EXPECT_EQ(s.records, 8);
    EXPECT_EQ(f.matched, 4);
    EXPECT_EQ(f.correlated, 2);  // the frequent raise and the repeat
    EXPECT_EQ(f.suppressed, c.strategy == 0 ? 1 : 0);
    EXPECT_EQ(f.episodes, 1);
    EXPECT_EQ(s.followUps, 3);
    EXPECT_EQ(s.late, 0);
  }
}

// A raise whose window still holds N is folded into the same run; one that
// holds fewer ends it, and the next to reach N starts a new run.
TEST_F(Engine, FrequencyRunEndsAndRestarts) {
  Dry dry(Build({}, {FrequencyRule()}));
  EXPECT_TRUE(Rows(
      dry.Feed({{0, kRaise, 1, 2, 2001, "L1"},
                {10, kRaise, 2, 2, 2001, "L1"},
                {20, kRaise, 3, 2, 2001, "L1"},
                {30, kRaise, 4, 2, 2001, "L1"},
                {75, kRaise, 5, 2, 2001, "L1"},
                {200, kRaise, 6, 2, 2001, "L1"},
                {210, kRaise, 7, 2, 2001, "L1"},
                {220, kRaise, 8, 2, 2001, "L1"},
                {230, kRaise, 9, 2, 2001, "L1"}}),
      {Plain(1, kRaise), Plain(2, kRaise),
       Out(3, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3),
       Out(4, kRaise, "folded", kFreq, 4, 3, 1, 4, 3),
       // (15, 75] holds 20, 30 and 75.
       Out(5, kRaise, "folded", kFreq, 4, 3, 1, 3, 3), Plain(6, kRaise),
       Plain(7, kRaise), Out(8, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3),
       Out(9, kRaise, "folded", kFreq, 4, 8, 1, 4, 3)}));
  EXPECT_EQ(FiguresOf(dry.engine().Stats(), kFreq, 4).episodes, 2);
}

// A long stream: the engine drops the windows of sources that went quiet
// (here after every few thousand records) and keeps counting the one that
// goes on.
TEST_F(Engine, FrequencyWindowsOfAQuietSourceAreDroppedAndTheRestCountOn) {
  Dry dry(Build({}, {FrequencyRule()}));
  std::vector<In> in;
  for (int i = 0; i < 12000; ++i) {
    // Every other record raises L1, 10 s apart; the others each raise a
    // source of their own once.
    const bool steady = i % 2 == 0;
    in.push_back({i * 5.0, kRaise, i + 1, 2, 2001,
                  steady ? std::string("L1") : "K" + std::to_string(i)});
  }
  const std::vector<Got> out = dry.Feed(in);
  ASSERT_EQ(out.size(), in.size());
  int frequent = 0, folded = 0, plain = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string word = fmengine::ResultName(out[i].cor.result);
    if (i % 2 == 1) {
      EXPECT_EQ(word, "") << "csn " << out[i].csn;
      ++plain;
    } else if (word == "frequent") {
      ++frequent;
    } else if (word == "folded") {
      ++folded;
      EXPECT_EQ(out[i].cor.rootCsn, 5);  // the third raise of L1
    }
  }
  EXPECT_EQ(frequent, 1);
  EXPECT_EQ(folded, 6000 - 3);
  EXPECT_EQ(plain, 6000);
  // The figures count the folded raises among those the rule decided for.
  const fmengine::RuleFigures kind =
      dry.engine().Stats().byKind.at(fmengine::kFrequencyRule);
  EXPECT_EQ(kind.folded, 6000 - 3);
  EXPECT_EQ(kind.correlated, 6000 - 2);
  // Quiet sources were dropped along the way (the engine looks now and
  // then, not at every record): far fewer are kept than the 6000 seen.
  EXPECT_LT(dry.engine().Stats().openKeys, 3000);
}

// -- intermittent rules --

TEST_F(Engine, IntermittentCyclesWithinTheWindowOpenAnEpisode) {
  const StreamCase cases[] = {
      {"three cycles",
       {{0, kRaise, 1, 3, 3001, "L1"},
        {5, kClear, 1, 3, 3001, "L1"},
        {10, kRaise, 2, 3, 3001, "L1"},
        {15, kClear, 2, 3, 3001, "L1"},
        {20, kRaise, 3, 3, 3001, "L1"},
        {25, kClear, 3, 3, 3001, "L1"}},
       {Plain(1, kRaise), Plain(1, kClear), Plain(2, kRaise), Plain(2, kClear),
        Plain(3, kRaise),
        Out(3, kClear, "intermittent", kInt, 5, kAny, 0, 3, 3)}},
      // Alarm 1 stays 61 s: no cycle. The third cycle ends at 75.
      {"a clear after W is no cycle",
       {{0, kRaise, 1, 3, 3001, "L1"},
        {61, kClear, 1, 3, 3001, "L1"},
        {62, kRaise, 2, 3, 3001, "L1"},
        {65, kClear, 2, 3, 3001, "L1"},
        {66, kRaise, 3, 3, 3001, "L1"},
        {70, kClear, 3, 3, 3001, "L1"},
        {71, kRaise, 4, 3, 3001, "L1"},
        {75, kClear, 4, 3, 3001, "L1"}},
       {Plain(1, kRaise), Plain(1, kClear), Plain(2, kRaise), Plain(2, kClear),
        Plain(3, kRaise), Plain(3, kClear), Plain(4, kRaise),
        Out(4, kClear, "intermittent", kInt, 5, kAny, 0, 3, 3)}},
      // Cycles at 5, 15, 70, 80: no window of 60 s holds three.
      {"cycles wider apart than the window",
       {{0, kRaise, 1, 3, 3001, "L1"},
        {5, kClear, 1, 3, 3001, "L1"},
        {10, kRaise, 2, 3, 3001, "L1"},
        {15, kClear, 2, 3, 3001, "L1"},
        {65, kRaise, 3, 3, 3001, "L1"},
        {70, kClear, 3, 3, 3001, "L1"},
        {75, kRaise, 4, 3, 3001, "L1"},
        {80, kClear, 4, 3, 3001, "L1"}},
       {Plain(1, kRaise), Plain(1, kClear), Plain(2, kRaise), Plain(2, kClear),
        Plain(3, kRaise), Plain(3, kClear), Plain(4, kRaise),
        Plain(4, kClear)}},
      {"cycles at two locations",
       {{0, kRaise, 1, 3, 3001, "L1"},
        {5, kClear, 1, 3, 3001, "L1"},
        {10, kRaise, 2, 3, 3001, "L2"},
        {15, kClear, 2, 3, 3001, "L2"},
        {20, kRaise, 3, 3, 3001, "L1"},
        {25, kClear, 3, 3, 3001, "L1"}},
       {Plain(1, kRaise), Plain(1, kClear), Plain(2, kRaise), Plain(2, kClear),
        Plain(3, kRaise), Plain(3, kClear)}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    Dry dry(Build({}, {IntermittentRule()}));
    EXPECT_TRUE(Rows(dry.Feed(c.in), c.want));
  }
}

// Within the episode raises and clears flap, suppressed with the root; a
// whole window without a cycle ends it, and the alarm still raised then is
// entered again, once.
TEST_F(Engine, IntermittentEpisodeFlapsAndEndsWithTheAlarmReentered) {
  Dry dry(Build({}, {IntermittentRule()}));
  EXPECT_TRUE(Rows(
      dry.Feed({{0, kRaise, 1, 3, 3001, "L1"},
                {5, kClear, 1, 3, 3001, "L1"},
                {10, kRaise, 2, 3, 3001, "L1"},
                {15, kClear, 2, 3, 3001, "L1"},
                {20, kRaise, 3, 3, 3001, "L1"},
                {25, kClear, 3, 3, 3001, "L1"},
                {30, kRaise, 4, 3, 3001, "L1"},
                {35, kClear, 4, 3, 3001, "L1"},
                {40, kRaise, 5, 3, 3001, "L1"},
                {41, kAck, 5, 3, 3001, "L1"}}),
      {Plain(1, kRaise), Plain(1, kClear), Plain(2, kRaise), Plain(2, kClear),
       Plain(3, kRaise), Out(3, kClear, "intermittent", kInt, 5, kAny, 0, 3, 3),
       Out(4, kRaise, "flapping", kInt, 5, 3, 1, kAny, 3),
       Out(4, kClear, "flapping", kInt, 5, 3, 1, kAny, 3),
       Out(5, kRaise, "flapping", kInt, 5, 3, 1, kAny, 3),
       Out(5, kAck, "follow_up", kInt, 5, 3, 1, kAny, 3)}));
  // The last cycle was at 35: the episode ends at 95.
  EXPECT_TRUE(Rows(dry.AdvanceClock(94.999), {}));
  EXPECT_TRUE(Rows(dry.AdvanceClock(95),
                   {Out(5, kRaise, "reentered", kInt, 5, kAny, 0, kAny, 3)}));
  EXPECT_TRUE(
      Rows(dry.Feed({{100, kClear, 5, 3, 3001, "L1"}}), {Plain(5, kClear)}));
  EXPECT_TRUE(Rows(dry.Finish(), {}));
  const fmengine::RuleFigures f = FiguresOf(dry.engine().Stats(), kInt, 5);
  EXPECT_EQ(f.episodes, 1);
  EXPECT_EQ(f.generated, 1);
}

// A cycle near the end of the window keeps the episode going: it flaps
// instead of ending the episode and starting another.
TEST_F(Engine, IntermittentCycleAtTheWindowsEdgeKeepsTheEpisode) {
  Dry dry(Build({}, {IntermittentRule()}));
  EXPECT_TRUE(Rows(
      dry.Feed({{0, kRaise, 1, 3, 3001, "L1"},
                {5, kClear, 1, 3, 3001, "L1"},
                {10, kRaise, 2, 3, 3001, "L1"},
                {15, kClear, 2, 3, 3001, "L1"},
                {20, kRaise, 3, 3, 3001, "L1"},
                {25, kClear, 3, 3, 3001, "L1"},
                {80, kRaise, 4, 3, 3001, "L1"},
                {84, kClear, 4, 3, 3001, "L1"},
                {140, kRaise, 5, 3, 3001, "L1"}}),
      {Plain(1, kRaise), Plain(1, kClear), Plain(2, kRaise), Plain(2, kClear),
       Plain(3, kRaise), Out(3, kClear, "intermittent", kInt, 5, kAny, 0, 3, 3),
       Out(4, kRaise, "flapping", kInt, 5, 3, 1, kAny, 3),
       Out(4, kClear, "flapping", kInt, 5, 3, 1, kAny, 3),
       Out(5, kRaise, "flapping", kInt, 5, 3, 1, kAny, 3)}));
  EXPECT_TRUE(Rows(dry.AdvanceClock(143.999), {}));
  EXPECT_TRUE(Rows(dry.AdvanceClock(144),
                   {Out(5, kRaise, "reentered", kInt, 5, kAny, 0, kAny, 3)}));
  // After the end the key counts afresh.
  EXPECT_TRUE(Rows(dry.Feed({{150, kClear, 5, 3, 3001, "L1"},
                             {151, kRaise, 6, 3, 3001, "L1"},
                             {152, kClear, 6, 3, 3001, "L1"}}),
                   {Plain(5, kClear), Plain(6, kRaise), Plain(6, kClear)}));
  EXPECT_EQ(FiguresOf(dry.engine().Stats(), kInt, 5).episodes, 1);
}

// -- advanced rules --

// Root, then its symptom, the symptom's acknowledgement and the root's
// clear, for each action the symptom (or the root) carries.
TEST_F(Engine, AdvancedRootThenSymptomAppliesTheActions) {
  using fmengine::kActAttachToRoot;
  using fmengine::kActClearWithRoot;
  using fmengine::kActRaiseSeverity;
  using fmengine::kActSuppress;
  const std::vector<In> in = {{0, kRaise, 1, 1, 1001, "L1"},
                              {5, kRaise, 2, 1, 1002, "L1"},
                              {6, kAck, 2, 1, 1002, "L1"},
                              {20, kClear, 1, 1, 1001, "L1"}};
  struct Case {
    const char* what;
    std::list<Orvafm::RuleAction_t> actions;
    std::vector<Out> want;
    long generated;
  };
  const Case cases[] = {
      {"Suppress",
       {Act(2, kActSuppress)},
       {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
        Out(2, kRaise, "correlated", kAdv, 7, 1, 1, 0, 3),
        Out(2, kAck, "follow_up", kAdv, 7, 1, 1, 0, 3), Plain(1, kClear)},
       0},
      {"AttachToRoot",
       {Act(2, kActAttachToRoot)},
       {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
        Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3),
        Out(2, kAck, "follow_up", kAdv, 7, 1, 0, 0, 3), Plain(1, kClear)},
       0},
      {"RaiseSeverity on the symptom",
       {Act(2, kActAttachToRoot), Act(2, kActRaiseSeverity, "1")},
       {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
        Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 1),
        Out(2, kAck, "follow_up", kAdv, 7, 1, 0, 0, kAny), Plain(1, kClear)},
       0},
      {"ClearWithRoot",
       {Act(2, kActClearWithRoot)},
       {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
        Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3),
        Out(2, kAck, "follow_up", kAdv, 7, 1, 0, 0, 3), Plain(1, kClear),
        Out(2, kClear, "cleared_with_root", kAdv, 7, 1, 0, 0, 3)},
       1},
      {"RaiseSeverity on the root",
       {Act(1, kActRaiseSeverity, "1"), Act(2, kActAttachToRoot)},
       {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 1),
        Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3),
        Out(2, kAck, "follow_up", kAdv, 7, 1, 0, 0, 3), Plain(1, kClear, kAny)},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dry dry(Build({RootAndSymptom(c.actions)}, {}));
    EXPECT_TRUE(Rows(dry.Feed(in), c.want));
    EXPECT_FALSE(dry.engine().Holding());
    const fmengine::RuleFigures f = FiguresOf(dry.engine().Stats(), kAdv, 7);
    EXPECT_EQ(f.episodes, 1);
    EXPECT_EQ(f.correlated, 2);  // the root and its symptom
    EXPECT_EQ(f.held, 0);
    EXPECT_EQ(f.generated, c.generated);
  }
}

// A symptom before its root waits, with its acknowledgement behind it;
// other alarms pass meanwhile. The root releases both right after itself.
TEST_F(Engine, AdvancedSymptomBeforeItsRootIsHeldThenCorrelated) {
  Dry dry(Build({Attaching()}, {}));
  EXPECT_TRUE(Rows(dry.Feed({{10, kRaise, 2, 1, 1002, "L1"},
                             {11, kAck, 2, 1, 1002, "L1"},
                             {11.5, kRaise, 9, 9, 9001, "L1"}}),
                   {Plain(9, kRaise)}));
  EXPECT_TRUE(dry.engine().Holding());
  EXPECT_TRUE(Rows(dry.Feed({{12, kRaise, 1, 1, 1001, "L1"}}),
                   {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
                    Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3),
                    Out(2, kAck, "follow_up", kAdv, 7, 1, 0, 0, 3)}));
  EXPECT_FALSE(dry.engine().Holding());
  const fmengine::EngineStats s = dry.engine().Stats();
  const fmengine::RuleFigures f = FiguresOf(s, kAdv, 7);
  EXPECT_EQ(f.held, 1);
  EXPECT_EQ(f.released, 0);
  EXPECT_EQ(f.correlated, 2);
  EXPECT_EQ(s.holding, 0);
}

// Without a root the symptom goes on as it was once the clock passes its
// hold: the rule's period, at most maxHoldMs (30 s).
TEST_F(Engine, AdvancedSymptomWhoseRootNeverComesIsReleasedAfterItsHold) {
  struct Case {
    int period;
    double holdEnds;
  };
  const Case cases[] = {{60, 40}, {20, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE("period " + std::to_string(c.period));
    Dry dry(Build({Attaching(c.period)}, {}));
    EXPECT_TRUE(Rows(dry.Feed({{10, kRaise, 2, 1, 1002, "L1"},
                               {11, kAck, 2, 1, 1002, "L1"}}),
                     {}));
    EXPECT_TRUE(Rows(dry.AdvanceClock(c.holdEnds - 1), {}));
    EXPECT_TRUE(dry.engine().Holding());
    EXPECT_TRUE(Rows(
        dry.AdvanceClock(c.holdEnds + 1),
        {Out(2, kRaise, "released", kAdv, 7, kNone, 0, 0, 3), Plain(2, kAck)}));
    EXPECT_FALSE(dry.engine().Holding());
    // The clock never goes back.
    dry.engine().AdvanceClock(Ms(0));
    EXPECT_EQ(dry.engine().clock(), Ms(c.holdEnds + 1));
    // Its later records pass at once.
    EXPECT_TRUE(Rows(dry.Feed({{c.holdEnds + 5, kClear, 2, 1, 1002, "L1"}}),
                     {Plain(2, kClear)}));
    const fmengine::RuleFigures f = FiguresOf(dry.engine().Stats(), kAdv, 7);
    EXPECT_EQ(f.held, 1);
    EXPECT_EQ(f.released, 1);
  }
}

// Conditions on the location: the whole text, or a property of each side
// read with the location parser.
TEST_F(Engine, AdvancedConditionsOnTheLocation) {
  using fmengine::kFieldLocation;
  using fmengine::kOpContains;
  using fmengine::kOpEqual;
  struct Case {
    const char* what;
    Orvafm::RuleCondition_t condition;
    const char* rootAt;
    const char* symptomAt;
    bool correlated;
  };
  const Case cases[] = {
      {"same text", Cond(1, 2, kFieldLocation, kOpEqual), "Shelf=1, Port=3",
       "Shelf=1, Port=3", true},
      {"other text", Cond(1, 2, kFieldLocation, kOpEqual), "Shelf=1, Port=3",
       "Shelf=1, Port=4", false},
      {"same property, other text",
       Cond(1, 2, kFieldLocation, kOpEqual, "", "Port", "Port"),
       "Shelf=1, Port=3", "Shelf=2, Port=3", true},
      {"other property value",
       Cond(1, 2, kFieldLocation, kOpEqual, "", "Port", "Port"),
       "Shelf=1, Port=3", "Shelf=1, Port=4", false},
      {"property missing on one side",
       Cond(1, 2, kFieldLocation, kOpEqual, "", "Port", "Port"),
       "Shelf=1, Port=3", "Shelf=1", false},
      {"property values equal as numbers",
       Cond(1, 2, kFieldLocation, kOpEqual, "", "Port", "Port"), "Port=3",
       "Port=03", true},
      {"a property of each side named apart",
       Cond(1, 2, kFieldLocation, kOpEqual, "", "Port", "Link"), "Port=3",
       "Link=3, Port=5", true},
      {"root's text holds the symptom's",
       Cond(1, 2, kFieldLocation, kOpContains), "Shelf=1, Port=3", "Port=3",
       true},
      {"symptom's text holds the root's",
       Cond(1, 2, kFieldLocation, kOpContains), "Port=3", "Shelf=1, Port=3",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dry dry(
        Build({Advanced(7, 60, 1, {Obj(1, 1, 1001), Obj(2, 1, 1002)},
                        {c.condition}, {Act(2, fmengine::kActAttachToRoot)})},
              {}));
    const std::vector<Got> got =
        dry.FeedAndFinish({{0, kRaise, 1, 1, 1001, c.rootAt},
                           {5, kRaise, 2, 1, 1002, c.symptomAt}});
    EXPECT_TRUE(Rows(
        got,
        {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
         c.correlated ? Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3)
                      : Out(2, kRaise, "released", kAdv, 7, kNone, 0, 0, 3)}));
  }
}

// A condition on the root alone (Object2 0): its severity below 3.
TEST_F(Engine, AdvancedConditionOnTheRootAloneComparesWithItsValue) {
  const Orvafm::RuleFormal_t rule =
      Advanced(7, 60, 1, {Obj(1, 1, 1001), Obj(2, 1, 1002)},
               {SameLocation(1, 2),
                Cond(1, 0, fmengine::kFieldSeverity, fmengine::kOpLess, "3")},
               {Act(2, fmengine::kActAttachToRoot)});
  struct Case {
    int severity;
    std::vector<Out> want;
  };
  const Case cases[] = {
      {2,
       {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 2),
        Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3)}},
      {3,
       {Plain(1, kRaise, 3),
        Out(2, kRaise, "released", kAdv, 7, kNone, 0, 0, 3)}},
      {4,
       {Plain(1, kRaise, 4),
        Out(2, kRaise, "released", kAdv, 7, kNone, 0, 0, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("root severity " + std::to_string(c.severity));
    Dry dry(Build({rule}, {}));
    EXPECT_TRUE(
        Rows(dry.FeedAndFinish({{0, kRaise, 1, 1, 1001, "L1", c.severity},
                                {5, kRaise, 2, 1, 1002, "L1"}}),
             c.want));
  }
}

// Two rules share the symptom: the one of the higher priority (the larger
// number) takes it, whichever root came first; within one rule the earlier
// root does.
TEST_F(Engine, AdvancedPriorityThenTheEarlierRoot) {
  const Orvafm::RuleFormal_t low =
      Advanced(10, 60, 1, {Obj(1, 1, 1001), Obj(2, 1, 1002)},
               {SameLocation(1, 2)}, {Act(2, fmengine::kActAttachToRoot)});
  const Orvafm::RuleFormal_t high =
      Advanced(11, 60, 5, {Obj(1, 1, 1004), Obj(2, 1, 1002)},
               {SameLocation(1, 2)}, {Act(2, fmengine::kActAttachToRoot)});
  const StreamCase cases[] = {
      {"low root first",
       {{0, kRaise, 1, 1, 1001, "L1"},
        {1, kRaise, 2, 1, 1004, "L1"},
        {5, kRaise, 3, 1, 1002, "L1"}},
       {Out(1, kRaise, "root", kAdv, 10, kNone, 0, 0, 3),
        Out(2, kRaise, "root", kAdv, 11, kNone, 0, 0, 3),
        Out(3, kRaise, "correlated", kAdv, 11, 2, 0, 0, 3)}},
      {"high root first",
       {{0, kRaise, 1, 1, 1004, "L1"},
        {1, kRaise, 2, 1, 1001, "L1"},
        {5, kRaise, 3, 1, 1002, "L1"}},
       {Out(1, kRaise, "root", kAdv, 11, kNone, 0, 0, 3),
        Out(2, kRaise, "root", kAdv, 10, kNone, 0, 0, 3),
        Out(3, kRaise, "correlated", kAdv, 11, 1, 0, 0, 3)}},
      {"two roots of one rule",
       {{0, kRaise, 1, 1, 1001, "L1"},
        {3, kRaise, 2, 1, 1001, "L1"},
        {5, kRaise, 3, 1, 1002, "L1"}},
       {Out(1, kRaise, "root", kAdv, 10, kNone, 0, 0, 3),
        Out(2, kRaise, "root", kAdv, 10, kNone, 0, 0, 3),
        Out(3, kRaise, "correlated", kAdv, 10, 1, 0, 0, 3)}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    Dry dry(Build({low, high}, {}));
    EXPECT_TRUE(Rows(dry.Feed(c.in), c.want));
  }
}

// An episode lasts the rule's period and ends early with the root's clear.
TEST_F(Engine, AdvancedEpisodeEndsAfterItsPeriodOrWithTheRootsClear) {
  const StreamCase cases[] = {
      {"within the period",
       {{0, kRaise, 1, 1, 1001, "L1"}, {50, kRaise, 2, 1, 1002, "L1"}},
       {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
        Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3)}},
      {"after the period",
       {{0, kRaise, 1, 1, 1001, "L1"}, {70, kRaise, 2, 1, 1002, "L1"}},
       {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
        Out(2, kRaise, "released", kAdv, 7, kNone, 0, 0, 3)}},
      {"after the root's clear",
       {{0, kRaise, 1, 1, 1001, "L1"},
        {20, kClear, 1, 1, 1001, "L1"},
        {30, kRaise, 2, 1, 1002, "L1"}},
       {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3), Plain(1, kClear),
        Out(2, kRaise, "released", kAdv, 7, kNone, 0, 0, 3)}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    Dry dry(Build({Attaching()}, {}));
    EXPECT_TRUE(Rows(dry.FeedAndFinish(c.in), c.want));
  }
}

// -- time --

// Frequency and intermittent windows are not kept for late records: they
// pass uncorrelated, marked late (on time they would have made raise 3
// frequent, clear 3 intermittent).
TEST_F(Engine, LateRecordsOfClosedWindowsAreMarkedLate) {
  struct Case {
    const char* what;
    std::vector<In> in;
    std::vector<Out> want;
    long late;
  };
  const Case cases[] = {
      {"frequency",
       {{0, kRaise, 1, 2, 2001, "L1"},
        {10, kRaise, 2, 2, 2001, "L1"},
        {100, kRaise, 9, 9, 9001, "L1"},
        {20, kRaise, 3, 2, 2001, "L1"}},
       {Plain(1, kRaise), Plain(2, kRaise), Plain(9, kRaise),
        Out(3, kRaise, "late", kAny, kAny, kNone, 0, kAny, 3)},
       1},
      {"intermittent",
       {{0, kRaise, 1, 3, 3001, "L1"},
        {5, kClear, 1, 3, 3001, "L1"},
        {10, kRaise, 2, 3, 3001, "L1"},
        {15, kClear, 2, 3, 3001, "L1"},
        {100, kRaise, 9, 9, 9001, "L1"},
        {20, kRaise, 3, 3, 3001, "L1"},
        {25, kClear, 3, 3, 3001, "L1"}},
       {Plain(1, kRaise), Plain(1, kClear), Plain(2, kRaise), Plain(2, kClear),
        Plain(9, kRaise), Out(3, kRaise, "late", kAny, kAny, kNone, 0, kAny, 3),
        Out(3, kClear, "late", kAny, kAny, kNone, 0, kAny, 3)},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dry dry(Build({}, {FrequencyRule(), IntermittentRule()}));
    EXPECT_TRUE(Rows(dry.Feed(c.in), c.want));
    EXPECT_EQ(dry.engine().Stats().late, c.late);
  }
}

// An episode is kept the lateness (10 s) past its period: a symptom behind
// the clock is still correlated with it until then, and late after.
TEST_F(Engine, LateSymptomIsCorrelatedWhileItsEpisodeIsKept) {
  Dry dry(Build({Attaching()}, {}));
  EXPECT_TRUE(Rows(
      dry.Feed({{0, kRaise, 1, 1, 1001, "L1"},
                {65, kRaise, 90, 9, 9001, "L9"},
                {58, kRaise, 2, 1, 1002, "L1"},  // 7 s behind
                {68, kRaise, 91, 9, 9001, "L9"},
                {55, kRaise, 3, 1, 1002, "L1"},  // 13 s behind: late
                {90, kRaise, 92, 9, 9001, "L9"},
                {59, kRaise, 4, 1, 1002, "L1"}}),  // the episode is gone
      {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3), Plain(90, kRaise),
       Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3), Plain(91, kRaise),
       Out(3, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3), Plain(92, kRaise),
       Out(4, kRaise, "late", kAny, kAny, kNone, 0, kAny, 3)}));
  EXPECT_FALSE(dry.engine().Holding());
  EXPECT_EQ(dry.engine().Stats().late, 1);
}

// Finish releases every held alarm and ends every episode; the engine goes
// on taking records afterwards.
TEST_F(Engine, FinishReleasesEverythingAndTheEngineGoesOn) {
  Dry dry(Build({Attaching()}, {IntermittentRule()}));
  EXPECT_TRUE(Rows(
      dry.Feed({{0, kRaise, 1, 3, 3001, "L1"},
                {1, kClear, 1, 3, 3001, "L1"},
                {2, kRaise, 2, 3, 3001, "L1"},
                {3, kClear, 2, 3, 3001, "L1"},
                {4, kRaise, 3, 3, 3001, "L1"},
                {5, kClear, 3, 3, 3001, "L1"},
                {6, kRaise, 4, 3, 3001, "L1"},
                {10, kRaise, 10, 1, 1002, "L1"},
                {11, kRaise, 11, 1, 1002, "L2"}}),
      {Plain(1, kRaise), Plain(1, kClear), Plain(2, kRaise), Plain(2, kClear),
       Plain(3, kRaise), Out(3, kClear, "intermittent", kInt, 5, kAny, 0, 3, 3),
       Out(4, kRaise, "flapping", kInt, 5, 3, 1, kAny, 3)}));
  EXPECT_TRUE(dry.engine().Holding());
  EXPECT_TRUE(RowsInAnyOrder(
      dry.Finish(), {Out(4, kRaise, "reentered", kInt, 5, kAny, 0, kAny, 3),
                     Out(10, kRaise, "released", kAdv, 7, kNone, 0, 0, 3),
                     Out(11, kRaise, "released", kAdv, 7, kNone, 0, 0, 3)}));
  EXPECT_FALSE(dry.engine().Holding());
  const fmengine::EngineStats s = dry.engine().Stats();
  EXPECT_EQ(s.holding, 0);
  EXPECT_EQ(s.openEpisodes, 0);
  EXPECT_TRUE(Rows(dry.Feed({{100, kRaise, 20, 1, 1001, "L3"},
                             {101, kRaise, 21, 1, 1002, "L3"}}),
                   {Out(20, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
                    Out(21, kRaise, "correlated", kAdv, 7, 20, 0, 0, 3)}));
}

// A record without a time is taken at the engine's clock: here 10 s, so
// that the third raise is within the window.
TEST_F(Engine, RecordWithoutATimeIsTakenAtTheEnginesClock) {
  Dry dry(Build({}, {FrequencyRule()}));
  EXPECT_TRUE(Rows(
      dry.Feed({{0, kRaise, 1, 2, 2001, "L1"}, {10, kRaise, 2, 2, 2001, "L1"}}),
      {Plain(1, kRaise), Plain(2, kRaise)}));
  AlmRecordPtr untimed = fmcc_test::Record({0, kRaise, 3, 2, 2001, "L1"});
  untimed->setOccurTime(0);
  EXPECT_TRUE(Rows(dry.FeedRecords({untimed}),
                   {Out(3, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3)}));
  EXPECT_EQ(dry.engine().Stats().late, 0);
}

// -- rule changes --

// Rule 7 relates (1, 1002) and (1, 1003) to root (1, 1001); rule 8 relates
// (1, 1002) to root (1, 1005). Rule 7 goes: its episode closes, the alarm
// held for it alone goes on as it was, the one rule 8 may still take stays.
TEST_F(Engine, RulesChangeMidStream) {
  using fmengine::kActAttachToRoot;
  const Orvafm::RuleFormal_t seven =
      Advanced(7, 60, 1, {Obj(1, 1, 1001), Obj(2, 1, 1002), Obj(3, 1, 1003)},
               {SameLocation(1, 2), SameLocation(1, 3)},
               {Act(2, kActAttachToRoot), Act(3, kActAttachToRoot)});
  const Orvafm::RuleFormal_t eight =
      Advanced(8, 60, 1, {Obj(1, 1, 1005), Obj(2, 1, 1002)},
               {SameLocation(1, 2)}, {Act(2, kActAttachToRoot)});
  Dry dry(Build({seven, eight}, {}));
  EXPECT_TRUE(Rows(dry.Feed({{0, kRaise, 1, 1, 1001, "L1"},
                             {1, kRaise, 2, 1, 1002, "L2"},
                             {2, kRaise, 3, 1, 1003, "L2"}}),
                   {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3)}));
  const long changes = dry.engine().Stats().ruleChanges;

  dry.engine().SetRules(Build({eight}, {}));
  EXPECT_TRUE(Rows(
      dry.Feed({{3, kRaise, 4, 1, 1003, "L1"}}),
      {Out(3, kRaise, "released", kAdv, 7, kNone, 0, 0, 3), Plain(4, kRaise)}));
  EXPECT_TRUE(Rows(dry.Feed({{4, kRaise, 5, 1, 1005, "L2"}}),
                   {Out(5, kRaise, "root", kAdv, 8, kNone, 0, 0, 3),
                    Out(2, kRaise, "correlated", kAdv, 8, 5, 0, 0, 3)}));

  // Taken by AdvanceClock too, without a record.
  EXPECT_TRUE(Rows(dry.Feed({{5, kRaise, 6, 1, 1002, "L3"}}), {}));
  dry.engine().SetRules(RuleSet::Empty());
  EXPECT_TRUE(Rows(dry.AdvanceClock(5),
                   {Out(6, kRaise, "released", kAdv, 8, kNone, 0, 0, 3)}));
  EXPECT_FALSE(dry.engine().Holding());

  // A new rule applies from the next batch.
  dry.engine().SetRules(Build({}, {FrequencyRule()}));
  EXPECT_TRUE(Rows(dry.Feed({{10, kRaise, 7, 2, 2001, "L1"},
                             {11, kRaise, 8, 2, 2001, "L1"},
                             {12, kRaise, 9, 2, 2001, "L1"}}),
                   {Plain(7, kRaise), Plain(8, kRaise),
                    Out(9, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3)}));
  EXPECT_EQ(dry.engine().Stats().ruleChanges, changes + 3);
}

// -- rule sets, bounds and explanations --

// A rule the engines cannot run is left out and named; the others apply.
TEST_F(Engine, RuleSetLeavesOutWhatTheEnginesCannotRun) {
  Orvafm::SimpleCorRule disabled = Frequency(44, 2, 2002, 1, 60);
  disabled.Enabled = 0;
  Orvafm::SimpleCorRule ack;
  ack.CorelationCategory = Orvafm::SIMPLE_COR_ACK_NOT_CLEAR;
  ack.RuleID = 45;
  ack.GroupID = 2;
  ack.AlarmID = 2004;
  ack.Enabled = 1;
  ack.SecondTimes = 60;
  ack.Strategy = 1;
  std::vector<std::string> skipped;
  const auto rules = RuleSet::Build(
      {Attaching(), Advanced(43, 60, 1, {Obj(1, 1, 1005), Obj(2, 1, 1006)},
                             {Cond(1, 2, fmengine::kFieldLocation, 9)},
                             {Act(2, fmengine::kActAttachToRoot)})},
      {FrequencyRule(), Frequency(41, 2, 2003, 0, 60),
       Intermittent(42, 3, 3002, 3, 0), disabled, ack},
      fmcc_test::Vocabulary(), fmcc_test::Options(), &skipped);
  ASSERT_NE(rules, nullptr);
  for (const char* id : {"41", "42", "43"}) {
    bool named = false;
    for (const std::string& line : skipped)
      named |= line.find(id) != std::string::npos;
    EXPECT_TRUE(named) << "rule " << id << " not named in:\n"
                       << testing::PrintToString(skipped);
  }
  EXPECT_EQ(rules->advancedCount(), 1u);
  EXPECT_EQ(rules->frequencyCount(), 1u);
  EXPECT_EQ(rules->intermittentCount(), 0u);
  EXPECT_EQ(rules->RuleName(kAdv, 7), "rule 7");
  EXPECT_NE(rules->RuleName(kFreq, 4).find("4"), std::string::npos)
      << rules->RuleName(kFreq, 4);
  EXPECT_EQ(rules->RuleName(kFreq, 41), "");

  Dry dry(rules);
  EXPECT_TRUE(Rows(
      dry.Feed({{0, kRaise, 1, 2, 2002, "L1"},
                {1, kRaise, 2, 2, 2003, "L1"},
                {2, kRaise, 3, 3, 3002, "L1"},
                {3, kClear, 3, 3, 3002, "L1"},
                {4, kRaise, 4, 1, 1006, "L1"},
                {5, kRaise, 5, 1, 1001, "L1"},
                {6, kRaise, 6, 1, 1002, "L1"}}),
      {Plain(1, kRaise), Plain(2, kRaise), Plain(3, kRaise), Plain(3, kClear),
       Plain(4, kRaise), Out(5, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
       Out(6, kRaise, "correlated", kAdv, 7, 5, 0, 0, 3)}));
  EXPECT_FALSE(dry.engine().Holding());
  // Each build is a version of its own.
  EXPECT_LT(rules->version(), Build({}, {})->version());
}

// Beyond maxTrackedAlarms the oldest alarms are let go: a later record of
// one is no longer marked.
TEST_F(Engine, TrackedAlarmsAreBounded) {
  fmengine::RuleSetOptions options = fmcc_test::Options();
  options.maxTrackedAlarms = 2;
  Dry dry(Build({}, {FrequencyRule()}, options));
  EXPECT_TRUE(
      Rows(dry.Feed({{0, kRaise, 1, 2, 2001, "L1"},
                     {1, kRaise, 2, 2, 2001, "L1"},
                     {2, kRaise, 3, 2, 2001, "L1"},
                     {3, kRaise, 4, 2, 2001, "L1"},
                     {4, kRaise, 5, 2, 2001, "L1"},
                     {5, kRaise, 6, 2, 2001, "L1"},
                     {6, kAck, 6, 2, 2001, "L1"},
                     {7, kAck, 4, 2, 2001, "L1"}}),
           {Plain(1, kRaise), Plain(2, kRaise),
            Out(3, kRaise, "frequent", kFreq, 4, kNone, 0, 3, 3),
            Out(4, kRaise, "folded", kFreq, 4, 3, 1, 4, 3),
            Out(5, kRaise, "folded", kFreq, 4, 3, 1, 5, 3),
            Out(6, kRaise, "folded", kFreq, 4, 3, 1, 6, 3),
            Out(6, kAck, "follow_up", kFreq, 4, 3, 1, 6, 3), Plain(4, kAck)}));
  const fmengine::EngineStats s = dry.engine().Stats();
  EXPECT_GT(s.forgotten, 0);
  EXPECT_LE(s.trackedAlarms, 2);
}

// The explain callback hears of each record a rule decided for, and of a
// rule that was looked at and did not apply.
TEST_F(Engine, ExplanationsNameTheRecordAndTheRule) {
  std::vector<fmengine::Explanation> heard;
  Dry dry(Build({Attaching()}, {}), 0,
          [&heard](const fmengine::Explanation& e) { heard.push_back(e); });
  dry.FeedAndFinish({{0, kRaise, 1, 1, 1001, "L1"},
                     {5, kRaise, 2, 1, 1002, "L1"},
                     {6, kRaise, 3, 1, 1002, "L2"}});
  for (int csn : {1, 2, 3}) {
    SCOPED_TRACE("csn " + std::to_string(csn));
    bool found = false;
    for (const fmengine::Explanation& e : heard) {
      if (e.csn != csn || e.ruleKind != kAdv || e.ruleId != 7) continue;
      found = true;
      EXPECT_EQ(e.recordKind, kRaise);
      EXPECT_EQ(e.timeMs, Ms(csn == 1 ? 0 : csn == 2 ? 5 : 6));
      EXPECT_FALSE(e.text.empty());
    }
    EXPECT_TRUE(found);
  }
}

// -- the storm bypass --

// Records the bypass sent past the engine never reach it. The engine does
// not wait for them: an acknowledgement of a raise it never saw passes at
// once, and what does reach it is correlated with what it saw.
TEST_F(Engine, RecordsThatSkippedTheEngineAreNotWaitedFor) {
  Dry dry(Build({Attaching()}, {}));
  EXPECT_TRUE(Rows(dry.Feed({{0, kRaise, 1, 1, 1001, "L1"}}),
                   {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3)}));
  // Bypassed: {1, kRaise, 2, 1, 1002, "L1"}.
  EXPECT_TRUE(Rows(dry.Feed({{2, kAck, 2, 1, 1002, "L1"}}), {Plain(2, kAck)}));
  EXPECT_FALSE(dry.engine().Holding());
  // Bypassed after raise 3: {10, kClear, 1, 1, 1001, "L1"}.
  EXPECT_TRUE(Rows(
      dry.Feed({{3, kRaise, 3, 1, 1002, "L1"}, {12, kRaise, 4, 1, 1002, "L1"}}),
      {Out(3, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3),
       Out(4, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3)}));
  // Bypassed: {20, kRaise, 5, 1, 1001, "L2"}, the root of symptom 6.
  EXPECT_TRUE(Rows(dry.Feed({{21, kRaise, 6, 1, 1002, "L2"}}), {}));
  EXPECT_TRUE(Rows(dry.AdvanceClock(52),
                   {Out(6, kRaise, "released", kAdv, 7, kNone, 0, 0, 3)}));
}

}  // namespace
