// The host settings store behind OrvaSetting::Setting, CCentralCfg and
// COrvaSettingOP.
//
// At first use the store loads the file named by the environment variable
// FMCC_CONFIG, if it is set. File format: UTF-8 text, one "key = value" per
// line, '#' starts a comment, keys are full paths such as
// "/orva/ifms/system/BuffCntLimit". Blanks around keys and values are
// dropped.
//
// Thread-safe: readers share a lock, writers take it exclusively.
#ifndef FMHOST_SETTING_H_
#define FMHOST_SETTING_H_

#include <cstdint>
#include <map>
#include <string>

#include "fmhost/export.h"

namespace OrvaSetting {

class FMHOST_EXPORT Setting {
 public:
  // The process-wide store; never destroyed.
  static Setting* instance();

  // 0 and the value when the key is set; non-zero otherwise (value
  // untouched).
  int getParamValue(const std::string& key, std::string& value);

  // The value read as a decimal number (leading blanks and a sign allowed,
  // reading stops at the first other character, clamped to the int range),
  // or `def` when the key is unset or its value holds no digit.
  int getParamValueWithDefault(const std::string& key, const int& def);

  // Fills `params` with the keys directly under `group` (map key: the last
  // path segment) and returns 0, or non-zero when the group has no key.
  int getGroupParams(const std::string& group,
                     std::map<std::string, std::string>& params);

  // For hosts and tests.
  void setParamValue(const std::string& key, const std::string& value);
  void eraseParam(const std::string& key);
  void clear();

  // Loads a settings file on top of the current values. Returns 0, or
  // non-zero with a level-5 trace naming the file and the line of the first
  // malformed line (or the open failure); then nothing of that file is
  // loaded.
  int loadFile(const std::string& path);

  // Grows by one at every change; lets readers cache derived values.
  uint64_t generation() const;

 private:
  Setting();
  struct Rep;
  Rep* rep_;
};

// A number setting asked for often (with every batch or every record),
// read again only when the settings have changed. The generation is read
// before the value, so a cached value is never older than its generation:
// a change is seen at the next call. Not thread-safe: keep one per thread.
//
//   thread_local OrvaSetting::CachedInt neType;
//   int v = neType.Get("/orva/ifms/omc/NeType", 0);
class CachedInt {
 public:
  int Get(const char* key, int defaultValue) {
    Setting* settings = Setting::instance();
    const uint64_t now = settings->generation();
    if (now != generation_) {
      value_ = settings->getParamValueWithDefault(key, defaultValue);
      generation_ = now;
    }
    return value_;
  }

 private:
  uint64_t generation_ = UINT64_MAX;
  int value_ = 0;
};

}  // namespace OrvaSetting

#endif  // FMHOST_SETTING_H_
