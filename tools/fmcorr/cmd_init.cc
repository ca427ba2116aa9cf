// fmcorr init: makes a working directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "file_util.h"
#include "fm_correlate_common/result_code.h"
#include "fmhost/db_maintain.h"
#include "fmhost/remote_key.h"
#include "fmhost/setting.h"
#include "sample_files.h"
#include "settings_template.h"
#include "text_table.h"

namespace fmcorr {

namespace fs = std::filesystem;

namespace {

struct Made {
  std::string what;
  std::string path;
};

void RunInit(const Globals& g, bool force) {
  const WorkDir wd = ResolveWorkDir(g.dir);
  const std::vector<std::string> ours = {
      kSettingsFileName,  kDatabaseFileName, kRestrictionFileName,
      kCatalogueFileName, kKeyFileName,      "link-down.xml"};
  std::error_code ec;
  if (fs::exists(wd.dir, ec) && !fs::is_directory(wd.dir, ec))
    throw CommandError(wd.dir + " exists and is not a directory");
  // Check everything before writing anything: a refused init changes
  // nothing.
  if (!force) {
    for (const std::string& name : ours) {
      if (fs::exists(wd.Path(name), ec))
        throw CommandError(wd.Path(name) +
                           " exists; use --force to overwrite it");
    }
  }
  // The directory holds the access key and settings that can name a plug-in
  // to load: every directory made here is the owner's alone, whatever the
  // umask.
  std::vector<fs::path> missing;
  for (fs::path p = wd.dir; !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(wd.dir, ec);
  if (ec) throw CommandError("cannot create " + wd.dir + ": " + ec.message());
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec)
      throw CommandError("cannot make " + p.string() +
                         " private: " + ec.message());
  }
  UseWorkDirTraceOnly(wd);

  std::vector<Made> made;
  std::string error;
  auto write = [&](const std::string& what, const std::string& name,
                   const std::string& text, unsigned mode) {
    if (!WriteFileAtomic(wd.Path(name), text, mode, &error))
      throw CommandError(error);
    made.push_back({what, wd.Path(name)});
  };
  // Every file is the owner's alone: the settings may come to hold a
  // database password, and the others steer what the service does.
  write("settings", kSettingsFileName, SettingsTemplate(wd.dir), 0600);
  write("rule restriction", kRestrictionFileName, kSampleRestriction, 0600);
  if (kSampleCatalogue[0] != '\0')
    write("message catalogue", kCatalogueFileName, kSampleCatalogue, 0600);
  write("sample rule", "link-down.xml", kSampleRule, 0600);

  // The database with all tables, made by the host's maintenance from the
  // settings just written.
  if (!OpenWorkDir(wd, &error)) throw CommandError(error);
  std::string conn;
  OrvaSetting::Setting::instance()->getParamValue("/orva/ifms/fmdb/connection",
                                                  conn);
  if (force && conn.empty()) {
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(wd.Path(std::string(kDatabaseFileName) + suffix), ec);
  }
  if (conn.empty()) {
    // Made here, owner only, before the database opens it: its journal
    // files take its mode.
    const std::string db = wd.Path(kDatabaseFileName);
    const int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
      const std::string why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      throw CommandError("cannot create " + db + ": " + why);
    }
    ::close(fd);
  }
  if (Orvafmdb::CDBMaintain::instance()->Init(5) != Orvafm::kResultOk)
    throw CommandError("cannot create the database (see " +
                       wd.Path(kTraceFileName) + ")");
  Orvafmdb::CDBMaintain::destroy();

  // The remote access key: a fresh random key, mode 0600 (replaced with
  // --force). Its value is never printed.
  if (Orvaremote::SetUpKeyFile(wd.Path(kKeyFileName), force) != 0)
    throw CommandError("cannot make the key file " + wd.Path(kKeyFileName) +
                       " (see the trace file)");
  made.push_back({"remote access key", wd.Path(kKeyFileName)});
  made.push_back({"database", conn.empty() ? wd.Path(kDatabaseFileName)
                                           : std::string("(the connection "
                                                         "setting)")});

  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("dir", wd.dir);
    w.Key("files");
    w.BeginArray();
    for (const Made& m : made) {
      w.BeginObject();
      w.Field("what", m.what);
      w.Field("path", m.path);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    PrintJson(w);
    return;
  }
  TextTable t({"made", "path"});
  for (const Made& m : made) t.AddRow({m.what, m.path});
  std::printf("%s", t.Render().c_str());
}

}  // namespace

void AddInitCommand(CLI::App& app, Globals& g) {
  auto* sub = app.add_subcommand(
      "init",
      "Make a working directory: the settings file (every key with its "
      "default), the SQLite database with all tables, the remote access-key "
      "file (mode 0600, a fresh random key), the rule-restriction file, the "
      "message catalogue and a sample rule");
  auto force = std::make_shared<bool>(false);
  sub->add_flag("--force", *force,
                "Overwrite the files of an existing working directory (the "
                "database is made anew, the key replaced)");
  sub->callback(
      [&g, force] { g.action = [&g, force] { RunInit(g, *force); }; });
}

}  // namespace fmcorr
