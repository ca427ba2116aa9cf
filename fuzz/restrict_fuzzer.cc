// The rule restriction file read and parsed: 33000 or 33401, and the kept
// text is the file's lines joined by blanks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fm_correlate_common/rule_parser.h"
#include "fuzz_support.h"

namespace {
fmcc_fuzz::ScratchFile& File() {
  static fmcc_fuzz::ScratchFile file("restrict");
  return file;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fmcc_fuzz::QuietTrace();
  fmcc_fuzz::XmlNoExternalAccess::Install();
  File();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fmcc_fuzz::Check;
  File().Write(data, size);
  Orvafm::CRuleParser parser;
  const long ret = parser.Init(File().path());
  Check(ret == 33000 || ret == 33401, "unexpected result code");
  std::string text;
  Check(parser.LoadXmlRestriction(text) == 33000, "text not handed out");
  Check(text.find('\n') == std::string::npos, "line end kept in the text");
  Orvafm::RuleRestrict_t form;
  Check(parser.LoadFormRestriction(form) == 33000, "form not handed out");
  return 0;
}
