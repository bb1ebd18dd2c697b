#pragma once
// The proxy tunnel: connects a local proxy client (SOCKS4/4A/5, HTTP proxy, reverse proxy) to
// its destination, through the gateway or directly, and relays the bytes. The hub hands
// connections over through these two operations. Core thread.

#include <cstdint>

#include "core/engine/tap/hv_tap_delegate.h"
#include "core/net/hv_net_addr.h"

class HVTapTunnelProxy : public HVTapTunnelBase {
 public:
  HVTapTunnelProxy();
  // Through the gateway to host:port for the service svcid (0: found from the destination).
  // False when nothing could be started; the caller drops the context.
  virtual bool ConnectRemote(HV_TAP_CTX* ctx, const char* host, uint16_t port, uint32_t svcid);
  // Directly to host:port (or to endpoint when given).
  virtual bool ConnectHost(HV_TAP_CTX* ctx, const char* host, uint16_t port,
                           const HV_PEER_ADDR* endpoint, uint32_t svcid);
};
