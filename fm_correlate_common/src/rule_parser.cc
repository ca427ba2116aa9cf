/*
 * Loads the rule restriction once for a shared parser object and converts lists of rule XML texts
 * into formal rules. Both paths start an XML session, attach a SAX handler to it, parse, and then
 * collect what the handler gathered. The restriction keeps whatever was read before a syntax
 * error, while a rule conversion stops at the first rule that fails. Conversion keeps its working
 * state in local variables, so the session, handler and batch belong to one call.
 */
#include "fm_correlate_common/rule_parser.h"

#include <ace/Guard_T.h>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include <string>
#include <utility>
#include <vector>

#include "fm_correlate_common/result_code.h"
#include "fm_trace.h"
#include "fmhost/central_cfg.h"
#include "fmhost/setting.h"
#include "fmhost/utf8_ifstream.h"
#include "rule_content_batch.h"
#include "rule_restrict_handler.h"
#include "rule_xml_handler.h"
#include "xml_parse_session.h"

namespace Orvafm {

namespace {

// Reads a limit from the settings. Zero or a negative value selects the default, so it does not
// switch the limit off.
size_t Bound(const char* key, int def) {
  const int v =
      OrvaSetting::Setting::instance()->getParamValueWithDefault(key, def);
  return v > 0 ? static_cast<size_t>(v) : static_cast<size_t>(def);
}

// "line L, column C" in the file of a position the parser gives in the
// joined text (`lineStarts`: where each line of the file begins in it).
// The parser counts characters; a UTF-8 sequence is one.
std::string PositionInFile(const std::string& text,
                           const std::vector<size_t>& lineStarts,
                           XMLFileLoc parserLine, XMLFileLoc parserColumn) {
  // The byte of the parser's position: its line's start, then characters.
  size_t at = 0;
  // Leaves `at` just behind the line break that ends the line before the parser's, or at the end
  // of a shorter text.
  for (XMLFileLoc l = 1; l < parserLine && at < text.size(); ++at)
    if (text[at] == '\n') ++l;
  for (XMLFileLoc c = 1; c < parserColumn && at < text.size(); ++c) {
    ++at;
    while (at < text.size() &&
           (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
      ++at;
  }
  size_t line = 0;  // index into lineStarts
  while (line + 1 < lineStarts.size() && lineStarts[line + 1] <= at) ++line;
  const size_t start = lineStarts.empty() ? 0 : lineStarts[line];
  size_t column = 1;
  for (size_t i = start; i < at && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return "line " + std::to_string(line + 1) + ", column " +
         std::to_string(column);
}

// The text of `xml` up to its first NUL byte, as the parser reads it.
size_t DocumentLength(const std::string& xml) {
  // Bytes behind the NUL do not count against the size limit, because the parser does not see
  // them: "<a/>", a NUL and more text has length 4.
  const size_t nul = xml.find('\0');
  return nul == std::string::npos ? xml.size() : nul;
}
}  // namespace

const char CRuleParser::kMaxRuleBytesSetting[] =
    "/orva/ifms/correlation/MaxRuleXmlBytes";
const char CRuleParser::kMaxRuleDepthSetting[] =
    "/orva/ifms/correlation/MaxRuleXmlDepth";

std::atomic<CRuleParser*> CRuleParser::m_pInstance{nullptr};
ACE_Thread_Mutex CRuleParser::m_mtxInst;

CRuleParser::CRuleParser() { FM_FUNC_TRACE("CRuleParser::CRuleParser"); }

CRuleParser::~CRuleParser() {}

CRuleParser::CRuleParser(const CRuleParser& other) = default;

CRuleParser& CRuleParser::operator=(const CRuleParser& other) = default;

CRuleParser* CRuleParser::Instance() {
  // Fast path without the mutex. The acquire load pairs with the release store below, so a thread
  // that sees the pointer also sees everything Init() wrote.
  CRuleParser* parser = m_pInstance.load(std::memory_order_acquire);
  if (parser != nullptr) return parser;
  ACE_Guard<ACE_Thread_Mutex> guard(m_mtxInst);
  // Another thread may have created the parser while this one waited. The mutex already orders the
  // two, so a relaxed load is enough.
  parser = m_pInstance.load(std::memory_order_relaxed);
  if (parser == nullptr) {
    parser = new CRuleParser;
    const std::string name = CCentralCfg::instance()->GetRuleRestrictFileName();
    if (name.empty()) FM_TRACE(5, L"Get rule restrict file name\tfailed !");
    parser->Init(name);  // a failure is traced; the restriction stays empty
    // Published last: stored any earlier, the pointer would let the fast path hand out a parser
    // whose restriction is still loading.
    m_pInstance.store(parser, std::memory_order_release);
  }
  return parser;
}

void CRuleParser::Destroy() {
  FM_FUNC_TRACE("CRuleParser::Destroy");
  // The exchange lets only one of several concurrent callers get the pointer, so it is deleted
  // once; the others delete null, which does nothing. Pointers obtained from Instance() before
  // this must no longer be used, and a later Instance() builds a new parser.
  delete m_pInstance.exchange(nullptr, std::memory_order_acq_rel);
}

long CRuleParser::Init(const std::string& path) {
  FM_FUNC_TRACE("CRuleParser::Init");
  UTF8_ifstream in;
  in.open(path, UTF8_ifstream::kRead, UTF8_ifstream::kShareReadWrite);
  if (in.fail()) {
    FM_TRACE(5, "open rule restrict file fail!");
    m_restrictError = "cannot open " + path;
    return kResultRestrictFileUnopened;
  }
  m_restrictError.clear();
  // One blank between lines: a line break may be the only white space
  // between a tag's name and its attributes.
  std::string line;
  while (!in.eof()) {
    if (!in.getline(line)) break;
    if (!m_xmlRestrict.empty()) m_xmlRestrict += ' ';
    // Recorded after the blank, so the blank counts to the line before it. Empty lines at the top
    // of the file add nothing and share start 0; PositionInFile() then picks the last of them,
    // which is the line holding the text.
    m_restrictLineStarts.push_back(m_xmlRestrict.size());
    m_xmlRestrict += line;
  }
  const long ret = RestrictFromXmlToForm(m_xmlRestrict);
  in.close();
  FM_TRACE(3, "RestrictFromXmlToForm, ret=%d", static_cast<int>(ret));
  return ret;
}

long CRuleParser::RestrictFromXmlToForm(const std::string& text) {
  FM_FUNC_TRACE("CRuleParser::RestrictFromXmlToForm");
  XmlParseSession session;
  if (!session.Start("RestrictFromXmlToForm, XMLPlatformUtils::Initialize(), "
                     "throw exception"))
    return kResultXmlFailed;
  CRuleRestrictHandler handler;
  session.Attach(&handler);
  long ret = kResultOk;
  try {
    session.Parse(text, "m_xmlRestrict");
  } catch (const xercesc::XMLException&) {
    FM_TRACE(3, "RestrictFromXmlToForm, parser.parser XMLException!");
    m_restrictError = "the XML parser failed";
    // Returns without touching m_formRestrict, whereas the two handlers below fall through and
    // store the part collected so far.
    return kResultXmlFailed;
  } catch (const xercesc::SAXParseException& e) {
    // A document that is not well-formed: keep what came before the error.
    m_restrictError = PositionInFile(text, m_restrictLineStarts,
                                     e.getLineNumber(), e.getColumnNumber()) +
                      ": " + XmlToLocal(e.getMessage());
    FM_TRACE(3, "RestrictFromXmlToForm, the restriction does not parse: %s",
             m_restrictError.c_str());
    ret = kResultXmlFailed;
  } catch (...) {
    FM_TRACE(3, "RestrictFromXmlToForm, parser unknown exception!");
    m_restrictError = "the restriction does not parse";
    ret = kResultXmlFailed;
  }
  m_formRestrict = handler.GetRuleRestrict();
  return ret;
}

long CRuleParser::LoadXmlRestriction(std::string& out) const {
  FM_FUNC_TRACE("CRuleParser::LoadXmlRestriction");
  // Succeeds even after a failed Init(); the caller then gets whatever text was read.
  out = m_xmlRestrict;
  return kResultOk;
}

long CRuleParser::LoadFormRestriction(RuleRestrict_t& out) const {
  FM_FUNC_TRACE("CRuleParser::LoadFormRestriction");
  out = m_formRestrict;
  return kResultOk;
}

long CRuleParser::XmlRuleToFormRule(
    const std::list<CorrelateRule_t>& rules, std::list<RuleFormal_t>& formal,
    std::map<long, std::list<long>>& errors) const {
  return XmlRuleToFormRule(rules, formal, errors, nullptr);
}

long CRuleParser::XmlRuleToFormRule(const std::list<CorrelateRule_t>& rules,
                                    std::list<RuleFormal_t>& formal,
                                    std::map<long, std::list<long>>& errors,
                                    std::string* why) const {
  FM_FUNC_TRACE("CRuleParser::XmlRuleToFormRule");
  const size_t maxBytes = Bound(kMaxRuleBytesSetting, kDefaultMaxRuleBytes);
  const size_t maxDepth = Bound(kMaxRuleDepthSetting, kDefaultMaxRuleDepth);
  XmlParseSession session;
  if (!session.Start("XmlRuleToFormRule, XMLPlatformUtils::Initialize(), "
                     "throw exception")) {
    // No rule was tried, so all of them are reported and `formal` stays as it was. The named
    // iterators are needed because LogErrorObjs() takes non-const references, which do not bind to
    // temporaries.
    std::list<CorrelateRule_t>::const_iterator from = rules.begin();
    std::list<CorrelateRule_t>::const_iterator to = rules.end();
    LogErrorObjs(from, to, kResultXmlFailed, errors);
    if (why) *why = "the XML parser does not start";
    return kResultXmlFailed;
  }
  CRuleXMLHandler handler;
  session.Attach(&handler);
  session.LimitDepth(maxDepth);
  // The formal rules are built once the parses are over (see the batch).
  RuleContentBatch batch;
  batch.Expect(rules.size());
  for (std::list<CorrelateRule_t>::const_iterator it = rules.begin();
       it != rules.end(); ++it) {
    bool parsed = false;
    std::string reason;
    // Stays true for the two refusals by a limit, size and depth, whose reason is traced further
    // down. The other failures clear it because their catch blocks trace for themselves.
    bool overBound = true;
    const size_t length = DocumentLength(it->xmlRule);
    if (length > maxBytes) {
      // Refused unread: a parse holds many times the text's size.
      reason = "the rule XML is " + std::to_string(length) +
               " bytes, more than " + std::to_string(maxBytes) + " (" +
               kMaxRuleBytesSetting + ")";
    } else {
      // XmlTooDeep needs its own catch before the general one, or the reason would lose the limit
      // and the name of its setting.
      try {
        session.Parse(it->xmlRule, it->ruleName);
        parsed = true;
        overBound = false;
      } catch (const XmlTooDeep& e) {
        reason = "the rule XML nests elements deeper than " +
                 std::to_string(e.maxDepth) + " (" + kMaxRuleDepthSetting + ")";
      } catch (const xercesc::XMLException&) {
        overBound = false;
        FM_TRACE(3, "XmlRuleToFormRule, parser.parser XMLException!");
        reason = "the rule XML does not parse";
      } catch (...) {
        overBound = false;
        FM_TRACE(3, "XmlRuleToFormRule, parser unknown exception!");
        reason = "the rule XML does not parse";
      }
    }
    if (!parsed) {
      if (overBound)
        FM_TRACE(5, "XmlRuleToFormRule: rule %ld refused: %s",
                 static_cast<long>(it->id.getRuleID()), reason.c_str());
      if (why) *why = reason;
      // Rules converted before the failure are still delivered; the failed one and all after it
      // are reported, untried ones included. With rules 10, 11 and 12 where 11 fails, `formal`
      // gains 10 and `errors` gains 11 and 12.
      batch.MoveTo(formal);
      std::list<CorrelateRule_t>::const_iterator to = rules.end();
      LogErrorObjs(it, to, kResultXmlFailed, errors);
      return kResultXmlFailed;
    }
    // The rule enters the batch only after its parse succeeded, so a failed one leaves no partial
    // entry. AddRule() must come first because content goes to the newest rule, and Clear() last
    // so that the next document starts with empty lists.
    batch.AddRule(*it);
    handler.AddRuleContent(batch);
    handler.Clear();
  }
  batch.MoveTo(formal);
  return kResultOk;
}

// Appends the ids of [from, to) under `code`, keeping entries already there. An empty range
// creates no key, and `from` itself is not advanced.
void CRuleParser::LogErrorObjs(std::list<CorrelateRule_t>::const_iterator& from,
                               std::list<CorrelateRule_t>::const_iterator& to,
                               long code,
                               std::map<long, std::list<long>>& errors) const {
  for (std::list<CorrelateRule_t>::const_iterator it = from; it != to; ++it)
    errors[code].push_back(it->id.getRuleID());
}

}  // namespace Orvafm
