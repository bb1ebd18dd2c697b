#include "app/control/tunnel/hvx_egg_launcher.h"

#include "app/control/tunnel/hvx_res_egg.h"

namespace {

constexpr const char* kHelperName = "halvlink";

}  // namespace

bool HVXEggLauncher::ensureInstalled(bool privileges, bool lay) {
  return HVXResEgg(kHelperName, privileges).checkExistsAndLay(lay);
}

bool HVXEggLauncher::hatch(bool privileges, const std::vector<std::string>& args, bool wait) {
  return HVXResEgg(kHelperName, privileges).hatchArgsWaitUntilExitOutput(args, wait, nullptr);
}
