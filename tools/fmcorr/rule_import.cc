#include "rule_import.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <list>
#include <map>

#include "file_util.h"
#include "fm_correlate_common/alm_rule_log.h"
#include "fm_correlate_common/rule_parser.h"
#include "rule_file.h"

namespace fmcorr {

namespace fs = std::filesystem;

namespace {

using Orvafm::CCorRuleLog;
using Orvafm::CorrelateRule_t;
using Orvafm::CRuleParser;
using Orvafm::RuleErrorMap;

constexpr long kOk = 33000;

// Files converted by one parser call: the call's set-up is paid once for
// them, and a refused file is still found before the next batch is read.
constexpr std::size_t kConvertBatch = 512;

// Why `r` would duplicate a rule held or an earlier rule of the batch
// (`what` names that one), or empty: a rule of the same name or the same
// XML text would correlate twice, or be told apart by its id alone.
std::string Duplicate(const CorrelateRule_t& r,
                      const std::list<CorrelateRule_t>& others,
                      const std::function<std::string(size_t)>& what) {
  size_t i = 0;
  for (auto o = others.begin(); o != others.end(); ++o, ++i) {
    const bool name = o->ruleName == r.ruleName;
    const bool xml = o->xmlRule == r.xmlRule;
    if (name || xml)
      return std::string(name && xml ? "the same name and XML"
                         : name      ? "the same name"
                                     : "the same XML") +
             " as " + what(i);
  }
  return std::string();
}

// Reads and checks the files [begin, end) into `rules`, converting them in
// one parser call. False with `error` for the first file refused.
bool ReadBatch(const std::vector<std::string>& files, size_t begin, size_t end,
               const ImportOptions& o, std::list<CorrelateRule_t>* rules,
               std::string* error) {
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
    probes.push_back(std::move(probe));
    headers.push_back(std::move(rf));
  }

  std::list<Orvafm::RuleFormal_t> formal;
  RuleErrorMap errors;
  std::string why = "the rule XML does not parse";
  const long rc = probes.empty() ? kOk
                                 : CRuleParser::Instance()->XmlRuleToFormRule(
                                       probes, formal, errors, &why);
  // A refused rule stops the conversion: the rules before it converted.
  const size_t converted =
      rc == kOk ? formal.size() : std::min(formal.size(), probes.size() - 1);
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

std::string RuleCodeText(long code) {
  switch (code) {
    case 33041:
    case 33042:
      return "no such rule";
    case 33791:
      return "the database write failed";
    case 33401:
      return "the rule XML does not parse";
    case 33002:
      return "failed";
    default:
      return "result " + std::to_string(code);
  }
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
  for (size_t begin = 0; begin < files.size(); begin += kConvertBatch)
    if (!ReadBatch(files, begin, std::min(files.size(), begin + kConvertBatch),
                   options, &rules, error))
      return false;

  CCorRuleLog* store = CCorRuleLog::Instance();
  if (!options.allowDuplicate) {
    std::list<CorrelateRule_t> held;
    store->QueryRules(held);
    std::list<CorrelateRule_t> earlier;
    size_t i = 0;
    for (auto it = rules.begin(); it != rules.end(); ++it, ++i) {
      const CorrelateRule_t& r = *it;
      std::string why = Duplicate(r, held, [&held](size_t k) {
        auto h = std::next(held.begin(), static_cast<long>(k));
        return "rule " + std::to_string(h->id.getRuleID()) + " '" +
               h->ruleName + "'";
      });
      if (why.empty())
        why = Duplicate(r, earlier,
                        [&files](size_t k) { return files[k] + "'s rule"; });
      if (!why.empty()) {
        *error = files[i] + ": '" + r.ruleName + "' has " + why +
                 "; nothing imported (--allow-duplicate imports it all the "
                 "same)";
        return false;
      }
      earlier.push_back(r);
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
    out->reasons[i] = RuleCodeText(c != codeOf.end() ? c->second : out->result);
  }
  return true;
}

}  // namespace fmcorr
