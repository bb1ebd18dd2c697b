#pragma once
// Pairing: two local connections joined into one byte pipe. A first endpoint sends "PAIR" and
// a handshake without a peer port and waits; a second endpoint sends "PAIR" and a handshake
// naming the first one's source port; the core then moves the second connection into the
// first one's context as its remote side and copies bytes both ways unchanged. The framing of
// what the two peers exchange is theirs. Core thread.

#include "core/engine/ctx/hv_tap_delegate.h"

class HVTapLinkPair : public HVTapTunnelBase {
 public:
  HVTapLinkPair();
  // Stage 0: the handshake (first endpoint waits, second endpoint splices); stage 5: left
  // buffered; stage 6: forwarded to the second endpoint.
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // Stage 6: forwarded to the first endpoint.
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // The second endpoint ended: the first may still finish writing.
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;

 private:
  void Splice(HV_TAP_CTX* second, uint16_t peer_port);
};

// Stages of a pairing context.
enum : uint8_t {
  HV_TAP_PAIR_WAITING = 5,  // first endpoint, waiting for its peer
  HV_TAP_PAIR_SPLICED = 6,
};
