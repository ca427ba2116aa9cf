#include "fmhost/trace.h"

#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fmhost/setting.h"
#include "fmhost/text_utils.h"

namespace Orvacommon {

namespace {

const char kLevelKey[] = "/orva/ifms/trace/level";
const char kFileKey[] = "/orva/ifms/trace/file";

std::string VFormat(const char* format, va_list args) {
  char stackBuf[512];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(stackBuf, sizeof(stackBuf), format, copy);
  va_end(copy);
  if (n < 0) return std::string(format);
  if (static_cast<size_t>(n) < sizeof(stackBuf))
    return std::string(stackBuf, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

struct TraceClient::Rep {
  // Level threshold cached against the settings generation.
  std::atomic<uint64_t> levelGen{~uint64_t{0}};
  std::atomic<int> level{3};

  std::mutex sinkMu;
  uint64_t sinkGen = ~uint64_t{0};
  std::string sinkFile;
  std::shared_ptr<spdlog::logger> logger;

  std::mutex listenerMu;
  std::atomic<int> listenerCount{0};  // spares lines the lock when 0
  int nextId = 1;
  std::shared_ptr<const std::vector<std::pair<int, Listener>>> listeners =
      std::make_shared<std::vector<std::pair<int, Listener>>>();

  int Threshold() {
    auto* s = OrvaSetting::Setting::instance();
    const uint64_t gen = s->generation();
    if (levelGen.load(std::memory_order_acquire) != gen) {
      level.store(s->getParamValueWithDefault(kLevelKey, 3));
      levelGen.store(gen, std::memory_order_release);
    }
    return level.load();
  }

  // The logger of the current settings. Each thread keeps the one it last
  // used until the settings change, so a trace line takes neither the
  // mutex nor a reference of its own; a logger replaced by a new trace file
  // is closed once no thread holds it any more.
  spdlog::logger* Logger() {
    struct Held {
      uint64_t gen = ~uint64_t{0};
      std::shared_ptr<spdlog::logger> logger;
    };
    thread_local Held held;
    const uint64_t gen = OrvaSetting::Setting::instance()->generation();
    if (!held.logger || held.gen != gen) {
      held.logger = Current(gen);
      held.gen = gen;
    }
    return held.logger.get();
  }

  // The logger for settings generation `gen`, made anew when the trace file
  // changed.
  std::shared_ptr<spdlog::logger> Current(uint64_t gen) {
    auto* s = OrvaSetting::Setting::instance();
    std::lock_guard<std::mutex> l(sinkMu);
    if (logger && sinkGen == gen) return logger;
    sinkGen = gen;
    std::string file;
    s->getParamValue(kFileKey, file);
    if (logger && file == sinkFile) return logger;
    std::shared_ptr<spdlog::logger> next;
    if (!file.empty()) {
      // A new trace file is the owner's alone, whatever the umask; one that
      // exists keeps its mode.
      const int fd =
          ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      try {
        next = std::make_shared<spdlog::logger>(
            "fmtrace",
            std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, false));
      } catch (const spdlog::spdlog_ex& e) {
        std::fprintf(stderr, "trace: cannot open %s: %s\n", file.c_str(),
                     e.what());
      }
    }
    if (!next) {
      next = std::make_shared<spdlog::logger>(
          "fmtrace", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    next->set_pattern("%Y-%m-%d %H:%M:%S.%f %v");
    next->set_level(spdlog::level::trace);
    // A flush per message was one write(2) per line, and the biggest cost of
    // tracing. Failures (level 5 and up, logged as "err") still reach the
    // file at once; every other line within a second, from the flusher of
    // spdlog's registry, and at exit. What is written, and in which order,
    // is unchanged.
    next->flush_on(spdlog::level::err);
    spdlog::drop(next->name());
    spdlog::register_logger(next);
    static std::once_flag flusher;
    std::call_once(flusher,
                   [] { spdlog::flush_every(std::chrono::seconds(1)); });
    sinkFile = file;
    logger = next;
    return logger;
  }
};

TraceClient::TraceClient() : rep_(new Rep) {}

TraceClient* TraceClient::Instance() {
  static TraceClient* client = new TraceClient;
  return client;
}

bool TraceClient::checkValid(int& level, int& /*module*/) {
  return level >= rep_->Threshold();
}

TraceMsg* TraceClient::setBody(const char* format, ...) {
  va_list args;
  va_start(args, format);
  auto* msg = new TraceMsg{VFormat(format, args)};
  va_end(args);
  return msg;
}

TraceMsg* TraceClient::setBody(const wchar_t* format, ...) {
  std::vector<wchar_t> buf(1024);
  for (;;) {
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    if (n >= 0)
      return new TraceMsg{WstringToString(std::wstring(buf.data(), n))};
    if (buf.size() >= (1u << 20)) return new TraceMsg{WstringToString(format)};
    buf.resize(buf.size() * 4);
  }
}

TraceMsg* TraceClient::setBodyEx(const std::string& text) {
  return new TraceMsg{text};
}

void TraceClient::trace(int level, int module, TraceMsg* block) {
  if (block == nullptr) return;
  std::unique_ptr<TraceMsg> msg(block);
  // The sink's pattern shows no spdlog level: "err" only makes it flush.
  rep_->Logger()->log(level >= 5 ? spdlog::level::err : spdlog::level::info,
                      "L{} M{} {}", level, module, msg->text);
  if (rep_->listenerCount.load(std::memory_order_acquire) == 0) return;
  std::shared_ptr<const std::vector<std::pair<int, Listener>>> ls;
  {
    std::lock_guard<std::mutex> l(rep_->listenerMu);
    ls = rep_->listeners;
  }
  for (const auto& entry : *ls) entry.second(level, module, msg->text);
}

int TraceClient::addListener(Listener listener) {
  std::lock_guard<std::mutex> l(rep_->listenerMu);
  auto next =
      std::make_shared<std::vector<std::pair<int, Listener>>>(*rep_->listeners);
  const int id = rep_->nextId++;
  next->emplace_back(id, std::move(listener));
  rep_->listeners = next;
  rep_->listenerCount.store(static_cast<int>(next->size()),
                            std::memory_order_release);
  return id;
}

void TraceClient::removeListener(int id) {
  std::lock_guard<std::mutex> l(rep_->listenerMu);
  auto next =
      std::make_shared<std::vector<std::pair<int, Listener>>>(*rep_->listeners);
  for (auto it = next->begin(); it != next->end(); ++it) {
    if (it->first == id) {
      next->erase(it);
      break;
    }
  }
  rep_->listeners = next;
  rep_->listenerCount.store(static_cast<int>(next->size()),
                            std::memory_order_release);
}

FuncTraceWrapper::FuncTraceWrapper(int module, const char* name)
    : module_(module), name_(name) {
  int level = 1;
  auto* tc = TraceClient::Instance();
  if (tc->checkValid(level, module_))
    tc->trace(level, module_, tc->setBody("%s enter", name_));
}

FuncTraceWrapper::~FuncTraceWrapper() {
  int level = 1;
  auto* tc = TraceClient::Instance();
  if (tc->checkValid(level, module_))
    tc->trace(level, module_, tc->setBody("%s exit", name_));
}

}  // namespace Orvacommon
