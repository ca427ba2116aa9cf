/*
 * Keeps the process-wide settings as a map from slash-separated keys to text, filled from the file
 * named by FMCC_CONFIG on first use and later by loadFile or single writes. Readers share a lock
 * and writers hold it alone; each write also raises a generation number by which a cached value
 * can be recognised as outdated. A file is parsed completely before its values are merged, so a
 * refused file changes nothing.
 */
#include "fmhost/setting.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "fmhost/text_utils.h"
#include "fmhost/trace.h"

namespace OrvaSetting {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

void TraceError(const std::string& text) {
  int level = 5, module = 16;
  auto* tc = Orvacommon::TraceClient::Instance();
  if (tc->checkValid(level, module))
    tc->trace(level, module, tc->setBodyEx(text));
}

// Parses a settings file into `out`. Returns the empty text, or the reason
// the file is refused.
std::string ParseFile(const std::string& path,
                      std::map<std::string, std::string>& out) {
  std::ifstream in(path);
  if (!in) return "Setting::loadFile, cannot open " + path;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    const auto hash = line.find('#');
    // Cuts at the first '#' wherever it stands, so a value cannot contain one: "/a/b = x#y" stores
    // "x".
    if (hash != std::string::npos) line.erase(hash);
    const std::string body = Trim(line);
    if (body.empty()) continue;
    // Only the first '=' separates: "/a = b=c" gives the key "/a" and the value "b=c".
    const auto eq = body.find('=');
    const std::string key =
        eq == std::string::npos ? std::string() : Trim(body.substr(0, eq));
    if (eq == std::string::npos || key.empty() || key[0] != '/' ||
        key.back() == '/' || key.find_first_of(" \t") != std::string::npos) {
      return "Setting::loadFile, malformed line " + std::to_string(lineNo) +
             " in " + path;
    }
    // An empty value is accepted, and the last of several lines with the same key wins.
    out[key] = Trim(body.substr(eq + 1));
  }
  // getline ends the loop both at the end of the file and on an error; bad() tells them apart.
  if (in.bad()) return "Setting::loadFile, read error in " + path;
  return std::string();
}

}  // namespace

// `mu` guards `values`, and `pendingMu` guards `pendingError`. `generation` is atomic, so it can
// be read without `mu`.
struct Setting::Rep {
  mutable std::shared_mutex mu;
  std::map<std::string, std::string> values;
  std::atomic<uint64_t> generation{0};
  std::once_flag envOnce;
  std::mutex pendingMu;
  std::string pendingError;  // an error of the FMCC_CONFIG load, not traced
  std::atomic<bool> hasPending{false};  // pendingError may be non-empty
};

Setting::Setting() : rep_(new Rep) {}

Setting* Setting::instance() {
  // Never deleted, so it stays usable while other static objects are destroyed.
  static Setting* store = new Setting;
  // Threads that arrive during the first load wait here, so none sees the store before the file is
  // merged.
  std::call_once(store->rep_->envOnce, [] {
    const char* path = std::getenv("FMCC_CONFIG");
    if (path == nullptr || *path == '\0') return;
    std::map<std::string, std::string> parsed;
    std::string err = ParseFile(path, parsed);
    if (!err.empty()) {
      // Tracing here would re-enter instance(); report after the load.
      std::lock_guard<std::mutex> l(store->rep_->pendingMu);
      store->rep_->pendingError = err;
      store->rep_->hasPending.store(true, std::memory_order_release);
      return;
    }
    std::unique_lock<std::shared_mutex> l(store->rep_->mu);
    for (auto& kv : parsed) store->rep_->values[kv.first] = kv.second;
    store->rep_->generation.fetch_add(1);
  });
  // Every call looks for the error, so the flag spares the common call the
  // lock.
  if (store->rep_->hasPending.load(std::memory_order_acquire)) {
    std::string pending;
    {
      std::lock_guard<std::mutex> l(store->rep_->pendingMu);
      // The swap hands the text to one thread; another that also saw the flag finds it empty and
      // traces nothing.
      pending.swap(store->rep_->pendingError);
      store->rep_->hasPending.store(false, std::memory_order_relaxed);
    }
    // Traced after the lock is released and the flag cleared, so a nested instance() neither
    // blocks nor reports again.
    if (!pending.empty()) TraceError(pending);
  }
  return store;
}

// Returns 1 for an unknown key and leaves `value` untouched.
int Setting::getParamValue(const std::string& key, std::string& value) {
  std::shared_lock<std::shared_mutex> l(rep_->mu);
  auto it = rep_->values.find(key);
  if (it == rep_->values.end()) return 1;
  value = it->second;
  return 0;
}

int Setting::getParamValueWithDefault(const std::string& key, const int& def) {
  std::string text;
  if (getParamValue(key, text) != 0 || !LenientHasDigits(text.c_str()))
    return def;
  return LenientToInt32(text);
}

// Collects direct children only: for "/a", the key "/a/x" is stored as "x", while "/a/x/y" and
// "/ab" are left out. Entries already in `params` stay unless overwritten; the result is 1 when
// nothing matched.
int Setting::getGroupParams(const std::string& group,
                            std::map<std::string, std::string>& params) {
  std::string prefix = group;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::shared_lock<std::shared_mutex> l(rep_->mu);
  bool any = false;
  // The map is sorted, so keys with this prefix are adjacent and the first one without it ends the
  // scan.
  for (auto it = rep_->values.lower_bound(prefix);
       it != rep_->values.end() &&
       it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    const std::string rest = it->first.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string::npos) continue;
    params[rest] = it->second;
    any = true;
  }
  return any ? 0 : 1;
}

void Setting::setParamValue(const std::string& key, const std::string& value) {
  std::unique_lock<std::shared_mutex> l(rep_->mu);
  rep_->values[key] = value;
  // Raised under the lock and after the change, even when the value is the same as before.
  rep_->generation.fetch_add(1);
}

void Setting::eraseParam(const std::string& key) {
  std::unique_lock<std::shared_mutex> l(rep_->mu);
  rep_->values.erase(key);
  rep_->generation.fetch_add(1);
}

// Does not bring back the FMCC_CONFIG values, as their load runs only once.
void Setting::clear() {
  std::unique_lock<std::shared_mutex> l(rep_->mu);
  rep_->values.clear();
  rep_->generation.fetch_add(1);
}

// Merges over the present values: keys the file lacks keep theirs. Parsing and tracing happen
// before the lock is taken, so readers are not held up by file access.
int Setting::loadFile(const std::string& path) {
  std::map<std::string, std::string> parsed;
  const std::string err = ParseFile(path, parsed);
  if (!err.empty()) {
    TraceError(err);
    return 1;
  }
  std::unique_lock<std::shared_mutex> l(rep_->mu);
  for (auto& kv : parsed) rep_->values[kv.first] = kv.second;
  rep_->generation.fetch_add(1);
  return 0;
}

// A cache should read this before the value: a write in between then costs one more lookup, while
// the other order could keep an old value under the new number.
uint64_t Setting::generation() const { return rep_->generation.load(); }

}  // namespace OrvaSetting
