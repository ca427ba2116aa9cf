#include "rule_import.h"

#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <string_view>
#include <unordered_map>

#include "file_util.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/result_code.h"
#include "fm_correlate_common/rule_parser.h"
#include "fmcorr_engine/rule_check.h"
#include "fmhost/central_cfg.h"
#include "rule_file.h"

namespace fmcorr {

namespace fs = std::filesystem;

namespace {

using Orvafm::CCorRuleLog;
using Orvafm::CorrelateRule_t;
using Orvafm::CRuleParser;
using Orvafm::RuleErrorMap;

using Orvafm::kResultOk;

// Files converted by one parser call: the call's set-up is paid once for
// them, and a refused file is still found before the next batch is read.
constexpr std::size_t kConvertBatch = 512;

// The rules seen so far by name and by XML text, each text with the first
// rule that had it. The texts stay where the rules are (lists, which never
// move their elements).
class SeenRules {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void Add(const CorrelateRule_t& r) {
    byName_.emplace(r.ruleName, count_);
    byXml_.emplace(r.xmlRule, count_);
    ++count_;
  }
  // The position of the first rule added with r's name or XML, or kNone.
  size_t First(const CorrelateRule_t& r) const {
    const auto n = byName_.find(r.ruleName);
    const auto x = byXml_.find(r.xmlRule);
    return std::min(n == byName_.end() ? kNone : n->second,
                    x == byXml_.end() ? kNone : x->second);
  }

 private:
  std::unordered_map<std::string_view, size_t> byName_, byXml_;
  size_t count_ = 0;
};

// Why `r` duplicates `o`, which `what` names: a rule of the same name or
// the same XML text would correlate twice, or be told apart by its id alone.
std::string Duplicate(const CorrelateRule_t& r, const CorrelateRule_t& o,
                      const std::string& what) {
  const bool name = o.ruleName == r.ruleName;
  const bool xml = o.xmlRule == r.xmlRule;
  return std::string(name && xml ? "the same name and XML"
                     : name      ? "the same name"
                                 : "the same XML") +
         " as " + what;
}

// Reads and checks the files [begin, end) into `rules`, converting them in
// one parser call and checking each formal rule against `vocabulary`.
// False with `error` for the first file refused.
bool ReadBatch(const std::vector<std::string>& files, size_t begin, size_t end,
               const ImportOptions& o, const Orvafm::RuleRestrict_t& vocabulary,
               std::list<CorrelateRule_t>* rules, std::string* error) {
  // The headers first, up to the first file that cannot be read; its
  // refusal counts only when no earlier file of the batch is refused.
  std::list<CorrelateRule_t> probes;
  std::vector<RuleFile> headers;
  std::string readError;
  for (size_t i = begin; i < end && readError.empty(); ++i) {
    const std::string& f = files[i];
    std::string text, why;
    RuleFile rf;
    if (!ReadWholeFile(f, &text, &why)) {
      readError = why;
      break;
    }
    if (!ReadRuleFile(text, fs::path(f).stem().string(), &rf, &why)) {
      readError = f + ": " + why;
      break;
    }
    if (!o.name.empty()) rf.name = o.name;
    if (o.period >= 0) rf.period = o.period;
    if (o.priority >= 0) rf.priority = o.priority;
    if (o.disabled) rf.enabled = false;
    // Every probe has identifier 0, as the parser's traces have always
    // shown it: a refused file is found by its position instead, since
    // the conversion keeps the formal rules of the rules before it.
    CorrelateRule_t probe;
    probe.id.setAdvRuleID(0);
    probe.ruleName = rf.name;
    probe.xmlRule = rf.xml;
    // The formal rule carries these to the check.
    probe.rulePeriod = rf.period;
    probe.rulePriority = rf.priority;
    probe.ruleLoad = rf.enabled ? 1 : 0;
    probes.push_back(std::move(probe));
    headers.push_back(std::move(rf));
  }

  std::list<Orvafm::RuleFormal_t> formal;
  RuleErrorMap errors;
  std::string why = "the rule XML does not parse";
  const long rc = probes.empty() ? kResultOk
                                 : CRuleParser::Instance()->XmlRuleToFormRule(
                                       probes, formal, errors, &why);
  // A refused rule stops the conversion: the rules before it converted.
  const size_t converted = rc == kResultOk
                               ? formal.size()
                               : std::min(formal.size(), probes.size() - 1);
  auto f = formal.begin();
  for (size_t k = 0; k < headers.size(); ++k, ++f) {
    const std::string& file = files[begin + k];
    if (k >= converted) {
      *error = file + ": " + why;
      return false;
    }
    std::list<AlarmInfo_t> alarms = RuleAlarms(f->content);
    if (alarms.empty()) {
      *error = file +
               ": the rule names no alarm (no object with GroupID and "
               "AlarmID)";
      return false;
    }
    const RuleFile& rf = headers[k];
    std::string cannot;
    if (!fmengine::CheckRule(*f, vocabulary, nullptr, &cannot)) {
      *error = file + ": the engines cannot run rule '" + rf.name +
               "': " + cannot + "; nothing imported";
      return false;
    }
    CorrelateRule_t r;
    r.ruleName = rf.name;
    r.xmlRule = rf.xml;
    r.almInfos = std::move(alarms);
    r.rulePeriod = rf.period;
    r.rulePriority = rf.priority;
    r.ruleLoad = rf.enabled ? 1 : 0;
    rules->push_back(std::move(r));
  }
  if (!readError.empty()) {
    *error = readError;
    return false;
  }
  return true;
}

}  // namespace

bool LoadRuleVocabulary(Orvafm::RuleRestrict_t* vocabulary,
                        std::string* error) {
  CRuleParser* p = CRuleParser::Instance();
  p->LoadFormRestriction(*vocabulary);
  std::string text;
  p->LoadXmlRestriction(text);
  const std::string& failed = p->RestrictionError();
  const std::string file = "the rule-restriction file " +
                           CCentralCfg::instance()->GetRuleRestrictFileName() +
                           " (setting /orva/ifms/correlation/RuleRestrictFile)";
  std::string missing;
  if (failed.rfind("cannot open", 0) == 0)
    missing = failed;
  else if (text.find_first_not_of(" \t") == std::string::npos)
    missing = "the file is empty";
  else if (!failed.empty())
    *error = file + " does not parse: " + failed +
             "; the rules cannot be checked against it";
  else if (vocabulary->fieldList.empty() && vocabulary->operatorList.empty() &&
           vocabulary->actionList.empty())
    missing = "it names no field, operator or action";
  else
    return true;
  if (!missing.empty())
    *error = file + " is missing or empty (" + missing +
             "): the rules cannot be checked against the rule vocabulary";
  return false;
}

bool ListRuleFiles(const std::vector<std::string>& paths,
                   std::vector<std::string>* files, std::string* error) {
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<std::string> found;
      for (const auto& e : fs::directory_iterator(p, ec))
        if (e.is_regular_file() && e.path().extension() == ".xml")
          found.push_back(e.path().string());
      std::sort(found.begin(), found.end());
      if (found.empty()) {
        *error = "no *.xml rule file in " + p;
        return false;
      }
      files->insert(files->end(), found.begin(), found.end());
    } else if (fs::is_regular_file(p, ec)) {
      files->push_back(p);
    } else {
      *error = "no rule file " + p;
      return false;
    }
  }
  return true;
}

bool ImportRuleFiles(const std::vector<std::string>& files,
                     const ImportOptions& options, ImportOutcome* out,
                     std::string* error) {
  std::list<CorrelateRule_t>& rules = out->rules;
  rules.clear();
  Orvafm::RuleRestrict_t vocabulary;
  if (!LoadRuleVocabulary(&vocabulary, error)) {
    *error += "; nothing imported";
    return false;
  }
  for (size_t begin = 0; begin < files.size(); begin += kConvertBatch)
    if (!ReadBatch(files, begin, std::min(files.size(), begin + kConvertBatch),
                   options, vocabulary, &rules, error))
      return false;

  CCorRuleLog* store = CCorRuleLog::Instance();
  if (!options.allowDuplicate) {
    // The first rule held, else the first earlier file, with the name or
    // the XML of a rule refuses it.
    std::list<CorrelateRule_t> held;
    store->QueryRules(held);
    std::vector<const CorrelateRule_t*> heldAt;
    SeenRules seenHeld, seenEarlier;
    for (const CorrelateRule_t& h : held) {
      seenHeld.Add(h);
      heldAt.push_back(&h);
    }
    std::vector<const CorrelateRule_t*> earlierAt;
    size_t i = 0;
    for (auto it = rules.begin(); it != rules.end(); ++it, ++i) {
      const CorrelateRule_t& r = *it;
      std::string why;
      size_t k = seenHeld.First(r);
      if (k != SeenRules::kNone) {
        const CorrelateRule_t& h = *heldAt[k];
        why = Duplicate(r, h,
                        "rule " + std::to_string(h.id.getRuleID()) + " '" +
                            h.ruleName + "'");
      } else if ((k = seenEarlier.First(r)) != SeenRules::kNone) {
        why = Duplicate(r, *earlierAt[k], files[k] + "'s rule");
      }
      if (!why.empty()) {
        *error = files[i] + ": '" + r.ruleName + "' has " + why +
                 "; nothing imported (--allow-duplicate imports it all the "
                 "same)";
        return false;
      }
      seenEarlier.Add(r);
      earlierAt.push_back(&r);
    }
  }
  for (CorrelateRule_t& r : rules) {
    r.id.setAdvRuleID(store->AllocateID());
    r.convertClassKey();
  }
  std::list<long> ids;
  std::list<CorrelateRule_t> loaded;
  RuleErrorMap errors;
  out->result = store->AddRules(rules, ids, loaded, errors);

  // Why each rule that was not imported failed: the error map lists the
  // identifiers the rules were to have.
  std::map<long, long> codeOf;
  for (const auto& [code, list] : errors)
    for (long id : list) codeOf[id] = code;
  out->files = files;
  out->ids.assign(ids.begin(), ids.end());
  out->reasons.assign(rules.size(), std::string());
  out->imported = 0;
  auto r = rules.begin();
  for (size_t i = 0; i < out->ids.size(); ++i, ++r) {
    if (out->ids[i] >= 0) {
      ++out->imported;
      continue;
    }
    auto c = codeOf.find(r->id.getRuleID());
    out->reasons[i] =
        Orvafm::RuleFailureText(c != codeOf.end() ? c->second : out->result);
  }
  return true;
}

}  // namespace fmcorr
