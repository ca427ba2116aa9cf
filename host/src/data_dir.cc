#include "data_dir.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fmhost_internal {

namespace {

// The directory of the shared object this function is in, or the empty text
// when the loader cannot tell.
std::string LoadedLibraryDir() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&LoadedLibraryDir), &info) == 0 ||
      info.dli_fname == nullptr)
    return std::string();
  std::string path(info.dli_fname);
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void AddOnce(std::vector<std::string>& out, const std::string& path) {
  const std::string normal =
      std::filesystem::path(path).lexically_normal().string();
  if (std::find(out.begin(), out.end(), normal) == out.end())
    out.push_back(normal);
}

}  // namespace

std::vector<std::string> DataFileCandidates(const std::string& installed,
                                            const std::string& source) {
  std::vector<std::string> out;
#ifdef FMCC_INSTALL_DATA_DIR_FROM_LIB
  const std::string libDir = LoadedLibraryDir();
  if (!libDir.empty())
    AddOnce(out,
            libDir + "/" + FMCC_INSTALL_DATA_DIR_FROM_LIB + "/" + installed);
#endif
#ifdef FMCC_SOURCE_DATA_DIR
  AddOnce(out, std::string(FMCC_SOURCE_DATA_DIR) + "/" + source);
#endif
#ifdef FMCC_INSTALL_DATA_DIR
  AddOnce(out, std::string(FMCC_INSTALL_DATA_DIR) + "/" + installed);
#endif
  return out;
}

}  // namespace fmhost_internal
