// Test support: a JSON text read into a tree, for the answers whose shape
// a test checks whole (arrays of objects), where json_field.h's look-up of
// one key is not enough.
#ifndef FMCC_TESTS_SUPPORT_JSON_VALUE_H_
#define FMCC_TESTS_SUPPORT_JSON_VALUE_H_

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace fmcc_test {

// One value. Numbers are kept as doubles (the tests' integers fit);
// strings with their escapes resolved (\uXXXX of the Basic Multilingual
// Plane as UTF-8). An object keeps the last value of a repeated key.
struct JsonValue {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> fields;

  // The field `key` of an object; a null value when there is none (or
  // this is no object).
  const JsonValue& operator[](const std::string& key) const {
    static const JsonValue kNone;
    const auto it = fields.find(key);
    return it == fields.end() ? kNone : it->second;
  }
  long asLong() const { return static_cast<long>(number); }
};

namespace json_detail {

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}

  bool Document(JsonValue* v, std::string* error) {
    if (!Value(v, 0)) {
      *error = "bad JSON at byte " + std::to_string(at_) + ": " + why_;
      return false;
    }
    Blanks();
    if (at_ != s_.size()) {
      *error = "bytes after the JSON value at byte " + std::to_string(at_);
      return false;
    }
    return true;
  }

 private:
  // Nesting deeper than this is refused rather than recursed into.
  static constexpr int kMaxDepth = 64;

  void Blanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' ||
                               s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  bool Fail(const char* why) {
    why_ = why;
    return false;
  }
  bool Word(const char* w) {
    const std::string word = w;
    if (s_.compare(at_, word.size(), word) != 0) return Fail("unknown word");
    at_ += word.size();
    return true;
  }

  bool Value(JsonValue* v, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deep");
    Blanks();
    if (at_ >= s_.size()) return Fail("value missing");
    const char c = s_[at_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v->type = JsonValue::kString;
      return String(&v->text);
    }
    if (c == 't' || c == 'f') {
      v->type = JsonValue::kBool;
      v->boolean = c == 't';
      return Word(c == 't' ? "true" : "false");
    }
    if (c == 'n') return Word("null");
    char* end = nullptr;
    v->number = std::strtod(s_.c_str() + at_, &end);
    if (end == s_.c_str() + at_) return Fail("not a value");
    v->type = JsonValue::kNumber;
    at_ = static_cast<size_t>(end - s_.c_str());
    return true;
  }

  bool Array(JsonValue* v, int depth) {
    v->type = JsonValue::kArray;
    ++at_;
    Blanks();
    if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
    for (;;) {
      v->items.emplace_back();
      if (!Value(&v->items.back(), depth + 1)) return false;
      Blanks();
      if (at_ >= s_.size()) return Fail("array not closed");
      if (s_[at_++] == ']') return true;
      if (s_[at_ - 1] != ',') return Fail("',' or ']' expected");
    }
  }

  bool Object(JsonValue* v, int depth) {
    v->type = JsonValue::kObject;
    ++at_;
    Blanks();
    if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
    for (;;) {
      Blanks();
      std::string key;
      if (at_ >= s_.size() || s_[at_] != '"') return Fail("key expected");
      if (!String(&key)) return false;
      Blanks();
      if (at_ >= s_.size() || s_[at_++] != ':') return Fail("':' expected");
      JsonValue item;
      if (!Value(&item, depth + 1)) return false;
      v->fields[key] = std::move(item);
      Blanks();
      if (at_ >= s_.size()) return Fail("object not closed");
      if (s_[at_++] == '}') return true;
      if (s_[at_ - 1] != ',') return Fail("',' or '}' expected");
    }
  }

  bool String(std::string* out) {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= s_.size()) break;
      const char e = s_[at_++];
      switch (e) {
        case 'n':
          *out += '\n';
          break;
        case 't':
          *out += '\t';
          break;
        case 'r':
          *out += '\r';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'u': {
          if (at_ + 4 > s_.size()) return Fail("short \\u escape");
          const unsigned long u =
              std::strtoul(s_.substr(at_, 4).c_str(), nullptr, 16);
          at_ += 4;
          if (u < 0x80) {
            *out += static_cast<char>(u);
          } else if (u < 0x800) {
            *out += static_cast<char>(0xC0 | (u >> 6));
            *out += static_cast<char>(0x80 | (u & 0x3F));
          } else {
            *out += static_cast<char>(0xE0 | (u >> 12));
            *out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (u & 0x3F));
          }
          break;
        }
        default:
          *out += e;  // \" \\ \/
      }
    }
    return Fail("string not closed");
  }

  const std::string& s_;
  size_t at_ = 0;
  std::string why_;
};

}  // namespace json_detail

// Reads `text` (one JSON value, blanks around it allowed) into `*v`; false,
// with where and why in `error`, when it is not JSON.
inline bool ParseJson(const std::string& text, JsonValue* v,
                      std::string* error) {
  *v = JsonValue();
  return json_detail::Reader(text).Document(v, error);
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_JSON_VALUE_H_
