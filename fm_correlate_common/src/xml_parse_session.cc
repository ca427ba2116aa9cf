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
#include "fmhost/text_utils.h"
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

// Strict UTF-8 (shortest forms, no surrogates, at most U+10FFFF) as UTF-16
// into `out`; false, with `out` unspecified, for anything else.
bool DecodeUtf8(const std::string& text, std::u16string& out) {
  out.clear();
  out.reserve(text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      out.push_back(static_cast<char16_t>(b));
      ++p;
      continue;
    }
    int extra;
    char32_t c;
    char32_t least;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      c = b & 0x1F;
      least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      c = b & 0x0F;
      least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      c = b & 0x07;
      least = 0x10000;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    p += extra + 1;
  }
  return true;
}

// 8-bit text (UTF-8) as a parser text. Bytes that are not UTF-8 are taken
// one by one, so a name always converts. Strict UTF-8 (every rule name in
// practice) is decoded here; the rest goes to the library's transcoder,
// which decides what becomes of it.
void LocalToXml(const std::string& text, std::u16string& out) {
  if (DecodeUtf8(text, out)) return;
  try {
    xercesc::TranscodeFromStr t(reinterpret_cast<const XMLByte*>(text.data()),
                                text.size(), "UTF-8");
    const XMLCh* s = t.str();
    out.assign(s, s + t.length());
  } catch (...) {
    out.clear();
    for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
  }
}

}  // namespace

// What Attach() decides from: a handler that declares its own error() or
// warning() is given every report.
struct ReportingHandler : xercesc::HandlerBase {
  void error(const xercesc::SAXParseException&) override {}
};
struct WarnedHandler : xercesc::HandlerBase {
  void warning(const xercesc::SAXParseException&) override {}
};
struct DerivedReportingHandler : ReportingHandler {};
static_assert(IgnoresRecoverableErrors<xercesc::HandlerBase>(), "default");
static_assert(!IgnoresRecoverableErrors<ReportingHandler>(), "error()");
static_assert(!IgnoresRecoverableErrors<WarnedHandler>(), "warning()");
static_assert(!IgnoresRecoverableErrors<DerivedReportingHandler>(), "base");

// The SAX parser of the session: hands warnings and recoverable errors to the
// error handler only when the handler does something with them.
class RuleSaxParser : public xercesc::SAXParser {
 public:
  RuleSaxParser()
      : xercesc::SAXParser(nullptr, XMLPlatformUtils::fgMemoryManager) {}

  void DeliverRecoverable(bool deliver) { deliverRecoverable_ = deliver; }
  void LimitDepth(size_t maxDepth) { maxDepth_ = maxDepth; }
  void Restart() { depth_ = 0; }

  void startElement(const xercesc::XMLElementDecl& elemDecl,
                    const unsigned int urlId, const XMLCh* const elemPrefix,
                    const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                    const XMLSize_t attrCount, const bool isEmpty,
                    const bool isRoot) override {
    // Stopped before the parser's element stack grows any further.
    if (maxDepth_ != 0 && depth_ + 1 > maxDepth_) throw XmlTooDeep{maxDepth_};
    if (!isEmpty) ++depth_;
    xercesc::SAXParser::startElement(elemDecl, urlId, elemPrefix, attrList,
                                     attrCount, isEmpty, isRoot);
  }
  void endElement(const xercesc::XMLElementDecl& elemDecl,
                  const unsigned int urlId, const bool isRoot,
                  const XMLCh* const elemPrefix) override {
    if (depth_ > 0) --depth_;
    xercesc::SAXParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
  }

  void error(const unsigned int errCode, const XMLCh* const msgDomain,
             const xercesc::XMLErrorReporter::ErrTypes errType,
             const XMLCh* const errorText, const XMLCh* const systemId,
             const XMLCh* const publicId, const XMLFileLoc lineNum,
             const XMLFileLoc colNum) override {
    if (errType != xercesc::XMLErrorReporter::ErrType_Fatal &&
        !deliverRecoverable_)
      return;
    xercesc::SAXParser::error(errCode, msgDomain, errType, errorText, systemId,
                              publicId, lineNum, colNum);
  }

 private:
  bool deliverRecoverable_ = true;
  size_t maxDepth_ = 0;
  size_t depth_ = 0;
};

std::string XmlToLocal(const XMLCh* text) {
  std::string out;
  XmlToLocal(text, out);
  return out;
}

void XmlToLocal(const XMLCh* text, std::string& out) {
  out.clear();
  if (text == nullptr || *text == 0) return;
  // Every attribute value a handler uses passes through here. Well-formed
  // UTF-16 (all a parser hands out) has exactly one UTF-8 form, written
  // here directly; only a text with an unpaired surrogate goes to the
  // library, which decides what becomes of it.
  const XMLCh* p = text;
  for (; *p != 0; ++p) {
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
      break;
    }
  }
  if (*p == 0) return;
  xercesc::TranscodeToStr t(text, "UTF-8");
  out.assign(reinterpret_cast<const char*>(t.str()), t.length());
}

bool XmlEquals(const XMLCh* text, const char16_t* literal) {
  if (text == nullptr) return *literal == 0;
  while (*text != 0 && *text == *literal) {
    ++text;
    ++literal;
  }
  return *text == *literal;
}

int32_t XmlToInt32(const XMLCh* text) {
  if (text == nullptr) return 0;
  // Blanks, sign and digits are ASCII: every other character, whatever its
  // 8-bit form, ends the number just as its first byte would.
  char digits[16];
  std::size_t n = 0;
  const XMLCh* p = text;
  while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r' ||
         *p == u'\v' || *p == u'\f')
    ++p;
  if (*p == u'+' || *p == u'-') digits[n++] = static_cast<char>(*p++);
  while (*p == u'0') ++p;  // leading zeros change nothing
  for (; *p >= u'0' && *p <= u'9'; ++p) {
    // Eleven significant digits already lie beyond either 32-bit bound.
    if (n < sizeof(digits) - 1 - 1) digits[n++] = static_cast<char>(*p);
  }
  if (n == 0 || (n == 1 && (digits[0] == '+' || digits[0] == '-')))
    digits[n++] = '0';
  digits[n] = 0;
  return LenientToInt32(digits);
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
  parser_.reset(new RuleSaxParser);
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

void XmlParseSession::AttachHandler(xercesc::HandlerBase* handler,
                                    bool ignoresRecoverable) {
  parser_->setDocumentHandler(handler);
  parser_->setErrorHandler(handler);
  parser_->DeliverRecoverable(!ignoresRecoverable);
}

void XmlParseSession::LimitDepth(size_t maxDepth) {
  parser_->LimitDepth(maxDepth);
}

void XmlParseSession::Parse(const std::string& text,
                            const std::string& bufferId) {
  parser_->Restart();
  LocalToXml(bufferId, bufferId_);
  // The document ends at its first NUL byte.
  const void* nul = std::memchr(text.data(), 0, text.size());
  const std::size_t length =
      nul == nullptr ? text.size()
                     : static_cast<std::size_t>(static_cast<const char*>(nul) -
                                                text.data());
  xercesc::MemBufInputSource source(
      reinterpret_cast<const XMLByte*>(text.data()), length, bufferId_.c_str(),
      false);
  parser_->parse(source);
}

}  // namespace Orvafm
