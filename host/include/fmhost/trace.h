// The host trace service.
//
// Callers build a message only when it is wanted:
//
//   int level = 5, module = 16;
//   TraceClient* tc = TraceClient::Instance();
//   if (tc->checkValid(level, module))
//     tc->trace(level, module, tc->setBody("Cls::Fn failed:%d", rc));
//
// Messages go to the file named by the setting "/orva/ifms/trace/file", or to
// stderr when it is unset, one line each with the time, level, module and
// text, and to every registered listener. A message is recorded when its
// level is at least the setting "/orva/ifms/trace/level" (default 3).
//
// Thread-safe: every operation may be called from any thread.
#ifndef FMHOST_TRACE_H_
#define FMHOST_TRACE_H_

#include <functional>
#include <string>

#include "fmhost/export.h"

namespace Orvacommon {

// A finished message, handed from setBody/setBodyEx to trace(), which takes
// it over.
struct TraceMsg {
  std::string text;
};

class FMHOST_EXPORT TraceClient {
 public:
  using Listener =
      std::function<void(int level, int module, const std::string& text)>;

  // The process-wide client; never destroyed.
  static TraceClient* Instance();

  // True when a message of this level is wanted.
  bool checkValid(int& level, int& module);

  // Formats a message. The caller hands the result to trace().
  TraceMsg* setBody(const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  // Wide-character variant; the text is recorded as UTF-8.
  TraceMsg* setBody(const wchar_t* format, ...);
  // A finished text, used as it stands (never as a format).
  TraceMsg* setBodyEx(const std::string& text);

  // Records the message and deletes the block. A null block is ignored.
  void trace(int level, int module, TraceMsg* block);

  // Registers a listener that receives every recorded message, on the
  // thread that records it. Returns an id for removeListener. A listener
  // must not call addListener/removeListener itself.
  int addListener(Listener listener);
  void removeListener(int id);

 private:
  TraceClient();
  struct Rep;
  Rep* rep_;
};

// Traces entry and exit of a scope at level 1: "<name> enter", "<name> exit".
class FMHOST_EXPORT FuncTraceWrapper {
 public:
  FuncTraceWrapper(int module, const char* name);
  ~FuncTraceWrapper();
  FuncTraceWrapper(const FuncTraceWrapper&) = delete;
  FuncTraceWrapper& operator=(const FuncTraceWrapper&) = delete;

 private:
  int module_;
  const char* name_;
};

}  // namespace Orvacommon

#endif  // FMHOST_TRACE_H_
