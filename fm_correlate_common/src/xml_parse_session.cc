#include "xml_parse_session.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstring>
#include <mutex>

#include "fm_trace.h"
#include "fmhost/xml_platform.h"

namespace Orvafm {

namespace {

using xercesc::XMLPlatformUtils;

// Serialises every start-up and shut-down of the XML platform in the
// process: the platform's own counting is not safe against concurrent calls.
std::mutex& PlatformMutex() { return fmhost::XmlPlatformMutex(); }

// Rule and restriction documents use no entities of their own; this bound
// leaves room for a few and stops exponential (and bounds quadratic)
// expansion long before memory runs short.
constexpr XMLSize_t kEntityExpansionLimit = 1000;

const XMLCh kComminiDtd[] = {u'c', u'o', u'm', u'm', u'i', u'n',
                             u'i', u'.', u'd', u't', u'd', 0};

// 8-bit text (UTF-8) as a parser text. Bytes that are not UTF-8 are taken
// one by one, so a name always converts.
std::u16string LocalToXml(const std::string& text) {
  try {
    xercesc::TranscodeFromStr t(reinterpret_cast<const XMLByte*>(text.data()),
                                text.size(), "UTF-8");
    const XMLCh* s = t.str();
    return std::u16string(s, s + t.length());
  } catch (...) {
    std::u16string out;
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
    return out;
  }
}

}  // namespace

std::string XmlToLocal(const XMLCh* text) {
  if (text == nullptr || *text == 0) return std::string();
  // Every tag name and attribute value of a document passes through here,
  // and the library's transcoder is created anew for each call. Well-formed
  // UTF-16 (all a parser hands out) has exactly one UTF-8 form, written
  // here directly; only a text with an unpaired surrogate goes to the
  // library, which decides what becomes of it.
  std::string out;
  bool wellFormed = true;
  for (const XMLCh* p = text; *p != 0; ++p) {
    const char32_t c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0xD800 || c > 0xDFFF) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      const char32_t u = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
      out.push_back(static_cast<char>(0xF0 | (u >> 18)));
      out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      wellFormed = false;
      break;
    }
  }
  if (wellFormed) return out;
  xercesc::TranscodeToStr t(text, "UTF-8");
  return std::string(reinterpret_cast<const char*>(t.str()), t.length());
}

MyResolver::~MyResolver() {}

xercesc::InputSource* MyResolver::resolveEntity(const XMLCh* const publicId,
                                                const XMLCh* const systemId) {
  FM_FUNC_TRACE("MyResolver::resoleEntity");
  (void)publicId;
  if (systemId != nullptr &&
      xercesc::XMLString::equals(systemId, kComminiDtd)) {
    static const XMLByte kEmpty[1] = {0};
    return new xercesc::MemBufInputSource(kEmpty, 0, kComminiDtd, false);
  }
  FM_TRACE(5, "MyResolver::resolveEntity, NULL");
  return nullptr;
}

XmlParseSession::XmlParseSession() : started_(false) {}

XmlParseSession::~XmlParseSession() {
  parser_.reset();
  security_.reset();
  resolver_.reset();
  if (started_) {
    std::lock_guard<std::mutex> l(PlatformMutex());
    XMLPlatformUtils::Terminate();
  }
}

bool XmlParseSession::Start(const char* initFailure) {
  {
    std::lock_guard<std::mutex> l(PlatformMutex());
    try {
      XMLPlatformUtils::Initialize();
    } catch (const xercesc::XMLException&) {
      FM_TRACE_TEXT(3, initFailure);
      return false;
    }
  }
  started_ = true;
  resolver_.reset(new MyResolver);
  security_.reset(new xercesc::SecurityManager);
  security_->setEntityExpansionLimit(kEntityExpansionLimit);
  parser_.reset(
      new xercesc::SAXParser(nullptr, XMLPlatformUtils::fgMemoryManager));
  // Validate only when the document declares a DTD. The only DTD a
  // document may name is answered empty, so validity reports go to error(),
  // which the handlers ignore; a fatal error still ends the parse.
  parser_->setValidationScheme(xercesc::SAXParser::Val_Auto);
  parser_->setDoNamespaces(false);
  parser_->setDoSchema(false);
  parser_->setEntityResolver(resolver_.get());
  parser_->setDisableDefaultEntityResolution(true);
  parser_->setSecurityManager(security_.get());
  return true;
}

void XmlParseSession::Attach(xercesc::HandlerBase* handler) {
  parser_->setDocumentHandler(handler);
  parser_->setErrorHandler(handler);
}

void XmlParseSession::Parse(const std::string& text,
                            const std::string& bufferId) {
  const std::u16string id = LocalToXml(bufferId);
  xercesc::MemBufInputSource source(
      reinterpret_cast<const XMLByte*>(text.c_str()), std::strlen(text.c_str()),
      id.c_str(), false);
  parser_->parse(source);
}

}  // namespace Orvafm
