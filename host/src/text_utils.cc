/*
 * Converts text between encodings, splits it into lists and reads integers tolerantly.
 * StringToWstring and LOC2UTF8 depend on the process locale, while WstringToString does not. The
 * list of numbers is built by splitting on commas and passing each field that isn't blank to
 * LenientToInt32. That parser and LenientHasDigits share Reader and SkipToDigits, so they agree on
 * where a number starts.
 */
#include "fmhost/text_utils.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

std::string LongToString(const long& value) { return std::to_string(value); }

std::wstring StringToWstring(const std::string& text) {
  std::wstring out;
  std::mbstate_t state{};
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, p, left, &state);
    // -2 means the text ends inside a multibyte character; it is handled like an invalid one, so
    // the tail is kept byte by byte.
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // Not valid in the current code page: keep the byte as its own value.
      wc = static_cast<wchar_t>(static_cast<unsigned char>(*p));
      n = 1;
      // The conversion state is unspecified after an error, so it must be cleared before the next
      // byte is decoded.
      state = std::mbstate_t{};
    } else if (n == 0) {
      // mbrtowc returns 0 for a NUL character; without stepping over it the loop would never end.
      n = 1;
    }
    out.push_back(wc);
    p += n;
    left -= n;
  }
  return out;
}

std::string WstringToString(const std::wstring& text) {
  // UTF-8, whatever the process locale.
  std::string out;
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // For example, 0x20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void String2List(const std::string& text, std::list<std::string>& fields,
                 const std::string& separator) {
  fields.clear();
  if (text.empty()) return;
  // An empty separator would match at every start without advancing, so the loop below would never
  // end.
  if (separator.empty()) {
    fields.push_back(text);
    return;
  }
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(separator, start);
    if (pos == std::string::npos) {
      // A trailing separator adds no empty last field, but inner ones do: "a,,b," gives "a", "",
      // "b".
      if (start < text.size()) fields.push_back(text.substr(start));
      return;
    }
    fields.push_back(text.substr(start, pos - start));
    start = pos + separator.size();
  }
}

void String2List(const std::string& text, std::list<int32_t>& numbers) {
  numbers.clear();
  std::list<std::string> fields;
  String2List(text, fields, ",");
  for (const auto& f : fields) {
    // Blank fields are dropped, but other text without digits counts as 0: "1, ,x" gives 1, 0.
    if (f.find_first_not_of(" \t") == std::string::npos) continue;
    numbers.push_back(LenientToInt32(f));
  }
}

namespace {
// A view of the text: up to `end`, or to its NUL when `end` is null.
struct Reader {
  const char* p;
  const char* end;
  // The end is checked before the dereference, so the byte at `end` is never read.
  char peek() const { return (end != nullptr && p == end) ? '\0' : *p; }
};

void SkipToDigits(Reader& r, bool* negative) {
  for (char c = r.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                          c == '\v' || c == '\f';
       c = r.peek())
    ++r.p;
  *negative = false;
  const char c = r.peek();
  if (c == '+' || c == '-') {
    *negative = (c == '-');
    ++r.p;
  }
}

int32_t ReadLenient(Reader r) {
  bool negative;
  SkipToDigits(r, &negative);
  int64_t v = 0;
  for (char c = r.peek(); c >= '0' && c <= '9'; c = r.peek()) {
    v = v * 10 + (c - '0');
    // The cap is one above INT32_MAX so that "-2147483648" still reaches INT32_MIN; capping at
    // each digit also keeps the 64-bit product from overflowing.
    if (v > int64_t{INT32_MAX} + 1) v = int64_t{INT32_MAX} + 1;  // saturate
    ++r.p;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}
}  // namespace

int32_t LenientToInt32(const char* text) {
  if (text == nullptr) return 0;
  return ReadLenient(Reader{text, nullptr});
}

int32_t LenientToInt32(const char* begin, const char* end) {
  if (begin == nullptr) return 0;
  return ReadLenient(Reader{begin, end});
}

// Tells "0" from "abc", which LenientToInt32 both reads as 0.
bool LenientHasDigits(const char* text) {
  if (text == nullptr) return false;
  Reader r{text, nullptr};
  bool negative;
  SkipToDigits(r, &negative);
  return r.peek() >= '0' && r.peek() <= '9';
}

namespace OrvaCommonUtils {

std::string LOC2UTF8(const char* text) {
  if (text == nullptr) return std::string();
  const size_t len = std::strlen(text);
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || std::strcmp(codeset, "UTF-8") == 0)
    return std::string(text, len);
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text, len);
  std::string out(len * 4 + 4, '\0');
  char* in = const_cast<char*>(text);
  size_t inLeft = len;
  char* outp = &out[0];
  size_t outLeft = out.size();
  const size_t rc = iconv(cd, &in, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  // On a failed conversion the partial output is dropped and the input is returned unchanged.
  if (rc == static_cast<size_t>(-1)) return std::string(text, len);
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace OrvaCommonUtils
