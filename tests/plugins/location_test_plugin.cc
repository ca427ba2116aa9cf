// A location parser plug-in that fails in one way, chosen at build time.
#include <stdexcept>

#include "fm_correlate_common/location_parser.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(FMCC_PLUGIN_NO_FACTORY)
// A library that exports something, but not the factory.
PLUGIN_EXPORT int locationPluginVersion() { return 1; }
#elif defined(FMCC_PLUGIN_THROWING_FACTORY)
PLUGIN_EXPORT Orvafm::LocatonParser* createLocationParser() {
  throw std::runtime_error("no parser today");
}
#elif defined(FMCC_PLUGIN_NULL_FACTORY)
PLUGIN_EXPORT Orvafm::LocatonParser* createLocationParser() { return nullptr; }
#else
#error "FMCC_PLUGIN_<kind> not set"
#endif
