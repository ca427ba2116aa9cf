// Test support for the correlation engine: streams written as tables of
// rows, rule sets built from inline rules, and the engine's results as rows
// to compare with a hand-worked table.
//
//   Dry dry(Build({rule}, {}));
//   EXPECT_TRUE(Rows(dry.Feed({{0, kRaise, 1, 1, 1001, "L1"},
//                              {5, kRaise, 2, 1, 1002, "L1"}}),
//                    {Out(1, kRaise, "root", kAdv, 7, kNone, 0, 0, 3),
//                     Out(2, kRaise, "correlated", kAdv, 7, 1, 0, 0, 3)}));
//
// Times are seconds after a fixed instant (kT0), with decimals.
#ifndef FMCC_TESTS_SUPPORT_ENGINE_ROWS_H_
#define FMCC_TESTS_SUPPORT_ENGINE_ROWS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fm_correlate_common/rule_content.h"
#include "fm_correlate_common/rule_parser.h"
#include "fm_correlate_common/simple_cor_rule.h"
#include "fmcorr_engine/correlation_engine.h"
#include "fmcorr_engine/result.h"
#include "fmcorr_engine/rule_check.h"
#include "fmcorr_engine/rule_set.h"
#include "fmhost/alm_record.h"

namespace fmcc_test {

// Record kinds.
constexpr int kRaise = 1;
constexpr int kAck = 2;
constexpr int kClear = 9;
constexpr int kChange = 20;

// Rule kinds, short for the tables.
constexpr int kFreq = fmengine::kFrequencyRule;
constexpr int kInt = fmengine::kIntermittentRule;
constexpr int kAdv = fmengine::kAdvancedRule;

// A cell of an expected row: no root, and "whatever the engine says" for a
// value the behaviour leaves open.
constexpr int kNone = -1;
constexpr int kAny = -2;

// The instant the streams' times count from, in milliseconds since 1970.
constexpr int64_t kT0 = 1700000000000;

inline int64_t Ms(double seconds) {
  return kT0 + static_cast<int64_t>(std::llround(seconds * 1000));
}

// One row of a stream.
struct In {
  In(double t, int kind, int csn, int group, int alarm, std::string location,
     int severity = 3)
      : t(t),
        kind(kind),
        csn(csn),
        group(group),
        alarm(alarm),
        location(std::move(location)),
        severity(severity) {}
  double t;
  int kind;
  int csn;
  int group;
  int alarm;
  std::string location;
  int severity;
};

inline AlmRecordPtr Record(const In& in) {
  auto* r = new AlmRecord_t;
  r->setKind(static_cast<signed char>(in.kind));
  r->setCsn(in.csn);
  r->setGroupId(in.group);
  r->setAlarmId(in.alarm);
  r->setNeType(5);
  r->setSeverity(static_cast<char>(in.severity));
  r->setAckStatus(in.kind == kAck ? 1 : 0);
  r->setClearStatus(in.kind == kClear ? 1 : 0);
  r->setLocation(in.location);
  r->setOccurTime(Ms(in.t));
  return AlmRecordPtr(r);
}

// The vocabulary the engines implement, with the numbers of rule_check.h,
// and no condition or action modes.
inline Orvafm::RuleRestrict_t Vocabulary() {
  Orvafm::RuleRestrict_t v;
  v.fieldList = {{1, "GroupID"},    {2, "AlarmID"},  {3, "NeType"},
                 {4, "Severity"},   {5, "Location"}, {6, "AckStatus"},
                 {7, "ClearStatus"}};
  v.operatorList = {{1, "Equal"},
                    {2, "NotEqual"},
                    {3, "Greater"},
                    {4, "Less"},
                    {5, "Contains"}};
  v.actionList = {{1, "Suppress"},
                  {2, "AttachToRoot"},
                  {3, "RaiseSeverity"},
                  {4, "ClearWithRoot"}};
  return v;
}

inline Orvafm::SimpleCorRule SimpleRule(int32_t kind, int32_t id, int32_t group,
                                        int32_t alarm, int32_t times,
                                        int32_t seconds, int32_t strategy = 0) {
  Orvafm::SimpleCorRule r;
  r.CorelationCategory = kind;
  r.RuleID = id;
  r.GroupID = group;
  r.AlarmID = alarm;
  r.Enabled = 1;
  r.Times = times;
  r.SecondTimes = seconds;
  r.Strategy = strategy;
  return r;
}
inline Orvafm::SimpleCorRule Frequency(int32_t id, int32_t group, int32_t alarm,
                                       int32_t times, int32_t seconds,
                                       int32_t strategy = 0) {
  return SimpleRule(Orvafm::SIMPLE_COR_ALARM_FREQUENCY, id, group, alarm, times,
                    seconds, strategy);
}
inline Orvafm::SimpleCorRule Intermittent(int32_t id, int32_t group,
                                          int32_t alarm, int32_t times,
                                          int32_t seconds) {
  return SimpleRule(Orvafm::SIMPLE_COR_INTERMITTENT, id, group, alarm, times,
                    seconds);
}

inline Orvafm::RuleObject_t Obj(int32_t id, int32_t group, int32_t alarm) {
  Orvafm::RuleObject_t o;
  o.objectId = id;
  o.alarm = AlarmInfo_t(group, alarm);
  return o;
}

// A condition between objects o1 and o2 (o2 0: o1's field against value).
inline Orvafm::RuleCondition_t Cond(int32_t o1, int32_t o2, int32_t field,
                                    int32_t op, const std::string& value = "",
                                    const std::string& prop1 = "",
                                    const std::string& prop2 = "") {
  Orvafm::RuleCondition_t c;
  c.object1 = o1;
  c.object2 = o2;
  c.fieldId = field;
  c.operationId = op;
  c.value = value;
  c.propName1 = prop1;
  c.propName2 = prop2;
  return c;
}

// o1 and o2 have the same location text.
inline Orvafm::RuleCondition_t SameLocation(int32_t o1, int32_t o2) {
  return Cond(o1, o2, fmengine::kFieldLocation, fmengine::kOpEqual);
}

inline Orvafm::RuleAction_t Act(int32_t object, int32_t action,
                                const std::string& value = "1") {
  Orvafm::RuleAction_t a;
  a.objectId = object;
  a.actionId = action;
  a.value = value;
  return a;
}

inline Orvafm::RuleFormal_t Advanced(
    int32_t id, int32_t period, int32_t priority,
    std::list<Orvafm::RuleObject_t> objects,
    std::list<Orvafm::RuleCondition_t> conditions,
    std::list<Orvafm::RuleAction_t> actions) {
  Orvafm::RuleFormal_t r;
  r.ruleId = id;
  r.priority = priority;
  r.load = 1;
  r.period = period;
  r.name = "rule " + std::to_string(id);
  r.content.objects = std::move(objects);
  r.content.conditions = std::move(conditions);
  r.content.actions = std::move(actions);
  return r;
}

// The options the tests assume unless they say otherwise.
inline fmengine::RuleSetOptions Options() {
  fmengine::RuleSetOptions o;
  o.latenessMs = 10000;
  o.maxHoldMs = 30000;
  o.longPeriodSeconds = 3600;
  return o;
}

// A rule set of the rules given; every rule must be taken.
inline std::shared_ptr<const fmengine::RuleSet> Build(
    const std::list<Orvafm::RuleFormal_t>& advanced,
    const std::vector<Orvafm::SimpleCorRule>& simple,
    const fmengine::RuleSetOptions& options = Options()) {
  std::vector<std::string> skipped;
  auto set = fmengine::RuleSet::Build(advanced, simple, Vocabulary(), options,
                                      &skipped);
  for (const std::string& s : skipped) ADD_FAILURE() << "rule skipped: " << s;
  return set;
}

// A record as the engine handed it on.
struct Got {
  int csn;
  int kind;
  int severity;
  int64_t time;
  AlmCorrelation_t cor;
  const AlmRecord_t* record;  // the record itself, for identity checks
};

inline Got Snap(const AlmRecord_t& r) {
  return Got{static_cast<int>(r.getCsn()),
             r.getKind(),
             static_cast<int>(r.getSeverity()),
             r.getOccurTime(),
             r.getCorrelation(),
             &r};
}

// An expected row: csn, record kind, result word, rule kind and id, root CSN
// (kNone), suppressed (0/1), count and severity; kAny in a number cell
// matches anything.
struct Out {
  Out(int csn, int kind, const char* result, int ruleKind, int ruleId, int root,
      int suppressed, int count, int severity)
      : csn(csn),
        kind(kind),
        result(result),
        ruleKind(ruleKind),
        ruleId(ruleId),
        root(root),
        suppressed(suppressed),
        count(count),
        severity(severity) {}
  int csn;
  int kind;
  const char* result;
  int ruleKind;
  int ruleId;
  int root;
  int suppressed;
  int count;
  int severity;
};

// A record no rule marked (its count is not looked at).
inline Out Plain(int csn, int kind, int severity = 3) {
  return Out(csn, kind, "", 0, 0, kNone, 0, 0, severity);
}

namespace engine_detail {

inline const char* KindWord(int kind) {
  switch (kind) {
    case kRaise:
      return "raise";
    case kAck:
      return "ack";
    case kClear:
      return "clear";
    case kChange:
      return "change";
    default:
      return "kind?";
  }
}

inline std::string Cell(int value, bool any) {
  return any ? "*" : std::to_string(value);
}

// "frequency 4", "advanced 7"; "0 0" for none.
inline std::string Rule(int kind, bool anyKind, int id, bool anyId) {
  const std::string name = fmengine::RuleKindName(kind);
  return (anyKind        ? "*"
          : name.empty() ? std::to_string(kind)
                         : name) +
         " " + Cell(id, anyId);
}

inline std::string Row(int csn, int kind, const std::string& result,
                       const std::string& rule, const std::string& root,
                       const std::string& sup, const std::string& count,
                       const std::string& sev) {
  const std::string head =
      "csn " + std::to_string(csn) + " " + KindWord(kind) + " ";
  if (result.empty() && rule == "0 0" && root == "-" && sup == "0")
    return head + "plain sev " + sev;
  return head + (result.empty() ? "(no result)" : result) + " by " + rule +
         " root " + root + " sup " + sup + " count " + count + " sev " + sev;
}

}  // namespace engine_detail

inline std::string Render(const Out& o) {
  using engine_detail::Cell;
  const std::string rule = engine_detail::Rule(o.ruleKind, o.ruleKind == kAny,
                                               o.ruleId, o.ruleId == kAny);
  const std::string root = o.root == kAny    ? "*"
                           : o.root == kNone ? "-"
                                             : std::to_string(o.root);
  return engine_detail::Row(o.csn, o.kind, o.result, rule, root,
                            Cell(o.suppressed, o.suppressed == kAny),
                            Cell(o.count, o.count == kAny),
                            Cell(o.severity, o.severity == kAny));
}

// `g` in the shape of `mask`: the cells `mask` leaves open shown as "*".
inline std::string Render(const Got& g, const Out* mask) {
  using engine_detail::Cell;
  auto any = [&](int Out::*cell) {
    return mask != nullptr && mask->*cell == kAny;
  };
  const std::string rule = engine_detail::Rule(
      g.cor.ruleKind, any(&Out::ruleKind), g.cor.ruleId, any(&Out::ruleId));
  const std::string root = any(&Out::root) ? "*"
                           : g.cor.hasRoot ? std::to_string(g.cor.rootCsn)
                                           : "-";
  return engine_detail::Row(
      g.csn, g.kind, fmengine::ResultName(g.cor.result), rule, root,
      Cell(g.cor.suppressed ? 1 : 0, any(&Out::suppressed)),
      Cell(g.cor.count, any(&Out::count)),
      Cell(g.severity, any(&Out::severity)));
}

inline std::vector<std::string> Render(const std::vector<Out>& want) {
  std::vector<std::string> out;
  for (const Out& o : want) out.push_back(Render(o));
  return out;
}

inline std::vector<std::string> Render(const std::vector<Got>& got,
                                       const std::vector<Out>& want) {
  std::vector<std::string> out;
  for (size_t i = 0; i < got.size(); ++i)
    out.push_back(Render(got[i], i < want.size() ? &want[i] : nullptr));
  return out;
}

inline std::string Lines(const std::vector<std::string>& rows) {
  std::string s;
  for (const std::string& r : rows) s += "  " + r + "\n";
  return s.empty() ? "  (nothing)\n" : s;
}

// True when `got` is `want`, row by row in order.
inline ::testing::AssertionResult Rows(const std::vector<Got>& got,
                                       const std::vector<Out>& want) {
  const std::vector<std::string> w = Render(want), g = Render(got, want);
  if (w == g) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\nwant:\n"
                                       << Lines(w) << "got:\n"
                                       << Lines(g);
}

// The same as a set: for results handed on together in no set order.
inline ::testing::AssertionResult RowsInAnyOrder(std::vector<Got> got,
                                                 std::vector<Out> want) {
  auto byGot = [](const Got& a, const Got& b) {
    return std::make_pair(a.csn, a.kind) < std::make_pair(b.csn, b.kind);
  };
  auto byOut = [](const Out& a, const Out& b) {
    return std::make_pair(a.csn, a.kind) < std::make_pair(b.csn, b.kind);
  };
  std::stable_sort(got.begin(), got.end(), byGot);
  std::stable_sort(want.begin(), want.end(), byOut);
  return Rows(got, want);
}

// What a rule decided for a record, as one text (for comparing runs).
inline std::string Marks(const Got& g) {
  return std::string(fmengine::ResultName(g.cor.result)) + " " +
         std::to_string(g.cor.ruleKind) + "/" + std::to_string(g.cor.ruleId) +
         " root " + (g.cor.hasRoot ? std::to_string(g.cor.rootCsn) : "-") +
         " sup " + (g.cor.suppressed ? "1" : "0") + " count " +
         std::to_string(g.cor.count) + " sev " + std::to_string(g.severity);
}

// One engine in a dry run: what it hands on is collected as rows.
class Dry {
 public:
  // `explain`, when set, is told of the engine's decisions.
  explicit Dry(
      std::shared_ptr<const fmengine::RuleSet> rules, int number = 0,
      std::function<void(const fmengine::Explanation&)> explain = nullptr)
      : engine_(MakeOptions(number, std::move(explain))) {
    engine_.SetRules(std::move(rules));
  }

  fmengine::CorrelationEngine& engine() { return engine_; }

  // Processes `rows` as one batch; returns what came out of it.
  std::vector<Got> Feed(const std::vector<In>& rows) {
    std::list<AlmRecordPtr> batch;
    for (const In& in : rows) batch.push_back(Record(in));
    kept_.insert(kept_.end(), batch.begin(), batch.end());
    engine_.Process(&batch);
    return Take();
  }
  // Processes records made by the test as one batch.
  std::vector<Got> FeedRecords(std::list<AlmRecordPtr> batch) {
    kept_.insert(kept_.end(), batch.begin(), batch.end());
    engine_.Process(&batch);
    return Take();
  }
  // Processes each row as a batch of its own.
  std::vector<Got> FeedOneByOne(const std::vector<In>& rows) {
    for (const In& in : rows) {
      std::list<AlmRecordPtr> batch{Record(in)};
      kept_.push_back(batch.front());
      engine_.Process(&batch);
    }
    return Take();
  }
  std::vector<Got> AdvanceClock(double seconds) {
    engine_.AdvanceClock(Ms(seconds));
    return Take();
  }
  std::vector<Got> Finish() {
    engine_.Finish();
    return Take();
  }
  // Feed, then Finish: everything the rows give.
  std::vector<Got> FeedAndFinish(const std::vector<In>& rows) {
    std::vector<Got> out = Feed(rows);
    const std::vector<Got> rest = Finish();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }

  // Everything handed on so far.
  const std::vector<Got>& all() const { return all_; }

 private:
  fmengine::EngineOptions MakeOptions(
      int number, std::function<void(const fmengine::Explanation&)> explain) {
    fmengine::EngineOptions o;
    o.engine = number;
    o.explain = std::move(explain);
    o.output = [this](std::list<AlmRecordPtr>& records) {
      for (const AlmRecordPtr& r : records) {
        kept_.push_back(r);
        fresh_.push_back(Snap(*r));
      }
    };
    return o;
  }
  std::vector<Got> Take() {
    std::vector<Got> out;
    out.swap(fresh_);
    all_.insert(all_.end(), out.begin(), out.end());
    return out;
  }

  std::vector<AlmRecordPtr> kept_;  // keeps the records' addresses unique
  std::vector<Got> fresh_;
  std::vector<Got> all_;
  fmengine::CorrelationEngine engine_;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_ENGINE_ROWS_H_
