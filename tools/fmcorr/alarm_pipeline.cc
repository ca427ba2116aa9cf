#include "alarm_pipeline.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alarm_log_writer.h"
#include "commands.h"
#include "fm_correlate_common/correlate_buff.h"
#include "fmcorr_engine/correlation_engine.h"
#include "fmcorr_engine/router.h"
#include "fmhost/alm_record.h"
#include "fmhost/omc_alarm_sender.h"
#include "fmhost/orva_setting_op.h"
#include "fmhost/setting.h"
#include "fmhost/text_utils.h"
#include "set_aside_file.h"

namespace fmcorr {

namespace {

using Clock = std::chrono::steady_clock;
using Orvafm::CCorrelateBuff;

constexpr int kReceiverQueueLimit = 64;  // batches waiting per receiver
constexpr size_t kReaderBatch = 256;     // records per AddInRecords
constexpr size_t kStoreBatch = 1000;     // rows per transaction
constexpr std::chrono::milliseconds kForceAfter{20};

// Milliseconds since 1970 UTC.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const KeyedRecord* Keyed(const AlmRecordPtr& r) {
  return dynamic_cast<const KeyedRecord*>(r.get());
}

// CPU time the process has used, user and system, all threads.
double ProcessCpuSeconds() {
  struct rusage u;
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// A batch for one engine, handed from the reader to a receiver.
struct Batch {
  int engine;
  std::list<AlmRecordPtr> records;
};

class BatchQueue {
 public:
  void Push(Batch b) {
    std::unique_lock<std::mutex> l(mu_);
    notFull_.wait(l, [&] { return q_.size() < kReceiverQueueLimit; });
    q_.push_back(std::move(b));
    notEmpty_.notify_one();
  }
  // False once closed and empty.
  bool Pop(Batch* b) {
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return false;
    *b = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Batch> q_;
  bool closed_ = false;
};

// What the output stage does with a batch the database refuses.
//  - Rows refused for what they hold (AlarmLogWriter::Write) are set aside
//    when there is a set-aside file, and the rest of the batch is stored;
//    without a file they stay in the batch, which counts as refused.
//  - Without `hold`, a refused batch is tried `tries` times in all,
//    `firstPause` apart; then the run fails.
//  - With `hold`, it is tried again after `firstPause`, the pause doubling
//    up to `maxPause`, until the drain deadline (PipelineConfig::
//    drainRetryMs once the source has ended) or the run is abandoned.
struct StoreRetryPolicy {
  bool setAside = false;
  bool hold = false;
  int tries = 3;
  std::chrono::milliseconds firstPause{100};
  std::chrono::milliseconds maxPause{1000};

  static StoreRetryPolicy For(const PipelineConfig& cfg) {
    StoreRetryPolicy p;
    p.setAside = !cfg.setAsideFile.empty();
    p.hold = cfg.holdOnStoreFailure;
    return p;
  }
  // The pause after `refused` (1 or more) refused tries of a batch.
  std::chrono::milliseconds PauseAfter(int refused) const {
    if (!hold) return firstPause;
    std::chrono::milliseconds pause = firstPause;
    for (int i = 1; i < refused && pause < maxPause; ++i) pause *= 2;
    return std::min(pause, maxPause);
  }
};

class Pipeline {
 public:
  Pipeline(RecordSource& source, const PipelineConfig& cfg)
      : source_(source),
        cfg_(cfg),
        c_(cfg.counters != nullptr ? *cfg.counters : own_),
        retry_(StoreRetryPolicy::For(cfg)) {
    engines_ = std::clamp(cfg.engines, 1, 5);
    receivers_ = cfg.receivers > 0 ? std::min(cfg.receivers, engines_)
                                   : std::min(engines_, 2);
  }

  ~Pipeline() {
    // The engines go with the run: the counters keep their last figures.
    if (!engineObjs_.empty()) c_.SetCorrelationSource(nullptr, EngineFigures());
  }

  PipelineSummary Run();

 private:
  double Elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }
  std::shared_ptr<const fmengine::RuleSet> CurrentRules() const {
    std::shared_ptr<const fmengine::RuleSet> r;
    if (cfg_.rules) r = cfg_.rules();
    return r ? r : fmengine::RuleSet::Empty();
  }
  fmengine::EngineStats EngineFigures() const;
  void ReadSource();
  // Waits while the buffers hold backlogLimit records or more.
  void WaitForBacklog();
  // Refused batches are tried for drainRetryMs from now at most (or from
  // an earlier call).
  void StartDrainClock();
  void Receiver(int index);
  void Engine(int engine);
  void Output();
  // Stores rows_ (and sets aside refused_) as retry_ says; the batch is
  // then done and the source told, unless the run failed or gave up.
  void Flush();
  // Says once that the database file was found gone or broken.
  void NoteLoss();
  void Timer();
  void Tick();
  // A sample at `atSec` of the buffers in storm state `state` for
  // cfg_.timeline.
  void Sample(double atSec, int state);
  // `atSec` < 0: now.
  void Event(PipelineEvent e, double atSec = -1);
  void Fail(const std::string& why);
  // True once the run is to end at once (PipelineConfig::abandon); the first
  // call that sees it marks the run as given up.
  bool Abandoned();
  // Appends the refused rows to the set-aside file (AppendSetAside) and
  // counts them; `refused` is then empty. False with `error` when the file
  // cannot be written (`refused` is then as it was).
  bool SetAside(std::vector<AlarmLogWriter::Refusal>* refused,
                std::string* error);
  void Progress();
  unsigned long Total() const;

  RecordSource& source_;
  const PipelineConfig cfg_;
  PipelineCounters own_;
  PipelineCounters& c_;
  int engines_;
  int receivers_;
  Clock::time_point start_;
  PipelineSummary sum_;

  std::vector<std::unique_ptr<BatchQueue>> queues_;
  std::unique_ptr<AlarmLogWriter> writer_;
  const StoreRetryPolicy retry_;
  // The output thread's batch: rows to store, rows the table refused, and
  // the origins of the batch's records to tell the source of.
  std::vector<AlmRecordPtr> rows_;
  std::vector<AlarmLogWriter::Refusal> refused_;
  std::vector<RecordOrigin> done_;

  // Counters shared by the threads (the others are in c_).
  std::atomic<long> offered_{0}, processed_{0};
  std::vector<std::unique_ptr<fmengine::CorrelationEngine>> engineObjs_;
  // The rule sets the run has used, for the names of their rules.
  std::mutex rulesMu_;
  std::vector<std::shared_ptr<const fmengine::RuleSet>> usedRules_;
  std::atomic<bool> stopOutput_{false}, stopTimer_{false}, failed_{false};
  // Set when the output stage gave up on records the database refused
  // (failed_ is set too).
  std::atomic<bool> storeGaveUp_{false};
  // Once the source has ended: until when a refused batch is tried again
  // (nanoseconds of the steady clock).
  std::atomic<int64_t> drainDeadline_{INT64_MAX};
  // Records set aside so far that had an event of their own (output thread).
  static constexpr int kSetAsideEvents = 100;
  int setAsideEvents_ = 0;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::mutex eventMu_;  // guards sum_.events, the storm counters, fail text
  std::string failure_;
  int lastState_ = Orvafm::STORM_NORMAL;
  size_t alarmsSeen_ = 0;
  std::atomic<unsigned long> peak_{0};
};

unsigned long Pipeline::Total() const {
  return CCorrelateBuff::GetTotalInBuffSize() +
         CCorrelateBuff::GetOutBuffSize();
}

void Pipeline::Fail(const std::string& why) {
  std::lock_guard<std::mutex> l(eventMu_);
  if (failure_.empty()) failure_ = why;
  failed_ = true;
}

void Pipeline::Event(PipelineEvent e, double atSec) {
  e.atSec = atSec >= 0 ? atSec : Elapsed();
  char prefix[32];
  std::snprintf(prefix, sizeof(prefix), "%7.2fs ", e.atSec);
  e.text = prefix + e.text;
  {
    std::lock_guard<std::mutex> l(eventMu_);
    sum_.events.push_back(e);
  }
  if (cfg_.onEvent) {
    if (cfg_.live) std::fputs("\r\033[K", stdout);
    cfg_.onEvent(e.text);
  }
}

bool Pipeline::SetAside(std::vector<AlarmLogWriter::Refusal>* refused,
                        std::string* error) {
  std::vector<ReplayRecord> records;
  records.reserve(refused->size());
  for (const auto& r : *refused) records.push_back(FromAlmRecord(*r.record));
  bool converted = false;
  if (!AppendSetAside(cfg_.setAsideFile, records, &converted, error))
    return false;
  for (const auto& r : *refused) {
    ++c_.setAside;
    // The first records are listed; a rewrite of the file is always told.
    const bool listed = setAsideEvents_ < kSetAsideEvents;
    if (listed || converted) {
      if (listed) ++setAsideEvents_;
      PipelineEvent e;
      e.what = "row_set_aside";
      e.total = Total();
      e.text = "tbl_alarm_log refuses the record of csn " +
               std::to_string(r.record->getCsn()) + " (" + r.why +
               "); set aside in " + cfg_.setAsideFile;
      if (converted)
        e.text +=
            " (the file was rewritten with the time column: its earlier "
            "lines have an empty time)";
      converted = false;
      if (listed && setAsideEvents_ == kSetAsideEvents)
        e.text += " (further set-aside records are counted, not listed)";
      Event(e);
    }
  }
  refused->clear();
  return true;
}

void Pipeline::Progress() {
  if (!cfg_.live) return;
  const double t = Elapsed();
  const long stored = c_.stored.load();
  std::printf(
      "\r\033[K%7.2fs  in %ld  stored %ld  %.0f/s  buffers in %u "
      "out %u  state %d",
      t, offered_.load() + c_.bypassed.load(), stored, t > 0 ? stored / t : 0.0,
      CCorrelateBuff::GetTotalInBuffSize(), CCorrelateBuff::GetOutBuffSize(),
      static_cast<int>(CCorrelateBuff::GetStormState()));
  std::fflush(stdout);
}

void Pipeline::Tick() {
  // The tick's events and its sample have the same time.
  const double at = Elapsed();
  CCorrelateBuff::FreshBufferSize();
  const unsigned long total = Total();
  if (total > peak_.load()) peak_ = total;
  const int state = static_cast<int>(CCorrelateBuff::GetStormState());
  if (state != lastState_) {
    static const char* const kNames[] = {"", "normal", "storm on",
                                         "storm ending"};
    PipelineEvent e;
    e.what = "storm_state";
    e.state = state;
    e.total = total;
    e.text = "storm state " + std::to_string(state) + " (" +
             kNames[state >= 1 && state <= 3 ? state : 0] +
             "): " + std::to_string(total) + " records in the buffers, limit " +
             std::to_string(sum_.buffCntLimit);
    if (state == Orvafm::STORM_ON) {
      std::lock_guard<std::mutex> l(eventMu_);
      ++sum_.stormEpisodes;
      ++c_.stormEpisodes;
    }
    lastState_ = state;
    Event(e, at);
  }
  // The buffers tell the management centre through the host's sender; store
  // what it was told as the management centre's own alarm record.
  const std::vector<int> sent = OMCAlarmSender::instance()->history();
  for (; alarmsSeen_ < sent.size(); ++alarmsSeen_) {
    const bool raised = sent[alarmsSeen_] == 1;
    int neType = 0;
    COrvaSettingOP::instance()->getOMCNeType(neType);
    auto* a = new AlmRecord_t;
    a->setKind(raised ? kAlmKindNew : kAlmKindClear);
    a->setCsn(0);
    a->setGroupId(0);
    a->setAlarmId(OMCAlarmSender::instance()->getRptBufBlkAlmID());
    a->setNeType(neType);
    a->setSeverity(1);
    a->setClearStatus(raised ? 0 : 1);
    a->setLocation("BufferTotal=" + std::to_string(total));
    CCorrelateBuff::AddOutRecords({AlmRecordPtr(a)});
    ++c_.bufferAlarmRecords;
    c_.bufferBlocked = raised;
    PipelineEvent e;
    e.what = "buffer_alarm";
    e.raised = raised;
    e.total = total;
    e.text = std::string("buffer-blocked alarm ") +
             (raised ? "raised" : "cleared") + ": " + std::to_string(total) +
             " records in the buffers, " +
             (raised ? "high water mark " + std::to_string(sum_.highWaterMark)
                     : "low water mark " + std::to_string(sum_.lowWaterMark));
    {
      std::lock_guard<std::mutex> l(eventMu_);
      ++(raised ? sum_.alarmsRaised : sum_.alarmsCleared);
    }
    Event(e, at);
  }
  if (cfg_.timeline != nullptr) Sample(at, state);
  // Let engines that wait on an empty buffer end their holds.
  for (int e = 0; e < engines_; ++e)
    CCorrelateBuff::Instance(e)->WakeUpInThread();
  Progress();
}

void Pipeline::Sample(double atSec, int state) {
  TimelineSample t;
  t.atMs = static_cast<int64_t>(atSec * 1000);
  t.total = Total();
  for (int e = 0; e < engines_ && e < kTimelineMaxEngines; ++e)
    t.engineIn[e] = CCorrelateBuff::Instance(e)->GetInBuffSize();
  t.out = CCorrelateBuff::GetOutBuffSize();
  t.stormState = state;
  t.bufferAlarm = c_.bufferBlocked;
  TimelineCounters& c = t.counters;
  c.read = c_.read;
  c.stored = c_.stored;
  c.bypassed = c_.bypassed;
  TakeEngineFigures(EngineFigures(), &c);
  cfg_.timeline->Add(t);
}

void Pipeline::Timer() {
  std::unique_lock<std::mutex> l(timerMu_);
  while (!stopTimer_) {
    timerCv_.wait_for(l, std::chrono::milliseconds(cfg_.freshMs),
                      [&] { return stopTimer_.load(); });
    if (stopTimer_) break;
    l.unlock();
    Tick();
    l.lock();
  }
}

void Pipeline::Receiver(int index) {
  Batch b;
  while (queues_[index]->Pop(&b)) {
    const long n = static_cast<long>(b.records.size());
    // Handed over: the buffer moves the handles in (those that skip
    // correlation leave the list, the others stay as empty handles).
    CCorrelateBuff::Instance(b.engine)->AddInRecords(std::move(b.records));
    const long kept = static_cast<long>(b.records.size());
    c_.bypassed += n - kept;
    offered_ += kept;
  }
}

void Pipeline::Engine(int engine) {
  CCorrelateBuff* buff = CCorrelateBuff::Instance(engine);
  fmengine::CorrelationEngine& eng = *engineObjs_[engine];
  const fmengine::RuleSet* current = nullptr;
  Clock::time_point budget = Clock::now();
  // The engine's clock at its last record, and when that was.
  int64_t lastClock = INT64_MIN;
  Clock::time_point lastAt = Clock::now();
  std::list<AlmRecordPtr> in;
  for (;;) {
    buff->FetchInRecords(in);
    std::shared_ptr<const fmengine::RuleSet> rules = CurrentRules();
    if (rules.get() != current) {
      current = rules.get();
      eng.SetRules(std::move(rules));
    }
    const Clock::time_point now = Clock::now();
    const long n = static_cast<long>(in.size());
    if (n > 0) {
      eng.Process(&in);
      lastClock = eng.clock();
      lastAt = now;
    } else if (cfg_.clockFollowsWall && lastClock != INT64_MIN) {
      eng.AdvanceClock(
          lastClock +
          std::chrono::duration_cast<std::chrono::milliseconds>(now - lastAt)
              .count());
    }
    processed_ += n;
    if (cfg_.engineRate > 0 && n > 0) {
      // The engine's capacity: so many records a second.
      budget = std::max(budget, now) +
               std::chrono::microseconds(
                   static_cast<int64_t>(n * 1000000 / cfg_.engineRate));
      std::this_thread::sleep_until(budget);
    }
    if (buff->getExitFlag() && n == 0 && buff->GetInBuffSize() == 0) {
      // The stream has ended: what the engine holds goes on now.
      eng.Finish();
      break;
    }
  }
}

fmengine::EngineStats Pipeline::EngineFigures() const {
  fmengine::EngineStats s;
  for (const auto& e : engineObjs_) s.Add(e->Stats());
  return s;
}

void Pipeline::NoteLoss() {
  if (!writer_->lost() || c_.databaseLost) return;
  c_.storedLost = writer_->storedLost();
  c_.databaseLost = true;
  PipelineEvent e;
  e.what = "database_lost";
  e.total = Total() + rows_.size() + refused_.size();
  e.text = writer_->lostWhy() + "; holding " +
           std::to_string(rows_.size() + refused_.size()) +
           " records, and every record from now on, until the stop";
  Event(e);
}

void Pipeline::Flush() {
  if (rows_.empty() && refused_.empty()) return;
  if (cfg_.ruleAlarms != nullptr) cfg_.ruleAlarms->Add(rows_);
  // Every row of the batch is done once the loop below ends well.
  done_.clear();
  for (const AlmRecordPtr& r : rows_)
    if (const KeyedRecord* k = Keyed(r))
      if (k->origin.conn != 0) done_.push_back(k->origin);
  std::string error;
  int refusedTries = 0;
  for (;; ++refusedTries) {
    long stored = 0, duplicates = 0;
    bool ok = rows_.empty() ||
              writer_->Write(&rows_, &refused_, &stored, &duplicates, &error);
    c_.stored += stored;
    NoteLoss();
    c_.duplicates += duplicates;
    // Rows the table refuses for what they hold would be refused on every
    // try: they are set aside in the file for the operator (or, without
    // one, held like the rest until the database takes them).
    if (!refused_.empty()) {
      if (!retry_.setAside) {
        for (auto& r : refused_) rows_.push_back(std::move(r.record));
        if (ok) error = refused_.back().why;
        refused_.clear();
        ok = false;
      } else if (!SetAside(&refused_, &error)) {
        ok = false;
      }
    }
    if (ok) break;
    ++c_.writeErrors;
    if (!retry_.hold) {
      if (refusedTries + 1 >= retry_.tries) {
        Fail("cannot store into tbl_alarm_log: " + error);
        return;
      }
      std::this_thread::sleep_for(retry_.PauseAfter(refusedTries + 1));
      continue;
    }
    if (refusedTries == 0) {
      c_.storeFailing = true;
      PipelineEvent e;
      e.what = "store_failing";
      e.total = Total() + rows_.size() + refused_.size();
      e.text = "the database refuses tbl_alarm_log rows (" + error +
               "); holding " + std::to_string(rows_.size() + refused_.size()) +
               " records and trying again";
      Event(e);
    }
    const int64_t deadline = drainDeadline_.load();
    const int64_t now = Clock::now().time_since_epoch().count();
    if (Abandoned()) return;
    // A lost file does not come back: once the source has ended there is
    // nothing to wait for.
    if (now >= deadline || (writer_->lost() && deadline != INT64_MAX)) {
      std::lock_guard<std::mutex> l(eventMu_);
      if (failure_.empty()) failure_ = error;
      storeGaveUp_ = true;
      failed_ = true;
      return;
    }
    const auto left = std::chrono::nanoseconds(deadline - now);
    std::this_thread::sleep_for(std::min<Clock::duration>(
        retry_.PauseAfter(refusedTries + 1),
        std::max<Clock::duration>(left, Clock::duration(0))));
  }
  if (!done_.empty()) source_.Done(done_);
  if (refusedTries > 0 && retry_.hold) {
    c_.storeFailing = false;
    PipelineEvent e;
    e.what = "store_recovered";
    e.total = Total();
    e.text = "tbl_alarm_log takes rows again after " +
             std::to_string(refusedTries) + " refused tries";
    Event(e);
  }
}

void Pipeline::Output() {
  rows_.reserve(kStoreBatch * 2);
  std::list<AlmRecordPtr> out;
  Clock::time_point lastFetch = Clock::now();
  Clock::time_point lastCheck = Clock::now();
  for (;;) {
    CCorrelateBuff::FetchOutRecords(out, false);
    if (out.empty()) {
      // Fewer than the fetch threshold wait: take them once the buffer has
      // been quiet a moment, or at the end. Only this thread takes from the
      // buffer, so a forced fetch of a non-empty buffer does not wait.
      const bool stopping = stopOutput_.load();
      if (CCorrelateBuff::GetOutBuffSize() > 0 &&
          (stopping || Clock::now() - lastFetch >= kForceAfter))
        CCorrelateBuff::FetchOutRecords(out, true);
    }
    if (!out.empty()) {
      lastFetch = Clock::now();
      for (AlmRecordPtr& r : out) rows_.push_back(std::move(r));
      out.clear();
      if (rows_.size() >= kStoreBatch ||
          CCorrelateBuff::GetOutBuffSize() < kStoreBatch)
        Flush();
      if (failed_ || Abandoned()) return;
      continue;
    }
    Flush();
    if (failed_ || Abandoned()) return;
    if (stopOutput_ && CCorrelateBuff::GetOutBuffSize() == 0) return;
    // While nothing comes, the file is looked at now and then, so that a
    // database deleted under an idle service shows at once.
    if (Clock::now() - lastCheck >= std::chrono::seconds(1)) {
      lastCheck = Clock::now();
      writer_->CheckFile();
      NoteLoss();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Pipeline::ReadSource() {
  std::vector<std::list<AlmRecordPtr>> batches(engines_);
  auto hand = [&](int e) {
    if (batches[e].empty()) return;
    queues_[e % receivers_]->Push({e, std::move(batches[e])});
    batches[e].clear();
  };
  auto handAll = [&] {
    for (int e = 0; e < engines_; ++e) hand(e);
  };
  ReplayRecord rec;
  int64_t due = 0;
  std::string error;
  fmengine::Router router(
      engines_, fmengine::RuleSetOptions::FromSettings().maxTrackedAlarms);
  const fmengine::RuleSet* routing = nullptr;
  long sinceRules = 0;
  auto takeRules = [&] {
    sinceRules = 0;
    std::shared_ptr<const fmengine::RuleSet> r = CurrentRules();
    if (r.get() == routing) return;
    routing = r.get();
    {
      std::lock_guard<std::mutex> l(rulesMu_);
      usedRules_.push_back(r);
    }
    router.SetRules(std::move(r));
  };
  takeRules();
  for (;;) {
    if (failed_ || Abandoned()) {
      // Given up: what the source still hands out is counted as read (and
      // so as not stored), never offered.
      while (storeGaveUp_) {
        const RecordSource::Status rest = source_.Next(&rec, &due, &error);
        if (rest == RecordSource::kEnd || rest == RecordSource::kFatal) break;
        if (rest == RecordSource::kRecord) {
          ++sum_.read;
          ++c_.read;
        }
      }
      break;
    }
    const RecordSource::Status st = source_.Next(&rec, &due, &error);
    if (st == RecordSource::kEnd) break;
    if (st == RecordSource::kFatal) {
      Fail(error);
      break;
    }
    if (st == RecordSource::kRefused) {
      sum_.refused.push_back(error);
      continue;
    }
    if (st == RecordSource::kIdle) {
      handAll();
      WaitForBacklog();
      takeRules();
      continue;
    }
    const auto at = start_ + std::chrono::microseconds(due);
    if (at > Clock::now()) {
      handAll();
      std::this_thread::sleep_until(at);
    }
    if (++sinceRules >= static_cast<long>(kReaderBatch)) takeRules();
    RecordOrigin origin = source_.LastOrigin();
    AlmRecordPtr a;
    if (origin.conn != 0 || origin.stream) {
      auto* k = new KeyedRecord;
      FillAlmRecord(rec, k);
      k->origin = std::move(origin);
      a = AlmRecordPtr(k);
    } else {
      a = ToAlmRecord(rec);
    }
    // A record without a time of its own takes the time it arrived.
    if (a->getOccurTime() == 0) a->setOccurTime(WallMs());
    const int e = router.Route(*a);
    batches[e].push_back(std::move(a));
    ++sum_.read;
    ++c_.read;
    if (batches[e].size() >= kReaderBatch) {
      hand(e);
      WaitForBacklog();
    }
  }
  handAll();
}

void Pipeline::WaitForBacklog() {
  if (cfg_.backlogLimit == 0) return;
  while (!failed_ && !Abandoned() && Total() >= cfg_.backlogLimit) {
    if (source_.StopRequested()) StartDrainClock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Pipeline::StartDrainClock() {
  const int64_t at =
      (Clock::now() + std::chrono::milliseconds(std::max(cfg_.drainRetryMs, 0)))
          .time_since_epoch()
          .count();
  int64_t was = drainDeadline_.load();
  while (at < was && !drainDeadline_.compare_exchange_weak(was, at)) {
  }
}

bool Pipeline::Abandoned() {
  if (cfg_.abandon == nullptr || !cfg_.abandon->load()) return false;
  if (!storeGaveUp_) {
    std::lock_guard<std::mutex> l(eventMu_);
    if (failure_.empty())
      failure_ = "the stop was forced before the drain ended";
    storeGaveUp_ = true;
    failed_ = true;
  }
  return true;
}

PipelineSummary Pipeline::Run() {
  std::map<std::string, std::string> sys;
  OrvaSetting::Setting::instance()->getGroupParams("/orva/ifms/system", sys);
  auto limit = [&](const char* key, unsigned def) {
    auto it = sys.find(key);
    if (sys.empty()) return def;
    return it == sys.end() ? 0u
                           : static_cast<unsigned>(LenientToInt32(it->second));
  };
  sum_.buffCntLimit = limit("BuffCntLimit", 100000);
  sum_.getInBuffLimit = limit("GetInBuffLimit", 200);
  sum_.getOutBuffLimit = limit("GetOutBuffLimit", 200);
  sum_.highWaterMark = static_cast<unsigned>(sum_.buffCntLimit * 0.8);
  sum_.lowWaterMark = static_cast<unsigned>(sum_.buffCntLimit * 0.3);
  sum_.engines = engines_;

  writer_ = std::make_unique<AlarmLogWriter>(cfg_.command);
  sum_.runId = writer_->runId();
  c_.runId = sum_.runId;

  OMCAlarmSender::instance()->clearHistory();
  for (int e = 0; e < engines_; ++e) CCorrelateBuff::Instance(e);
  for (int e = 0; e < engines_; ++e) {
    fmengine::EngineOptions eo;
    eo.engine = e;
    engineObjs_.push_back(std::make_unique<fmengine::CorrelationEngine>(eo));
  }
  c_.SetCorrelationSource([this] { return EngineFigures(); });
  start_ = Clock::now();
  const double cpuAtStart = ProcessCpuSeconds();
  for (int r = 0; r < receivers_; ++r)
    queues_.push_back(std::make_unique<BatchQueue>());

  std::vector<std::thread> receivers, engines;
  for (int r = 0; r < receivers_; ++r)
    receivers.emplace_back([this, r] { Receiver(r); });
  for (int e = 0; e < engines_; ++e)
    engines.emplace_back([this, e] { Engine(e); });
  std::thread output([this] { Output(); });
  std::thread timer([this] { Timer(); });

  if (cfg_.onStarted) {
    try {
      cfg_.onStarted();
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }
  if (!failed_) ReadSource();
  StartDrainClock();
  for (auto& q : queues_) q->Close();
  for (auto& t : receivers) t.join();

  // Every record offered to an engine is worked off before the engines are
  // told to stop (they then release what they hold).
  while (!failed_ && !Abandoned() && processed_.load() < offered_.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int e = 0; e < engines_; ++e) {
    CCorrelateBuff::Instance(e)->setExitFlag(true);
    CCorrelateBuff::Instance(e)->WakeUpInThread();
  }
  for (auto& t : engines) t.join();

  // The output buffer is drained while the timer still watches the totals;
  // then the last ticks see the empty buffers (the storm ends, the buffer
  // alarm is cleared) and what they add is stored too.
  while (!failed_ && !Abandoned() && CCorrelateBuff::GetOutBuffSize() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard<std::mutex> l(timerMu_);
    stopTimer_ = true;
    timerCv_.notify_all();
  }
  timer.join();
  Tick();
  Tick();
  stopOutput_ = true;
  CCorrelateBuff::Instance(0)->WakeUpOutThread();
  output.join();
  // The last sample: the buffers empty, everything stored counted.
  if (cfg_.timeline != nullptr) Sample(Elapsed(), lastState_);
  if (cfg_.live) std::fputs("\r\033[K", stdout);

  sum_.seconds = Elapsed();
  sum_.cpuSeconds = ProcessCpuSeconds() - cpuAtStart;
  if (cfg_.destroyBuffers) CCorrelateBuff::Destroy();
  if (!failed_) {
    // A file lost after the last batch is lost all the same.
    writer_->CheckFile();
  }
  sum_.storedLost = writer_->storedLost();
  if (storeGaveUp_) {
    // The table cannot be asked; every committed batch was counted, and
    // those committed into a lost file counted back.
    sum_.stored = c_.stored - writer_->storedLost();
    sum_.storeError = failure_;
  } else if (failed_) {
    throw CommandError(failure_);
  } else if (writer_->lost()) {
    sum_.stored = c_.stored - writer_->storedLost();
    sum_.storeError = writer_->lostWhy();
  } else {
    sum_.stored = writer_->CountRows();
  }
  sum_.bufferAlarmRecords = c_.bufferAlarmRecords;
  sum_.setAside = c_.setAside;
  sum_.duplicates = c_.duplicates;
  if (sum_.setAside > 0) sum_.setAsideFile = cfg_.setAsideFile;
  sum_.bypassed = c_.bypassed;
  sum_.correlation = EngineFigures();
  for (const auto& [kind, f] : sum_.correlation.byKind) {
    sum_.generated += f.generated;
    sum_.held += f.held;
    sum_.released += f.released;
    sum_.correlated += f.correlated;
  }
  for (const auto& [key, f] : sum_.correlation.byRule) {
    std::string name;
    for (auto it = usedRules_.rbegin(); it != usedRules_.rend() && name.empty();
         ++it)
      name = (*it)->RuleName(key.first, key.second);
    sum_.ruleNames[key] = name;
  }
  sum_.peakTotal = peak_;
  writer_.reset();
  return sum_;
}

}  // namespace

fmengine::EngineStats PipelineCounters::Correlation() const {
  // Called under the lock, so that the source is not taken away (and the
  // engines it reads destroyed) meanwhile.
  std::lock_guard<std::mutex> l(correlationMu_);
  if (!correlationSource_) return correlationLast_;
  return correlationSource_();
}

void PipelineCounters::SetCorrelationSource(
    std::function<fmengine::EngineStats()> source,
    const fmengine::EngineStats& last) {
  std::lock_guard<std::mutex> l(correlationMu_);
  correlationSource_ = std::move(source);
  correlationLast_ = last;
}

unsigned long DefaultBacklogLimit() {
  return 2ul *
         static_cast<unsigned long>(std::max(
             0, OrvaSetting::Setting::instance()->getParamValueWithDefault(
                    "/orva/ifms/system/BuffCntLimit", 100000)));
}

PipelineSummary RunPipeline(RecordSource& source,
                            const PipelineConfig& config) {
  Pipeline r(source, config);
  return r.Run();
}

}  // namespace fmcorr
