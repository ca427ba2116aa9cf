// The correlation engines' cost: one recorded stream through Router and
// CorrelationEngine with the rules a large site runs, against the same
// stream with no rule (the baseline: the engines then only route, track and
// hand on). And the memory an engine holds per open key.
//
// Stream: 200,000 records (raises, acknowledgements, clears, changes; a few
// more, to end the last scene) over about 1,000 s of record time, in time
// order, made from a fixed seed:
// - frequency bursts: 1 to 6 raises of one (identity, location) a few
//   seconds apart, so that some keys reach the threshold and fold;
// - flapping: 1 to 5 raise/clear cycles of one key, so that some reach an
//   intermittent episode;
// - link-down scenes: an advanced rule's root raised at a port, its port
//   alarm at the same location (at times a few seconds before the root: it
//   is held) and its NE alarm elsewhere on the same NE, then their clears;
//   now and then a port alarm without its root (held, then released);
// - background alarms of identities no rule names.
// Rules: 1,000 advanced rules (a root and two correlatives: one on the same
// location, one on the same NE; period 60 s) and 10,000 simple rules (5,000
// frequency, 5,000 intermittent; 3 in 60 s); the stream raises the
// identities of every one (checked before anything is measured). The engines
// get their records as the host fetches them (200 at a time) after the router
// has picked their engine; the engines' output is a dry run that counts the
// records and drops them. With 5 engines the engines take their parts in turn
// on the benchmark's thread: the figure is the cost of the work, not a parallel
// speed-up. Records are made untimed before each pass; freeing them (as the
// output drops them) is timed on both sides.
//
// Memory: an engine with the same rules opens K = 100,000 keys of one kind
// (frequency windows: a raise and its clear per key; intermittent keys: one
// cycle per key; advanced episodes: one root raise per key, left raised, so
// the engine also tracks its alarm) and the benchmark reports the bytes the
// heap grew by (mallinfo2: in use, mapped blocks included) per key,
// `bytes_per_key`. The records themselves are dropped by the output.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "fm_correlate_common/correlate_buff.h"
#include "fm_correlate_common/rule_content.h"
#include "fm_correlate_common/rule_parser.h"
#include "fm_correlate_common/simple_cor_rule.h"
#include "fmcorr_engine/correlation_engine.h"
#include "fmcorr_engine/result.h"
#include "fmcorr_engine/router.h"
#include "fmcorr_engine/rule_set.h"
#include "fmhost/alm_record.h"
#include "fmhost/setting.h"

namespace {

using fmengine::CorrelationEngine;
using fmengine::EngineOptions;
using fmengine::EngineStats;
using fmengine::Router;
using fmengine::RuleSet;

constexpr int32_t kFrequencyGroup = 10;
constexpr int32_t kIntermittentGroup = 11;
constexpr int32_t kAdvancedGroup = 20;
constexpr int32_t kBackgroundGroup = 30;
constexpr int32_t kSimpleIdentities = 5000;  // per simple kind
constexpr int32_t kAdvancedRules = 1000;
constexpr int32_t kBackgroundIdentities = 20000;
constexpr int32_t kTimes = 3;        // simple rules: 3 ...
constexpr int32_t kSeconds = 60;     // ... within 60 s
constexpr int32_t kPeriod = 60;      // advanced rules' period, seconds
constexpr int kNes = 2000;           // network elements in the locations
constexpr std::size_t kFetch = 200;  // records per fetch, as the host's
constexpr int64_t kEpochMs = 1750000000000;

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "engine benchmark: %s\n", text.c_str());
  std::exit(2);
}

std::size_t RecordCount() { return fmcc_bench::Size(200000, 3000); }
std::size_t KeyCount() { return fmcc_bench::Size(100000, 300); }

// Root, port and NE alarm of advanced rule r (0-based).
int32_t RootAlarm(int32_t r) { return 3 * r + 1; }
int32_t PortAlarm(int32_t r) { return 3 * r + 2; }
int32_t NeAlarm(int32_t r) { return 3 * r + 3; }

std::string Location(int ne, int shelf, int slot, int port) {
  return "NE=ne-" + std::to_string(ne) + ", Shelf=" + std::to_string(shelf) +
         ", Slot=" + std::to_string(slot) + ", Port=" + std::to_string(port);
}

struct StreamRecord {
  int64_t timeMs = 0;
  uint32_t order = 0;  // generation order: ties keep it
  signed char kind = 1;
  char severity = 3;
  char ackStatus = 0;
  char clearStatus = 0;
  int32_t csn = 0;
  int32_t group = 0;
  int32_t alarm = 0;
  int32_t neType = 0;
  int64_t ackUtcTime = 0;
  std::string location;
};

// Records of one alarm: its raise at `t` and the follow-ups the caller adds.
class StreamMaker {
 public:
  explicit StreamMaker(std::mt19937* rng) : rng_(*rng) {}

  // A raise; returns its index, for the follow-ups.
  std::size_t Raise(int64_t t, int32_t group, int32_t alarm,
                    const std::string& location) {
    StreamRecord r;
    r.timeMs = t;
    r.kind = 1;
    r.csn = ++csn_;
    r.group = group;
    r.alarm = alarm;
    r.neType = static_cast<int32_t>(1 + alarm % 40);
    r.severity = static_cast<char>(1 + rng_() % 4);
    r.location = location;
    return Add(std::move(r));
  }
  void Ack(std::size_t raise, int64_t afterMs) {
    StreamRecord r = records_[raise];
    r.kind = 2;
    r.timeMs += afterMs;
    r.ackStatus = 1;
    r.ackUtcTime = r.timeMs / 1000;
    Add(std::move(r));
  }
  void Change(std::size_t raise, int64_t afterMs) {
    StreamRecord r = records_[raise];
    r.kind = 20;
    r.timeMs += afterMs;
    r.severity = static_cast<char>(1 + rng_() % 4);
    Add(std::move(r));
  }
  void Clear(std::size_t raise, int64_t afterMs) {
    StreamRecord r = records_[raise];
    r.kind = 9;
    r.timeMs += afterMs;
    r.clearStatus = 1;
    Add(std::move(r));
  }
  // Some of: acknowledgement, change, clear, as operators and networks do.
  void FollowUps(std::size_t raise) {
    if (rng_() % 2 == 0) Ack(raise, 2000 + rng_() % 18000);
    if (rng_() % 10 == 0) Change(raise, 1000 + rng_() % 30000);
    if (rng_() % 10 < 7) Clear(raise, 5000 + rng_() % 115000);
  }

  std::vector<StreamRecord>& records() { return records_; }

 private:
  std::size_t Add(StreamRecord r) {
    r.order = static_cast<uint32_t>(records_.size());
    records_.push_back(std::move(r));
    return records_.size() - 1;
  }

  std::mt19937& rng_;
  int32_t csn_ = 0;
  std::vector<StreamRecord> records_;
};

const std::vector<StreamRecord>& TheStream() {
  static const std::vector<StreamRecord> stream = [] {
    const std::size_t n = RecordCount();
    // About 200 records a second of record time.
    const int64_t spanMs = static_cast<int64_t>(n) * 5;
    std::mt19937 rng(20250611);
    StreamMaker m(&rng);
    auto port = [&rng](int ne) {
      return Location(ne, static_cast<int>(rng() % 4),
                      static_cast<int>(rng() % 18),
                      static_cast<int>(rng() % 48));
    };
    // The rules' identities in turn, so that the stream raises every one.
    int32_t nextFrequency = 0, nextFlapping = 0, nextScene = 0;
    while (m.records().size() < n) {
      const int64_t t = kEpochMs + static_cast<int64_t>(rng() % spanMs);
      const int ne = static_cast<int>(rng() % kNes);
      const unsigned scene = rng() % 100;
      if (scene < 30) {  // a burst of raises of one frequency key
        const int32_t alarm = 1 + nextFrequency++ % kSimpleIdentities;
        const std::string loc = port(ne);
        const int raises = static_cast<int>(1 + rng() % 6);
        int64_t at = t;
        for (int i = 0; i < raises; ++i) {
          m.FollowUps(m.Raise(at, kFrequencyGroup, alarm, loc));
          at += 1000 + rng() % 9000;
        }
      } else if (scene < 45) {  // a flapping key
        const int32_t alarm = 1 + nextFlapping++ % kSimpleIdentities;
        const std::string loc = port(ne);
        const int cycles = static_cast<int>(1 + rng() % 5);
        int64_t at = t;
        for (int i = 0; i < cycles; ++i) {
          const std::size_t raise = m.Raise(at, kIntermittentGroup, alarm, loc);
          m.Clear(raise, 1000 + rng() % 2000);
          at += 5000 + rng() % 5000;
        }
      } else if (scene < 65) {  // a link-down scene
        const int32_t rule = nextScene++ % kAdvancedRules;
        const std::string loc = port(ne);
        if (rng() % 10 == 0) {  // the port alarm alone: held, released
          m.FollowUps(m.Raise(t, kAdvancedGroup, PortAlarm(rule), loc));
          continue;
        }
        const std::size_t root =
            m.Raise(t, kAdvancedGroup, RootAlarm(rule), loc);
        // Now and then the port alarm comes first: it waits for the root.
        const int64_t portAt = t - 3000 + static_cast<int64_t>(rng() % 18000);
        const std::size_t p =
            m.Raise(portAt, kAdvancedGroup, PortAlarm(rule), loc);
        if (rng() % 10 < 7) {
          m.FollowUps(m.Raise(t + rng() % 20000, kAdvancedGroup, NeAlarm(rule),
                              port(ne)));
        }
        if (rng() % 2 == 0) m.Ack(root, 2000 + rng() % 10000);
        m.Clear(root, 30000 + rng() % 60000);
        m.Clear(p, 40000 + rng() % 80000 + (t - portAt));
      } else {  // an alarm no rule names
        const int32_t alarm =
            static_cast<int32_t>(1 + rng() % kBackgroundIdentities);
        m.FollowUps(m.Raise(t, kBackgroundGroup, alarm, port(ne)));
      }
    }
    std::vector<StreamRecord> all = std::move(m.records());
    std::sort(all.begin(), all.end(),
              [](const StreamRecord& a, const StreamRecord& b) {
                return a.timeMs != b.timeMs ? a.timeMs < b.timeMs
                                            : a.order < b.order;
              });
    // Every rule has work to do: its identities are raised (at full size;
    // a tiny stream holds a few).
    std::set<std::pair<int32_t, int32_t>> raised;
    for (const StreamRecord& r : all)
      if (r.kind == 1) raised.insert({r.group, r.alarm});
    std::size_t covered = 0;
    for (int32_t a = 1; a <= kSimpleIdentities; ++a)
      covered += raised.count({kFrequencyGroup, a}) +
                 raised.count({kIntermittentGroup, a});
    for (int32_t r = 0; r < kAdvancedRules; ++r)
      covered += raised.count({kAdvancedGroup, RootAlarm(r)});
    if (!fmcc_bench::Tiny() &&
        covered != 2 * kSimpleIdentities + kAdvancedRules)
      Die("the stream raises the identities of only " +
          std::to_string(covered) + " rules");
    return all;
  }();
  return stream;
}

AlmRecordPtr MakeRecord(const StreamRecord& s) {
  AlmRecordPtr r(new AlmRecord_t);
  r->setKind(s.kind);
  r->setCsn(s.csn);
  r->setGroupId(s.group);
  r->setAlarmId(s.alarm);
  r->setNeType(s.neType);
  r->setSeverity(s.severity);
  r->setAckStatus(s.ackStatus);
  r->setClearStatus(s.clearStatus);
  r->setAckUtcTime(s.ackUtcTime);
  r->setLocation(s.location);
  r->setOccurTime(s.timeMs);
  return r;
}

// The stream as the host's fetches hand it out.
std::vector<std::list<AlmRecordPtr>> MakeBatches(
    const std::vector<StreamRecord>& stream) {
  std::vector<std::list<AlmRecordPtr>> batches;
  batches.reserve(stream.size() / kFetch + 1);
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (i % kFetch == 0) batches.emplace_back();
    batches.back().push_back(MakeRecord(stream[i]));
  }
  return batches;
}

Orvafm::RuleRestrict_t Vocabulary() {
  Orvafm::CRuleParser parser;
  const std::string path =
      std::string(FMCC_SOURCE_DIR) + "/config/rule-restriction.xml";
  if (parser.Init(path) != 33000)
    Die("cannot read " + path + ": " + parser.RestrictionError());
  Orvafm::RuleRestrict_t v;
  parser.LoadFormRestriction(v);
  return v;
}

// Advanced rule r: root (20, 3r+1); its port alarm (20, 3r+2) at the same
// location is attached to it, its NE alarm (20, 3r+3) on the same NE is
// attached to it; every fourth root has its severity raised to 1.
Orvafm::RuleFormal_t AdvancedRule(int32_t r) {
  Orvafm::RuleFormal_t f;
  f.ruleId = r + 1;
  f.priority = r % 5;
  f.load = 1;
  f.period = kPeriod;
  f.name = "link down " + std::to_string(r + 1);
  const int32_t alarms[] = {RootAlarm(r), PortAlarm(r), NeAlarm(r)};
  for (int32_t o = 0; o < 3; ++o) {
    Orvafm::RuleObject_t obj;
    obj.objectId = o + 1;
    obj.alarm = AlarmInfo_t(kAdvancedGroup, alarms[o]);
    f.content.objects.push_back(obj);
  }
  Orvafm::RuleCondition_t sameLocation;
  sameLocation.object1 = 1;
  sameLocation.object2 = 2;
  sameLocation.fieldId = 5;
  sameLocation.operationId = 1;
  f.content.conditions.push_back(sameLocation);
  Orvafm::RuleCondition_t sameNe = sameLocation;
  sameNe.object2 = 3;
  sameNe.propName1 = "NE";
  sameNe.propName2 = "NE";
  f.content.conditions.push_back(sameNe);
  for (int32_t o : {2, 3}) {
    Orvafm::RuleAction_t attach;
    attach.actionId = 2;
    attach.objectId = o;
    attach.value = "1";
    f.content.actions.push_back(attach);
  }
  if (r % 4 == 0) {
    Orvafm::RuleAction_t raise;
    raise.actionId = 3;
    raise.objectId = 1;
    raise.value = "1";
    f.content.actions.push_back(raise);
  }
  return f;
}

std::vector<Orvafm::SimpleCorRule> SimpleRules() {
  std::vector<Orvafm::SimpleCorRule> rules;
  for (int32_t kind : {1, 2}) {
    for (int32_t a = 1; a <= kSimpleIdentities; ++a) {
      Orvafm::SimpleCorRule s;
      s.RuleID = a;
      s.GroupID = kind == 1 ? kFrequencyGroup : kIntermittentGroup;
      s.AlarmID = a;
      s.Enabled = 1;
      s.Times = kTimes;
      s.SecondTimes = kSeconds;
      s.CorelationCategory = kind;
      rules.push_back(s);
    }
  }
  return rules;
}

const std::shared_ptr<const RuleSet>& TheRules() {
  static const std::shared_ptr<const RuleSet> rules = [] {
    std::list<Orvafm::RuleFormal_t> advanced;
    for (int32_t r = 0; r < kAdvancedRules; ++r)
      advanced.push_back(AdvancedRule(r));
    std::vector<std::string> skipped;
    auto set = RuleSet::Build(advanced, SimpleRules(), Vocabulary(),
                              fmengine::RuleSetOptions(), &skipped);
    if (!skipped.empty()) Die("a rule was left out: " + skipped.front());
    if (set->advancedCount() != static_cast<std::size_t>(kAdvancedRules) ||
        set->frequencyCount() != static_cast<std::size_t>(kSimpleIdentities) ||
        set->intermittentCount() != static_cast<std::size_t>(kSimpleIdentities))
      Die("the rule set does not hold every rule");
    return set;
  }();
  return rules;
}

// Engines whose output counts the records it is handed and drops them.
class Engines {
 public:
  Engines(int n, const std::shared_ptr<const RuleSet>& rules) {
    for (int e = 0; e < n; ++e) {
      EngineOptions o;
      o.engine = e;
      o.output = [this](std::list<AlmRecordPtr>& records) {
        out_ += records.size();
        records.clear();
      };
      engines_.push_back(std::make_unique<CorrelationEngine>(o));
      engines_.back()->SetRules(rules);
    }
  }
  CorrelationEngine& operator[](int e) { return *engines_[e]; }
  int size() const { return static_cast<int>(engines_.size()); }
  std::size_t out() const { return out_; }
  EngineStats Stats() const {
    EngineStats all;
    for (const auto& e : engines_) all.Add(e->Stats());
    return all;
  }

 private:
  std::vector<std::unique_ptr<CorrelationEngine>> engines_;
  std::size_t out_ = 0;
};

long Decided(const EngineStats& s, int32_t kind) {
  auto it = s.byKind.find(kind);
  return it == s.byKind.end() ? 0 : it->second.correlated;
}

void Stream(benchmark::State& state, int engineCount, bool withRules) {
  const std::vector<StreamRecord>& stream = TheStream();
  const std::shared_ptr<const RuleSet> rules =
      withRules ? TheRules() : RuleSet::Empty();
  EngineStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::list<AlmRecordPtr>> batches = MakeBatches(stream);
    auto engines = std::make_unique<Engines>(engineCount, rules);
    Router router(engineCount);
    router.SetRules(rules);
    std::vector<std::list<AlmRecordPtr>> parts(engineCount);
    state.ResumeTiming();

    for (auto& batch : batches) {
      while (!batch.empty()) {
        const int e = router.Route(*batch.front());
        parts[e].splice(parts[e].end(), batch, batch.begin());
      }
      for (int e = 0; e < engineCount; ++e)
        if (!parts[e].empty()) (*engines)[e].Process(&parts[e]);
    }
    for (int e = 0; e < engineCount; ++e) (*engines)[e].Finish();

    state.PauseTiming();
    stats = engines->Stats();
    if (engines->out() < stream.size()) {
      state.SkipWithError("the engines handed on fewer records than came in");
      break;
    }
    engines.reset();
    state.ResumeTiming();
  }
  // The rules did work: every kind decided for records of the stream.
  if (withRules && (Decided(stats, fmengine::kFrequencyRule) == 0 ||
                    Decided(stats, fmengine::kIntermittentRule) == 0 ||
                    Decided(stats, fmengine::kAdvancedRule) == 0))
    state.SkipWithError("a kind of rule decided nothing on the stream");
  state.counters["frequency_decided"] =
      static_cast<double>(Decided(stats, fmengine::kFrequencyRule));
  state.counters["intermittent_decided"] =
      static_cast<double>(Decided(stats, fmengine::kIntermittentRule));
  state.counters["advanced_decided"] =
      static_cast<double>(Decided(stats, fmengine::kAdvancedRule));
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(stream.size()));
}

// ------------------------------------------------------ threaded pipeline

// Settings of a run of its own, put back as they were afterwards.
class SettingsOverride {
 public:
  explicit SettingsOverride(
      std::vector<std::pair<std::string, std::string>> values) {
    OrvaSetting::Setting* s = OrvaSetting::Setting::instance();
    for (auto& [key, value] : values) {
      std::string old;
      const bool had = s->getParamValue(key, old) == 0;
      saved_.push_back({key, old, had});
      s->setParamValue(key, value);
    }
  }
  ~SettingsOverride() {
    OrvaSetting::Setting* s = OrvaSetting::Setting::instance();
    for (const auto& v : saved_) {
      if (v.had) {
        s->setParamValue(v.key, v.old);
      } else {
        s->eraseParam(v.key);
      }
    }
  }
  SettingsOverride(const SettingsOverride&) = delete;
  SettingsOverride& operator=(const SettingsOverride&) = delete;

 private:
  struct Saved {
    std::string key, old;
    bool had;
  };
  std::vector<Saved> saved_;
};

// The stream as a replay runs it: one reader thread routes the records and
// hands them to the engines' input buffers (CCorrelateBuff::AddInRecords,
// batches of 256 per engine), 5 engine threads fetch (200 at a time),
// correlate with the host's buffers (hold-back through AddCorrAlmCsn, the
// results to AddOutRecords) and 1 output thread takes the results and
// drops them. No database: the figure is the correlation's throughput, from
// the first record read to the last one dropped. The storm limit is set far
// above the stream so that no record bypasses correlation.
void Pipeline(benchmark::State& state, bool withRules) {
  constexpr int kEngineThreads = 5;
  constexpr std::size_t kReaderBatch = 256;
  const SettingsOverride settings(
      {{"/orva/ifms/system/BuffCntLimit", "100000000"},
       {"/orva/ifms/system/GetInBuffLimit", "200"},
       {"/orva/ifms/system/GetOutBuffLimit", "200"},
       {"/orva/ifms/correlation/EngineNum", std::to_string(kEngineThreads)}});
  const std::vector<StreamRecord>& stream = TheStream();
  const std::shared_ptr<const RuleSet> rules =
      withRules ? TheRules() : RuleSet::Empty();
  EngineStats stats;
  std::size_t out = 0, bypassed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Orvafm::CCorrelateBuff::Destroy();
    Orvafm::CCorrelateBuff* buffs[kEngineThreads];
    std::vector<std::unique_ptr<CorrelationEngine>> engines;
    for (int e = 0; e < kEngineThreads; ++e) {
      buffs[e] = Orvafm::CCorrelateBuff::Instance(e);
      EngineOptions o;
      o.engine = e;
      engines.push_back(std::make_unique<CorrelationEngine>(o));
      engines.back()->SetRules(rules);
    }
    std::vector<std::list<AlmRecordPtr>> batches = MakeBatches(stream);
    Router router(kEngineThreads);
    router.SetRules(rules);
    std::atomic<bool> enginesDone{false};
    out = bypassed = 0;
    state.ResumeTiming();

    std::vector<std::thread> threads;
    for (int e = 0; e < kEngineThreads; ++e) {
      threads.emplace_back([buff = buffs[e], &engine = *engines[e]] {
        std::list<AlmRecordPtr> in;
        for (;;) {
          buff->FetchInRecords(in);
          if (!in.empty()) {
            engine.Process(&in);
          } else if (buff->getExitFlag() && buff->GetInBuffSize() == 0) {
            engine.Finish();
            return;
          }
        }
      });
    }
    std::thread output([&out, &enginesDone] {
      std::list<AlmRecordPtr> got;
      for (;;) {
        const bool last = enginesDone.load();
        Orvafm::CCorrelateBuff::FetchOutRecords(got, true);
        out += got.size();
        const bool empty = got.empty();
        got.clear();
        if (last && empty) return;
      }
    });
    std::vector<std::list<AlmRecordPtr>> parts(kEngineThreads);
    auto hand = [&](int e) {
      const std::size_t n = parts[e].size();
      buffs[e]->AddInRecords(std::move(parts[e]));
      // Records that bypass correlation leave the list; the others stay in
      // it as empty handles.
      bypassed += n - parts[e].size();
      parts[e].clear();
    };
    for (auto& batch : batches) {
      while (!batch.empty()) {
        const int e = router.Route(*batch.front());
        parts[e].splice(parts[e].end(), batch, batch.begin());
        if (parts[e].size() >= kReaderBatch) hand(e);
      }
    }
    for (int e = 0; e < kEngineThreads; ++e)
      if (!parts[e].empty()) hand(e);
    for (int e = 0; e < kEngineThreads; ++e) {
      buffs[e]->setExitFlag(true);
      buffs[e]->WakeUpInThread();
    }
    for (auto& t : threads) t.join();
    enginesDone = true;
    buffs[0]->WakeUpOutThread();
    output.join();

    state.PauseTiming();
    stats = EngineStats();
    for (const auto& e : engines) stats.Add(e->Stats());
    engines.clear();
    Orvafm::CCorrelateBuff::Destroy();
    state.ResumeTiming();
    if (bypassed != 0 || out < stream.size()) {
      state.SkipWithError(
          bypassed != 0
              ? "records bypassed correlation: the storm limit is too low"
              : "fewer records came out than went in");
      break;
    }
  }
  if (withRules && (Decided(stats, fmengine::kFrequencyRule) == 0 ||
                    Decided(stats, fmengine::kIntermittentRule) == 0 ||
                    Decided(stats, fmengine::kAdvancedRule) == 0))
    state.SkipWithError("a kind of rule decided nothing on the stream");
  state.counters["records_out"] = static_cast<double>(out);
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(stream.size()));
}

// ------------------------------------------------------------- memory

std::size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

enum KeyKind { kFrequencyKey, kIntermittentKey, kEpisode };

// The records that open key i of `kind`, all within one window.
void KeyRecords(KeyKind kind, std::size_t i, std::list<AlmRecordPtr>* out) {
  StreamRecord s;
  s.timeMs = kEpochMs + static_cast<int64_t>(i / 10);  // 100 s in all
  s.csn = static_cast<int32_t>(i + 1);
  const int32_t identity = static_cast<int32_t>(i % kSimpleIdentities);
  const int ne = static_cast<int>(i / kSimpleIdentities);
  s.location = Location(ne, 1, 2, 3);
  switch (kind) {
    case kFrequencyKey:
    case kIntermittentKey:
      s.group = kind == kFrequencyKey ? kFrequencyGroup : kIntermittentGroup;
      s.alarm = identity + 1;
      out->push_back(MakeRecord(s));
      s.kind = 9;
      s.clearStatus = 1;
      s.timeMs += 1;
      out->push_back(MakeRecord(s));
      break;
    case kEpisode:
      s.group = kAdvancedGroup;
      s.alarm = RootAlarm(static_cast<int32_t>(i % kAdvancedRules));
      s.location = Location(static_cast<int>(i / kAdvancedRules), 1, 2, 3);
      out->push_back(MakeRecord(s));
      break;
  }
}

void Memory(benchmark::State& state, KeyKind kind) {
  const std::size_t keys = KeyCount();
  double bytesPerKey = 0;
  EngineStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    auto engines = std::make_unique<Engines>(1, TheRules());
    std::list<AlmRecordPtr> none;
    (*engines)[0].Process(&none);  // takes the rules
    const std::size_t before = HeapInUse();
    state.ResumeTiming();

    std::list<AlmRecordPtr> batch;
    for (std::size_t i = 0; i < keys; ++i) {
      KeyRecords(kind, i, &batch);
      if (batch.size() >= kFetch || i + 1 == keys)
        (*engines)[0].Process(&batch);
    }

    state.PauseTiming();
    bytesPerKey =
        (static_cast<double>(HeapInUse()) - static_cast<double>(before)) /
        static_cast<double>(keys);
    stats = engines->Stats();
    engines.reset();
    state.ResumeTiming();
  }
  const long open = kind == kEpisode ? stats.openEpisodes : stats.openKeys;
  if (open != static_cast<long>(keys))
    state.SkipWithError("the engine did not hold one open key per key fed");
  state.counters["bytes_per_key"] = bytesPerKey;
  state.counters["open"] = static_cast<double>(open);
  state.counters["tracked_alarms"] = static_cast<double>(stats.trackedAlarms);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys));
}

BENCHMARK_CAPTURE(Stream, rules_1, 1, true)
    ->Name(
        "engine/ours:1000_advanced_10000_simple_rules_1_engine/"
        "200k_records")
    ->Unit(benchmark::kMillisecond)
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK_CAPTURE(Stream, none_1, 1, false)
    ->Name("engine/base:no_rule_1_engine/200k_records")
    ->Unit(benchmark::kMillisecond)
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK_CAPTURE(Stream, rules_5, 5, true)
    ->Name(
        "engine/ours:1000_advanced_10000_simple_rules_5_engines/"
        "200k_records")
    ->Unit(benchmark::kMillisecond)
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK_CAPTURE(Stream, none_5, 5, false)
    ->Name("engine/base:no_rule_5_engines/200k_records")
    ->Unit(benchmark::kMillisecond)
    ->Apply(fmcc_bench::SeveralIterations);

BENCHMARK_CAPTURE(Pipeline, rules, true)
    ->Name(
        "engine_pipeline/ours:1000_advanced_10000_simple_rules/"
        "1_reader_5_engine_threads_1_output_200k_records")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK_CAPTURE(Pipeline, none, false)
    ->Name(
        "engine_pipeline/base:no_rule/"
        "1_reader_5_engine_threads_1_output_200k_records")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fmcc_bench::SeveralIterations);

BENCHMARK_CAPTURE(Memory, frequency, kFrequencyKey)
    ->Name("engine/mem:frequency_window/100k_keys")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memory, intermittent, kIntermittentKey)
    ->Name("engine/mem:intermittent_key/100k_keys")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memory, episode, kEpisode)
    ->Name("engine/mem:advanced_episode/100k_keys")
    ->Unit(benchmark::kMillisecond);

}  // namespace
