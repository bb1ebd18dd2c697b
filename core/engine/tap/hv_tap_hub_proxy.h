#pragma once
// The hub: the listener of the core port (127.0.0.1 and ::1, port chosen by the system) and
// its first-bytes dispatch. Every new connection is classified by what it sends first, in a
// fixed order - SOCKS, HTTP, "TPCONN", the magics "PTUN" "PMSG" "PAIR" "QDNS" "JRPC", raw
// gateway frames, a TLS ClientHello (unwrapped with the core's server context and classified
// again) - and handed to the handler that owns that kind. Privileged kinds are served only to
// the application's own user and root (hv_tap_access.h). Bytes that classify as nothing yet
// arm a 5-second drop timer and are looked at again when more arrive. Core thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/tap/hv_tap_first_bytes.h"
#include "core/engine/tap/hv_tap_hub_base.h"

class HVHttpHeaders;

class HVTapHubProxy : public HVTapHubBase {
 public:
  HVTapHubProxy();
  ~HVTapHubProxy() override;

  // The dispatch; after a hand-off, what the new owner returned.
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // 0x0200: drops every local proxy context (mode 3).
  void OnInnerEvent(short what) override;
  // Listens on the core port (and the extra ports); true, for the inner event.
  bool OnDelegateOpen(HVTapCtxManager* mgr, event_base* base, evdns_base* dns) override;
  void OnDelegateClose() override;
  void AddListenPort(uint16_t port, const char* host) override;
  void RemoveListenPort(uint16_t port) override;

  // SOCKS4/4A/5 on the first bytes: true when taken (answered, handed on or dropped).
  bool DetectSOCKS(const uint8_t* head, HV_TAP_CTX* ctx, evbuffer* input, size_t len);
  // An HTTP request: true when taken, or when its head is not complete yet (then it waits,
  // under a 10-s timer).
  bool DetectHTTP(const uint8_t* head, HV_TAP_CTX* ctx, evbuffer* input, size_t len);
  // The SOCKS5 request after the greeting (stage 1).
  void OnSocks5Request(HV_TAP_CTX* ctx, evbuffer* input, size_t len);
  // A "/_proxy/" request; false when it cannot be served.
  bool PrepareReverseProxy(HV_TAP_CTX* ctx, HVHttpHeaders* extra);
  // Hands a proxy connection to the proxy tunnel: directly when a bypass kind is set, else
  // through the gateway.
  bool ProxyPassHost(HV_TAP_CTX* ctx, const char* host, uint16_t port, uint32_t svcid);

  const std::vector<HV_HUB_LISTENER>& ExtraListeners() const { return extra_; }

 private:
  // One pass of the stage-0 classification; false when the bytes are to be looked at again
  // at once (what followed a "TPCONN" preface).
  bool Classify(HV_TAP_CTX* ctx, evbuffer* input, bool* result);
  bool HandOff(HV_TAP_CTX* ctx, evbuffer* input, HVHubKind kind, uint32_t tag);
  void AnswerTPCONN(HV_TAP_CTX* ctx, evbuffer* input);
  // The proxy steps of an HTTP request to another host: its head, the authorisation, the
  // hand-off to the proxy tunnel.
  void ProxyRequest(HV_TAP_CTX* ctx, evbuffer* input, HVHttpHeaders* headers, bool have_headers);
  void WrapTLS(HV_TAP_CTX* ctx);
  void Drop(HV_TAP_CTX* ctx, const char* reason);
  void ArmUnknownTimer(HV_TAP_CTX* ctx);

  std::vector<HV_HUB_LISTENER> extra_;
  bool open_ = false;
};
