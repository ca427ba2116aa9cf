// Location look-ups: the built-in parser in each of its modes, against what a
// user would write with std::regex for list mode, and against a bare memchr
// scan for the name (the limit: no parsing at all beyond finding the name).
//
// Workload: 1 million locations as network elements report them (six to
// nine properties, names in varied case, some names that end in a wanted
// name such as "SubSlot"), each asked for one of five properties.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fm_correlate_common/location_parser.h"

namespace {

const char* const kWanted[] = {"Slot", "Port", "shelf", "NE", "Channel"};
constexpr std::size_t kWantedCount = sizeof(kWanted) / sizeof(kWanted[0]);

struct Workload {
  std::vector<std::string> lists;  // "Rack=1, Shelf=2, Slot=14, ..."
  std::vector<std::string> subs;   // "Rack=1-Shelf=2-Slot=14-..."
};

const Workload& TheWorkload() {
  static const Workload w = [] {
    Workload w;
    const std::size_t n = fmcc_bench::Size(1000000, 200);
    std::mt19937 rng(20240611);
    auto num = [&rng](int hi) { return std::to_string(rng() % hi); };
    w.lists.reserve(n);
    w.subs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string l = "NE=ne-" + num(5000) + ", Rack=" + num(4) +
                      (rng() % 2 ? ", shelf=" : ", Shelf = ") + num(8);
      if (rng() % 4 == 0) l += ", SubSlot=" + num(4);
      l += ", Slot=" + num(18) + ", Port=" + num(48);
      if (rng() % 2) l += ", Channel=" + num(63) + ":" + num(8);
      if (rng() % 3 == 0) l += ", Link=STM-1/" + num(16);
      l += ", Board=OPT" + num(9999);
      w.lists.push_back(std::move(l));
      w.subs.push_back("NE=ne" + num(5000) + "-Rack=" + num(4) +
                       "-Shelf=" + num(8) + "-Slot=" + num(18) +
                       "-Port=" + num(48) + "-Channel=" + num(63));
    }
    return w;
  }();
  return w;
}

// The built-in parser over the list texts (modes 0 and 1) or the sub-field
// texts (mode 2), asking each location for the next wanted property.
void Ours(benchmark::State& state, char mode) {
  const Workload& w = TheWorkload();
  const std::vector<std::string>& texts = mode == 2 ? w.subs : w.lists;
  const char* const subNames[] = {"Slot", "Port", "Shelf", "NE", "Channel"};
  std::vector<std::string> names;
  for (std::size_t k = 0; k < kWantedCount; ++k)
    names.push_back(mode == 2 ? subNames[k] : kWanted[k]);
  Orvafm::DefaultLocationParser parser;
  std::string value;
  std::size_t found = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      found +=
          parser.extractProp(texts[i], names[i % kWantedCount], value, mode);
      benchmark::DoNotOptimize(value);
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * texts.size());
}

// List mode written with std::regex, as a user would: one pattern per name,
// compiled once, matched case-blind; the value runs to the next ", ".
void Regex(benchmark::State& state) {
  const Workload& w = TheWorkload();
  std::vector<std::regex> patterns;
  for (const char* name : kWanted)
    patterns.emplace_back(
        std::string("(?:^|[\\t ,:;=])") + name + "[ \\t]*=[ \\t]*(.*?)(?:, |$)",
        std::regex::icase | std::regex::optimize);
  std::smatch m;
  std::string value;
  std::size_t found = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < w.lists.size(); ++i) {
      if (std::regex_search(w.lists[i], m, patterns[i % kWantedCount])) {
        value = m[1].str();
        ++found;
      }
      benchmark::DoNotOptimize(value);
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * w.lists.size());
}

// The limit: memchr for the name's first byte, memcmp for the rest (case
// counts), then the value up to the next ','. No token rules, no case.
void Memchr(benchmark::State& state) {
  const Workload& w = TheWorkload();
  const char* const exact[] = {"Slot=", "Port=", "shelf=", "NE=", "Channel="};
  std::string value;
  std::size_t found = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < w.lists.size(); ++i) {
      const std::string& t = w.lists[i];
      const char* name = exact[i % kWantedCount];
      const std::size_t n = std::strlen(name);
      const char* p = t.data();
      const char* end = p + t.size();
      while (p < end) {
        p = static_cast<const char*>(std::memchr(p, name[0], end - p));
        if (p == nullptr) break;
        if (static_cast<std::size_t>(end - p) >= n &&
            std::memcmp(p, name, n) == 0) {
          const char* v = p + n;
          const char* e =
              static_cast<const char*>(std::memchr(v, ',', end - v));
          value.assign(v, e ? e : end);
          ++found;
          break;
        }
        ++p;
      }
      benchmark::DoNotOptimize(value);
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * w.lists.size());
}

BENCHMARK_CAPTURE(Ours, list, 0)
    ->Name("location/ours:extractProp_list_mode/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, token, 1)
    ->Name("location/ours:extractProp_token_mode/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Ours, sub, 2)
    ->Name("location/ours:extractProp_subfield_mode/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Regex)
    ->Name("location/base:std_regex_list_mode/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Memchr)
    ->Name("location/limit:memchr_name_scan/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);

}  // namespace
