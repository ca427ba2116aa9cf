// The parent project's program: compiled with the parent's flags against the
// libraries' public headers.
#include <cstdio>

#include "fmcorr_engine/result.h"

int main() {
  std::printf("%s\n", fmengine::ResultName(fmengine::kRoot));
  return 0;
}
