#include "work_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "fmhost/setting.h"
#include "fmhost/trace.h"
#include "settings_template.h"

namespace fmcorr {

namespace fs = std::filesystem;

namespace {

const char kTraceFileKey[] = "/orva/ifms/trace/file";

std::string Absolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return p;
  return a.lexically_normal().string();
}

std::string StripSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

WorkDir ResolveWorkDir(const std::string& option) {
  WorkDir wd;
  if (!option.empty()) {
    wd.dir = StripSlash(Absolute(option));
    wd.settings = wd.Path(kSettingsFileName);
    wd.from = "--dir";
    return wd;
  }
  const char* env = std::getenv("FMCC_CONFIG");
  if (env != nullptr && *env != '\0') {
    wd.settings = Absolute(env);
    wd.dir = StripSlash(fs::path(wd.settings).parent_path().string());
    wd.from = "FMCC_CONFIG";
    return wd;
  }
  wd.dir = Absolute("var");
  wd.settings = wd.Path(kSettingsFileName);
  wd.from = "default";
  return wd;
}

void UseWorkDirTraceOnly(const WorkDir& wd) {
  // The host would load FMCC_CONFIG at first use; init reads no settings.
  unsetenv("FMCC_CONFIG");
  OrvaSetting::Setting::instance()->setParamValue(kTraceFileKey,
                                                  wd.Path(kTraceFileName));
}

bool OpenWorkDir(const WorkDir& wd, std::string* error) {
  unsetenv("FMCC_CONFIG");  // loaded below, once, with its error caught
  std::error_code ec;
  if (!fs::is_directory(wd.dir, ec)) {
    *error = "no working directory " + wd.dir + " (from " + wd.from +
             "); run 'fmcorr init' first";
    return false;
  }
  if (!fs::is_regular_file(wd.settings, ec)) {
    *error = "no settings file " + wd.settings + "; run 'fmcorr init' first";
    return false;
  }
  auto* settings = OrvaSetting::Setting::instance();
  // Keep the load's own failure trace off stderr and report it as our one
  // line instead.
  settings->setParamValue(kTraceFileKey, "/dev/null");
  std::string failure;
  std::mutex mu;
  auto* tc = Orvacommon::TraceClient::Instance();
  const int id = tc->addListener([&](int level, int, const std::string& t) {
    std::lock_guard<std::mutex> l(mu);
    if (level >= 5 && failure.empty()) failure = t;
  });
  const int rc = settings->loadFile(wd.settings);
  tc->removeListener(id);
  if (rc != 0) {
    *error = failure.empty() ? "cannot read " + wd.settings : failure;
    return false;
  }
  // Only init makes the database: any other open of a missing SQLite file
  // is an error, never a new empty database.
  settings->setParamValue("/orva/ifms/fmdb/mustExist", "1");
  std::string file;
  if (settings->getParamValue(kTraceFileKey, file) != 0 || file.empty() ||
      file == "/dev/null")
    settings->setParamValue(kTraceFileKey, wd.Path(kTraceFileName));
  return true;
}

}  // namespace fmcorr
