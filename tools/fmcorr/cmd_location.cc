#include "commands.h"

namespace fmcorr {

void AddLocationCommand(CLI::App& /*app*/, Globals& /*g*/) {}

}  // namespace fmcorr
