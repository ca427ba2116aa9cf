// The XML parse set-up shared by the restriction file and the rule texts:
// the platform start-up and shut-down, the entity resolver and a SAX parser
// configured for documents that may only name "commini.dtd".
#ifndef FM_CORRELATE_COMMON_SRC_XML_PARSE_SESSION_H_
#define FM_CORRELATE_COMMON_SRC_XML_PARSE_SESSION_H_

#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/HandlerBase.hpp>

#include <memory>
#include <string>

XERCES_CPP_NAMESPACE_BEGIN
class SAXParser;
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
  void Attach(xercesc::HandlerBase* handler);

  // Parses `text` up to its first NUL byte; `bufferId` names the document
  // in the parser's messages. Throws what the parser throws: XMLException,
  // or SAXParseException for a document that is not well-formed, names an
  // entity nobody answers, or expands entities beyond the bound.
  // REQUIRES: Start().
  void Parse(const std::string& text, const std::string& bufferId);

 private:
  bool started_;
  std::unique_ptr<MyResolver> resolver_;
  std::unique_ptr<xercesc::SecurityManager> security_;
  std::unique_ptr<xercesc::SAXParser> parser_;
};

// A parser text as 8-bit text of the process code page (UTF-8). A null text
// gives the empty text.
std::string XmlToLocal(const XMLCh* text);

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_SRC_XML_PARSE_SESSION_H_
