#include "fm_correlate_common/location_parser_mgr.h"

#include <ace/DLL.h>
#include <ace/Guard_T.h>
#include <ace/os_include/os_dlfcn.h>

#include <string>

#include "fm_correlate_common/result_code.h"
#include "fm_trace.h"
#include "fmhost/setting.h"
#include "fmhost/text_utils.h"

namespace Orvafm {

namespace {

const char kPluginPathKey[] =
    "/orva/ifms/ifmsplib/location_parser/PathFileName";

// Binds every symbol of the plug-in at load time, as the Windows loader
// does (mode 0 there), so that a library with an unresolved symbol fails to
// open and is reported instead of failing at its first call. The POSIX
// loader refuses a mode of 0.
#if defined(ACE_WIN32)
constexpr int kPluginOpenMode = 0;
#else
constexpr int kPluginOpenMode = RTLD_NOW;
#endif

typedef LocatonParser* (*CreateLocationParserFn)();

// The loader reports one line per name it tried; a trace message is one
// line, so the reports are joined with "; ".
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += "; ";
    } else {
      out += c;
    }
  }
  while (out.size() >= 2 && out.compare(out.size() - 2, 2, "; ") == 0)
    out.erase(out.size() - 2);
  return out;
}

}  // namespace

std::atomic<LocationParserMgr*> LocationParserMgr::m_pInstance{nullptr};
ACE_Thread_Mutex LocationParserMgr::m_mxInt;

LocationParserMgr::LocationParserMgr() : m_parser(nullptr), m_dll(nullptr) {}

LocationParserMgr::~LocationParserMgr() {
  // The parser's code may live in the library: delete it first.
  releaseParser();
  if (m_dll != nullptr) {
    m_dll->close();
    delete m_dll;
    m_dll = nullptr;
  }
}

LocationParserMgr* LocationParserMgr::instance() {
  LocationParserMgr* mgr = m_pInstance.load(std::memory_order_acquire);
  if (mgr == nullptr) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_mxInt);
    mgr = m_pInstance.load(std::memory_order_relaxed);
    if (mgr == nullptr) {
      mgr = new LocationParserMgr();
      mgr->initialize();
      m_pInstance.store(mgr, std::memory_order_release);
    }
  }
  return mgr;
}

void LocationParserMgr::destroy() {
  if (m_pInstance.load(std::memory_order_acquire) == nullptr) return;
  ACE_Guard<ACE_Thread_Mutex> guard(m_mxInt);
  LocationParserMgr* mgr = m_pInstance.load(std::memory_order_relaxed);
  if (mgr != nullptr) {
    delete mgr;
    m_pInstance.store(nullptr, std::memory_order_release);
  }
}

void LocationParserMgr::releaseParser() {
  delete m_parser.exchange(nullptr, std::memory_order_acq_rel);
}

int LocationParserMgr::initialize() {
  FM_FUNC_TRACE("LocationParserMgr::initialize");

  // A parser from an earlier call may come from the library that is about
  // to be closed; a failed call leaves no parser.
  releaseParser();

  std::string path;
  int rtn =
      OrvaSetting::Setting::instance()->getParamValue(kPluginPathKey, path);
  if (rtn != 0) {
    FM_TRACE(5, "LocationParserMgr::initialize, getParamValue failed, Rtn: %d",
             rtn);
    return kResultFailed;
  }

  if (m_dll != nullptr)
    m_dll->close();
  else
    m_dll = new ACE_DLL(true);

  if (m_dll->open(path.c_str(), kPluginOpenMode, true) != 0) {
    FM_TRACE(5, "LocationParserMgr::initialize, open dll file %s fail!",
             path.c_str());
    const char* err = m_dll->error();
    if (err != nullptr) {
      std::string text = OneLine(OrvaCommonUtils::LOC2UTF8(err));
      if (!text.empty())
        FM_TRACE(5, "Dll Error[%s]:%s", path.c_str(), text.c_str());
    }
    return kResultFailed;
  }

  void* sym = m_dll->symbol("createLocationParser", 0);
  if (sym == nullptr) {
    FM_TRACE(5,
             "LocationParserMgr::initialize, find function "
             "createLocationParser fail!");
    return kResultFailed;
  }
  CreateLocationParserFn create = reinterpret_cast<CreateLocationParserFn>(sym);

  LocatonParser* parser = nullptr;
  try {
    parser = create();
  } catch (...) {
    FM_TRACE(5, "LocationParserMgr::initialize, unknown exception caught!");
    return kResultFailed;
  }
  if (parser == nullptr) {
    FM_TRACE(5, "LocationParserMgr::initialize, get parser instance fail!");
    return kResultFailed;
  }
  m_parser.store(parser, std::memory_order_release);
  return kResultOk;
}

LocatonParser* LocationParserMgr::getParser() {
  LocatonParser* parser = m_parser.load(std::memory_order_acquire);
  if (parser == nullptr) {
    ACE_Guard<ACE_Thread_Mutex> guard(m_mxParser);
    parser = m_parser.load(std::memory_order_relaxed);
    if (parser == nullptr) {
      parser = new DefaultLocationParser();
      m_parser.store(parser, std::memory_order_release);
    }
  }
  return parser;
}

}  // namespace Orvafm
