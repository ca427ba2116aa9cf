#include "commands.h"

namespace fmcorr {

void AddReplayCommand(CLI::App& /*app*/, Globals& /*g*/) {}

}  // namespace fmcorr
