// Tracing helpers of the library: every message carries module 16.
#ifndef FM_CORRELATE_COMMON_SRC_FM_TRACE_H_
#define FM_CORRELATE_COMMON_SRC_FM_TRACE_H_

#include "fmhost/trace.h"

namespace Orvafm {
constexpr int kTraceModule = 16;
}  // namespace Orvafm

// FM_TRACE(level, format, ...): a printf-style message, built only when the
// level is wanted.
#define FM_TRACE(lvl, ...)                                           \
  do {                                                               \
    int fm_trace_level_ = (lvl);                                     \
    int fm_trace_module_ = ::Orvafm::kTraceModule;                   \
    ::Orvacommon::TraceClient* fm_trace_tc_ =                        \
        ::Orvacommon::TraceClient::Instance();                       \
    if (fm_trace_tc_->checkValid(fm_trace_level_, fm_trace_module_)) \
      fm_trace_tc_->trace(fm_trace_level_, fm_trace_module_,         \
                          fm_trace_tc_->setBody(__VA_ARGS__));       \
  } while (0)

// FM_TRACE_TEXT(level, text): a finished text, never used as a format.
#define FM_TRACE_TEXT(lvl, text)                                     \
  do {                                                               \
    int fm_trace_level_ = (lvl);                                     \
    int fm_trace_module_ = ::Orvafm::kTraceModule;                   \
    ::Orvacommon::TraceClient* fm_trace_tc_ =                        \
        ::Orvacommon::TraceClient::Instance();                       \
    if (fm_trace_tc_->checkValid(fm_trace_level_, fm_trace_module_)) \
      fm_trace_tc_->trace(fm_trace_level_, fm_trace_module_,         \
                          fm_trace_tc_->setBodyEx(text));            \
  } while (0)

// FM_FUNC_TRACE("Class::Method"): traces entry and exit of the scope.
#define FM_FUNC_TRACE_CAT2(a, b) a##b
#define FM_FUNC_TRACE_CAT(a, b) FM_FUNC_TRACE_CAT2(a, b)
#define FM_FUNC_TRACE(name)                                                   \
  ::Orvacommon::FuncTraceWrapper FM_FUNC_TRACE_CAT(fm_func_trace_, __LINE__)( \
      ::Orvafm::kTraceModule, name)

#endif  // FM_CORRELATE_COMMON_SRC_FM_TRACE_H_
