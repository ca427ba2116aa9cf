// The alarm-list text of an advanced rule read back: an empty text is
// refused and leaves the list; any other text gives a list whose written
// form reads back to the same list.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "fm_correlate_common/alm_rule_log.h"
#include "fuzz_support.h"
#include "support/cor_rule_log_test.h"

namespace {
Orvafm::CCorRuleLogTest* store;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fmcc_fuzz::QuietTrace();
  store = new Orvafm::CCorRuleLogTest;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fmcc_fuzz::Check;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::list<AlarmInfo_t> before = {{100, 200}};
  std::list<AlarmInfo_t> alarms = before;
  const long ret = store->Read(alarms, text);
  if (text.empty()) {
    Check(ret == 33002 && alarms == before, "empty text not refused");
    return 0;
  }
  if (ret != 33000) {
    Check(ret == 33002, "unexpected result code");
    return 0;
  }
  std::list<AlarmInfo_t> back;
  const std::string written = store->Write(alarms);
  if (alarms.empty()) {
    Check(written.empty(), "empty list written as text");
    return 0;
  }
  Check(store->Read(back, written) == 33000, "written list not read back");
  Check(back == alarms, "written list reads back differently");
  return 0;
}
