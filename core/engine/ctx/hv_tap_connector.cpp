/*
 * Starts a context's outbound connections. hv_tap_connect_vpn stores the target and starts either
 * a plain TCP connection (two-way TLS or a TCP bypass) or TLS at once. hv_tap_ssl_connect either
 * stacks a TLS filter on the existing TCP buffered event after the marker byte, or builds a new
 * TLS socket buffered event. Both paths reach hv_tap_connect_host, which turns a name into an
 * address through a literal, the cache, the dock's resolver or a blocking lookup, and then
 * hv_tap_connect_ip, which creates the socket, refuses the core's own listeners and records each
 * socket it connects.
 */
#include "core/engine/ctx/hv_tap_connector.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_access.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/ctx/hv_tap_splice_pipes.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"
#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"

namespace {

// The base that the context's connections live on: the dock's, else its owner's.
event_base* BaseOf(HV_TAP_CTX* ctx) {
  // When a dock exists its base always wins; the owner's base is used only without one, and the
  // result is null when neither is available.
  if (HVTapDock* dock = HVTapDock::Instance()) return dock->Base();
  return ctx->owner != nullptr ? ctx->owner->base : nullptr;
}

const char* Text(const char* s) {
  return s != nullptr ? s : "";
}

// Reports only the oldest queued OpenSSL error, then clears the rest so that a later report does
// not show a stale one; it gives an empty text when the queue is empty.
std::string SslErrorText() {
  char buf[256] = "";
  const unsigned long err = ERR_get_error();
  if (err != 0) ERR_error_string_n(err, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

}  // namespace

bool hv_tap_connect_vpn(HV_TAP_CTX* ctx, const char* host, uint16_t port, const char* sni) {
  // host and sni may be the context's own texts: copy before the old ones go.
  char* host_copy = host != nullptr ? strdup(host) : nullptr;
  char* sni_copy = sni != nullptr ? strdup(sni) : nullptr;
  // A null host or sni leaves the matching field null.
  std::free(ctx->vpn_host);
  std::free(ctx->vpn_sni);
  ctx->vpn_host = host_copy;
  ctx->vpn_sni = sni_copy;
  ctx->vpn_port = port;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[conn][%p] Connecting to vpn[%s_%d]: ssl_sni=%s, ssl_twoway=%d, ssl_smx=%d, "
             "timeout=%d",
             static_cast<void*>(ctx), Text(ctx->vpn_host), int(port), Text(ctx->vpn_sni),
             (ctx->flags & HV_TAP_FLAG_TWOWAY) != 0 ? 1 : 0, int(hv_tap_ctx_ssl_kind(ctx)),
             int(ctx->timeout_conn));
  // Any earlier remote side is freed (and its pending resolve cancelled) before a new one starts,
  // so a reconnect never keeps the old buffered event.
  hv_tap_ctx_free_vpn_side(ctx);
  // A zero connect time-out skips arming the timer.
  if (ctx->timeout_conn != 0) hv_tap_ctx_set_timer(ctx, ctx->timeout_conn, 0);
  // Two-way TLS and a TCP bypass both begin with plain TCP; the return value only says whether
  // that connection could be started.
  if ((ctx->flags & HV_TAP_FLAG_TWOWAY) != 0 || hv_tap_ctx_bypass(ctx) == HV_TAP_BYPASS_TCP) {
    ctx->stage = HV_TAP_STAGE_TCP_CONNECTING;
    ctx->vpn_bev = hv_tap_tcp_connect(ctx, (ctx->flags & HV_TAP_FLAG_KEEPALIVE) != 0,
                                      HV_TAP_SIDE_VPN, ctx->vpn_host, port);
    return ctx->vpn_bev != nullptr;
  }
  return hv_tap_ssl_connect(ctx, ctx->vpn_host, port, ctx->vpn_sni);
}

bool hv_tap_ssl_connect(HV_TAP_CTX* ctx, const char* host, uint16_t port, const char* sni) {
  HVLogger log(HV_LOG_TAG_OPS, "[conn][%p] SSL-Connect dst=%s_%d", static_cast<void*>(ctx),
               Text(host), int(port));
  // The stage is set before anything can fail, so every failure return below leaves it at
  // VPN_READY.
  ctx->stage = HV_TAP_STAGE_VPN_READY;
  // Only the national-cipher kind selects a mode; every other kind uses mode 0.
  const int kind = hv_tap_ctx_ssl_kind(ctx) == HV_TAP_SSL_KIND_SMX ? HV_SSL_MODE_SMX : 0;
  HVSSLCtxPtr ssl_ctx = hv_ssl_client_ctx(kind);
  SSL* ssl = ssl_ctx != nullptr ? SSL_new(ssl_ctx.get()) : nullptr;
  // This covers both a missing client context and a failing SSL_new.
  if (ssl == nullptr) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[conn][%p] SSL-Connect dst=%s_%d SSL_new() failed: %s",
               static_cast<void*>(ctx), Text(host), int(port), SslErrorText().c_str());
    return false;
  }
  // Server name indication carries names only, never an address literal.
  const char* name = sni != nullptr && *sni != '\0' ? sni : host;
  if (name != nullptr && *name != '\0' && hv_ip_pton(name, nullptr) == 0) {
    if (SSL_set_tlsext_host_name(ssl, name) == 1) {
      log.Trace("Setting TLS servername extension sni=%s success", name);
    } else {
      log.Trace("Setting TLS servername extension sni=%s failed", name);
      // A failure is not fatal and the handshake goes on without the extension; the error is
      // cleared so that it cannot surface in a later SslErrorText.
      ERR_clear_error();
    }
  }
  event_base* base = BaseOf(ctx);
  // This needs an existing TCP side; with the two-way flag but no vpn_bev, the code falls through
  // to a new socket with plain TLS and no marker.
  if ((ctx->flags & HV_TAP_FLAG_TWOWAY) != 0 && ctx->vpn_bev != nullptr) {
    const uint8_t marker = HV_TAP_TWOWAY_MARKER;
    // The marker goes into the TCP layer's output, and is flushed, before the filter is stacked,
    // so it precedes every TLS byte on the wire.
    bufferevent_write(ctx->vpn_bev, &marker, 1);
    log.Trace("Writing the Two-Way flag 0x%02X", unsigned(marker));
    bufferevent_flush(ctx->vpn_bev, EV_WRITE, BEV_FLUSH);
    bufferevent* filter = bufferevent_openssl_filter_new(
        base, ctx->vpn_bev, ssl, BUFFEREVENT_SSL_CONNECTING, HV_TAP_BEV_OPTIONS);
    if (filter == nullptr) {
      log.Info("Create ssl filter failed: %s", SslErrorText().c_str());
      // The filter was never created, so the SSL object is freed here.
      SSL_free(ssl);
      return false;
    }
    log.Trace("Create ssl filter succeeded, waiting for the handshake result now");
    // The context now holds the filter; the TCP buffered event lies beneath it, where
    // hv_tap_bev_pending_output and FreeSide find it through bufferevent_get_underlying.
    ctx->vpn_bev = filter;
    // Only the event callback is set; it receives the outcome of the handshake.
    bufferevent_setcb(filter, nullptr, nullptr, HVEventHandler::OnVpn_EventCB, ctx);
    return true;
  }
  hv_tap_ctx_free_vpn_side(ctx);
  log.Trace("Creating SSL connection socket");
  // With fd -1 the buffered event has no socket yet; hv_tap_connect_ip creates one for it.
  bufferevent* bev =
      bufferevent_openssl_socket_new(base, -1, ssl, BUFFEREVENT_SSL_CONNECTING, HV_TAP_BEV_OPTIONS);
  if (bev == nullptr) {
    log.Info("Create SSL connection failed: %s", SslErrorText().c_str());
    return false;
  }
  // Stored before connecting because an asynchronous resolver answer looks for the side's buffered
  // event in the context.
  ctx->vpn_bev = bev;
  bufferevent_setcb(bev, nullptr, nullptr, HVEventHandler::OnVpn_EventCB, ctx);
  if (!hv_tap_connect_host(ctx, (ctx->flags & HV_TAP_FLAG_KEEPALIVE) != 0, HV_TAP_SIDE_VPN, bev,
                           host, port)) {
    log.Info("Create SSL connection failed: %s", HVSystem::ErrorText(0));
    // This frees bev and nulls ctx->vpn_bev.
    hv_tap_ctx_free_vpn_side(ctx);
    return false;
  }
  log.Trace(
      "Create SSL connection socket succeeded, waiting for the connection and handshake "
      "result now");
  // True can also mean that a resolve is still pending.
  return true;
}

bufferevent* hv_tap_tcp_connect(HV_TAP_CTX* ctx, bool keep_alive, int side, const char* host,
                                uint16_t port) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[conn][%p] TCP-Connect dst=%s_%d",
             static_cast<void*>(ctx), Text(host), int(port));
  bufferevent* bev = bufferevent_socket_new(BaseOf(ctx), -1, HV_TAP_BEV_OPTIONS);
  if (bev == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[conn][%p] TCP-Connect dst=%s_%d failed: %s",
               static_cast<void*>(ctx), Text(host), int(port), HVSystem::ErrorText(0));
    return nullptr;
  }
  // Any side other than HV_TAP_SIDE_VPN is handled as the local side.
  bufferevent_setcb(
      bev, nullptr, nullptr,
      side == HV_TAP_SIDE_VPN ? HVEventHandler::OnVpn_EventCB : HVEventHandler::OnApp_EventCB, ctx);
  // The resolver's answer looks for the side's buffered event in the context.
  bufferevent** slot = side == HV_TAP_SIDE_VPN ? &ctx->vpn_bev : &ctx->app_bev;
  *slot = bev;
  // On failure the slot is cleared before bev is freed, so the context never keeps a freed
  // pointer.
  if (!hv_tap_connect_host(ctx, keep_alive, side, bev, host, port)) {
    *slot = nullptr;
    if (side == HV_TAP_SIDE_VPN) hv_tap_ctx_cancel_resolve(ctx);
    bufferevent_free(bev);
    return nullptr;
  }
  return bev;
}

bool hv_tap_connect_host(HV_TAP_CTX* ctx, bool keep_alive, int side, bufferevent* bev,
                         const char* host, uint16_t port) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[conn][%p] Connect-Host dst=[%s]:%d bev=%p",
             static_cast<void*>(ctx), Text(host), int(port), static_cast<void*>(bev));
  // A null or empty host fails with only the trace line above.
  if (host == nullptr || *host == '\0') return false;
  sockaddr_storage ss{};
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  // Names take this branch; address literals go straight to hv_sockaddr_pton below.
  if (hv_ip_pton(host, nullptr) == 0) {
    // A name that does not fit the resolver is refused, never cut into another name.
    if (strlen(host) > HVNetDNS::kMaxHostLen) {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
                 "[conn][%p] Connect Host failed: the hostname is longer than %zu characters",
                 static_cast<void*>(ctx), HVNetDNS::kMaxHostLen);
      return false;
    }
    // A positive result is the address length of a fresh entry and is passed on as addr_len.
    const int cached = HVNetDNS::LookupCache(host, port, sa, HVSystem::NowMills());
    if (cached > 0) return hv_tap_connect_ip(ctx, keep_alive, bev, sa, cached);
    // With a dock the lookup is asynchronous: an earlier request of this context is cancelled
    // first, so there is at most one per context. The port and the side travel with the request,
    // and true means only that it was queued.
    if (HVTapDock::Instance() != nullptr) {
      hv_tap_ctx_cancel_resolve(ctx);
      ctx->resolve_port = port;
      ctx->ns_request =
          HVTapDock::Resolve(host, port, HVEventHandler::OnConnect_ResolvedCB, ctx, uint32_t(side));
      return ctx->ns_request != nullptr;
    }
  }
  // Reached for literals, and for names when no dock exists; a name then fails hv_sockaddr_pton
  // and is looked up by the blocking GetAddressByName.
  int len = 0;
  const int family = hv_sockaddr_pton(host, sa);
  if (family != 0) {
    // A literal needs no resolver at all.
    auto* s4 = reinterpret_cast<sockaddr_in*>(sa);
    auto* s6 = reinterpret_cast<sockaddr_in6*>(sa);
    // Any family other than AF_INET6 is filled in as IPv4.
    if (family == AF_INET6) {
      s6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      s4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    }
  } else {
    len = HVNetDNS::GetAddressByName(sa, host, port, SOCK_STREAM, AF_UNSPEC);
  }
  if (len <= 0) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[conn][%p] Connect Host failed: Could not resolve address '%s_%d'",
               static_cast<void*>(ctx), host, int(port));
    return false;
  }
  return hv_tap_connect_ip(ctx, keep_alive, bev, sa, len);
}

bool hv_tap_connect_ip(HV_TAP_CTX* ctx, bool keep_alive, bufferevent* bev, const sockaddr* addr,
                       int addr_len) {
  if (bev == nullptr || addr == nullptr) return false;
  char text[64] = "";
  hv_sockaddr_ntop(addr, text, sizeof(text), false);
  // The port is read only for the log lines; any non-IPv6 address is read as sockaddr_in.
  const uint16_t port =
      ntohs(addr->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  // The check comes before any socket is created, so a refusal costs no descriptor.
  if (hv_tap_is_core_listener(addr)) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[conn][%p] Refused to connect to %s_%d: one of the core's own ports",
               static_cast<void*>(ctx), text, int(port));
    return false;
  }
  // An existing socket of bev is reused; only a buffered event without one gets a new socket of
  // the address's family.
  evutil_socket_t fd = bufferevent_getfd(bev);
  if (fd < 0) {
    fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Out of descriptors: the relay's spare pipes are closed first, and the socket tried again.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && hv_tap_splice_close_spares() > 0) {
      fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
                 "[conn][%p] Connect-IP %s_%d invoked socket() failed: %s", static_cast<void*>(ctx),
                 text, int(port), HVSystem::ErrorText(0));
      if (fd >= 0) close(fd);
      return false;
    }
    bufferevent_setfd(bev, fd);
  }
  if (keep_alive) HVNetSocketTCP::KeepAlive(fd);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[conn][%p] Connect-IP %s_%d: bev=%p",
             static_cast<void*>(ctx), text, int(port), static_cast<void*>(bev));
  // A write to a closed peer then returns an error instead of raising SIGPIPE.
  HVNetSocketBase::SetNoSigPipe(fd);
  // On failure the socket stays with bev, and the caller frees both.
  if (bufferevent_socket_connect(bev, addr, addr_len) != 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
               "[conn][%p] Connect-IP %s_%d invoked bufferevent_socket_connect() failed: %s",
               static_cast<void*>(ctx), text, int(port), HVSystem::ErrorText(0));
    return false;
  }
  // The hub refuses a connection from this endpoint should it ever come back to the core.
  hv_tap_note_own_connection(fd);
  return true;
}

// The old local side is freed first; keep-alive is always on for the new one.
bool hv_tap_connect_app(HV_TAP_CTX* ctx, const char* host, uint16_t port) {
  hv_tap_ctx_free_app_side(ctx);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[conn][%p] Connecting to app[%s_%d]",
             static_cast<void*>(ctx), Text(host), int(port));
  return hv_tap_tcp_connect(ctx, true, HV_TAP_SIDE_APP, host, port) != nullptr;
}
