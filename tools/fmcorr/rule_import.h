// The import of advanced rule files (`fmcorr rules import`): reads and
// checks every file, converts the rules with the rule parser and adds them
// to the rule store as one batch.
//
// Files are converted in batches (one parser call for many files), which is
// cheap only while the XML platform is held (fmhost::XmlPlatformHold); the
// program holds it for its whole life.
//
// REQUIRES: the working directory is open (settings, database); the rule
// store and the rule parser are the process-wide instances.
#ifndef FMCORR_RULE_IMPORT_H_
#define FMCORR_RULE_IMPORT_H_

#include <cstddef>
#include <list>
#include <string>
#include <vector>

#include "fm_correlate_common/correlate_rule.h"
#include "fm_correlate_common/rule_parser.h"

namespace fmcorr {

// The header values that override each file's own ("name" with one file
// only); negative numbers and an empty name leave the file's.
struct ImportOptions {
  std::string name;
  int period = -1;
  int priority = -1;
  bool disabled = false;
  bool allowDuplicate = false;
};

// What an import did, one entry per file in the order given.
struct ImportOutcome {
  long result = 0;  // AddRules' batch result
  std::vector<std::string> files;
  std::list<Orvafm::CorrelateRule_t> rules;  // as handed to the store
  std::vector<long> ids;                     // the rule's identifier, or -1
  std::vector<std::string> reasons;          // why a rule was not imported
  std::size_t imported = 0;
};

// The XML files named: files as given, directories by their *.xml files in
// name order. False with `error` for a path that is neither, or a
// directory without such a file.
bool ListRuleFiles(const std::vector<std::string>& paths,
                   std::vector<std::string>* files, std::string* error);

// The rule vocabulary of the process's rule parser (the rule-restriction
// file). False with `error` naming the file when it is missing, empty (no
// field, operator or action) or does not parse: a rule checked against
// what it gives would be refused for the file's fault.
bool LoadRuleVocabulary(Orvafm::RuleRestrict_t* vocabulary, std::string* error);

// Imports `files`. Every file is read and checked before the store changes:
// false with `error` (naming the first file refused, in file order) when the
// rule vocabulary cannot be loaded (LoadRuleVocabulary), a file cannot be
// read, its header is wrong, its XML does not convert, it names no alarm,
// the engines cannot run its rule (fmengine::CheckRule against the
// vocabulary), or (without allowDuplicate) its rule has the name or the
// XML of a rule held or of an earlier file; nothing is imported then.
// Otherwise true with `out`, whose rules may still have failed in the
// database (their ids -1, their reasons given).
bool ImportRuleFiles(const std::vector<std::string>& files,
                     const ImportOptions& options, ImportOutcome* out,
                     std::string* error);

}  // namespace fmcorr

#endif  // FMCORR_RULE_IMPORT_H_
