// Host-internal: traces a finished text with module 16 when its level is
// wanted.
#ifndef FMHOST_SRC_HOST_TRACE_TEXT_H_
#define FMHOST_SRC_HOST_TRACE_TEXT_H_

#include <string>

#include "fmhost/trace.h"

namespace fmhost_internal {

inline void TraceText(int level, const std::string& text) {
  int module = 16;
  Orvacommon::TraceClient* tc = Orvacommon::TraceClient::Instance();
  if (tc->checkValid(level, module))
    tc->trace(level, module, tc->setBodyEx(text));
}

}  // namespace fmhost_internal

#endif  // FMHOST_SRC_HOST_TRACE_TEXT_H_
