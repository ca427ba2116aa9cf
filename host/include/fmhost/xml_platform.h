// One process-wide lock for the XML platform's start-up and shut-down.
//
// The platform counts Initialize/Terminate calls, but the counting itself is
// not safe against concurrent calls. Every caller in the process (the rule
// parser, the message catalogue) takes this mutex around each call.
#ifndef FMHOST_XML_PLATFORM_H_
#define FMHOST_XML_PLATFORM_H_

#include <mutex>

#include "fmhost/export.h"

namespace fmhost {

FMHOST_EXPORT std::mutex& XmlPlatformMutex();

}  // namespace fmhost

#endif  // FMHOST_XML_PLATFORM_H_
