// The settings file loader: a refused file changes nothing, a loaded file
// changes the store once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fmhost/setting.h"
#include "fuzz_support.h"

namespace {
fmcc_fuzz::ScratchFile& File() {
  static fmcc_fuzz::ScratchFile file("settings");
  return file;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::unsetenv("FMCC_CONFIG");
  File();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fmcc_fuzz::Check;
  auto* s = OrvaSetting::Setting::instance();
  // A loaded file may name a trace file or level: start every input from a
  // known store so that the error trace goes nowhere.
  s->clear();
  fmcc_fuzz::QuietTrace();
  const std::string kProbe = "/fuzz/probe";
  s->setParamValue(kProbe, "before");
  File().Write(data, size);
  const uint64_t generation = s->generation();
  const int ret = s->loadFile(File().path());
  std::string probe;
  Check(s->getParamValue(kProbe, probe) == 0, "a loaded file erased a key");
  if (ret != 0) {
    Check(s->generation() == generation, "a refused file changed the store");
    Check(probe == "before", "a refused file changed a value");
  } else {
    Check(s->generation() == generation + 1, "a load changed the store twice");
  }
  return 0;
}
