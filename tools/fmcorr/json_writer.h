// A small JSON writer: values are appended in order, commas and nesting are
// kept by the writer, and strings are escaped (quotes, backslashes, control
// characters; bytes that are not valid UTF-8 are written as the code point
// of the same number, as Latin-1 would read them), so the output is always
// valid JSON in UTF-8.
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Field("stored", 12);
//   w.Key("refused"); w.BeginArray(); w.Int(7); w.EndArray();
//   w.EndObject();
//   w.str()  // {"stored":12,"refused":[7]}
//
// REQUIRES: calls form one well-nested value (a key before each member of
// an object). Not thread-safe.
#ifndef FMCORR_JSON_WRITER_H_
#define FMCORR_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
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

  // `s` as a JSON string literal, quotes included.
  static std::string Quote(std::string_view s);

 private:
  void BeforeValue();

  std::string out_;
  // Per open container: whether it has a member yet.
  std::vector<bool> hasMember_;
  bool afterKey_ = false;
};

}  // namespace fmcorr

#endif  // FMCORR_JSON_WRITER_H_
