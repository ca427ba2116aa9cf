// The buffer pipeline end to end: 4 receiver threads create alarm records
// and hand them in batches of 100 to 5 engines (batch k of a receiver to
// engine k % 5); each engine thread takes what its input buffer holds and
// passes it on to the one output buffer; 1 output thread takes the records
// out and drops them. 2 million records; the figure is records per second
// from the first record created to the last one dropped.
//
// Ours: CCorrelateBuff (AddInRecords, FetchInRecords, AddOutRecords,
// FetchOutRecords) with its default limits (at most 200 records per fetch);
// receivers and engines hand their batches over (the moving forms), as the
// baselines move their handles.
// Baselines in the same shape and with the same fetch limit, as a user would
// build them: std::mutex + std::condition_variable + std::deque of
// std::shared_ptr<AlmRecord_t>; and moodycamel's BlockingConcurrentQueue.
// The limit: one thread creating the same records as handles, splicing
// them from list to list in the same batch sizes, and dropping them.
#include <benchmark/benchmark.h>
#include <blockingconcurrentqueue.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fm_correlate_common/correlate_buff.h"
#include "fmhost/alm_record.h"
#include "fmhost/setting.h"

namespace {

constexpr int kReceivers = 4;
constexpr int kEngines = 5;
constexpr std::size_t kBatch = 100;
constexpr std::size_t kFetchLimit = 200;

std::size_t RecordCount() { return fmcc_bench::Size(2000000, 2000); }
std::size_t PerReceiver() { return RecordCount() / kReceivers; }

// Record i of receiver r, as a receiver fills it in.
void Fill(AlmRecord_t& a, int r, std::size_t i) {
  a.setKind(1);
  a.setCsn(static_cast<long>(r * PerReceiver() + i + 1));
  a.setGroupId(static_cast<long>(1 + i % 12));
  a.setAlarmId(static_cast<long>(1000 + i % 4000));
  a.setNeType(static_cast<long>(10 + i % 30));
  a.setSeverity(static_cast<char>(1 + i % 4));
  a.setLocation("NE=ne-" + std::to_string(i % 5000) +
                ", Rack=1, Shelf=2, Slot=" + std::to_string(i % 18));
}

// ---------------------------------------------------------------- ours

void Ours(benchmark::State& state) {
  OrvaSetting::Setting::instance()->setParamValue(
      "/orva/ifms/correlation/EngineNum", std::to_string(kEngines));
  const std::size_t total = PerReceiver() * kReceivers;
  for (auto _ : state) {
    Orvafm::CCorrelateBuff::Destroy();
    Orvafm::CCorrelateBuff* buffs[kEngines];
    for (int e = 0; e < kEngines; ++e)
      buffs[e] = Orvafm::CCorrelateBuff::Instance(e);

    std::vector<std::thread> threads;
    for (int e = 0; e < kEngines; ++e) {
      threads.emplace_back([buff = buffs[e]] {
        std::list<AlmRecordPtr> in;
        for (;;) {
          buff->FetchInRecords(in);
          if (in.empty()) {
            if (buff->getExitFlag()) return;
            continue;
          }
          // The engine hands its batch on; the nodes come back refilled by
          // the next fetch.
          Orvafm::CCorrelateBuff::AddOutRecords(std::move(in));
        }
      });
    }
    std::thread output([total] {
      std::list<AlmRecordPtr> out;
      std::size_t seen = 0;
      while (seen < total) {
        Orvafm::CCorrelateBuff::FetchOutRecords(out, true);
        seen += out.size();
      }
      out.clear();
    });
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([r, &buffs] {
        // The batch is handed over, and its list is kept from batch to
        // batch, as the baselines keep their vector: each (now empty) handle
        // in it is replaced by the next record's.
        std::list<AlmRecordPtr> batch(kBatch);
        for (std::size_t i = 0, k = 0; i < PerReceiver(); ++k) {
          const std::size_t n = std::min(kBatch, PerReceiver() - i);
          batch.resize(n);
          for (AlmRecordPtr& h : batch) {
            h = AlmRecordPtr(new AlmRecord_t);
            Fill(*h, r, i++);
          }
          buffs[(r + k) % kEngines]->AddInRecords(std::move(batch));
        }
      });
    }
    for (auto& t : receivers) t.join();
    output.join();
    for (int e = 0; e < kEngines; ++e) {
      buffs[e]->setExitFlag(true);
      buffs[e]->WakeUpInThread();
    }
    for (auto& t : threads) t.join();
  }
  Orvafm::CCorrelateBuff::Destroy();
  state.SetItemsProcessed(state.iterations() * total);
}

// ------------------------------------------------- mutex + deque baseline

using Shared = std::shared_ptr<AlmRecord_t>;

class LockedQueue {
 public:
  void Push(std::vector<Shared>& batch) {
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& r : batch) q_.push_back(std::move(r));
    }
    batch.clear();
    cv_.notify_one();
  }
  // Waits for records (or the stop flag); moves at most `limit` into `out`.
  void Pop(std::vector<Shared>& out, std::size_t limit) {
    out.clear();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return !q_.empty() || stop_; });
    while (!q_.empty() && out.size() < limit) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Shared> q_;
  bool stop_ = false;
};

void MutexDeque(benchmark::State& state) {
  const std::size_t total = PerReceiver() * kReceivers;
  for (auto _ : state) {
    LockedQueue in[kEngines];
    LockedQueue out;
    std::vector<std::thread> threads;
    for (int e = 0; e < kEngines; ++e) {
      threads.emplace_back([&in, &out, e] {
        std::vector<Shared> got;
        for (;;) {
          in[e].Pop(got, kFetchLimit);
          if (got.empty()) return;  // stopped
          out.Push(got);
        }
      });
    }
    std::thread output([&out, total] {
      std::vector<Shared> got;
      std::size_t seen = 0;
      while (seen < total) {
        out.Pop(got, kFetchLimit);
        seen += got.size();
      }
    });
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([r, &in] {
        std::vector<Shared> batch;
        for (std::size_t i = 0, k = 0; i < PerReceiver(); ++k) {
          for (std::size_t n = 0; n < kBatch && i < PerReceiver(); ++n, ++i) {
            auto a = std::make_shared<AlmRecord_t>();
            Fill(*a, r, i);
            batch.push_back(std::move(a));
          }
          in[(r + k) % kEngines].Push(batch);
        }
      });
    }
    for (auto& t : receivers) t.join();
    output.join();
    for (auto& q : in) q.Stop();
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * total);
}

// ---------------------------------------------------- moodycamel baseline

void Moodycamel(benchmark::State& state) {
  const std::size_t total = PerReceiver() * kReceivers;
  for (auto _ : state) {
    std::vector<std::unique_ptr<moodycamel::BlockingConcurrentQueue<Shared>>>
        in;
    for (int e = 0; e < kEngines; ++e)
      in.emplace_back(new moodycamel::BlockingConcurrentQueue<Shared>);
    moodycamel::BlockingConcurrentQueue<Shared> out;
    std::vector<std::thread> threads;
    for (int e = 0; e < kEngines; ++e) {
      threads.emplace_back([&in, &out, e] {
        Shared got[kFetchLimit];
        for (;;) {
          const std::size_t n = in[e]->wait_dequeue_bulk(got, kFetchLimit);
          // An empty handle, queued after the last record, stops the engine.
          if (!got[n - 1]) {
            out.enqueue_bulk(std::make_move_iterator(got), n - 1);
            return;
          }
          out.enqueue_bulk(std::make_move_iterator(got), n);
        }
      });
    }
    std::thread output([&out, total] {
      Shared got[kFetchLimit];
      std::size_t seen = 0;
      while (seen < total) {
        const std::size_t n = out.wait_dequeue_bulk(got, kFetchLimit);
        for (std::size_t k = 0; k < n; ++k) got[k].reset();
        seen += n;
      }
    });
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([r, &in] {
        Shared batch[kBatch];
        for (std::size_t i = 0, k = 0; i < PerReceiver(); ++k) {
          std::size_t n = 0;
          for (; n < kBatch && i < PerReceiver(); ++n, ++i) {
            batch[n] = std::make_shared<AlmRecord_t>();
            Fill(*batch[n], r, i);
          }
          in[(r + k) % kEngines]->enqueue_bulk(std::make_move_iterator(batch),
                                               n);
        }
      });
    }
    for (auto& t : receivers) t.join();
    output.join();
    for (auto& q : in) q->enqueue(Shared());
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * total);
}

// ---------------------------------------------------------------- limit

void Splice(benchmark::State& state) {
  const std::size_t total = PerReceiver() * kReceivers;
  for (auto _ : state) {
    std::list<AlmRecordPtr> in[kEngines];
    std::list<AlmRecordPtr> out, taken;
    std::size_t k = 0;
    for (int r = 0; r < kReceivers; ++r) {
      for (std::size_t i = 0; i < PerReceiver(); ++k) {
        std::list<AlmRecordPtr> batch;
        for (std::size_t n = 0; n < kBatch && i < PerReceiver(); ++n, ++i) {
          batch.emplace_back(new AlmRecord_t);
          Fill(*batch.back(), r, i);
        }
        std::list<AlmRecordPtr>& q = in[k % kEngines];
        q.splice(q.end(), batch);
        if (q.size() >= kFetchLimit) {
          out.splice(out.end(), q);
          while (out.size() >= kFetchLimit) {
            auto last = out.begin();
            std::advance(last, kFetchLimit);
            taken.splice(taken.end(), out, out.begin(), last);
            taken.clear();
          }
        }
      }
    }
    for (auto& q : in) out.splice(out.end(), q);
    out.clear();
  }
  state.SetItemsProcessed(state.iterations() * total);
}

// ---------------------------------------------------------------- storm

// A receiver's cost in a storm: it makes batches of 100 acknowledgements
// and clears (none newer than what waits, so none skips correlation) and
// appends them to an input buffer that already holds a backlog of 150000
// such records behind one alarm. In the storm the backlog is far over the
// bypass mark (BuffCntLimit 200000: half of it), so every batch is checked
// for records to bypass; under normal load the same backlog is under the
// mark (BuffCntLimit 400000), so the heap, the buffer and the records are
// the same and only the storm's own work differs. The backlog is laid
// before the clock runs.
constexpr std::size_t kStormBatches = 200;

// Laying the backlog costs far more than the calls measured: a fixed number
// of iterations per repetition keeps the run short (not under
// FMCC_BENCH_TINY, where the command line's minimum time rules).
void StormIterations(benchmark::internal::Benchmark* b) {
  if (!fmcc_bench::Tiny()) b->Iterations(20);
}

void AddInWithBacklog(benchmark::State& state) {
  const std::size_t backlog = 150000;
  const std::string buffCntLimit = std::to_string(state.range(0));
  // Limits of its own for the run; the other benchmarks find the settings
  // as they were.
  OrvaSetting::Setting* settings = OrvaSetting::Setting::instance();
  const std::pair<const char*, const char*> limits[] = {
      {"/orva/ifms/system/BuffCntLimit", buffCntLimit.c_str()},
      {"/orva/ifms/system/GetInBuffLimit", "200"},
      {"/orva/ifms/system/GetOutBuffLimit", "200"},
      {"/orva/ifms/correlation/EngineNum", "1"}};
  std::vector<std::pair<std::string, bool>> saved;
  for (const auto& [key, value] : limits) {
    std::string old;
    const bool had = settings->getParamValue(key, old) == 0;
    saved.emplace_back(old, had);
    settings->setParamValue(key, value);
  }
  for (auto _ : state) {
    state.PauseTiming();
    Orvafm::CCorrelateBuff::Destroy();
    Orvafm::CCorrelateBuff* buff = Orvafm::CCorrelateBuff::Instance(0);
    {
      std::list<AlmRecordPtr> fill;
      for (std::size_t i = 0; i < backlog; ++i) {
        AlmRecordPtr h(new AlmRecord_t);
        Fill(*h, 0, i);
        h->setKind(i == 0 ? 1 : 9);
        h->setCsn(i == 0 ? 1000000000 : static_cast<long>(1 + i % 1000));
        fill.push_back(std::move(h));
      }
      buff->AddInRecords(std::move(fill));
    }
    state.ResumeTiming();
    std::list<AlmRecordPtr> batch(kBatch);
    for (std::size_t k = 0, i = 0; k < kStormBatches; ++k) {
      batch.resize(kBatch);
      for (AlmRecordPtr& h : batch) {
        h = AlmRecordPtr(new AlmRecord_t);
        Fill(*h, 0, i++);
        h->setKind(i % 2 == 0 ? 2 : 9);
        h->setCsn(static_cast<long>(1 + i % 1000));
      }
      buff->AddInRecords(std::move(batch));
    }
    state.PauseTiming();
    Orvafm::CCorrelateBuff::Destroy();
    state.ResumeTiming();
  }
  for (std::size_t k = 0; k < saved.size(); ++k) {
    if (saved[k].second) {
      settings->setParamValue(limits[k].first, saved[k].first);
    } else {
      settings->eraseParam(limits[k].first);
    }
  }
  state.SetItemsProcessed(state.iterations() * kStormBatches * kBatch);
}

BENCHMARK(AddInWithBacklog)
    ->Name(
        "pipeline_storm/ours:AddInRecords_storm/backlog_150000_over_the_mark")
    ->Arg(200000)
    ->Apply(StormIterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(AddInWithBacklog)
    ->Name(
        "pipeline_storm/normal:AddInRecords_normal_load/"
        "backlog_150000_under_the_mark")
    ->Arg(400000)
    ->Apply(StormIterations)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(Ours)
    ->Name(
        "pipeline/ours:CCorrelateBuff/"
        "4_receivers_5_engines_1_output_2M_records_batches_of_100")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK(MutexDeque)
    ->Name(
        "pipeline/base:mutex_condvar_deque/"
        "4_receivers_5_engines_1_output_2M_records_batches_of_100")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK(Moodycamel)
    ->Name(
        "pipeline/base:moodycamel_BlockingConcurrentQueue/"
        "4_receivers_5_engines_1_output_2M_records_batches_of_100")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fmcc_bench::SeveralIterations);
BENCHMARK(Splice)
    ->Name(
        "pipeline/limit:one_thread_list_splice/"
        "2M_records_batches_of_100_fetches_of_200")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(fmcc_bench::SeveralIterations);

}  // namespace
