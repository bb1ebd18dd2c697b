#pragma once
// Stands in for a handler that this build does not have (the full tunnel, the relay, the DNS
// gateway): it takes the connections the hub hands it and closes them without an answer.

#include "core/engine/ctx/hv_tap_delegate.h"

class HVTapUnserved : public HVTapTunnelBase {
 public:
  // name: the handler it stands in for, as logs and the dock show it.
  explicit HVTapUnserved(const char* name);
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
};
