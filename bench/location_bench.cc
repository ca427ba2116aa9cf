// Location look-ups: the built-in parser in each of its modes, against the
// scan a user would write by hand with the same rules (the baselines), and
// for orientation against std::regex for list mode and against a bare memchr
// scan for the name (the limit: no parsing at all beyond finding the name).
//
// Workload: 1 million locations as network elements report them (six to
// nine properties, names in varied case, some names that end in a wanted
// name such as "SubSlot"), each asked for one of five properties.
//
// Before the first measurement the hand-written scans and the parser are run
// side by side over the workload and over the fuzz corpus of the location
// parser; the process aborts on the first case where they differ, so a
// baseline never measures other work than ours.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The hand-written scans: what a user writes with the parser's rules in
// front of them, one function per mode, plain loops over the text.

bool IsSeparator(char c) {
  return c == '\t' || c == ' ' || c == ',' || c == ':' || c == ';' || c == '=';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

bool SameNoCase(const char* text, const std::string& name) {
  for (std::size_t i = 0; i < name.size(); ++i)
    if (Upper(text[i]) != Upper(name[i])) return false;
  return true;
}

// Where the value of `name` starts in `t` (after '=' and blanks), or npos.
// The name stands at the start or after a separator; a match that does not
// qualify is stepped over whole.
std::size_t ScanValueStart(const std::string& t, const std::string& name) {
  const std::size_t n = name.size();
  std::size_t p = 0;
  for (;;) {
    std::size_t m = p;
    while (m + n <= t.size() && !SameNoCase(t.data() + m, name)) ++m;
    if (m + n > t.size()) return std::string::npos;
    p = m + n;
    if (m > 0 && !IsSeparator(t[m - 1])) continue;
    while (p < t.size() && IsBlank(t[p])) ++p;
    if (p == t.size()) return std::string::npos;
    if (t[p] == '=') break;
  }
  ++p;
  while (p < t.size() && IsBlank(t[p])) ++p;
  return p;
}

// List mode: the value runs to the next ", " or to the end; nothing after
// '=' leaves `value` as it was.
bool ScanList(const std::string& t, const std::string& name,
              std::string& value) {
  if (name.empty()) {
    value = t;
    return true;
  }
  const std::size_t s = ScanValueStart(t, name);
  if (s == std::string::npos) return false;
  const std::size_t e = t.find(", ", s);
  if (e != std::string::npos)
    value.assign(t, s, e - s);
  else if (s < t.size())
    value.assign(t, s, std::string::npos);
  return true;
}

// Token mode: the value is the run of non-separators after '='.
bool ScanToken(const std::string& t, const std::string& name,
               std::string& value) {
  if (name.empty()) {
    value = t;
    return true;
  }
  const std::size_t s = ScanValueStart(t, name);
  if (s == std::string::npos) return false;
  std::size_t e = s;
  while (e < t.size() && !IsSeparator(t[e])) ++e;
  value.assign(t, s, e - s);
  return true;
}

// Sub-field mode: the first "-"-separated field that begins with "name="
// (case counts) gives the rest of that field.
bool ScanSub(const std::string& t, const std::string& name,
             std::string& value) {
  if (name.empty()) {
    value = t;
    return true;
  }
  const std::size_t n = name.size();
  std::size_t start = 0;
  while (start < t.size()) {
    std::size_t end = t.find('-', start);
    if (end == std::string::npos) end = t.size();
    if (end - start > n && t.compare(start, n, name) == 0 &&
        t[start + n] == '=') {
      value.assign(t, start + n + 1, end - start - n - 1);
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool Scan(const std::string& t, const std::string& name, std::string& value,
          char mode) {
  switch (mode) {
    case 1:
      return ScanToken(t, name, value);
    case 2:
      return ScanSub(t, name, value);
    default:
      return ScanList(t, name, value);
  }
}

// The texts and names a benchmark of `mode` works on: the list texts for
// modes 0 and 1, the sub-field texts (exact names) for mode 2.
const std::vector<std::string>& Texts(char mode) {
  return mode == 2 ? TheWorkload().subs : TheWorkload().lists;
}

std::vector<std::string> Names(char mode) {
  const char* const subNames[] = {"Slot", "Port", "Shelf", "NE", "Channel"};
  std::vector<std::string> names;
  for (std::size_t k = 0; k < kWantedCount; ++k)
    names.push_back(mode == 2 ? subNames[k] : kWanted[k]);
  return names;
}

// Runs the parser and the scan on one case; aborts when they differ.
void Compare(const std::string& location, const std::string& name, char mode,
             const char* where) {
  static const std::string kUnset = "\x01unset";
  Orvafm::DefaultLocationParser parser;
  std::string ours = kUnset;
  std::string scan = kUnset;
  const bool oursFound = parser.extractProp(location, name, ours, mode);
  const bool scanFound = Scan(location, name, scan, mode);
  if (oursFound == scanFound && ours == scan) return;
  std::fprintf(stderr,
               "location bench: the hand-written scan and the parser differ "
               "(%s) on mode %d, name \"%s\", location \"%s\": parser %d "
               "\"%s\", scan %d \"%s\"\n",
               where, mode, name.c_str(), location.c_str(), oursFound,
               ours.c_str(), scanFound, scan.c_str());
  std::abort();
}

// The side-by-side run, once per process: every case the benchmarks measure,
// and every input of the fuzz corpus, read as the fuzz target reads it (one
// mode byte modulo 3, the name up to the first NUL, then the location).
void CheckScansAgree() {
  static const bool checked = [] {
    for (char mode : {0, 1, 2}) {
      const std::vector<std::string>& texts = Texts(mode);
      const std::vector<std::string> names = Names(mode);
      for (std::size_t i = 0; i < texts.size(); ++i)
        Compare(texts[i], names[i % kWantedCount], mode, "workload");
    }
    const std::filesystem::path corpus =
        std::filesystem::path(FMCC_SOURCE_DIR) / "fuzz" / "corpus" /
        "location_fuzzer";
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      ++files;
      if (data.empty()) continue;
      const std::string rest = data.substr(1);
      const std::size_t nul = rest.find('\0');
      const std::string name = rest.substr(0, nul);
      const std::string location =
          nul == std::string::npos ? std::string() : rest.substr(nul + 1);
      // Every mode, not only the file's own: the corpus exercises the name
      // search, which the three modes share.
      for (char mode : {0, 1, 2})
        Compare(location, name, mode, entry.path().c_str());
    }
    if (files == 0) {
      std::fprintf(stderr, "location bench: no fuzz corpus in %s\n",
                   corpus.c_str());
      std::abort();
    }
    return true;
  }();
  benchmark::DoNotOptimize(checked);
}

// The built-in parser over the list texts (modes 0 and 1) or the sub-field
// texts (mode 2), asking each location for the next wanted property.
void Ours(benchmark::State& state, char mode) {
  CheckScansAgree();
  const std::vector<std::string>& texts = Texts(mode);
  const std::vector<std::string> names = Names(mode);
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

// The hand-written scan of `mode` over the same texts and names.
void HandScan(benchmark::State& state, char mode) {
  CheckScansAgree();
  const std::vector<std::string>& texts = Texts(mode);
  const std::vector<std::string> names = Names(mode);
  bool (*const scan)(const std::string&, const std::string&, std::string&) =
      mode == 1   ? ScanToken
      : mode == 2 ? ScanSub
                  : ScanList;
  std::string value;
  std::size_t found = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      found += scan(texts[i], names[i % kWantedCount], value);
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
BENCHMARK_CAPTURE(HandScan, list, 0)
    ->Name("location/base:hand_scan_list_mode/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HandScan, token, 1)
    ->Name("location/base:hand_scan_token_mode/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HandScan, sub, 2)
    ->Name("location/base:hand_scan_subfield_mode/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Regex)
    ->Name("location/base:std_regex_list_mode/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Memchr)
    ->Name("location/limit:memchr_name_scan/1M_locations_5_names")
    ->Unit(benchmark::kMillisecond);

}  // namespace
