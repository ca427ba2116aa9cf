// A location parser plug-in that fails in one way, chosen at build time.
#include <ace/config-all.h>

#include <stdexcept>

#include "fm_correlate_common/location_parser.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Unloaded when closed, so that tests can see the manager close it.
#define FMCC_TEST_PLUGIN_Export __attribute__((visibility("default")))
ACE_DLL_UNLOAD_POLICY(FMCC_TEST_PLUGIN, ACE_DLL_UNLOAD_POLICY_DEFAULT)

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
