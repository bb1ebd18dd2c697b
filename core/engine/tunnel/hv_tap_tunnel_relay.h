#pragma once
// The relay: a local client that speaks the gateway's own binary protocol sends its frames to
// the core port; the relay opens the TLS connection to the session's gateway (its server name,
// pins and cipher mode) and passes whole frames both ways. The first frame decides the kind: a
// tunnel handshake makes the connection a full tunnel. Frames are bounded in size; the connect
// runs under the connect time-out, an established relay has none. Core thread only.

#include <cstddef>
#include <cstdint>

#include "core/engine/ctx/hv_tap_delegate.h"

class HVTapTunnelRelay : public HVTapTunnelBase {
 public:
  // The largest gateway reply frame's body the relay passes to its client.
  static constexpr uint32_t kReplyBodyMax = 0x800000;

  HVTapTunnelRelay();

  // First call (from the hub, nothing consumed): reads the first frame's header and connects.
  // Relaying: moves every complete frame to the gateway; true when one went.
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // Moves every complete frame to the client.
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
  // A pin mismatch: the client gets a 12-byte answer frame with the code before its
  // connection closes.
  bool OnTapVpnFailed(HV_TAP_CTX* ctx, int code) override;

 private:
  bool Connect(HV_TAP_CTX* ctx, evbuffer* input);
  // Moves the complete frames of input to the gateway; true when at least one went.
  bool SendFrames(HV_TAP_CTX* ctx, evbuffer* input);
  // The packet of an upstream tunnel-data frame, offered to the full tunnel's inspection:
  // false when it must not be sent (answered locally, to this client, or dropped).
  bool InspectUpstream(HV_TAP_CTX* ctx, uint8_t* packet, size_t len);
  // The packet of a downstream tunnel-data frame: a DNS answer may be marked in place.
  void InspectDownstream(uint8_t* packet, size_t len);
  void Drop(HV_TAP_CTX* ctx, const char* reason);
  // A client frame above the bound: the connection goes (false, for OnTapAppRead).
  bool RefuseFrame(HV_TAP_CTX* ctx, uint32_t body_len);
};
