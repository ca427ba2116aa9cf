#include "fmhost/xml_platform.h"

namespace fmhost {

std::mutex& XmlPlatformMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

}  // namespace fmhost
