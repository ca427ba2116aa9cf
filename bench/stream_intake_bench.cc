// The JetStream intake on loopback: a three-node cluster (the tests'
// NatsCluster), a stream of 12 partitions with 3 replicas holding 300,000
// records (the feed's message form). Each iteration makes every partition's
// consumer afresh from the stream's start, takes every record through Next
// and reports it Done in batches of 500 (as the pipeline's output stage
// does), and ends once every record is acknowledged. The figure is records
// per second.
//
// Ours: StreamIntake (12 fetch threads, AckPolicy all, an acknowledgement
// at most every 1000 records or 100 ms). The limit: the same consumers read
// by 12 threads of the bare client, each fetching 256 at a time and
// acknowledging the last of every batch, without parsing or handing on.
//
// Registered only where nats-server is installed.
#include <benchmark/benchmark.h>
#include <nats/nats.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_partition.h"
#include "bench_support.h"
#include "jetstream.h"
#include "replay_csv.h"
#include "stream_intake.h"
#include "support/nats_cluster.h"

namespace {

constexpr int kPartitions = 12;
constexpr char kStream[] = "FM_BENCH";

struct Setup {
  fmcc_test::NatsCluster cluster;
  std::unique_ptr<fmcorr::JetStream> js;
  long records = 0;
  std::string error;  // empty when the set-up worked
};

std::unique_ptr<fmcorr::JetStream> Connect(const std::string& urls,
                                           std::string* error) {
  fmcorr::JetStream::Options o;
  if (!fmcorr::ParseNatsUrls(urls, &o.urls, error)) return nullptr;
  o.maxReconnect = -1;
  return fmcorr::JetStream::Connect(o, error);
}

// Makes the cluster and the stream; `setup.error` says what failed.
void Prepare(Setup& setup) {
  const long n = static_cast<long>(fmcc_bench::Size(300000, 200));
  if (!setup.cluster.Start(3, &setup.error)) return;
  std::atomic<long> acked{0}, failed{0};
  fmcorr::JetStream::Options o;
  if (!fmcorr::ParseNatsUrls(setup.cluster.Urls(), &o.urls, &setup.error))
    return;
  o.onAck = [&](const fmcorr::PublishAck& a) { ++(a.ok ? acked : failed); };
  auto publisher = fmcorr::JetStream::Connect(o, &setup.error);
  if (publisher == nullptr) return;
  fmcorr::AlarmStreamInfo info;
  if (!publisher->EnsureAlarmStream(kStream, kPartitions, true, 3, true, &info,
                                    &setup.error))
    return;
  for (long i = 0; i < n; ++i) {
    fmcorr::ReplayRecord r;
    r.kind = 1;
    r.csn = static_cast<int32_t>(i + 1);
    r.groupId = 1;
    r.alarmId = 100 + static_cast<int32_t>(i % 50);
    r.neType = 7;
    r.severity = 1 + static_cast<int>(i % 4);
    r.location = "Frame=" + std::to_string(i % 997) +
                 ", Slot=2, Port=" + std::to_string(i % 16);
    r.hasTime = true;
    r.timeMs = 1798185600000LL + i;
    const int p = fmcorr::AlarmPartition(r.location, kPartitions);
    // Keeps at most 20,000 publishes unanswered.
    while (i - acked.load() - failed.load() > 20000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!publisher->PublishAsync(
            fmcorr::AlarmSubject(p), fmcorr::FormatReplayLine(r, true),
            "bench:" + std::to_string(i), {}, &setup.error))
      return;
  }
  while (acked.load() + failed.load() < n)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  publisher.reset();
  if (failed.load() != 0) {
    setup.error = "publishes failed";
    return;
  }
  setup.records = n;
  setup.js = Connect(setup.cluster.Urls(), &setup.error);
  return;
}

// The cluster and the stream, made once for the process; the nodes go at
// its exit.
Setup& Shared() {
  static Setup s;
  static const bool prepared = (Prepare(s), true);
  (void)prepared;
  return s;
}

void DeleteConsumers(fmcorr::JetStream& js) {
  for (int p = 0; p < kPartitions; ++p)
    js_DeleteConsumer(js.context(), kStream,
                      ("fm-p" + std::to_string(p)).c_str(), nullptr, nullptr);
}

void Ours(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    DeleteConsumers(*s.js);
    fmcorr::StreamIntake intake;
    fmcorr::StreamIntake::Options o;
    o.stream = kStream;
    std::string error;
    if (!intake.Open(*s.js, o, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.ResumeTiming();
    for (int p = 0; p < kPartitions; ++p) intake.Consume(p);
    std::vector<fmcorr::RecordOrigin> batch;
    long taken = 0;
    fmcorr::ReplayRecord r;
    int64_t due = 0;
    while (taken < s.records) {
      const auto st = intake.Next(&r, &due, &error);
      if (st == fmcorr::RecordSource::kRecord) {
        batch.push_back(intake.LastOrigin());
        ++taken;
      }
      if (batch.size() >= 500 ||
          (st == fmcorr::RecordSource::kIdle && !batch.empty())) {
        intake.Done(batch);
        batch.clear();
      }
    }
    intake.Done(batch);
    while (intake.acknowledged() < s.records)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * s.records);
}

// The consumers made as the intake makes them, read by the bare client.
void Limit(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    DeleteConsumers(*s.js);
    std::vector<natsSubscription*> subs;
    std::vector<std::string> names, subjects;
    for (int p = 0; p < kPartitions; ++p) {
      names.push_back("fm-p" + std::to_string(p));
      subjects.push_back(fmcorr::AlarmSubject(p));
    }
    for (int p = 0; p < kPartitions; ++p) {
      jsConsumerConfig cc;
      jsConsumerConfig_Init(&cc);
      cc.Durable = names[p].c_str();
      cc.FilterSubject = subjects[p].c_str();
      cc.AckPolicy = js_AckAll;
      cc.MaxAckPending = 20000;
      js_AddConsumer(nullptr, s.js->context(), kStream, &cc, nullptr, nullptr);
      jsSubOptions so;
      jsSubOptions_Init(&so);
      so.Stream = kStream;
      so.Consumer = names[p].c_str();
      natsSubscription* sub = nullptr;
      js_PullSubscribe(&sub, s.js->context(), subjects[p].c_str(),
                       names[p].c_str(), nullptr, &so, nullptr);
      subs.push_back(sub);
    }
    state.ResumeTiming();
    std::atomic<long> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPartitions; ++p)
      threads.emplace_back([&, p] {
        while (taken.load() < s.records) {
          natsMsgList list{nullptr, 0};
          natsSubscription_Fetch(&list, subs[p], 256, 100, nullptr);
          if (list.Count > 0) {
            natsMsg_Ack(list.Msgs[list.Count - 1], nullptr);
            taken += list.Count;
          }
          natsMsgList_Destroy(&list);
        }
      });
    for (std::thread& t : threads) t.join();
    natsConnection_Flush(s.js->connection());
    state.PauseTiming();
    for (natsSubscription* sub : subs) natsSubscription_Destroy(sub);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * s.records);
}

// Registered at start when the servers can be run.
const bool kRegistered = [] {
  if (!fmcc_test::HaveNatsServer()) return false;
  benchmark::RegisterBenchmark(
      "stream_intake/ours:StreamIntake_12_partitions/300000_records", Ours)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Apply(fmcc_bench::SeveralIterations);
  benchmark::RegisterBenchmark(
      "stream_intake/limit:bare_fetch_ack_last/300000_records", Limit)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Apply(fmcc_bench::SeveralIterations);
  return true;
}();

}  // namespace
