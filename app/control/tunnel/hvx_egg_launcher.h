#pragma once
// The tunnel controller's helper launcher over the installed halvlink eggs: the one the
// application installs at start-up.

#include <string>
#include <vector>

#include "app/control/tunnel/hvx_vpn_tun_controller.h"

class HVXEggLauncher : public HVXHelperLauncher {
 public:
  bool ensureInstalled(bool privileges, bool lay) override;
  bool hatch(bool privileges, const std::vector<std::string>& args, bool wait) override;
};
