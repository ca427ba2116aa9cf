#include "fm_correlate_common/location_parser.h"

#include <cstring>

namespace Orvafm {

namespace {

// ASCII upper case; every other byte stays as it is.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// Position of the first occurrence of name[0, n) in text[0, len) at or after
// `from`, letters compared without regard to ASCII case; npos when there is
// none. REQUIRES: n > 0.
//
// A byte can begin a match only if it equals the name's first byte once
// bit 5 (the case bit of a letter) is set on both: for a letter that lets
// exactly its two cases through, for any other byte a few more, which the
// full comparison turns away.
std::string::size_type FindNoCase(const char* text, std::string::size_type len,
                                  const char* name, std::string::size_type n,
                                  std::string::size_type from) {
  if (n > len) return std::string::npos;
  const std::string::size_type last = len - n;
  const unsigned char key = static_cast<unsigned char>(name[0]) | 0x20;
  for (std::string::size_type m = from; m <= last; ++m) {
    if ((static_cast<unsigned char>(text[m]) | 0x20) != key) continue;
    std::string::size_type i = 0;
    while (i < n && AsciiUpper(text[m + i]) == AsciiUpper(name[i])) ++i;
    if (i == n) return m;
  }
  return std::string::npos;
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

LocatonParser::~LocatonParser() = default;

DefaultLocationParser::~DefaultLocationParser() = default;

bool DefaultLocationParser::isValidTokenChar(char c) {
  switch (c) {
    case '\t':
    case ' ':
    case ',':
    case ':':
    case ';':
    case '=':
      return false;
    default:
      return true;
  }
}

bool DefaultLocationParser::extractProp(const std::string& location,
                                        const std::string& propName,
                                        std::string& value, char mode) {
  if (mode == 2) return extractPropForSub(location, propName, value, mode);
  if (propName.empty()) {
    value = location;
    return true;
  }
  if (location.empty()) return false;

  // Find "name" followed (after blanks and tabs) by '=', skipping
  // occurrences that are the tail of a longer name. A rejected occurrence
  // is stepped over whole: the next search starts after it.
  const char* const text = location.data();
  const std::string::size_type end = location.size();
  std::string::size_type p = 0;
  for (;;) {
    const std::string::size_type m =
        FindNoCase(text, end, propName.data(), propName.size(), p);
    if (m == std::string::npos) return false;
    p = m + propName.size();
    if (m != 0 && isValidTokenChar(text[m - 1])) continue;
    while (p < end && IsBlankOrTab(text[p])) ++p;
    if (p == end) return false;
    if (text[p] == '=') break;
  }

  std::string::size_type s = p + 1;
  while (s < end && IsBlankOrTab(text[s])) ++s;

  // The value is copied straight out of `location` (which may be `value`
  // itself: assign copes with that).
  if (mode == 1) {
    std::string::size_type e = s;
    while (e < end && isValidTokenChar(text[e])) ++e;
    value.assign(location, s, e - s);
    return true;
  }

  const std::string::size_type sep = location.find(", ", s);
  if (sep != std::string::npos)
    value.assign(location, s, sep - s);
  else if (s < end)
    value.assign(location, s, std::string::npos);
  return true;
}

bool DefaultLocationParser::extractPropForSub(const std::string& location,
                                              const std::string& propName,
                                              std::string& value,
                                              char /*mode*/) {
  if (propName.empty()) {
    value = location;
    return true;
  }
  if (location.empty()) return false;

  // One walk over the fields, as "-" separates them; a field matches when
  // it is longer than the name, begins with it and has '=' right after.
  // A name holding "-" matches no field, since no field holds one.
  const char* const text = location.data();
  const std::string::size_type end = location.size();
  const std::string::size_type n = propName.size();
  std::string::size_type start = 0;
  while (start < end) {
    const void* dash = std::memchr(text + start, '-', end - start);
    const std::string::size_type stop =
        dash == nullptr ? end : static_cast<const char*>(dash) - text;
    if (stop - start > n && text[start + n] == '=' &&
        std::memcmp(text + start, propName.data(), n) == 0) {
      value.assign(location, start + n + 1, stop - start - n - 1);
      return true;
    }
    start = stop + 1;
  }
  return false;
}

}  // namespace Orvafm
