#include "commands.h"

namespace fmcorr {

void AddAlarmsCommands(CLI::App& /*app*/, Globals& /*g*/) {}

}  // namespace fmcorr
