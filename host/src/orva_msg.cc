/*
 * Looks up message texts by path and key in an XML catalogue that is loaded on first use. Each
 * lookup works out the catalogue's file name again and loads the file if the name differs from the
 * last one; changed contents under the same name need a reload. A SAX handler fills a fresh map,
 * which is taken over only if the whole file parsed. One mutex guards the map and its load state.
 */
#include "fmhost/orva_msg.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "data_dir.h"
#include "fmhost/setting.h"
#include "fmhost/xml_platform.h"
#include "host_trace_text.h"

namespace {

namespace x = XERCES_CPP_NAMESPACE;

const char kCatalogueKey[] = "/orva/ifms/msg/Catalogue";

using Catalogue = std::map<std::pair<std::string, std::string>, std::string>;

std::string Utf8(const XMLCh* text, XMLSize_t len) {
  if (text == nullptr || len == 0) return std::string();
  x::TranscodeToStr out(text, len, "UTF-8");
  return std::string(reinterpret_cast<const char*>(out.str()), out.length());
}

std::string Utf8(const XMLCh* text) {
  return text == nullptr ? std::string()
                         : Utf8(text, x::XMLString::stringLen(text));
}

// Strips blanks at both ends and keeps those inside. Text of blanks only is handled apart, because
// substr would throw on a start of npos.
std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  std::string::size_type b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Paths compare without their trailing '/'.
std::string NormalPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/a/b//" has become "/a/b" here, while a lone "/" is kept.
  return path;
}

// stat follows symbolic links, so a link to a regular file counts; a directory or a missing path
// does not.
bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Collects <path name="..."><msg key="...">text</msg></path>; refuses any
// DOCTYPE, so that no entity of any kind is ever expanded.
class CatalogueHandler : public x::DefaultHandler {
 public:
  explicit CatalogueHandler(Catalogue* out) : out_(out) {}

  // Namespaces are off: the element name is the qualified name.
  void startElement(const XMLCh* const, const XMLCh* const,
                    const XMLCh* const qname,
                    const x::Attributes& attrs) override {
    std::string name = Utf8(qname);
    if (name == "path") {
      // A missing attribute comes back as null, which Utf8 turns into empty text.
      path_ = NormalPath(Utf8(attrs.getValue(u"name")));
      in_path_ = true;
    } else if (name == "msg" && in_path_) {
      key_ = Utf8(attrs.getValue(u"key"));
      text_.clear();
      in_msg_ = true;
    }
  }

  void endElement(const XMLCh* const, const XMLCh* const,
                  const XMLCh* const qname) override {
    std::string name = Utf8(qname);
    // The map slot is overwritten, so a key given twice under one path keeps its last text.
    if (name == "msg" && in_msg_) {
      (*out_)[std::make_pair(path_, key_)] = Trim(text_);
      in_msg_ = false;
    } else if (name == "path") {
      in_path_ = false;
    }
  }

  void characters(const XMLCh* const chars, const XMLSize_t length) override {
    // The parser may deliver one text in several pieces, so they are joined here and trimmed only
    // at the end element.
    if (in_msg_) text_ += Utf8(chars, length);
  }

  void startDTD(const XMLCh* const, const XMLCh* const,
                const XMLCh* const) override {
    // The exception ends the parse, and ParseCatalogue returns its text as the error.
    throw x::SAXException("a DOCTYPE is not allowed in the catalogue");
  }

  // Throwing stops the parse at the first problem; the inherited error() would let it go on.
  void fatalError(const x::SAXParseException& e) override { throw e; }
  void error(const x::SAXParseException& e) override { throw e; }

 private:
  Catalogue* out_;
  std::string path_, key_, text_;
  bool in_path_ = false;
  bool in_msg_ = false;
};

// Parses `file` into `out`. Returns an empty text, or what went wrong.
std::string ParseCatalogue(const std::string& file, Catalogue* out) {
  try {
    // Xerces counts Initialize and Terminate calls but does not make them thread-safe, so both run
    // under the shared mutex. Each successful start needs its Terminate below.
    std::lock_guard<std::mutex> l(fmhost::XmlPlatformMutex());
    x::XMLPlatformUtils::Initialize();
  } catch (const x::XMLException& e) {
    return "XML platform start-up failed: " + Utf8(e.getMessage());
  }
  std::string error;
  {
    // The inner block destroys the reader and its helpers before Terminate releases the library
    // state they depend on.
    std::unique_ptr<x::SAX2XMLReader> reader(
        x::XMLReaderFactory::createXMLReader());
    x::SecurityManager security;
    security.setEntityExpansionLimit(0);
    reader->setFeature(x::XMLUni::fgSAX2CoreValidation, false);
    reader->setFeature(x::XMLUni::fgSAX2CoreNameSpaces, false);
    // Backs up the refusal in startDTD: no external DTD is loaded, and the default lookup of
    // external entities is off.
    reader->setFeature(x::XMLUni::fgXercesLoadExternalDTD, false);
    reader->setFeature(x::XMLUni::fgXercesDisableDefaultEntityResolution, true);
    reader->setFeature(x::XMLUni::fgXercesSchema, false);
    reader->setProperty(x::XMLUni::fgXercesSecurityManager, &security);
    CatalogueHandler handler(out);
    reader->setContentHandler(&handler);
    reader->setErrorHandler(&handler);
    // startDTD reaches the handler only through this registration; without it a DOCTYPE would go
    // unnoticed.
    reader->setLexicalHandler(&handler);
    try {
      // The input source keeps its own copy of the name, so the transcoded one can be released
      // before the parse.
      XMLCh* wide = x::XMLString::transcode(file.c_str());
      x::LocalFileInputSource source(wide);
      x::XMLString::release(&wide);
      reader->parse(source);
    } catch (const x::SAXParseException& e) {
      // SAXParseException derives from SAXException, so it has to be caught first to keep the line
      // number.
      error = "line " + std::to_string(e.getLineNumber()) + ": " +
              Utf8(e.getMessage());
    } catch (const x::SAXException& e) {
      error = Utf8(e.getMessage());
    } catch (const x::XMLException& e) {
      error = Utf8(e.getMessage());
    } catch (...) {
      error = "unexpected exception";
    }
  }
  {
    std::lock_guard<std::mutex> l(fmhost::XmlPlatformMutex());
    x::XMLPlatformUtils::Terminate();
  }
  return error;
}

}  // namespace

struct OrvaMsg::Rep {
  std::mutex mu;
  bool loaded = false;
  std::string file;  // the file `messages` came from
  Catalogue messages;

  // REQUIRES: mu held.
  int Load(const std::string& from) {
    // Set before the outcome is known, so a file that fails is not parsed again at every lookup,
    // only after a change of name or a reload.
    loaded = true;
    file = from;
    // After a failed load, lookups find nothing instead of texts from an earlier load.
    messages.clear();
    if (from.empty()) {
      fmhost_internal::TraceText(5,
                                 "OrvaMsg::reload: no message catalogue found");
      return 1;
    }
    // An error halfway leaves the entries read so far in the map, so they are collected apart from
    // `messages`.
    Catalogue fresh;
    std::string error = ParseCatalogue(from, &fresh);
    if (!error.empty()) {
      fmhost_internal::TraceText(
          5, "OrvaMsg::reload: cannot read the message catalogue " + from +
                 ": " + error);
      return 1;
    }
    messages.swap(fresh);
    return 0;
  }
};

OrvaMsg::OrvaMsg() : rep_(new Rep) {}

OrvaMsg* OrvaMsg::instance() {
  static OrvaMsg* msg = new OrvaMsg;
  return msg;
}

std::string OrvaMsg::catalogueFile() {
  std::string configured;
  // A configured name is returned without a check that the file exists. Otherwise the first
  // candidate that is a regular file wins, and an empty name means none was found.
  if (OrvaSetting::Setting::instance()->getParamValue(kCatalogueKey,
                                                      configured) == 0 &&
      !configured.empty())
    return configured;
  for (const std::string& candidate : fmhost_internal::DataFileCandidates(
           "messages.xml", "config/messages.xml"))
    if (IsFile(candidate)) return candidate;
  return std::string();
}

std::string OrvaMsg::getMsg(const std::string& path, const std::string& key) {
  // Worked out before the lock is taken, so the file checks do not hold up other lookups.
  std::string file = catalogueFile();
  std::string text;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(rep_->mu);
    // `file` starts out empty, so without `loaded` an empty name would look as if it had been
    // handled, and the missing catalogue would not be traced.
    if (!rep_->loaded || file != rep_->file) rep_->Load(file);
    // The path is normalised as in the handler, so "/a/b/" and "/a/b" find the same message; the
    // key must match exactly.
    auto it = rep_->messages.find(std::make_pair(NormalPath(path), key));
    if (it != rep_->messages.end()) {
      text = it->second;
      found = true;
    }
  }
  // A message may have an empty text, so `found`, not the text, decides whether to trace.
  if (!found)
    fmhost_internal::TraceText(5, "OrvaMsg::getMsg: no message \"" + key +
                                      "\" under \"" + path + "\"");
  return text;
}

int OrvaMsg::reload() {
  std::string file = catalogueFile();
  std::lock_guard<std::mutex> lock(rep_->mu);
  // Loads even when the name is unchanged, and returns 0 on success or 1 on failure.
  return rep_->Load(file);
}
