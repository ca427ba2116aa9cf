// The built-in location parser in its three modes. Input: one mode byte
// (0 list, 1 token, 2 sub-field; its value modulo 3), then the property
// name up to the first NUL byte, then the location.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fm_correlate_common/location_parser.h"
#include "fuzz_support.h"

// Each input is split into mode, name and location, parsed once, and the result checked from the
// general rules down to those of the mode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fmcc_fuzz::Check;
  if (size == 0) return 0;
  // The modulo maps all byte values onto the three modes, so byte 7 selects mode 1.
  const char mode = static_cast<char>(data[0] % 3);
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = rest.find('\0');
  // Without a NUL, `nul` is npos, so the whole rest becomes the name and the location stays empty.
  const std::string name = rest.substr(0, nul);
  const std::string location =
      nul == std::string::npos ? std::string() : rest.substr(nul + 1);

  // A marker rather than an empty string, so that a value set to empty differs from one left
  // untouched.
  const std::string kUnset = "\x01unset";
  std::string value = kUnset;
  Orvafm::DefaultLocationParser parser;
  const bool found = parser.extractProp(location, name, value, mode);
  // Must return before the check below that a match needs a non-empty location, since an empty
  // name matches even there.
  if (name.empty()) {
    Check(found && value == location, "empty name did not give the location");
    return 0;
  }
  if (!found) {
    Check(value == kUnset, "value changed without a match");
    return 0;
  }
  Check(!location.empty(), "found a property in an empty location");
  if (value == kUnset) {
    // The input may itself contain the marker bytes, so a value equal to them can be a genuine
    // match.
    Check(mode == 0 || location.find(kUnset) != std::string::npos,
          "only list mode leaves the value of a bare property");
    return 0;
  }
  Check(location.find(value) != std::string::npos, "value not in location");
  switch (mode) {
    case 1:
      Check(value.find_first_of("\t ,:;=") == std::string::npos,
            "token mode value holds a separator");
      break;
    case 2:
      Check(value.find('-') == std::string::npos,
            "sub-field value crosses a field");
      Check(location.find(name + "=" + value) != std::string::npos,
            "sub-field value not after its name");
      break;
    default:
      // Only comma plus blank is barred here; a lone comma may stay in the value.
      Check(value.find(", ") == std::string::npos,
            "list mode value crosses a list separator");
      break;
  }
  return 0;
}
