#pragma once
// The local HTTP handler: answers the plain HTTP requests that local programs send to the core
// port itself (the inner control, cache and message paths, the proxy auto-configuration
// scripts, the name lookup). The hub hands each such request over with its request line
// consumed and parsed into the context's request record. Core thread.

#include "core/engine/tap/hv_tap_delegate.h"

class HVTapTunnelHTTPD : public HVTapTunnelBase {
 public:
  HVTapTunnelHTTPD();
  // The hub's hand-over: the context becomes this handler's; its head lines and body are
  // still in input.
  void AcceptRequest(HV_TAP_CTX* ctx, evbuffer* input);
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
};
