// The set-aside file: records that tbl_alarm_log refused, appended in the
// replay format (replay_csv.h) so that they can be mended and replayed.
//
// A new or empty file gets the header with the time column, and every
// record a line of that form (an empty time field for a record without a
// time). A file whose first non-empty line is that header gets lines of its
// form. Any other file, such as one written before records had times (the
// header without the time column), gets lines of its own form for as long
// as none of the records to append has a time; a record's time is never
// dropped, so the first time one has, the file is first rewritten into the
// form with the time column: the time header first (in place of the old
// header), every other non-empty line given an empty time field (so that
// each reads back as it did), written beside the file, synced, and renamed
// over it with the old file's permission bits. A file whose last line has
// no line end gets one before the new lines.
//
// Every append is synced before the call returns. Not thread-safe: one
// caller writes a file at a time.
#ifndef FMCORR_SET_ASIDE_FILE_H_
#define FMCORR_SET_ASIDE_FILE_H_

#include <string>
#include <vector>

#include "replay_csv.h"

namespace fmcorr {

// Appends `records` to the file at `path`, as above. `*converted` tells
// whether the file was rewritten into the form with the time column. False
// with `error` ("cannot write PATH: why") when the file cannot be read,
// rewritten or written; a rewrite that fails leaves the file as it was.
bool AppendSetAside(const std::string& path,
                    const std::vector<ReplayRecord>& records, bool* converted,
                    std::string* error);

}  // namespace fmcorr

#endif  // FMCORR_SET_ASIDE_FILE_H_
