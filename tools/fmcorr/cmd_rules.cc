#include "commands.h"

namespace fmcorr {

void AddRulesCommands(CLI::App& /*app*/, Globals& /*g*/) {}

}  // namespace fmcorr
