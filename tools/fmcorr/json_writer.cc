/*
 * Appends JSON to one growing string, with a stack entry per open container to decide where commas
 * go. Scalar methods call Pair first and BeforeValue second, because BeforeValue clears the
 * afterKey_ flag by which Pair knows an object member. Open and Close push and pop the stacks
 * together, so their depths agree between calls.
 */
#include "json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "utf8_sequence.h"

namespace fmcorr {

namespace {

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  // Six characters and the terminator fit as long as cp is at most 0xFFFF.
  char buf[8];
  std::snprintf(buf, sizeof(buf), "\\u%04x", cp);
  out += buf;
}

}  // namespace

std::string JsonWriter::Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F)
            AppendUnicodeEscape(out, c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      // Not UTF-8: the byte as a lone low surrogate (json_writer.h).
      AppendUnicodeEscape(out, 0xDC00 | c);
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
  return out;
}

// A value after a key needs no comma, since Key has already called this for the member as a whole.
// At the top level no container is open and nothing is written.
void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMember_.empty()) {
    if (hasMember_.back()) out_ += ',';
    hasMember_.back() = true;
  }
}

void JsonWriter::Pair(std::string_view text) {
  if (pairs_ == nullptr || arrays_ > 0 || !afterKey_) return;
  std::string key;
  // Entry 0 is the outermost container, which has no key, so joining starts at 1: path_ {"",
  // "settings"} and key_ "x" give "settings.x".
  for (size_t i = 1; i < path_.size(); ++i) key += path_[i] + '.';
  key += key_;
  pairs_->emplace_back(std::move(key), std::string(text));
}

void JsonWriter::Open(bool array) {
  // Read before BeforeValue clears afterKey_. An array element has no key and gets an empty entry.
  path_.push_back(afterKey_ ? key_ : std::string());
  isArray_.push_back(array);
  if (array) ++arrays_;
  // Runs before the push below, so that the comma and the member mark go to the enclosing
  // container and not to the new one.
  BeforeValue();
  hasMember_.push_back(false);
}

void JsonWriter::Close() {
  hasMember_.pop_back();
  path_.pop_back();
  if (isArray_.back()) --arrays_;
  isArray_.pop_back();
}

void JsonWriter::BeginObject() {
  Open(false);
  out_ += '{';
}

void JsonWriter::EndObject() {
  out_ += '}';
  Close();
}

void JsonWriter::BeginArray() {
  Open(true);
  out_ += '[';
}

void JsonWriter::EndArray() {
  out_ += ']';
  Close();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  out_ += Quote(key);
  out_ += ':';
  afterKey_ = true;
  key_ = std::string(key);
}

void JsonWriter::String(std::string_view value) {
  Pair(value);
  BeforeValue();
  out_ += Quote(value);
}

void JsonWriter::Int(int64_t value) {
  const std::string text = std::to_string(value);
  Pair(text);
  BeforeValue();
  out_ += text;
}

void JsonWriter::Double(double value) {
  std::string text = "null";
  if (std::isfinite(value)) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), value);  // shortest form
    text.assign(buf, res.ptr);
  }
  Pair(text);
  BeforeValue();
  out_ += text;
}

void JsonWriter::Bool(bool value) {
  const char* text = value ? "true" : "false";
  Pair(text);
  BeforeValue();
  out_ += text;
}

void JsonWriter::Null() {
  Pair("null");
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Field(std::string_view key, double value) {
  Key(key);
  Double(value);
}

void JsonWriter::Field(std::string_view key, bool value) {
  Key(key);
  Bool(value);
}

void JsonWriter::Field(std::string_view key, std::string_view value) {
  Key(key);
  String(value);
}

}  // namespace fmcorr
