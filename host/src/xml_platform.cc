/*
 * Ties Xerces start-up and shutdown to an object's lifetime under one process-wide mutex; if
 * Initialize throws, held_ stays false and the destructor skips Terminate.
 */
#include "fmhost/xml_platform.h"

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

namespace fmhost {

std::mutex& XmlPlatformMutex() {
  // Never deleted, so holds destroyed during process exit can still lock it.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

XmlPlatformHold::XmlPlatformHold() : held_(false) {
  std::lock_guard<std::mutex> l(XmlPlatformMutex());
  try {
    xercesc::XMLPlatformUtils::Initialize();
    held_ = true;
  } catch (const xercesc::XMLException&) {
  }
}

XmlPlatformHold::~XmlPlatformHold() {
  if (!held_) return;
  std::lock_guard<std::mutex> l(XmlPlatformMutex());
  xercesc::XMLPlatformUtils::Terminate();
}

}  // namespace fmhost
