// RackShelfSlotParser: a location parser for equipment paths written as
// levels joined by "/", outermost first.
//
// Format. A location is a run of fields separated by "/"; one leading "/"
// is ignored. Blanks and tabs around a field, a name or a value are
// dropped. A field is either
//   named       "Name=Value", e.g. "Rack=2/Shelf=1/Slot=14/Port=3", or
//   positional  a bare value, e.g. "2/1/14/3"; the field at position 1, 2,
//               3, 4 is the Rack, Shelf, Slot, Port level. Later bare
//               fields have no level name and are reached only by position.
// The two forms may be mixed: in "Rack=2/1/14" the bare 1 is the Shelf.
// An empty field keeps its position but holds no value ("2//14/3" has no
// Shelf). A named field with nothing after '=' holds an empty value.
//
// Lookup (extractProp). Names compare without regard to ASCII case; the
// first matching field in text order gives the value. `mode`:
//   1      named fields only; bare fields are never matched.
//   2      by position: `propName` is a decimal position counted from 1
//          ("3"), and the field there gives its value, named or bare.
//   other  (0 in practice) named fields by their name and bare fields by
//          the level name of their position.
// An empty `propName` gives the whole location and true; an empty location
// with a non-empty name gives false. On false `value` is untouched.
//
// Stateless and lock-free: one object may be used by several threads.
//
// The library exports the factory
//   extern "C" Orvafm::LocatonParser* createLocationParser();
// which returns a new parser owned by the caller (LocationParserMgr deletes
// it before it closes the library), and declares the ACE unload policy
// "unload when closed". Creation, deletion and the unloading of the library
// are traced at level 3.
#ifndef PLUGINS_RACK_SHELF_SLOT_RACK_SHELF_SLOT_PARSER_H_
#define PLUGINS_RACK_SHELF_SLOT_RACK_SHELF_SLOT_PARSER_H_

#include <string>

#include "fm_correlate_common/location_parser.h"

namespace Orvafm {

class RackShelfSlotParser : public LocatonParser {
 public:
  RackShelfSlotParser();
  ~RackShelfSlotParser() override;
  RackShelfSlotParser(const RackShelfSlotParser&) = delete;
  RackShelfSlotParser& operator=(const RackShelfSlotParser&) = delete;

  bool extractProp(const std::string& location, const std::string& propName,
                   std::string& value, char mode) override;
};

}  // namespace Orvafm

extern "C" __attribute__((visibility("default"))) Orvafm::LocatonParser*
createLocationParser();

#endif  // PLUGINS_RACK_SHELF_SLOT_RACK_SHELF_SLOT_PARSER_H_
