// LocationParserMgr: the process-wide choice of location parser.
//
// A site may install its own parser in a plug-in library named by the
// setting "/orva/ifms/ifmsplib/location_parser/PathFileName". The first
// instance() loads that library once and calls its factory:
//
//   extern "C" Orvafm::LocatonParser* createLocationParser();
//
// which takes no arguments and returns a new parser (or null). The manager
// owns the object and deletes it through LocatonParser's virtual
// destructor before it closes the library, so the plug-in must be built
// against this library with the same C++ runtime. When no plug-in parser
// was obtained (setting absent, library not loadable, factory missing,
// throwing or returning null; each traced at level 5 as
// "LocationParserMgr::initialize, ...", a load failure also as
// "Dll Error[<path>]:<loader message>"), getParser() hands out a
// DefaultLocationParser instead.
//
// The path is handed to ACE_DLL, which tries it as it stands and with the
// platform's "lib" prefix and ".so" suffix added; a name without a
// directory is searched along the loader's search path. An absolute path
// is the safe setting. A plug-in that depends on ACE (it
// does when it links this library) should declare
// ACE_DLL_UNLOAD_POLICY(<name>, ACE_DLL_UNLOAD_POLICY_DEFAULT); otherwise
// ACE finds libACE's own policy and keeps the library loaded until the
// process exits.
//
// The setting is read once per manager; a change takes effect after
// destroy() and a new instance().
//
// Thread safety: instance() and getParser() may be called from any thread.
// REQUIRES: destroy() and initialize() run while no other thread uses the
// manager or a parser it handed out.
#ifndef FM_CORRELATE_COMMON_LOCATION_PARSER_MGR_H_
#define FM_CORRELATE_COMMON_LOCATION_PARSER_MGR_H_

#include <ace/Thread_Mutex.h>

#include <atomic>

#include "fm_correlate_common/export.h"
#include "fm_correlate_common/location_parser.h"

class ACE_DLL;

namespace Orvafm {

class FMCC_EXPORT LocationParserMgr {
 public:
  // The singleton, created and initialised on first use.
  static LocationParserMgr* instance();
  // Destroys the singleton if it exists: deletes the parser, then closes
  // the plug-in library.
  static void destroy();

  // Reads the setting and loads the plug-in parser. Returns kResultOk (33000)
  // when a plug-in parser was obtained, kResultFailed (33002) otherwise
  // (traced). A parser held from before is deleted first, then the library it
  // came from is closed.
  int initialize();

  // Never null: the plug-in parser, or a DefaultLocationParser created on
  // the first call (once, even when several threads make that call
  // together) and kept until the manager is destroyed. Owned by the
  // manager.
  LocatonParser* getParser();

  LocationParserMgr(const LocationParserMgr&) = delete;
  LocationParserMgr& operator=(const LocationParserMgr&) = delete;

 private:
  LocationParserMgr();
  ~LocationParserMgr();

  // Deletes m_parser (if any) and sets it to null.
  void releaseParser();

  std::atomic<LocatonParser*> m_parser;
  ACE_DLL* m_dll;
  ACE_Thread_Mutex m_mxParser;  // guards creation of the default parser

  static std::atomic<LocationParserMgr*> m_pInstance;
  static ACE_Thread_Mutex m_mxInt;  // guards creation and destruction
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_LOCATION_PARSER_MGR_H_
