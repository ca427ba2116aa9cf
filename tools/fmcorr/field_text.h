// Small text helpers of the replay format's fields.
#ifndef FMCORR_FIELD_TEXT_H_
#define FMCORR_FIELD_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace fmcorr {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `s` without the blanks and tabs around it.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A field quoted for an error message, shortened when long.
inline std::string Shown(std::string_view s) {
  constexpr size_t kMax = 40;
  std::string out = "'";
  out.append(s.substr(0, kMax));
  if (s.size() > kMax) out += "...";
  out += "'";
  return out;
}

}  // namespace fmcorr

#endif  // FMCORR_FIELD_TEXT_H_
