/*
 * Replays a recorded stream through several engines on one thread and gathers what they decide.
 * RunRulesTest notes each record in the Collector, puts it in the batch of the engine the Router
 * picks, and hands the batches on once enough records are pending. The engines' output callbacks
 * lead to Collector::Back, which matches records by address and keeps those with a result. Finish
 * must come after the last batch and before the final figures, or records still held would be
 * missing from them.
 */
#include "rules_test.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "fmcorr_engine/router.h"
#include "replay_csv.h"

namespace fmcorr {

namespace {

// Reads the system clock because the value can become a record's occurrence time; the length of
// the run is measured on the steady clock instead.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the engines hold of the run: the records handed to them and not
// yet back, and the decisions so far.
class Collector {
 public:
  explicit Collector(int engines) : lastLine_(engines, 0) {}

  // Must run before the engine gets the record, or Back would take it for one the engine made.
  void Sent(const AlmRecordPtr& record, long line) {
    inFlight_[record.get()] = InFlight{line, record};
  }

  // The records engine `e` hands on, in order.
  void Back(int e, const std::list<AlmRecordPtr>& records) {
    for (const AlmRecordPtr& r : records) {
      if (!r) continue;
      ++back_;
      long line = 0;
      auto f = inFlight_.find(r.get());
      if (f != inFlight_.end()) {
        line = f->second.line;
        inFlight_.erase(f);
      }
      const long after = line != 0 ? line : lastLine_[e];
      // Set before the result is tested, so a record without a decision still moves the position
      // for made records.
      if (line != 0) lastLine_[e] = line;
      if (r->getCorrelation().result == 0) continue;
      Entry d;
      d.order = {after, line == 0 ? 1 : 0, seq_++};
      d.decision.line = line;
      d.decision.csn = static_cast<int32_t>(r->getCsn());
      d.decision.kind = r->getKind();
      d.decision.occurMs = r->getOccurTime();
      d.decision.correlation = r->getCorrelation();
      decisions_.push_back(d);
    }
  }

  size_t kept() const { return inFlight_.size(); }
  long back() const { return back_; }

  // The decisions in the order of the stream.
  std::vector<RuleDecision> Decisions() {
    // Engines hand records on batch by batch, so the decisions arrive grouped by engine rather
    // than in stream order.
    std::stable_sort(
        decisions_.begin(), decisions_.end(),
        [](const Entry& a, const Entry& b) { return a.order < b.order; });
    std::vector<RuleDecision> out;
    out.reserve(decisions_.size());
    for (const Entry& d : decisions_) out.push_back(d.decision);
    return out;
  }

 private:
  struct InFlight {
    long line = 0;
    AlmRecordPtr record;  // keeps the address from being used again
  };
  struct Entry {
    // (line it follows, made by an engine, sequence handed on)
    std::tuple<long, int, long> order;
    RuleDecision decision;
  };

  std::unordered_map<const AlmRecord_t*, InFlight> inFlight_;
  std::vector<long> lastLine_;  // per engine: the last line handed on
  std::vector<Entry> decisions_;
  long seq_ = 0;
  long back_ = 0;  // records handed back
};

// The sample of RulesTestOptions::timeline at `atMs`.
TimelineSample DrySample(int64_t atMs, long records, long back,
                         const fmengine::EngineStats& s) {
  TimelineSample t;
  t.atMs = atMs;
  t.counters.read = records;
  t.counters.stored = back;
  TakeEngineFigures(s, &t.counters);
  return t;
}

}  // namespace

void StampOccurTime(AlmRecord_t* record, int64_t arrivalMs) {
  if (record->getOccurTime() == 0) record->setOccurTime(arrivalMs);
}

bool RunRulesTest(std::istream& in, const std::string& name,
                  std::shared_ptr<const fmengine::RuleSet> rules,
                  const RulesTestOptions& options, RulesTestResult* result,
                  std::string* error) {
  *result = RulesTestResult();
  const int k = options.engines;
  Collector collector(k);
  std::vector<std::unique_ptr<fmengine::CorrelationEngine>> engines;
  for (int e = 0; e < k; ++e) {
    fmengine::EngineOptions o;
    o.engine = e;
    // The collector is declared before the engines and so destroyed after them, which keeps this
    // reference valid for as long as an engine exists.
    o.output = [&collector, e](std::list<AlmRecordPtr>& records) {
      collector.Back(e, records);
    };
    if (options.explain) {
      const int32_t csn = options.explainCsn;
      o.explain = [result, csn](const fmengine::Explanation& x) {
        if (x.csn == csn) result->explanations.push_back(x);
      };
    }
    engines.push_back(std::make_unique<fmengine::CorrelationEngine>(o));
    engines.back()->SetRules(rules);
  }
  fmengine::Router router(k);
  router.SetRules(rules);

  std::vector<std::list<AlmRecordPtr>> batches(k);
  // INT64_MIN marks that no record has been read yet; a sample taken then gets time 0.
  size_t pending = 0;
  // The first record's time and the latest one's, for the timeline.
  int64_t firstMs = INT64_MIN, latestMs = 0;
  auto sample = [&] {
    if (options.timeline == nullptr) return;
    fmengine::EngineStats s;
    for (const auto& engine : engines) s.Add(engine->Stats());
    options.timeline->Add(
        DrySample(firstMs == INT64_MIN ? 0 : latestMs - firstMs,
                  result->records, collector.back(), s));
  };
  auto handOn = [&] {
    // The lists are not cleared here: Process has to leave its list empty, or the records would be
    // handed on again with the next batch.
    for (int e = 0; e < k; ++e)
      if (!batches[e].empty()) engines[e]->Process(&batches[e]);
    pending = 0;
    sample();
  };

  ReplayCsvReader reader(in);
  std::chrono::steady_clock::time_point start;
  for (bool done = false; !done;) {
    switch (reader.Next()) {
      case ReplayCsvReader::kRecord: {
        const ReplayRecord& rec = reader.record();
        if (result->records++ == 0) start = std::chrono::steady_clock::now();
        AlmRecordPtr r = ToAlmRecord(rec);
        StampOccurTime(r.get(), WallMs());
        if (firstMs == INT64_MIN) firstMs = latestMs = r->getOccurTime();
        // Time does not run backwards: occurrence times 1000, 4000, 3000 leave latestMs at 4000,
        // and a sample then stands at 3000.
        latestMs = std::max(latestMs, r->getOccurTime());
        // The increment is reached only when the CSN matches, so it counts every such record,
        // while the body runs for the first alone.
        if (options.explain && rec.csn == options.explainCsn &&
            result->explainRecords++ == 0) {
          result->explainGroup = rec.groupId;
          result->explainAlarm = rec.alarmId;
        }
        // Comes before the push_back, which moves r away; Route can still read the record, as the
        // move happens only inside push_back.
        collector.Sent(r, reader.lineNumber());
        batches[router.Route(*r)].push_back(std::move(r));
        // The limit holds for all engines together: with a batch of 256 and two engines, 200 and
        // 56 records may go out.
        if (++pending >= options.batch) handOn();
        break;
      }
      case ReplayCsvReader::kRefused:
        result->refused.push_back(reader.error());
        break;
      case ReplayCsvReader::kBadHeader:
        *error = name + ": " + reader.error();
        return false;
      case ReplayCsvReader::kEnd:
        if (!reader.headerSeen()) {
          *error = name + ": no header line (" + kReplayHeader + ")";
          return false;
        }
        done = true;
        break;
    }
  }
  // Without a record the start was never set, and the seconds would count from the clock's epoch.
  if (result->records == 0) start = std::chrono::steady_clock::now();
  // Hands on the last records, too few to have filled a batch.
  handOn();
  for (auto& engine : engines) engine->Finish();
  // A second sample, so that the timeline also shows what Finish brought back.
  sample();
  result->seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  for (const auto& engine : engines) result->stats.Add(engine->Stats());
  result->decisions = collector.Decisions();
  result->kept = static_cast<long>(collector.kept());
  return true;
}

}  // namespace fmcorr
