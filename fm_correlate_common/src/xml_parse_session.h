// The XML parse set-up shared by the restriction file and the rule texts:
// the platform start-up and shut-down, the entity resolver and a SAX parser
// configured for documents that may only name "commini.dtd".
#ifndef FM_CORRELATE_COMMON_SRC_XML_PARSE_SESSION_H_
#define FM_CORRELATE_COMMON_SRC_XML_PARSE_SESSION_H_

#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/HandlerBase.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

XERCES_CPP_NAMESPACE_BEGIN
class SecurityManager;
XERCES_CPP_NAMESPACE_END

namespace Orvafm {

// Answers the system id "commini.dtd" with an empty DTD and nothing else.
// Together with the parser's own resolution being switched off, no file or
// network location is ever read; an unanswered entity fails the parse.
class MyResolver : public xercesc::EntityResolver {
 public:
  ~MyResolver() override;
  // A new input source, owned by the parser, or null.
  xercesc::InputSource* resolveEntity(const XMLCh* const publicId,
                                      const XMLCh* const systemId) override;
};

// One parse session: starts the platform, owns the resolver and the parser,
// and on destruction releases them and shuts the platform down once (only
// when it was started). The handler attached must outlive the parses but
// is released by its owner before the session.
//
// The platform start-up and shut-down are serialised by one process-wide
// mutex; the platform counts them, so a platform started by one session
// stays up while another session parses.
class RuleSaxParser;

// Thrown by Parse() when elements nest deeper than LimitDepth() allows.
struct XmlTooDeep {
  size_t maxDepth;
};

// True when `Handler` keeps the library's own warning() and error(), which
// ignore what they are given.
template <class Handler>
constexpr bool IgnoresRecoverableErrors() {
  using Default =
      void (xercesc::HandlerBase::*)(const xercesc::SAXParseException&);
  return std::is_same<decltype(&Handler::warning), Default>::value &&
         std::is_same<decltype(&Handler::error), Default>::value;
}

class XmlParseSession {
 public:
  XmlParseSession();
  ~XmlParseSession();
  XmlParseSession(const XmlParseSession&) = delete;
  XmlParseSession& operator=(const XmlParseSession&) = delete;

  // Starts the platform and creates the resolver and the parser. When the
  // platform throws, traces `initFailure` at level 3 and returns false;
  // nothing else is created.
  bool Start(const char* initFailure);

  // Makes `handler` the document and error handler. REQUIRES: Start().
  //
  // Every element and attribute of a document naming the empty DTD is a
  // validity error. When the handler keeps the library's warning() and
  // error(), which ignore them, the parser does not build the exception
  // objects for warnings and recoverable errors it would only throw away;
  // fatal errors reach fatalError() as always, and the error count is kept.
  template <class Handler>
  void Attach(Handler* handler) {
    AttachHandler(handler, IgnoresRecoverableErrors<Handler>());
  }

  // Elements may nest at most `maxDepth` deep (0: no bound). REQUIRES:
  // Start().
  void LimitDepth(size_t maxDepth);

  // Parses `text` up to its first NUL byte; `bufferId` names the document
  // in the parser's messages. Throws what the parser throws: XMLException,
  // or SAXParseException for a document that is not well-formed, names an
  // entity nobody answers, or expands entities beyond the bound; XmlTooDeep
  // for elements nested beyond LimitDepth(). REQUIRES: Start().
  void Parse(const std::string& text, const std::string& bufferId);

 private:
  void AttachHandler(xercesc::HandlerBase* handler, bool ignoresRecoverable);

  bool started_;
  std::unique_ptr<MyResolver> resolver_;
  std::unique_ptr<xercesc::SecurityManager> security_;
  std::unique_ptr<RuleSaxParser> parser_;
  std::u16string bufferId_;  // the last document's, as the parser takes it
};

// A parser text as 8-bit text of the process code page (UTF-8). A null text
// gives the empty text.
std::string XmlToLocal(const XMLCh* text);
// The same, written over `out` (which keeps its capacity).
void XmlToLocal(const XMLCh* text, std::string& out);

// True when the parser text equals `literal` character for character, which
// is what comparing their 8-bit forms gives. A null text equals "".
bool XmlEquals(const XMLCh* text, const char16_t* literal);

// The number a parser text reads as: LenientToInt32 of its 8-bit form,
// read from the 16-bit characters without converting them.
int32_t XmlToInt32(const XMLCh* text);

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SRC_XML_PARSE_SESSION_H_
