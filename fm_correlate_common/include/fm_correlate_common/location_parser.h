// Location parsers: read the value of one property out of an alarm's
// location text, such as "Frame=1, Slot=2, Port=3".
//
// LocatonParser is the interface a plug-in library implements (see
// location_parser_mgr.h for the factory contract); DefaultLocationParser is
// the built-in parser, used when no plug-in parser is loaded.
//
// Parsers keep no state between calls and take no lock: one object may be
// used by several threads at once.
#ifndef FM_CORRELATE_COMMON_LOCATION_PARSER_H_
#define FM_CORRELATE_COMMON_LOCATION_PARSER_H_

#include <string>

#include "fm_correlate_common/export.h"

namespace Orvafm {

// The parser interface (the name is spelled so). Its virtual slots, in
// order: extractProp, then the destructor. An object handed to
// LocationParserMgr is deleted through this interface.
class FMCC_EXPORT LocatonParser {
 public:
  // Looks up `propName` in `location`. Returns true when a value was found
  // and written to `value` (an implementation may leave `value` as it was
  // for a property present without a value); false otherwise, `value`
  // untouched. What `mode` selects is up to the implementation.
  virtual bool extractProp(const std::string& location,
                           const std::string& propName, std::string& value,
                           char mode) = 0;
  virtual ~LocatonParser();
};

// The built-in parser. Properties are written "name=value"; blanks and tabs
// may stand around the equals sign.
//
// Token characters: every byte except tab, blank, ',', ':', ';' and '=';
// bytes above 127 are token characters.
//
// `mode`:
//   1      token mode: the value is the run of token characters after '='
//          ("Port = 7:9, x=1" gives "7" for Port).
//   2      sub-field mode: the location is fields joined by "-", see
//          extractPropForSub.
//   other  list mode (0 in practice): the value runs from after '=' to the
//          next ", " or to the end ("Port = 7:9, x=1" gives "7:9"); a
//          property with nothing after '=' is found and leaves `value` as
//          it was.
//
// In token and list mode the name is compared without regard to ASCII case
// and must stand at the start of the text or after a non-token character
// ("Slot" does not match inside "SubSlot"). In every mode an empty
// `propName` gives the whole location, and an empty location with a
// non-empty name gives false.
class FMCC_EXPORT DefaultLocationParser : public LocatonParser {
 public:
  DefaultLocationParser() = default;
  DefaultLocationParser(const DefaultLocationParser&) = default;
  DefaultLocationParser& operator=(const DefaultLocationParser&) = default;
  ~DefaultLocationParser() override;

  bool extractProp(const std::string& location, const std::string& propName,
                   std::string& value, char mode) override;

  // Sub-field mode: `location` is split at every "-" (empty fields keep
  // their place); the first field that begins with `propName` followed by
  // '=' (exact, case counts) gives the rest of that field, possibly empty.
  // `mode` is not used.
  bool extractPropForSub(const std::string& location,
                         const std::string& propName, std::string& value,
                         char mode);

 private:
  // False for tab, blank, ',', ':', ';' and '='; true for every other byte.
  bool isValidTokenChar(char c);
};

}  // namespace Orvafm

#endif  // FM_CORRELATE_COMMON_LOCATION_PARSER_H_
