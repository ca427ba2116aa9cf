// The working directory of fmcorr: its settings file, database, key file,
// restriction file and catalogue.
//
// Found, in this order, from the --dir option, from the directory of the
// settings file that the environment variable FMCC_CONFIG names, or as
// ./var. With --dir (or the default) the settings file is DIR/fmcorr.conf;
// with FMCC_CONFIG it is that file.
#ifndef FMCORR_WORK_DIR_H_
#define FMCORR_WORK_DIR_H_

#include <string>

namespace fmcorr {

struct WorkDir {
  std::string dir;       // absolute
  std::string settings;  // absolute path of the settings file
  std::string from;      // "--dir", "FMCC_CONFIG" or "default"

  std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// `option` is the --dir value, empty when not given.
WorkDir ResolveWorkDir(const std::string& option);

// Makes the host read its settings from the working directory's file, and
// nothing else: REQUIRES that no host service has been used yet. Traces go
// to the file the settings name, else to DIR/trace.log. Database
// connections refuse an SQLite file that does not exist (the setting
// /orva/ifms/fmdb/mustExist is 1): only init makes one. False with `error`
// (one line) when the directory or its settings file is missing or the file
// is malformed.
bool OpenWorkDir(const WorkDir& wd, std::string* error);

// For init: traces go to DIR/trace.log, no settings file is read.
// REQUIRES: no host service has been used yet.
void UseWorkDirTraceOnly(const WorkDir& wd);

}  // namespace fmcorr

#endif  // FMCORR_WORK_DIR_H_
