// Test support: a number read out of the one-line JSON texts fmcorr writes
// with --json, without a JSON reader: the tests name keys that occur once.
#ifndef FMCC_TESTS_SUPPORT_JSON_FIELD_H_
#define FMCC_TESTS_SUPPORT_JSON_FIELD_H_

#include <cstdlib>
#include <string>

namespace fmcc_test {

// The integer after "key": at its first occurrence in `json`, or -1 when
// the key is not there.
inline long JsonInt(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const size_t at = json.find(k);
  if (at == std::string::npos) return -1;
  return std::strtol(json.c_str() + at + k.size(), nullptr, 10);
}

// The same for a number with a fraction.
inline double JsonDouble(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const size_t at = json.find(k);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + k.size(), nullptr);
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_JSON_FIELD_H_
