// fmcorr location: reads one property of a location text through the
// process's location parser (a plug-in parser when one is configured).
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "commands.h"
#include "fm_correlate_common/location_parser.h"
#include "fm_correlate_common/location_parser_mgr.h"

namespace fmcorr {

namespace {

// Looks up one property in a location text with whichever parser the process has, and prints the
// value as plain text or JSON. AddLocationCommand stores an action that calls RunLocation, which
// turns the mode's name into the parser's code, asks the parser and releases the parser manager
// before printing. A property that is not found ends in a CommandError.
struct LocationArgs {
  std::string text;
  std::string name;
  std::string mode = "list";
};

// The codes are the numbers 0 to 2, not digit characters. The option's IsMember list must name the
// same keys, or `at` throws.
const std::map<std::string, char> kModes = {
    {"token", 1}, {"sub", 2}, {"list", 0}};

void RunLocation(const Globals& g, const LocationArgs& a) {
  OpenOrThrow(g);
  const char mode = kModes.at(a.mode);
  Orvafm::LocatonParser* parser =
      Orvafm::LocationParserMgr::instance()->getParser();
  // A parser derived from the default one counts as built-in too.
  const bool builtIn =
      dynamic_cast<Orvafm::DefaultLocationParser*>(parser) != nullptr;
  std::string value;
  const bool found = parser->extractProp(a.text, a.name, value, mode);
  // `parser` must not be used from here on; what the output needs was taken above.
  Orvafm::LocationParserMgr::destroy();
  if (g.json) {
    JsonWriter w;
    w.BeginObject();
    w.Field("location", a.text);
    w.Field("name", a.name);
    w.Field("mode", a.mode);
    w.Field("parser", builtIn ? "built-in" : "plug-in");
    w.Field("found", found);
    if (found) w.Field("value", value);
    w.EndObject();
    PrintJson(w);
  } else if (found) {
    std::printf("%s\n", value.c_str());
  }
  // Checked after the output, so --json still prints its object with `found` false.
  if (!found)
    throw CommandError("no property '" + a.name + "' in the location (mode " +
                       a.mode + ")");
}

}  // namespace

void AddLocationCommand(CLI::App& app, Globals& g) {
  auto args = std::make_shared<LocationArgs>();
  auto* sub = app.add_subcommand(
      "location",
      "Read the property NAME out of the location TEXT with the process's "
      "location parser; prints the value (exit 1 when it is not found)");
  sub->add_option("TEXT", args->text, "The location text")->required();
  sub->add_option("NAME", args->name,
                  "The property name (empty: the whole location)")
      ->required();
  sub->add_option("--mode", args->mode,
                  "token: the value up to the next blank, tab, comma, colon, "
                  "semicolon or '='; sub: fields joined by '-', the name "
                  "compared with case; list: the value up to the next ', ' "
                  "(default)")
      ->check(CLI::IsMember({"token", "sub", "list"}));
  sub->callback(
      [&g, args] { g.action = [&g, args] { RunLocation(g, *args); }; });
}

}  // namespace fmcorr
