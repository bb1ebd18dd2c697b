#pragma once
// The proxy tunnel: carries every proxied local connection (SOCKS4/4A/5, HTTP proxy, reverse
// proxy, listener mappings) to its destination. A destination of a VPN service is reached
// through the gateway (or the service's agent): a TLS connection, a proxy-authorisation request
// for the service, and after a positive answer the bytes both ways, raw or in tunnel-data
// frames. Any other destination is reached directly, over TCP or TLS. When the gateway says the
// session is no longer valid, one extra connection renews the login while the affected
// connections wait, and they are replayed once it ends.
//
// Stages of a proxied context: 3 connecting, 5 authorisation sent, 6 relaying. Connecting,
// authorisation and renewal run under time-outs; an established stream has none (TCP keep-alive
// watches the sockets). Core thread only.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/net/hv_net_addr.h"

// Stages of a proxied context.
enum : uint8_t {
  HV_PROXY_STAGE_CONNECTING = 3,
  HV_PROXY_STAGE_AUTHORIZING = 5,  // the authorisation request went out
  HV_PROXY_STAGE_RELAYING = 6,
};

// Output waiting on the remote side above which the local side stops being read.
constexpr size_t HV_PROXY_REMOTE_BACKLOG = 256 * 1024;

class HVTapTunnelProxy : public HVTapTunnelBase {
 public:
  // The inner-event code that ends a renewal with success.
  static constexpr short kRenewedEvent = 256;

  HVTapTunnelProxy();
  ~HVTapTunnelProxy() override;

  // The hub's hand-off without a bypass kind: finds the service of host:port (svcid 0), or
  // takes the given one, and connects. False when nothing could be started; the caller drops
  // the context.
  virtual bool ConnectRemote(HV_TAP_CTX* ctx, const char* host, uint16_t port, uint32_t svcid);
  // Through the gateway for a service (svcid not 0, endpoint its destination), directly
  // otherwise (TLS when the client asked for it). False for a blocked destination or when no
  // connection could be started.
  virtual bool ConnectHost(HV_TAP_CTX* ctx, const char* host, uint16_t port,
                           const HV_PEER_ADDR* endpoint, uint32_t svcid);
  // Through the gateway to endpoint for service svcid (also the entry of listener mappings).
  bool ConnectService(HV_TAP_CTX* ctx, const HV_PEER_ADDR& endpoint, uint32_t svcid,
                      const char* host);
  // Opens the gateway connection of a prepared context (or parks it while a renewal runs).
  bool ConnectGateway(HV_TAP_CTX* ctx);

  // Starts a renewal unless one runs; true when one is running afterwards.
  bool BeginRenew();
  // Ends the renewal: code 0 replays the waiting connections (newest first); any other code
  // answers each with its proxy's failure reply and closes it.
  void EndRenew(uint32_t code);
  bool Renewing() const { return renewing_; }
  size_t PendingCount() const { return pending_.size(); }

  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
  void OnTapDnsResolved(HV_TAP_CTX* ctx, const sockaddr* addr, int addr_len, const char* ip,
                        const char* host) override;
  void OnTapDropped(HV_TAP_CTX* ctx, uint8_t mode) override;
  // kRenewedEvent ends the renewal with success.
  void OnInnerEvent(short what) override;
  bool OnDelegateOpen(HVTapCtxManager* mgr, event_base* base, evdns_base* dns) override;
  void OnDelegateClose() override;

 private:
  // Parks ctx until the renewal ends (under a timer of twice the connect time-out).
  void PutPending(HV_TAP_CTX* ctx);
  void RemovePending(HV_TAP_CTX* ctx);
  // The proxy's answer to its client by the request's method (nothing for requests that carry
  // their own head). False when nothing could be written.
  bool WriteProxyReply(HV_TAP_CTX* ctx, bool failed);
  // Hands a relaying SOCKS or CONNECT stream to a direct destination over to pipes
  // (hv_tap_splice.h); true when it now relays through them.
  bool SpliceStream(HV_TAP_CTX* ctx);
  // Application bytes to the gateway: raw, or one tunnel-data frame when the session frames.
  void SendToGateway(HV_TAP_CTX* ctx, evbuffer* input);
  void SendRenewRequest(HV_TAP_CTX* ctx);
  void OnConnected(HV_TAP_CTX* ctx);
  void OnClosed(HV_TAP_CTX* ctx);
  // One complete frame at the start of input; false when ctx is gone.
  bool OnFrame(HV_TAP_CTX* ctx, evbuffer* input, uint32_t tag, uint32_t body_len);
  void OnAuthAnswer(HV_TAP_CTX* ctx, uint32_t tag, uint32_t result);
  void OnSessionInvalid(HV_TAP_CTX* ctx);
  void OnRenewAnswer(HV_TAP_CTX* ctx, uint32_t body_len, uint32_t result);
  void Drop(HV_TAP_CTX* ctx, const char* reason);
  void DropGatewaySide(HV_TAP_CTX* ctx);

  bool renewing_ = false;
  HV_TAP_CTX* renew_ctx_ = nullptr;
  std::vector<HV_TAP_CTX*> pending_;  // in order of arrival
};

// Whether the session sends application data in tunnel-data frames ("tunnel_block_tlv").
bool hv_tap_session_frames_data();
