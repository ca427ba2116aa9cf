// A small JSON writer: values are appended in order, commas and nesting are
// kept by the writer, and strings are escaped (quotes, backslashes, control
// characters as \u00XX), so the output is always valid JSON in UTF-8.
//
// Texts are bytes in the process's 8-bit code page, not necessarily UTF-8.
// A valid UTF-8 sequence is written as it is. Every other byte (80 to FF
// hexadecimal: a continuation byte without its lead, a lead byte without
// its continuation, an overlong form, a surrogate code point or one past
// U+10FFFF encoded in UTF-8, a byte no UTF-8 has) is written on its own as
// the escape of a lone low surrogate, \udcXX, XX the byte in lowercase
// hex: "caf\xE9" becomes "caf\udce9". A lone surrogate is no character, so
// this cannot be mistaken for any text, where \u00e9 would read as the
// character U+00E9; a reader that turns such escapes back into bytes gets
// the text byte for byte (Python: json.loads, then
// .encode('utf-8', 'surrogateescape')). Readers that refuse lone
// surrogates see an error, never a wrong character.
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Field("stored", 12);
//   w.Key("refused"); w.BeginArray(); w.Int(7); w.EndArray();
//   w.EndObject();
//   w.str()  // {"stored":12,"refused":[7]}
//
// The members as (dotted key, value) pairs too, for a page that shows the
// same figures: after CollectPairs(&pairs), every member of an object whose
// value is a string, number, boolean or null is appended to `pairs` in
// order, its key the keys of the objects it is in and its own joined with
// '.' ("settings.BuffCntLimit"), its value the string as it is (not
// quoted) or the number, true, false or null as written. What is inside an
// array is not a pair.
//
// REQUIRES: calls form one well-nested value (a key before each member of
// an object). Not thread-safe.
#ifndef FMCORR_JSON_WRITER_H_
#define FMCORR_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace fmcorr {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(int64_t value);
  void Double(double value);  // non-finite values are written as null
  void Bool(bool value);
  void Null();

  // A member of an object: Key(key), then the value as Int (an integer of
  // any type), Double, Bool or String write it.
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> &&
                                                    !std::is_same_v<T, bool>>>
  void Field(std::string_view key, T value) {
    Key(key);
    Int(static_cast<int64_t>(value));
  }
  void Field(std::string_view key, double value);
  void Field(std::string_view key, bool value);
  void Field(std::string_view key, std::string_view value);
  void Field(std::string_view key, const char* value) {
    Field(key, std::string_view(value));
  }

  // The text so far.
  const std::string& str() const { return out_; }

  // From now on, members are appended to `*pairs` too (see above); null:
  // no more. `pairs` must outlive the writer's use of it.
  void CollectPairs(std::vector<std::pair<std::string, std::string>>* pairs) {
    pairs_ = pairs;
  }

  // `s` as a JSON string literal, quotes included.
  static std::string Quote(std::string_view s);

 private:
  void BeforeValue();
  // A scalar member for the pairs, before BeforeValue.
  void Pair(std::string_view text);
  void Open(bool array);
  void Close();

  std::string out_;
  // Per open container: whether it has a member yet.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
  // For the pairs: the last key, the key of each open container, and how
  // many of them are arrays.
  std::vector<std::pair<std::string, std::string>>* pairs_ = nullptr;
  std::string key_;
  std::vector<std::string> path_;
  std::vector<bool> isArray_;
  int arrays_ = 0;
};

}  // namespace fmcorr

#endif  // FMCORR_JSON_WRITER_H_
