// Helpers of the rule XML tests: temporary files and rule documents.
#ifndef FMCC_TESTS_RULE_XML_SUPPORT_H_
#define FMCC_TESTS_RULE_XML_SUPPORT_H_

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "fm_correlate_common/correlate_rule.h"
#include "support/file_text.h"

namespace fmcc_test {

// A file under /tmp with a unique name, removed on destruction.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/fmcc-rulexml-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string DataPath(const std::string& name) {
  return std::string(FMCC_TEST_DATA_DIR) + "/rule_xml/" + name;
}

inline std::string ReadData(const std::string& name) {
  return Slurp(DataPath(name));
}

// A rule with an advanced identifier and its XML text.
inline Orvafm::CorrelateRule_t Rule(long advId, const std::string& xml,
                                    const std::string& name = "rule") {
  Orvafm::CorrelateRule_t r;
  r.id.setAdvRuleID(advId);
  r.ruleName = name;
  r.xmlRule = xml;
  return r;
}

// A document whose internal entities would expand 10^9 times.
inline std::string EntityBomb(const std::string& root, const std::string& use) {
  std::string doc = "<!DOCTYPE " + root + " [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) doc += "&l" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  return doc + "]><" + root + ">" + use + "</" + root + ">";
}

}  // namespace fmcc_test

#endif  // FMCC_TESTS_RULE_XML_SUPPORT_H_
