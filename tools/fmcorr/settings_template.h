// The settings file that `fmcorr init` writes: every key the library and
// the host layer read, with its default and a comment. Keys that name files
// point into the working directory.
#ifndef FMCORR_SETTINGS_TEMPLATE_H_
#define FMCORR_SETTINGS_TEMPLATE_H_

#include <string>
#include <vector>

namespace fmcorr {

struct SettingEntry {
  std::string key;
  std::string value;
  bool active;          // false: written commented out (the default applies)
  std::string comment;  // one or more lines, without "#"
};

// The entries for working directory `dir` (an absolute path), in the order
// of the file.
std::vector<SettingEntry> SettingsEntries(const std::string& dir);

// The file's text ("key = value" lines, "#" comments).
std::string SettingsTemplate(const std::string& dir);

// File names inside the working directory.
extern const char kSettingsFileName[];     // "fmcorr.conf"
extern const char kDatabaseFileName[];     // "fmcorr.db"
extern const char kRestrictionFileName[];  // "rule-restriction.xml"
extern const char kCatalogueFileName[];    // "messages.xml"
extern const char kKeyFileName[];          // "remote.key"
extern const char kTraceFileName[];        // "trace.log"

}  // namespace fmcorr

#endif  // FMCORR_SETTINGS_TEMPLATE_H_
