#include "commands.h"

namespace fmcorr {

void AddSimpleCommands(CLI::App& /*app*/, Globals& /*g*/) {}

}  // namespace fmcorr
