// The one reading of UTF-8 the text writers share (JSON, the report page):
// where a valid sequence starts and how long it is.
#ifndef FMCORR_UTF8_SEQUENCE_H_
#define FMCORR_UTF8_SEQUENCE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fmcorr {

// The length of the valid UTF-8 sequence that starts at s[i]: 1 for an
// ASCII byte, 2 to 4 for a multi-byte character, 0 when the bytes there are
// not one (a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate, a code point past U+10FFFF). REQUIRES: i < s.size().
inline size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 0;
  return n;
}

}  // namespace fmcorr

#endif  // FMCORR_UTF8_SEQUENCE_H_
