#pragma once
// Two tunnels that the dock opens and closes with the others but hands no connection to:
// HVTapTunnelBypass would carry a connection straight to its destination over TLS (direct
// connections are the proxy tunnel's), and HVTapHttpClient owns nothing. Core thread only.

#include <cstdint>

#include "core/engine/ctx/hv_tap_delegate.h"

class HVTapTunnelBypass : public HVTapTunnelBase {
 public:
  HVTapTunnelBypass();
  // Takes ctx and connects it to host:port over TLS; false (ctx dropped) when that cannot start.
  bool Connect(HV_TAP_CTX* ctx, const char* host, uint16_t port);

  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
};

class HVTapHttpClient : public HVTapTunnelBase {
 public:
  HVTapHttpClient();
};
