#include "fm_correlate_common/location_parser.h"

#include <list>

#include "fmhost/text_utils.h"

namespace Orvafm {

namespace {

// ASCII upper case; every other byte stays as it is.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// Position of the first occurrence of `name` in `text` at or after `from`,
// letters compared without regard to ASCII case; npos when there is none.
std::string::size_type FindNoCase(const std::string& text,
                                  const std::string& name,
                                  std::string::size_type from) {
  if (name.size() > text.size()) return std::string::npos;
  for (std::string::size_type m = from; m + name.size() <= text.size(); ++m) {
    std::string::size_type i = 0;
    while (i < name.size() && AsciiUpper(text[m + i]) == AsciiUpper(name[i]))
      ++i;
    if (i == name.size()) return m;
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
  // occurrences that are the tail of a longer name.
  const std::string::size_type end = location.size();
  std::string::size_type p = 0;
  for (;;) {
    std::string::size_type m = FindNoCase(location, propName, p);
    if (m == std::string::npos) return false;
    p = m + propName.size();
    if (m != 0 && isValidTokenChar(location[m - 1])) continue;
    while (p < end && IsBlankOrTab(location[p])) ++p;
    if (p == end) return false;
    if (location[p] == '=') break;
  }

  std::string::size_type s = p + 1;
  while (s < end && IsBlankOrTab(location[s])) ++s;

  if (mode == 1) {
    std::string::size_type e = s;
    while (e < end && isValidTokenChar(location[e])) ++e;
    value = location.substr(s, e - s);
    return true;
  }

  const std::string rest = location.substr(s);
  const std::string::size_type sep = rest.find(", ");
  if (sep != std::string::npos)
    value = rest.substr(0, sep);
  else if (!rest.empty())
    value = rest;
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

  std::list<std::string> fields;
  String2List(location, fields, "-");
  const std::string lead = propName + "=";
  for (const std::string& field : fields) {
    if (field.compare(0, lead.size(), lead) == 0) {
      value = field.substr(lead.size());
      return true;
    }
  }
  return false;
}

}  // namespace Orvafm
