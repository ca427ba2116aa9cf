// fmcorr: the reference host of the correlation library.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "fmhost/xml_platform.h"

namespace fmcorr {

// Gives back a work directory that is open and has its database. Either failure becomes a
// CommandError, which main prints on one line and turns into exit code 1.
WorkDir OpenOrThrow(const Globals& g) {
  WorkDir wd = ResolveWorkDir(g.dir);
  std::string error;
  if (!OpenWorkDir(wd, &error)) throw CommandError(error);
  error = MissingDatabase();
  if (!error.empty()) throw CommandError(error);
  return wd;
}

void PrintJson(const JsonWriter& w) {
  std::fwrite(w.str().data(), 1, w.str().size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace fmcorr

namespace {

// One line, without the help hint CLI11 would add.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  fmcorr::Globals g;
  CLI::App app{
      "fmcorr: runs the correlation library on real parts and administers "
      "its rules.",
      "fmcorr"};
  app.set_help_all_flag("--help-all", "Print the help of every command");
  app.set_version_flag("--version", std::string("fmcorr ") + FMCORR_VERSION,
                       "Print the version and exit");
  app.require_subcommand(1);
  app.add_option("--dir", g.dir,
                 "Working directory (default: the directory of $FMCC_CONFIG, "
                 "else ./var)");
  app.add_flag("--json", g.json, "Print results as JSON");
  // Lets a subcommand hand options it does not know to the main command, so --json and --dir also
  // work after the command's name.
  app.fallthrough();

  fmcorr::AddInitCommand(app, g);
  fmcorr::AddReplayCommand(app, g);
  fmcorr::AddRulesCommands(app, g);
  fmcorr::AddSimpleCommands(app, g);
  fmcorr::AddAlarmsCommands(app, g);
  fmcorr::AddLocationCommand(app, g);
  fmcorr::AddServeCommand(app, g);
  fmcorr::AddFeedCommand(app, g);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // "A subcommand is required" hides a mistyped command: name it.
    const std::vector<std::string> rest = app.remaining(true);
    std::string what = OneLine(e.what());
    // Without the first letter the search matches both "Subcommand" and "subcommand". The first
    // leftover argument is then taken as the mistyped name.
    if (!rest.empty() && what.find("ubcommand") != std::string::npos)
      what = "unknown command '" + rest.front() + "' (see --help)";
    std::fprintf(stderr, "fmcorr: %s\n", what.c_str());
    return 2;
  }
  if (!g.action) return 0;
  // Rules are converted many times in a command (an import converts its
  // files in batches): the platform's start-up is paid once here instead.
  fmhost::XmlPlatformHold xml;
  // The action runs here, after parsing, so that a usage error found while it runs also ends with
  // 2, and other failures with 1.
  try {
    g.action();
  } catch (const fmcorr::UsageError& e) {
    std::fprintf(stderr, "fmcorr: %s\n", OneLine(e.what()).c_str());
    return 2;
  } catch (const fmcorr::CommandError& e) {
    std::fprintf(stderr, "fmcorr: %s\n", OneLine(e.what()).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fmcorr: %s\n", OneLine(e.what()).c_str());
    return 1;
  }
  // Output to a file or pipe may still be buffered here, so a write that fails at this late point
  // still turns the exit code into 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
