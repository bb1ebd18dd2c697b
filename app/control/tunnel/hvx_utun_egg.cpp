/*
 * Both calls build an HVXResEgg for kHVXHelperEggName with the flag set. The check passes false to
 * checkExistsAndLay, and the run passes the two ports as decimal strings.
 */
#include "app/control/tunnel/hvx_utun_egg.h"

#include <string>

#include "app/control/tunnel/hvx_res_egg.h"

bool HVXUTUNEgg::checkUTunExists() {
  return HVXResEgg(kHVXHelperEggName, true).checkExistsAndLay(false);
}

bool HVXUTUNEgg::runUTunWithProxyPortPeerPort(int64_t proxy_port, int64_t peer_port) {
  HVXResEgg egg(kHVXHelperEggName, true);
  return egg.hatchArgsWaitUntilExitOutput(
      std::vector<std::string>{std::to_string(proxy_port), std::to_string(peer_port)}, false,
      nullptr);
}
