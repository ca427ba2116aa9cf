// Small file helpers of fmcorr.
#ifndef FMCORR_FILE_UTIL_H_
#define FMCORR_FILE_UTIL_H_

#include <string>

namespace fmcorr {

// Writes `text` to a new file next to `path` with mode `mode` and renames
// it over `path` in one step, so `path` holds the old or the new text,
// never a part. False with `error` on failure (nothing left behind).
bool WriteFileAtomic(const std::string& path, const std::string& text,
                     unsigned mode, std::string* error);

// The whole file; false with `error` when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string* text,
                   std::string* error);

}  // namespace fmcorr

#endif  // FMCORR_FILE_UTIL_H_
