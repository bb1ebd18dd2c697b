#include <memory>

#include "core/engine/cmd/hv_tap_tunnel_httpd.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hub/hv_tap_hub_mapping.h"
#include "core/engine/hub/hv_tap_hub_proxy.h"
#include "core/engine/tunnel/hv_tap_jrpc.h"
#include "core/engine/tunnel/hv_tap_link_pair.h"
#include "core/engine/tunnel/hv_tap_tunnel_bypass.h"
#include "core/engine/tunnel/hv_tap_tunnel_load.h"
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"
#include "core/engine/tunnel/hv_tap_tunnel_proxy.h"
#include "core/engine/tunnel/hv_tap_tunnel_relay.h"
#include "core/engine/tunnel/hv_tap_udp_gateway.h"

namespace {

template <typename T>
std::unique_ptr<HVTapDelegate> Make() {
  return std::make_unique<T>();
}

}  // namespace

// Which handler each slot of a new dock gets. A slot without a factory stays empty: the dock
// skips it when opening and closing, and the actions addressed to it do nothing.
void hv_tap_dock_default_factories(std::array<HVTapDock::HandlerFactory, kHVDockSlotCount>& out) {
  out.fill(nullptr);
  auto set = [&out](HVDockSlot slot, HVTapDock::HandlerFactory factory) {
    out[static_cast<size_t>(slot)] = factory;
  };
  set(HVDockSlot::kHub, &Make<HVTapHubProxy>);
  set(HVDockSlot::kMapping, &Make<HVTapHubProxyMapping>);
  set(HVDockSlot::kBypass, &Make<HVTapTunnelBypass>);
  set(HVDockSlot::kProxy, &Make<HVTapTunnelProxy>);
  set(HVDockSlot::kRelay, &Make<HVTapTunnelRelay>);
  set(HVDockSlot::kHttpClient, &Make<HVTapHttpClient>);
  set(HVDockSlot::kMsg, &Make<HVTapTunnelMsg>);
  set(HVDockSlot::kHttpd, &Make<HVTapTunnelHTTPD>);
  set(HVDockSlot::kLoad, &Make<HVTapTunnelLoad>);
  set(HVDockSlot::kLinkPair, &Make<HVTapLinkPair>);
  set(HVDockSlot::kJRPC, &Make<HVTapJRPC>);
  set(HVDockSlot::kNC, &Make<HVTapTunnelNC>);
  set(HVDockSlot::kUDPGateway, &Make<HVTapUDPGateway>);
}
