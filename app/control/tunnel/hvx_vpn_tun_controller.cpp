#include "app/control/tunnel/hvx_vpn_tun_controller.h"

#include "client/kits/hv_app_log.h"

std::shared_ptr<HVXVPNTunController> HVXVPNTunController::sharedController() {
  static const std::shared_ptr<HVXVPNTunController> shared =
      std::make_shared<HVXVPNTunController>();
  return shared;
}

void HVXVPNTunController::cleanup() {
  HVLog(2, "[debug][vpncli][HVXVPNTunController cleanup]");
}

void HVXVPNTunController::start() {
  HVLog(2, "[debug][vpncli][HVXVPNTunController start]");
}

void HVXVPNTunController::stop() {
  HVLog(2, "[debug][vpncli][HVXVPNTunController stop]");
}
