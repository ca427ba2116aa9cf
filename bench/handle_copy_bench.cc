// Copies of alarm-record handles from 8 threads at once, as engines share
// the records of a batch: each thread walks its own stretch of a shared
// table of 4096 records, copying each handle into a local batch of 100 and
// dropping the batch, so threads mostly touch different records.
// Baseline: the same with std::shared_ptr<AlmRecord_t>.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fmhost/alm_record.h"

namespace {

constexpr std::size_t kRecords = 4096;
constexpr std::size_t kBatch = 100;

template <typename Handle>
std::vector<Handle> MakeTable(Handle (*make)()) {
  std::vector<Handle> t;
  for (std::size_t i = 0; i < kRecords; ++i) {
    Handle h = make();
    h->setCsn(static_cast<long>(i + 1));
    h->setLocation("NE=ne-12, Rack=1, Shelf=2, Slot=" + std::to_string(i % 18));
    t.push_back(h);
  }
  return t;
}

AlmRecordPtr NewOurs() { return AlmRecordPtr(new AlmRecord_t); }
std::shared_ptr<AlmRecord_t> NewShared() {
  return std::make_shared<AlmRecord_t>();
}

// Both tables are built before any benchmark thread starts.
const std::vector<AlmRecordPtr> ourTable = MakeTable(&NewOurs);
const std::vector<std::shared_ptr<AlmRecord_t>> sharedTable =
    MakeTable(&NewShared);

template <typename Handle>
void CopyLoop(benchmark::State& state, const std::vector<Handle>& table) {
  std::vector<Handle> batch;
  batch.reserve(kBatch);
  // Each thread starts at its own place in the table.
  std::size_t at = (static_cast<std::size_t>(state.thread_index()) * kRecords) /
                   static_cast<std::size_t>(state.threads());
  for (auto _ : state) {
    for (std::size_t k = 0; k < kBatch; ++k) {
      batch.push_back(table[at]);
      if (++at == kRecords) at = 0;
    }
    benchmark::DoNotOptimize(batch.data());
    batch.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Ours(benchmark::State& state) { CopyLoop(state, ourTable); }

void SharedPtr(benchmark::State& state) { CopyLoop(state, sharedTable); }

BENCHMARK(Ours)
    ->Name(
        "handle_copy/ours:AlmRecordPtr/8_threads_4096_records_batches_of_100")
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(SharedPtr)
    ->Name(
        "handle_copy/base:std_shared_ptr/8_threads_4096_records_batches_of_100")
    ->Threads(8)
    ->UseRealTime();

}  // namespace
