/*
 * Adapts the launcher interface to the halvlink egg: each call builds a fresh HVXResEgg for that
 * name and forwards to it.
 */
#include "app/control/tunnel/hvx_egg_launcher.h"

#include "app/control/tunnel/hvx_res_egg.h"

bool HVXEggLauncher::ensureInstalled(bool privileges, bool lay) {
  return HVXResEgg(kHVXHelperEggName, privileges).checkExistsAndLay(lay);
}

bool HVXEggLauncher::hatch(bool privileges, const std::vector<std::string>& args, bool wait) {
  return HVXResEgg(kHVXHelperEggName, privileges).hatchArgsWaitUntilExitOutput(args, wait, nullptr);
}
