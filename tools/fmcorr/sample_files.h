// Files that init writes into a new working directory, built into the
// program from the project's config/ directory.
#ifndef FMCORR_SAMPLE_FILES_H_
#define FMCORR_SAMPLE_FILES_H_

namespace fmcorr {

extern const char kSampleRestriction[];  // config/rule-restriction.xml
extern const char kSampleCatalogue[];    // config/messages.xml
extern const char kSampleRule[];         // config/rules/link-down.xml

}  // namespace fmcorr

#endif  // FMCORR_SAMPLE_FILES_H_
