// The XML platform's start-up and shut-down, shared by every user in the
// process.
//
// The platform counts Initialize/Terminate calls, but the counting itself is
// not safe against concurrent calls. Every caller in the process (the rule
// parser, the message catalogue) takes XmlPlatformMutex() around each call.
//
// Only the first Initialize and the last Terminate do the work, and that
// work (transcoders, message loader, the platform's own tables) costs far
// more than a parse of a small document. A host that converts rules often
// holds the platform for its whole life, so that the per-call start-up and
// shut-down of the users only count:
//
//   int main() {
//     fmhost::XmlPlatformHold xml;  // before any user, ends after the last
//     ...
//   }
#ifndef FMHOST_XML_PLATFORM_H_
#define FMHOST_XML_PLATFORM_H_

#include <mutex>

#include "fmhost/export.h"

namespace fmhost {

FMHOST_EXPORT std::mutex& XmlPlatformMutex();

// Starts the platform (one Initialize under XmlPlatformMutex()) and shuts it
// down on destruction (one Terminate, only when the start succeeded). A
// platform that does not start is left to its users, which report it as
// they always do. Not copyable; several holds may exist at once.
class FMHOST_EXPORT XmlPlatformHold {
 public:
  XmlPlatformHold();
  ~XmlPlatformHold();
  XmlPlatformHold(const XmlPlatformHold&) = delete;
  XmlPlatformHold& operator=(const XmlPlatformHold&) = delete;

  // True when the platform started.
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace fmhost

#endif  // FMHOST_XML_PLATFORM_H_
