// The proxy tunnel's connections: finding the service of a destination, the direct and the
// gateway connects, and the bytes of an established connection.

#include "core/engine/tunnel/hv_tap_tunnel_proxy.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_connector.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_splice.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_gateway_frame.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/net/hv_http_msg.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"

namespace {

// Room for the largest proxy-authorisation request the session builds.
constexpr size_t kRequestCapacity = 4096;

// True only for a non-null, online session with the tunnel flag set, so callers may pass
// g_hv_session without checking it first.
bool TunnelEnabled(HVSession* session) {
  return session != nullptr && session->Online() &&
         (session->Flags() & HV_SESSION_FLAG_TUNNEL) != 0;
}

// An address for host that needs no resolver: a literal, a policy pair, a fresh cache entry.
// Names of the IP-information services count as known too: the session never looks them up.
bool KnownAddress(HVSession* session, const char* host, uint16_t port, HV_PEER_ADDR* out) {
  // The port is set before any check, so every true return leaves out carrying the requested port.
  out->port = port;
  // A nonzero result means host is already an address literal and nothing needs resolving.
  if (hv_ip_pton(host, &out->ip) != 0) return true;
  if (session != nullptr && session->LookupIPHostPair(out->ip, host, nullptr, 0)) return true;
  // These names return true without a cache lookup, so ConnectRemote connects at once instead of
  // resolving.
  if (HVNetDNS::IsIPInfoHost(host)) return true;
  sockaddr_in6 sa{};
  // A positive result is treated as a cache hit that is still valid at the current millisecond
  // time.
  if (HVNetDNS::LookupCache(host, port, reinterpret_cast<sockaddr*>(&sa), HVSystem::NowMills()) >
      0) {
    hv_sockaddr_to_peer(reinterpret_cast<sockaddr*>(&sa), out);
    // Set again after the conversion so the endpoint keeps the requested port, whatever the cached
    // sockaddr held.
    out->port = port;
    return true;
  }
  return false;
}

// Every field is written as text: svcid 7 and port 443 become "7" and "443", and a null host
// becomes "". The note travels with the context to session->Notify when authorisation fails.
std::string NoteJson(uint32_t svcid, const char* host, const HV_PEER_ADDR& endpoint) {
  HVJSONObject note;
  note["proxy_tunnel_svcid"] = std::to_string(svcid);
  note["proxy_tunnel_host"] = host != nullptr ? host : "";
  note["proxy_tunnel_ip"] = hv_ip_addr_text(endpoint.ip);
  note["proxy_tunnel_port"] = std::to_string(endpoint.port);
  return hv_json_dump(HVJSON(note));
}

}  // namespace

// Reads the process-wide session on each call, so the answer follows its current flags; with no
// session, data goes raw.
bool hv_tap_session_frames_data() {
  HVSession* session = g_hv_session;
  return session != nullptr && (session->Flags() & HV_SESSION_FLAG_TLV_HEAD) != 0;
}

HVTapTunnelProxy::HVTapTunnelProxy() {
  SetName("HVTapTunnelProxy");
}

HVTapTunnelProxy::~HVTapTunnelProxy() = default;

bool HVTapTunnelProxy::OnDelegateOpen(HVTapCtxManager*, event_base*, evdns_base*) {
  return true;
}

// Only clears the bookkeeping: parked contexts and the renewal context are neither dropped nor
// replayed, and a running renewal is abandoned.
void HVTapTunnelProxy::OnDelegateClose() {
  pending_.clear();
  renewing_ = false;
  renew_ctx_ = nullptr;
}

// Both drop helpers do nothing before a manager is attached; this one closes at once with a logged
// reason, the other closes gracefully with the VPN drop kind.
void HVTapTunnelProxy::Drop(HV_TAP_CTX* ctx, const char* reason) {
  if (ctxmgr != nullptr) ctxmgr->DropTap(ctx, reason);
}

void HVTapTunnelProxy::DropGatewaySide(HV_TAP_CTX* ctx) {
  if (ctxmgr != nullptr) ctxmgr->DropTapGraceful(ctx, HV_TAP_DROP_VPN);
}

bool HVTapTunnelProxy::ConnectRemote(HV_TAP_CTX* ctx, const char* host, uint16_t port,
                                     uint32_t svcid) {
  // Owner and a cleared timer come first, so even a false return leaves ctx owned by this tunnel
  // with no timer running.
  ctx->owner = this;
  hv_tap_ctx_set_timer(ctx, 0, 0);
  if (host == nullptr || *host == '\0') return false;
  HV_HTTP_REQUEST* request = ctx->http_request;
  // Only a missing host is filled in; a host already present in the request head is kept.
  if (request != nullptr && (request->host == nullptr || *request->host == '\0')) {
    hv_tap_ctx_set_request_host(ctx, host, port);
  }
  HVSession* session = g_hv_session;
  HV_PEER_ADDR endpoint{};
  endpoint.port = port;
  // A service lookup is needed when an id was given, or when the core port is set and the tunnel
  // is enabled; otherwise the connect goes direct with an endpoint holding only the port.
  const bool ask = svcid != 0 || (g_hv_core_port.load() != 0 && TunnelEnabled(session));
  if (ask && !KnownAddress(session, host, port, &endpoint)) {
    // The core thread never waits for a name: the resolver thread looks it up and the
    // connection goes on in OnTapDnsResolved.
    ctx->mode = HV_TAP_MODE_PROXY;
    ctx->stage = HV_PROXY_STAGE_CONNECTING;
    ctx->svcid = svcid;
    // A null result means no lookup could be started and the caller drops the context; on success
    // svcid is kept on the context for OnTapDnsResolved.
    if (AsyncResolve(ctx, host, port) == nullptr) return false;
    if (ctx->timeout_conn != 0) hv_tap_ctx_set_timer(ctx, ctx->timeout_conn, 0);
    return true;
  }
  // Session is non-null here, because ask with svcid 0 required TunnelEnabled; a result of 0 means
  // a direct connection.
  if (svcid == 0 && ask) svcid = session->QueryServiceIdByHostname(host, port, &endpoint);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[proxytun][%p] is connecting to remote host: svcid=%d dst=%s_%d",
             static_cast<void*>(ctx), int(svcid), host, int(port));
  return ConnectHost(ctx, host, port, &endpoint, svcid);
}

void HVTapTunnelProxy::OnTapDnsResolved(HV_TAP_CTX* ctx, const sockaddr* addr, int addr_len,
                                        const char* ip, const char* host) {
  // The requested port is read from the context, not from addr.
  const uint16_t port = ctx->resolve_port;
  HV_PEER_ADDR endpoint{};
  // A successful answer is cached for later KnownAddress hits; on failure endpoint stays zero
  // apart from the port.
  if (addr_len > 0 && addr != nullptr) {
    HVNetDNS::PutCache(host, addr);
    hv_sockaddr_to_peer(addr, &endpoint);
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[proxytun][%p] resolved hostname: %s %s",
               static_cast<void*>(ctx), host != nullptr ? host : "", ip != nullptr ? ip : "");
  }
  endpoint.port = port;
  uint32_t svcid = ctx->svcid;
  // An unresolved name can still name a service (the session's name walk); else it is lost.
  HVSession* session = g_hv_session;
  if (svcid == 0 && session != nullptr)
    svcid = session->QueryServiceIdByDest(host, port, &endpoint);
  // It is dropped only when there is neither an address nor a service, so an unresolved name that
  // belongs to a service still goes to ConnectService. A failed ConnectHost is dropped here,
  // because no caller is waiting on a result.
  if ((addr_len <= 0 && svcid == 0) || !ConnectHost(ctx, host, port, &endpoint, svcid)) {
    DropGatewaySide(ctx);
  }
}

bool HVTapTunnelProxy::ConnectHost(HV_TAP_CTX* ctx, const char* host, uint16_t port,
                                   const HV_PEER_ADDR* endpoint, uint32_t svcid) {
  ctx->mode = HV_TAP_MODE_PROXY;
  ctx->owner = this;
  // A blocked destination fails before any connection is made, and the caller drops it.
  if (svcid == HV_SVCID_BLOCKED) return false;
  // On the gateway path the bypass is cleared, so OnConnected sends the authorisation and
  // OnTapVpnRead parses frames; a null endpoint becomes one holding only the port.
  if (svcid != 0) {
    hv_tap_ctx_set_bypass(ctx, HV_TAP_BYPASS_NONE);
    HV_PEER_ADDR dst{};
    dst.port = port;
    return ConnectService(ctx, endpoint != nullptr ? *endpoint : dst, svcid, host);
  }
  if (host == nullptr || *host == '\0') return false;
  // The bypass kind chosen here is what OnConnected, OnTapAppRead, OnTapVpnRead and SpliceStream
  // later check to tell a direct stream from a gateway one.
  const bool tls = (ctx->flags & HV_TAP_FLAG_SSL) != 0 ||
                   (ctx->http_request != nullptr &&
                    ctx->http_request->method_code == HV_HTTP_METHOD_REVERSE_TLS);
  hv_tap_ctx_set_bypass(ctx, tls ? HV_TAP_BYPASS_SSL : HV_TAP_BYPASS_TCP);
  HVSession* session = g_hv_session;
  // Direct TLS to the VPN server's own host uses the session's TLS kind, or SMX when the global
  // SMX switch is on.
  if (tls && session != nullptr && session->IsVpnServerHost(host)) {
    hv_tap_ctx_set_ssl_kind(ctx,
                            g_hv_ssl_smx_global.load() ? HV_TAP_SSL_KIND_SMX : session->TlsKind());
  }
  // Established streams have no time-out of their own; keep-alive finds dead peers.
  ctx->flags |= HV_TAP_FLAG_KEEPALIVE;
  ctx->stage = HV_PROXY_STAGE_CONNECTING;
  // Direct connections pass no SNI.
  return hv_tap_connect_vpn(ctx, host, port, nullptr);
}

bool HVTapTunnelProxy::ConnectService(HV_TAP_CTX* ctx, const HV_PEER_ADDR& endpoint, uint32_t svcid,
                                      const char* host) {
  ctx->mode = HV_TAP_MODE_PROXY;
  ctx->owner = this;
  HVSession* session = g_hv_session;
  HVTLVMsgPacket request(kRequestCapacity);
  // A request that cannot be built fails before any note, svcid or upload is set on the context.
  if (session == nullptr || !session->BuildProxyAuthRequest(request, svcid, endpoint, host)) {
    return false;
  }
  const std::string note = NoteJson(svcid, host, endpoint);
  hv_tap_ctx_set_note(ctx, note.data(), note.size());
  ctx->svcid = svcid;
  // These request bytes become ctx->upload, which OnConnected writes once the gateway connection
  // is up.
  hv_tap_ctx_set_upload(ctx, request.Written(), request.Head());
  return ConnectGateway(ctx);
}

bool HVTapTunnelProxy::ConnectGateway(HV_TAP_CTX* ctx) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[proxytun][%p] prepare to connect server: renewing=%s",
             static_cast<void*>(ctx), renewing_ ? "true" : "false");
  HVSession* session = g_hv_session;
  ctx->stage = HV_PROXY_STAGE_CONNECTING;
  // Kind 0 when there is no session, and that case is dropped just below.
  hv_tap_ctx_set_ssl_kind(ctx, session != nullptr ? session->TlsKind() : 0);
  // Any earlier gateway side is released first, so a replay after renewal starts on a fresh
  // connection.
  hv_tap_ctx_free_vpn_side(ctx);
  // While a renewal runs, the context is parked and true returned; EndRenew(0) calls
  // ConnectGateway again.
  if (renewing_) {
    PutPending(ctx);
    return true;
  }
  if (session == nullptr) {
    Drop(ctx, "[proxy]connect vpn fail");
    return false;
  }
  std::string host;
  uint16_t port = 0;
  std::string sni;
  session->GetVpnServer(&host, &port, &sni);
  // An agent service is reached at the agent that the gateway named for it.
  if (auto service = session->FindService(ctx->svcid);
      service != nullptr && (service->access & HV_SERVICE_ACCESS_AGENT) != 0 &&
      !service->agent_host.empty() && service->agent_port != 0) {
    host = service->agent_host;
    port = service->agent_port;
  }
  // The time-outs are reloaded from the globals on each connect, so a replayed context uses the
  // current values.
  ctx->timeout_conn = g_hv_tap_conn_timeout.load();
  ctx->timeout_data = g_hv_tap_data_timeout.load();
  ctx->flags |= HV_TAP_FLAG_KEEPALIVE;
  // On failure the context is already dropped here before false is returned.
  if (!hv_tap_connect_vpn(ctx, host.c_str(), port, sni.c_str())) {
    Drop(ctx, "[proxy]connect vpn fail");
    return false;
  }
  return true;
}

void HVTapTunnelProxy::OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent*, short events) {
  // Connected takes precedence over EOF or error bits that arrive in the same event.
  if ((events & HV_TAP_EV_CONNECTED) != 0) {
    OnConnected(ctx);
    return;
  }
  if ((events & (HV_TAP_EV_EOF | HV_TAP_EV_ERROR)) == 0) return;
  // When a parked context's gateway side ends, the context is taken off the list and dropped
  // instead of being closed as a normal stream.
  if (renewing_ && std::find(pending_.begin(), pending_.end(), ctx) != pending_.end()) {
    RemovePending(ctx);
    Drop(ctx, "[proxy]renew pending");
    return;
  }
  OnClosed(ctx);
}

void HVTapTunnelProxy::OnConnected(HV_TAP_CTX* ctx) {
  // The renewal's own connection sends the login request, not a proxy authorisation.
  if (ctx->mode == HV_TAP_MODE_PROXY_RENEW) {
    SendRenewRequest(ctx);
    return;
  }
  // Past the VPN-ready stage, or with no gateway side, the event is ignored, so a late or repeated
  // connect does nothing.
  if (ctx->stage > HV_TAP_STAGE_VPN_READY || ctx->vpn_bev == nullptr) return;
  // For a direct destination the client gets the success reply at once, and bytes it sent early
  // are forwarded and counted in ul_bytes.
  if (hv_tap_ctx_bypass(ctx) != HV_TAP_BYPASS_NONE) {
    WriteProxyReply(ctx, false);
    ctx->stage = HV_PROXY_STAGE_RELAYING;
    if (ctx->app_bev != nullptr) {
      evbuffer* waiting = bufferevent_get_input(ctx->app_bev);
      ctx->ul_bytes += evbuffer_get_length(waiting);
      bufferevent_write_buffer(ctx->vpn_bev, waiting);
    }
    return;
  }
  // If a renewal began while this connect was in progress, the context is parked, and PutPending
  // frees the new connection.
  if (renewing_) {
    PutPending(ctx);
    return;
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[proxytun][%p] has connected to server, Will begin authorization",
             static_cast<void*>(ctx));
  ctx->stage = HV_PROXY_STAGE_AUTHORIZING;
  // The upload is the authorisation request that ConnectService stored.
  bufferevent_write(ctx->vpn_bev, ctx->upload, ctx->upload_len);
  ctx->ul_bytes += ctx->upload_len;
  // The answer is awaited under the data time-out; a relaying stream has none.
  if (ctx->timeout_data != 0) hv_tap_ctx_set_timer(ctx, ctx->timeout_data, 0);
}

void HVTapTunnelProxy::OnClosed(HV_TAP_CTX* ctx) {
  evbuffer* input = ctx->vpn_bev != nullptr ? bufferevent_get_input(ctx->vpn_bev) : nullptr;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[proxytun][%p] is closed from vpn end: vpn_input=%ld, app_output=%ld",
             static_cast<void*>(ctx), input != nullptr ? long(evbuffer_get_length(input)) : 0L,
             ctx->app_bev != nullptr
                 ? long(evbuffer_get_length(bufferevent_get_output(ctx->app_bev)))
                 : 0L);
  // Remote bytes still buffered during relaying are delivered before the drop, so the client
  // receives the end of the stream.
  if (ctx->stage == HV_PROXY_STAGE_RELAYING && input != nullptr && evbuffer_get_length(input) > 0) {
    OnTapVpnRead(ctx, input, evbuffer_get_length(input));
  }
  // OnTapVpnRead may already have dropped the context, and the live check prevents a second drop.
  if (hv_tap_ctx_live(ctx)) DropGatewaySide(ctx);
}

bool HVTapTunnelProxy::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  // Before relaying, false leaves the client's bytes buffered; OnConnected or OnAuthAnswer
  // forwards them when the stream opens.
  if (ctx->stage != HV_PROXY_STAGE_RELAYING || ctx->vpn_bev == nullptr) return false;
  if (hv_tap_ctx_bypass(ctx) != HV_TAP_BYPASS_NONE) {
    ctx->ul_bytes += len;
    bufferevent_write_buffer(ctx->vpn_bev, input);
    // Once spliced, the buffers are no longer the path, so the local side is not paused.
    if (SpliceStream(ctx)) return false;
  } else {
    SendToGateway(ctx, input);
  }
  // The local side pauses while bytes wait for it or the remote side holds a backlog; it is
  // offered again once the remote side has drained. Below that it keeps streaming: stopping
  // after every read would cost a round of the loop (and a wake-up) per read.
  return evbuffer_get_length(input) > 0 ||
         hv_tap_bev_pending_output(ctx->vpn_bev) >= HV_PROXY_REMOTE_BACKLOG;
}

void HVTapTunnelProxy::SendToGateway(HV_TAP_CTX* ctx, evbuffer* input) {
  if (ctx->vpn_bev == nullptr) return;
  // An unframed session forwards everything in one write, with no backlog check.
  if (!hv_tap_session_frames_data()) {
    ctx->ul_bytes += evbuffer_get_length(input);
    bufferevent_write_buffer(ctx->vpn_bev, input);
    return;
  }
  // Frames of at most 16,368 bytes while the gateway side has room; the rest waits for it.
  evbuffer* out = bufferevent_get_output(ctx->vpn_bev);
  // The loop stops at the backlog and leaves the rest in input, which makes OnTapAppRead pause the
  // client. With room available, 40,000 bytes go out as frames of 16,368, 16,368 and 7,264 bytes.
  while (evbuffer_get_length(input) > 0 &&
         hv_tap_bev_pending_output(ctx->vpn_bev) < HV_PROXY_REMOTE_BACKLOG) {
    ctx->ul_bytes += hv_tap_tunnel_data_frame(out, input, HV_TUNNEL_DATA_PAYLOAD_MAX);
  }
}

bool HVTapTunnelProxy::SpliceStream(HV_TAP_CTX* ctx) {
  // Only a stream whose bytes pass unchanged both ways goes through pipes; a request whose
  // head the proxy rewrites stays on the buffers.
  const int method = ctx->http_request != nullptr ? ctx->http_request->method_code : 0;
  const bool stream = method == HV_HTTP_METHOD_SOCKS4 || method == HV_HTTP_METHOD_SOCKS5 ||
                      method == HV_HTTP_METHOD_CONNECT;
  // Only direct plain-TCP streams qualify, and hv_tap_splice_start decides whether pipes could be
  // set up.
  return stream && hv_tap_ctx_bypass(ctx) == HV_TAP_BYPASS_TCP && hv_tap_splice_start(ctx);
}

bool HVTapTunnelProxy::WriteProxyReply(HV_TAP_CTX* ctx, bool failed) {
  // No reply is written without a client side, without a request, or for a request of unknown
  // method.
  if (ctx->app_bev == nullptr || ctx->http_request == nullptr ||
      ctx->http_request->method_code == HV_HTTP_METHOD_UNKNOWN) {
    return false;
  }
  evbuffer* reply = evbuffer_new();
  if (reply == nullptr) return false;
  hv_http_proxy_reply(reply, ctx->http_request, failed);
  const size_t len = evbuffer_get_length(reply);
  // The reply is made contiguous for a single write; an empty reply writes nothing and returns
  // false.
  if (len > 0) hv_tap_app_write(ctx, evbuffer_pullup(reply, -1), len);
  evbuffer_free(reply);
  return len > 0;
}
