/*
 * Both connection operations log the destination and return false, so every proxy client handed
 * here is refused and its caller closes it.
 */
#include "core/engine/tap/hv_tap_tunnel_proxy.h"

#include "core/runtime/hv_log.h"

// This build connects no proxy client yet: each is refused and its connection closed.

HVTapTunnelProxy::HVTapTunnelProxy() {
  SetName("HVTapTunnelProxy");
}

bool HVTapTunnelProxy::ConnectRemote(HV_TAP_CTX* ctx, const char* host, uint16_t port,
                                     uint32_t svcid) {
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
             "[proxytun][%p] No proxy connection is served: dst=%s_%d, svcid=%u",
             static_cast<void*>(ctx), host != nullptr ? host : "", int(port), svcid);
  return false;
}

bool HVTapTunnelProxy::ConnectHost(HV_TAP_CTX* ctx, const char* host, uint16_t port,
                                   const HV_PEER_ADDR*, uint32_t svcid) {
  // A direct connection takes the same refusal path as a connection through the gateway.
  return ConnectRemote(ctx, host, port, svcid);
}
