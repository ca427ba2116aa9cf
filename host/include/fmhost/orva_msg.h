// The host message catalogue: display texts by message path and key.
//
// The catalogue is an XML file:
//
//   <catalogue>
//     <path name="/log/data/">
//       <msg key="targetobject">Rule ID</msg>
//     </path>
//   </catalogue>
//
// Its location is the setting "/orva/ifms/msg/Catalogue"; when that is unset,
// the installed "<datadir>/fm_correlate_common/messages.xml" of the tree the
// host library was loaded from, else the source tree's "config/messages.xml"
// (running from a build tree), else the data directory the library was
// configured for. The working directory is never searched. Paths compare
// exactly, except that trailing '/' are ignored
// ("/log/data/" and "/log/data" name the same path).
//
// The file is parsed without DTDs or external entities: a document that
// declares a DOCTYPE is refused. A catalogue that cannot be read or parsed
// leaves the catalogue empty (level-5 trace).
//
// Thread-safe.
#ifndef FMHOST_ORVA_MSG_H_
#define FMHOST_ORVA_MSG_H_

#include <string>

#include "fmhost/export.h"

class FMHOST_EXPORT OrvaMsg {
 public:
  // The process-wide catalogue; never destroyed.
  static OrvaMsg* instance();

  // The text of message `key` under `path`, or the empty text and a level-5
  // trace naming both when there is none. Loads the catalogue on first use,
  // and again when the configured location has changed since.
  std::string getMsg(const std::string& path, const std::string& key);

  // Reads the catalogue again from the configured location. Returns 0, or
  // non-zero (level-5 trace) when it cannot be read; then the catalogue is
  // empty.
  int reload();

  // The file the catalogue is read from now (empty when none is found).
  static std::string catalogueFile();

 private:
  OrvaMsg();
  struct Rep;
  Rep* rep_;
};

#endif  // FMHOST_ORVA_MSG_H_
