// Host-internal: where the host's data files (schema files, message
// catalogue) are looked for when no setting names them.
#ifndef FMHOST_SRC_DATA_DIR_H_
#define FMHOST_SRC_DATA_DIR_H_

#include <string>
#include <vector>

namespace fmhost_internal {

// The places a data file may be, most likely first, for a file kept at
// `installed` under the installed data directory and at `source` in the
// source tree:
//   1. the installed data directory found from where the loaded host library
//      is, so that an installed tree may be moved (or installed with another
//      prefix than it was configured with) and still finds its own files;
//   2. the source tree (running from a build tree);
//   3. the installed data directory named when the library was configured.
// Duplicates are dropped; the paths are not checked.
std::vector<std::string> DataFileCandidates(const std::string& installed,
                                            const std::string& source);

}  // namespace fmhost_internal

#endif  // FMHOST_SRC_DATA_DIR_H_
