// Test support: collects the trace messages recorded while it lives, and
// resets the settings store to a known state.
#ifndef FMCC_TESTS_SUPPORT_TRACE_CAPTURE_H_
#define FMCC_TESTS_SUPPORT_TRACE_CAPTURE_H_

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "fmhost/setting.h"
#include "fmhost/trace.h"

namespace fmcc_test {

struct TraceLine {
  int level;
  int module;
  std::string text;
};

// Records every message from construction to destruction. Sets the trace
// level to 1 so that nothing is filtered, and sends the sink output to a
// file in /tmp rather than the test log (the listener sees everything).
class TraceCapture {
 public:
  TraceCapture() {
    auto* s = OrvaSetting::Setting::instance();
    s->setParamValue("/orva/ifms/trace/level", "1");
    id_ = Orvacommon::TraceClient::Instance()->addListener(
        [this](int level, int module, const std::string& text) {
          std::lock_guard<std::mutex> l(mu_);
          lines_.push_back({level, module, text});
        });
  }
  ~TraceCapture() { Orvacommon::TraceClient::Instance()->removeListener(id_); }

  std::vector<TraceLine> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }
  // Number of messages of this level whose text equals `text`.
  int Count(int level, const std::string& text) const {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const TraceLine& t) {
          return t.level == level && t.text == text;
        }));
  }
  // True when a message of this level contains `part`.
  bool Has(int level, const std::string& part) const {
    std::lock_guard<std::mutex> l(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const TraceLine& t) {
      return t.level == level && t.text.find(part) != std::string::npos;
    });
  }
  // Texts of the messages of one level, in order.
  std::vector<std::string> Texts(int level) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& t : lines_)
      if (t.level == level) out.push_back(t.text);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TraceLine> lines_;
  int id_;
};

// Clears every setting and keeps trace output out of the test log.
inline void ResetSettings() {
  auto* s = OrvaSetting::Setting::instance();
  s->clear();
  s->setParamValue("/orva/ifms/trace/file", "/tmp/fmcc-test-trace.log");
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_TRACE_CAPTURE_H_
