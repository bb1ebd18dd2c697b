#pragma once
// The hub: the listener of the core port (127.0.0.1 and ::1, port chosen by the system) and
// its first-bytes dispatch. Every new connection is classified by what it sends first, in a
// fixed order - SOCKS, HTTP, "TPCONN", the magics "PTUN" "PMSG" "PAIR" "QDNS" "JRPC", raw
// gateway frames, a TLS ClientHello (unwrapped with the core's server context and classified
// again) - and handed to the handler that owns that kind. Every connection is served only to
// the application's own user and root (hv_tap_access.h). Bytes that classify as nothing yet
// arm a 5-second drop timer and are looked at again when more arrive. Core thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/hub/hv_tap_first_bytes.h"
#include "core/engine/hub/hv_tap_hub_base.h"
#include "core/engine/hub/hv_tap_proxy_head.h"
#include "core/net/hv_net_addr.h"

// How long a refused proxy client keeps its connection, so that it reads the refusal, before
// the connection is closed.
inline constexpr int kHVTapRefusedSeconds = 5;

class HVHttpHeaders;
struct HV_HTTP_REQUEST;

// SOCKS5 sub-states of a proxy context (`proto`) after the greeting.
enum : uint16_t {
  HV_SOCKS5_REQUEST_TAKEN = 0,
  HV_SOCKS5_WAIT_AUTH = 4,  // the user name and password come next
  HV_SOCKS5_WAIT_REQUEST = 8,
};

class HVTapHubProxy : public HVTapHubBase {
 public:
  HVTapHubProxy();
  ~HVTapHubProxy() override;

  // Refuses a peer of another user and a connection that the core opened itself; every other
  // connection must be classified within 10 s (hv_tap_port_guard.h).
  bool OnTapAccept(HV_TAP_CTX* ctx, evutil_socket_t fd, const sockaddr* peer) override;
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
  // A "/_proxy/" request: its JSON becomes the context's request record and the extra headers;
  // false when it cannot be served.
  bool PrepareReverseProxy(HV_TAP_CTX* ctx, HVHttpHeaders* extra);
  // Rewrites the head of a proxied request whose request line was consumed from input (the
  // rest of the head, up to its blank line, is still there): an origin-form request line, the
  // headers without the hop-by-hop and proxy ones, "Connection: close", a "Host" and the URL's
  // user information as "Authorization" where missing, then the extra headers over them. The
  // request's headers as they came go to received (when given), for the authorisation check.
  // The body framing ("Transfer-Encoding", "Content-Length") stays as it came, since the body is
  // relayed unchanged; a head that carries both is refused (kAmbiguousLength, input untouched).
  static HVHeadRewrite RewriteRequestHead(evbuffer* input, const HV_HTTP_REQUEST* request,
                                          const HVHttpHeaders* extra, HVHttpHeaders* received);
  // Hands a proxy connection to the proxy tunnel: directly when a bypass kind is set, else
  // through the gateway.
  bool ProxyPassHost(HV_TAP_CTX* ctx, const char* host, uint16_t port, uint32_t svcid);

  // Nothing in the system calls it: prepares the context of the local peer src for dst on
  // behalf of service svcid; the dispatch leaves such a context alone, so its 5-s timer ends it.
  void RedirectConnection(const HV_PEER_ADDR& src, const HV_PEER_ADDR& dst, uint32_t svcid,
                          const char* host);

  const std::vector<HV_HUB_LISTENER>& ExtraListeners() const { return extra_; }

 private:
  // One pass of the stage-0 classification; false when the bytes are to be looked at again
  // at once (what followed a "TPCONN" preface).
  bool Classify(HV_TAP_CTX* ctx, evbuffer* input, bool* result);
  bool HandOff(HV_TAP_CTX* ctx, evbuffer* input, HVHubKind kind, uint32_t tag);
  void AnswerTPCONN(HV_TAP_CTX* ctx, evbuffer* input);
  // The proxy steps of an HTTP request to another host: its head, the authorisation, the
  // hand-off to the proxy tunnel.
  void ProxyRequest(HV_TAP_CTX* ctx, evbuffer* input, HVHttpHeaders* headers, bool have_headers,
                    const HVHttpHeaders* extra);
  // The SOCKS5 user name and password (sub-state 4).
  void OnSocks5Auth(HV_TAP_CTX* ctx, evbuffer* input, size_t len);
  void WrapTLS(HV_TAP_CTX* ctx);
  // Answers status, drops what the client sent and closes once the answer is written.
  void RefuseHead(HV_TAP_CTX* ctx, evbuffer* input, int status, const char* text);
  void Drop(HV_TAP_CTX* ctx, const char* reason);
  void ArmUnknownTimer(HV_TAP_CTX* ctx);

  std::vector<HV_HUB_LISTENER> extra_;
  bool open_ = false;
};

// The session's proxy options ("proxy_option" bits) while it is online; nothing is imposed
// while it is offline or missing.
uint8_t hv_tap_proxy_options();
// True when user and password are the session's proxy credentials.
bool hv_tap_proxy_credentials_match(const std::string& user, const std::string& password);
