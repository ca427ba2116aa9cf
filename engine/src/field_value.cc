/*
 * Turns alarm fields and rule constants into FieldValue and compares them. Both sides are built by
 * Number or Text, so a present value keeps its text and, when that is a decimal integer in range,
 * a number too. CompareValues uses the numbers when both sides have one, else the texts. An
 * unknown field or a location property the parser does not find comes back not present, and then
 * even NotEqual fails.
 */
#include "field_value.h"

#include <cerrno>
#include <cstdlib>

#include "fm_correlate_common/location_parser.h"
#include "fm_correlate_common/location_parser_mgr.h"
#include "fmcorr_engine/rule_check.h"

namespace fmengine {

namespace {

// A decimal integer with an optional sign and nothing else.
bool ParseNumber(const std::string& s, int64_t* out) {
  // Twenty characters hold a sign and the 19 digits of the largest int64_t; longer text, even
  // zero-padded, stays text.
  if (s.empty() || s.size() > 20) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // strtoll does not reset errno, so an old ERANGE would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

FieldValue Number(int64_t v) {
  FieldValue f;
  f.present = true;
  f.isNumber = true;
  f.number = v;
  f.text = std::to_string(v);
  return f;
}

FieldValue Text(std::string s) {
  FieldValue f;
  f.present = true;
  // Parse before s is moved from. The text stays as written: "007" equals "7" as a number, yet
  // Contains still sees the zeros.
  f.isNumber = ParseNumber(s, &f.number);
  f.text = std::move(s);
  return f;
}

}  // namespace

bool LocationProperty(const std::string& location, const std::string& prop,
                      std::string* value) {
  Orvafm::LocatonParser* p = Orvafm::LocationParserMgr::instance()->getParser();
  std::string v;
  if (!p->extractProp(location, prop, v, 0)) return false;
  *value = std::move(v);
  return true;
}

FieldValue ReadField(const AlmRecord_t& r, int32_t field,
                     const std::string& prop) {
  switch (field) {
    case kFieldGroupId:
      return Number(r.getGroupId());
    case kFieldAlarmId:
      return Number(r.getAlarmId());
    case kFieldNeType:
      return Number(r.getNeType());
    case kFieldSeverity:
      return Number(r.getSeverity());
    case kFieldAckStatus:
      return Number(r.getAckStatus());
    case kFieldClearStatus:
      return Number(r.getClearStatus());
    case kFieldLocation: {
      if (prop.empty()) return Text(r.getLocation());
      std::string v;
      if (!LocationProperty(r.getLocation(), prop, &v)) return FieldValue();
      return Text(std::move(v));
    }
    default:
      return FieldValue();
  }
}

FieldValue ConstantValue(const std::string& value) { return Text(value); }

bool CompareValues(int32_t op, const FieldValue& l, const FieldValue& r) {
  if (!l.present || !r.present) return false;
  // "10" is greater than "9" as numbers, but less than "9a", where both compare as text.
  const bool numbers = l.isNumber && r.isNumber;
  int c = 0;
  if (numbers)
    c = l.number < r.number ? -1 : (l.number > r.number ? 1 : 0);
  else
    c = l.text.compare(r.text) < 0 ? -1 : (l.text == r.text ? 0 : 1);
  switch (op) {
    case kOpEqual:
      return c == 0;
    case kOpNotEqual:
      return c != 0;
    case kOpGreater:
      return c > 0;
    case kOpLess:
      return c < 0;
    // Searches the texts even when both are numbers, so 120 contains 20; an empty right side is
    // found in any text.
    case kOpContains:
      return l.text.find(r.text) != std::string::npos;
    default:
      return false;
  }
}

uint64_t StableHash(std::string_view bytes, uint64_t seed) {
  uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Mix the low bits, which choose the engine.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace fmengine
