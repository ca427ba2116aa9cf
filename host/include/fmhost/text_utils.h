// Text helpers of the host's common libraries.
#ifndef FMHOST_TEXT_UTILS_H_
#define FMHOST_TEXT_UTILS_H_

#include <cstdint>
#include <list>
#include <string>

#include "fmhost/export.h"

// Signed decimal text of `value`.
FMHOST_EXPORT std::string LongToString(const long& value);

// Widens a text in the process code page (UTF-8 or ASCII).
FMHOST_EXPORT std::wstring StringToWstring(const std::string& text);
// The reverse: a wide text as UTF-8.
FMHOST_EXPORT std::string WstringToString(const std::wstring& text);

// Splits `text` at every occurrence of `separator` into `fields` (emptied
// first), in text order. Empty fields are kept where they stand, except that
// a closing separator gives no empty field after it; an empty text gives no
// field. An empty separator yields the whole text as one field.
FMHOST_EXPORT void String2List(const std::string& text,
                               std::list<std::string>& fields,
                               const std::string& separator);

// Reads the numbers of a comma-separated text into `numbers` (emptied
// first), in text order; blanks around a number are ignored and empty
// fields are skipped. Each field is read as LenientToInt32 reads it.
FMHOST_EXPORT void String2List(const std::string& text,
                               std::list<int32_t>& numbers);

// Reads a decimal number the lenient way: leading blanks and tabs skipped,
// an optional sign, digits up to the first other character, 0 when no digit
// leads; values outside the 32-bit range give the nearest bound.
FMHOST_EXPORT int32_t LenientToInt32(const char* text);
inline int32_t LenientToInt32(const std::string& text) {
  return LenientToInt32(text.c_str());
}
// The same, reading only the characters of [begin, end) (a NUL among them
// ends the text, as it would a copy of them).
FMHOST_EXPORT int32_t LenientToInt32(const char* begin, const char* end);
// True when `text` holds a digit where LenientToInt32 reads one.
FMHOST_EXPORT bool LenientHasDigits(const char* text);

namespace OrvaCommonUtils {
// Converts a text in the process's local 8-bit code page to UTF-8 (iconv).
// A text that does not convert is returned unchanged.
FMHOST_EXPORT std::string LOC2UTF8(const char* text);
}  // namespace OrvaCommonUtils

#endif  // FMHOST_TEXT_UTILS_H_
