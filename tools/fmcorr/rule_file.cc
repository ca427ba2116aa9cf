/*
 * Reads a rule's settings from the first XML comment of its text, and lists the alarms a parsed
 * rule refers to. ReadRuleFile fills a local RuleFile, using Trim on each line and ReadCount for
 * the numbers, and hands it over only on success. RuleAlarms works on parsed content and does not
 * need that header.
 */
#include "rule_file.h"

#include <algorithm>
#include <charconv>

namespace fmcorr {

namespace {

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool ReadCount(const std::string& key, const std::string& v, int hi, int* out,
               std::string* error) {
  int n = 0;
  const char* end = v.data() + v.size();
  auto r = std::from_chars(v.data(), end, n);
  // from_chars stops at the first character it cannot use, so the end check refuses "12x"; a
  // number too large for int sets r.ec.
  if (v.empty() || r.ec != std::errc() || r.ptr != end || n < 0 || n > hi) {
    *error = "header '" + key + ": " + v + "' is not a number 0.." +
             std::to_string(hi);
    return false;
  }
  *out = n;
  return true;
}

}  // namespace

bool ReadRuleFile(const std::string& text, const std::string& defaultName,
                  RuleFile* out, std::string* error) {
  if (Trim(text).empty()) {
    *error = "the file is empty";
    return false;
  }
  RuleFile rf;
  rf.xml = text;
  rf.name = defaultName;
  const size_t open = text.find("<!--");
  const size_t close =
      open == std::string::npos ? open : text.find("-->", open + 4);
  if (open != std::string::npos && close != std::string::npos) {
    const std::string comment = text.substr(open + 4, close - open - 4);
    size_t start = 0;
    while (start <= comment.size()) {
      size_t nl = comment.find('\n', start);
      // A last line without a newline runs to the comment's end; start then becomes size + 1,
      // which ends the loop.
      if (nl == std::string::npos) nl = comment.size();
      const std::string line = Trim(comment.substr(start, nl - start));
      start = nl + 1;
      // Only the first colon splits, so "name: a:b" gives "a:b"; a repeated key overwrites the
      // earlier value.
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = Trim(line.substr(0, colon));
      const std::string value = Trim(line.substr(colon + 1));
      int enabled = 1;
      if (key == "name") {
        if (value.empty()) {
          *error = "header 'name:' is empty";
          return false;
        }
        rf.name = value;
      } else if (key == "period") {
        if (!ReadCount(key, value, 2147483647, &rf.period, error)) return false;
      } else if (key == "priority") {
        if (!ReadCount(key, value, 2147483647, &rf.priority, error))
          return false;
      } else if (key == "enabled") {
        if (!ReadCount(key, value, 1, &enabled, error)) return false;
        rf.enabled = enabled == 1;
      }
    }
  }
  *out = std::move(rf);
  return true;
}

std::list<AlarmInfo_t> RuleAlarms(const Orvafm::RuleContent_t& content) {
  std::list<AlarmInfo_t> out;
  // The linear search keeps object order: A, B, A gives A, B.
  for (const Orvafm::RuleObject_t& o : content.objects)
    if (std::find(out.begin(), out.end(), o.alarm) == out.end())
      out.push_back(o.alarm);
  return out;
}

}  // namespace fmcorr
