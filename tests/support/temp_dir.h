// Test support: a fresh directory under /tmp that the test owns.
#ifndef FMCC_TESTS_SUPPORT_TEMP_DIR_H_
#define FMCC_TESTS_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fmcc_test {

// Makes /tmp/<prefix>XXXXXX (mkdtemp) on construction and removes it, with
// everything below it, on destruction unless Keep() was called. ok() is
// false when the directory could not be made; path() is then empty. Not
// copyable: one owner removes the directory. Not for use from several
// threads at once (the paths it hands out may be).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (keep_ || path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }
  // Leaves the directory in place (to be looked at after a failure).
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace fmcc_test

#endif  // FMCC_TESTS_SUPPORT_TEMP_DIR_H_
