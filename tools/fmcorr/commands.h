// The commands of fmcorr. Each Add*Command registers its subcommands on the
// program; a subcommand's parse callback only records what is to be run in
// `Globals::action`, which main runs after parsing.
#ifndef FMCORR_COMMANDS_H_
#define FMCORR_COMMANDS_H_

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>
#include <string>

#include "json_writer.h"
#include "work_dir.h"

namespace fmcorr {

struct Globals {
  std::string dir;  // --dir
  bool json = false;
  std::function<void()> action;
};

// A command failure: main prints "fmcorr: <what>" as one line on stderr
// and exits with 1.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& what) : std::runtime_error(what) {}
};

// Arguments that do not go together or do not have the form a command
// needs, found by the command's own checks (the parser finds the others):
// main prints it like a CommandError and exits with 2, as for any usage
// error. Thrown before the command changes anything.
class UsageError : public CommandError {
 public:
  explicit UsageError(const std::string& what) : CommandError(what) {}
};

// The file in the working directory where replay and serve keep records
// the table refused for what they hold (replay format).
constexpr char kSetAsideFile[] = "set-aside.csv";

// Resolves and opens the working directory (settings loaded, traces to its
// file); throws CommandError when it cannot, or when the settings name an
// SQLite database that does not exist ("... does not exist; run 'fmcorr
// init'").
WorkDir OpenOrThrow(const Globals& g);

// The error for a working directory whose settings name an SQLite
// database file that does not exist, or the empty text.
std::string MissingDatabase();

// Opens the database pool (CDBMaintain::Init) unless it is open; throws
// CommandError with the reason when it cannot (a missing SQLite file, a
// file that is not a database, a server that refuses).
void OpenDatabaseOrThrow();

// The database's own message for the last failure reported on this thread
// ("; the database said: ..."), or the empty text.
std::string DatabaseSaid();

// Prints the writer's text and a line end on stdout.
void PrintJson(const JsonWriter& w);

void AddInitCommand(CLI::App& app, Globals& g);
void AddReplayCommand(CLI::App& app, Globals& g);
void AddRulesCommands(CLI::App& app, Globals& g);
// rules test, under the rules command.
void AddRulesTestCommand(CLI::App* rules, Globals& g);
void AddSimpleCommands(CLI::App& app, Globals& g);
void AddAlarmsCommands(CLI::App& app, Globals& g);
void AddLocationCommand(CLI::App& app, Globals& g);
void AddServeCommand(CLI::App& app, Globals& g);
void AddFeedCommand(CLI::App& app, Globals& g);

}  // namespace fmcorr

#endif  // FMCORR_COMMANDS_H_
