#include "core/engine/ctx/hv_event_handler.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <sys/uio.h>
#include <event2/bufferevent_ssl.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/engine/ctx/hv_tap_connector.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/ctx/hv_tap_port_guard.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"

namespace {

HVTapCtxManager* TableOf(HV_TAP_CTX* ctx) {
  if (ctx->owner != nullptr && ctx->owner->ctxmgr != nullptr) return ctx->owner->ctxmgr;
  HVTapDock* dock = HVTapDock::Instance();
  return dock != nullptr ? &dock->CtxMgr() : nullptr;
}

void Drop(HV_TAP_CTX* ctx, const char* reason) {
  if (HVTapCtxManager* table = TableOf(ctx)) table->DropTap(ctx, reason);
}

void DropGraceful(HV_TAP_CTX* ctx, uint8_t drops) {
  if (HVTapCtxManager* table = TableOf(ctx)) table->DropTapGraceful(ctx, drops);
}

// Offers what the local side has buffered to the owner; true when the owner asked to stop.
bool OfferAppInput(HV_TAP_CTX* ctx, bufferevent* app) {
  evbuffer* input = bufferevent_get_input(app);
  const size_t len = evbuffer_get_length(input);
  if (len == 0 || ctx->owner == nullptr) return false;
  return ctx->owner->OnTapAppRead(ctx, input, len);
}

void LogVpnError(HV_TAP_CTX* ctx, bufferevent* bev) {
  bool any = false;
  unsigned long err;
  while ((err = bufferevent_get_openssl_error(bev)) != 0) {
    any = true;
    const char* reason = ERR_reason_error_string(err);
    const char* lib = ERR_lib_error_string(err);
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS,
               "[conn][%p] Connection failed: ssl_error[0x%08lX]: %s in %s %s",
               static_cast<void*>(ctx), err, reason != nullptr ? reason : "?",
               lib != nullptr ? lib : "?", "");
  }
  if (any) return;
  const int dns_error = bufferevent_socket_get_dns_error(bev);
  if (dns_error != 0) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "[conn][%p] Connection failed: DNS error [%u]%s",
               static_cast<void*>(ctx), unsigned(dns_error), evutil_gai_strerror(dns_error));
  } else {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "[conn][%p] Connection failed: %s",
               static_cast<void*>(ctx), HVSystem::ErrorText(EVUTIL_SOCKET_ERROR()));
  }
}

// The connected remote side: pin check, then the stage decides. False when the context is
// gone or handled, true when the owner should hear the connect (events may become an error).
bool OnVpnConnected(HV_TAP_CTX* ctx, bufferevent* bev, short* events) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[conn][%p] Connect succeeded to %s_%d",
             static_cast<void*>(ctx), ctx->vpn_host != nullptr ? ctx->vpn_host : "",
             int(ctx->vpn_port));
  const evutil_socket_t fd = bufferevent_getfd(bev);
  if (ctx->vpn_peer.sa.sa_family == 0 && fd >= 0) {
    socklen_t len = sizeof(ctx->vpn_peer);
    if (getpeername(fd, &ctx->vpn_peer.sa, &len) != 0) std::memset(&ctx->vpn_peer, 0, len);
  }
  SSL* ssl = bufferevent_openssl_get_ssl(bev);
  if (ssl != nullptr && !SSL_is_server(ssl) &&
      !hv_ssl_verify_fingerprint(fd, ssl, ctx->vpn_host, ctx->vpn_port)) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "Validate server[%s_%d] SSL-certificate failed",
               ctx->vpn_host != nullptr ? ctx->vpn_host : "", int(ctx->vpn_port));
    if (ctx->owner != nullptr && ctx->owner->OnTapVpnFailed(ctx, HV_TAP_ERR_FINGERPRINT)) {
      if (ctx->vpn_bev == bev) DropGraceful(ctx, HV_TAP_DROP_VPN);
    } else {
      Drop(ctx, "error ssl fingerprint");
    }
    return false;
  }
  if (ctx->stage == HV_TAP_STAGE_VPN_READY || hv_tap_ctx_bypass(ctx) == HV_TAP_BYPASS_TCP) {
    ctx->stage = HV_TAP_STAGE_VPN_READY;
    HVEventHandler::EnableVpnSide(ctx);
    return true;
  }
  if (ctx->stage == HV_TAP_STAGE_TCP_CONNECTING) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[conn][%p] TCP-Connect to vpn[%s_%d] succeeded",
               static_cast<void*>(ctx), ctx->vpn_host != nullptr ? ctx->vpn_host : "",
               int(ctx->vpn_port));
    // TLS over the connection; its own connect event follows.
    if (hv_tap_ssl_connect(ctx, ctx->vpn_host, ctx->vpn_port, ctx->vpn_sni)) return false;
    *events = BEV_EVENT_ERROR;
    return true;
  }
  Drop(ctx, "error stage on vpn-event");
  return false;
}

}  // namespace

namespace {

// Reads and writes of a side move up to this much per call (the library's default is 16 KiB):
// bulk streams then cost far fewer system calls and wake-ups of the peer.
constexpr ev_ssize_t kSingleTransfer = 256 * 1024;
// The most the socket library reads per readiness of a socket (it reads less only when the
// socket holds less).
constexpr size_t kLibraryRead = 4096;

void SetTransferSize(bufferevent* bev) {
  for (bufferevent* b = bev; b != nullptr; b = bufferevent_get_underlying(b)) {
    bufferevent_set_max_single_read(b, kSingleTransfer);
    bufferevent_set_max_single_write(b, kSingleTransfer);
  }
}

// The socket library reads at most 4 KiB per readiness of a socket; a bulk stream would pay a
// round of the loop per 4 KiB. A plain socket side (no TLS layer) is read on here, in place,
// up to `limit` buffered bytes; its end of file is still seen by the library's own next read.
void TopUp(bufferevent* bev, size_t limit) {
  const evutil_socket_t fd = bufferevent_getfd(bev);
  if (fd < 0 || bufferevent_get_underlying(bev) != nullptr ||
      bufferevent_openssl_get_ssl(bev) != nullptr) {
    return;
  }
  evbuffer* input = bufferevent_get_input(bev);
  const size_t have = evbuffer_get_length(input);
  if (have >= limit) return;
  // The library keeps the input's end closed to others; it opens it the same way to read.
  evbuffer_unfreeze(input, 0);
  evbuffer_iovec vec[2];
  const int n = evbuffer_reserve_space(input, ev_ssize_t(limit - have), vec, 2);
  if (n > 0) {
    iovec io[2];
    for (int i = 0; i < n; ++i) io[i] = {vec[i].iov_base, vec[i].iov_len};
    ssize_t got = readv(fd, io, n);
    if (got < 0) got = 0;
    for (int i = 0; i < n; ++i) {
      vec[i].iov_len = std::min(vec[i].iov_len, size_t(got));
      got -= ssize_t(vec[i].iov_len);
    }
    evbuffer_commit_space(input, vec, n);
  }
  evbuffer_freeze(input, 0);
}

}  // namespace

void HVEventHandler::EnableAppSide(HV_TAP_CTX* ctx) {
  bufferevent_setcb(ctx->app_bev, OnApp_ReadCB, nullptr, OnApp_EventCB, ctx);
  bufferevent_enable(ctx->app_bev, EV_READ | EV_WRITE);
  bufferevent_setwatermark(ctx->app_bev, EV_READ, 0, HV_TAP_APP_READ_HIGH);
  SetTransferSize(ctx->app_bev);
}

void HVEventHandler::EnableVpnSide(HV_TAP_CTX* ctx) {
  SetTransferSize(ctx->vpn_bev);
  bufferevent_setcb(ctx->vpn_bev, OnVpn_ReadCB, OnVpn_WriteCB, OnVpn_EventCB, ctx);
  bufferevent_setwatermark(ctx->vpn_bev, EV_READ, 0, 0);
  bufferevent_setwatermark(ctx->vpn_bev, EV_WRITE, 0, 0);
  bufferevent_enable(ctx->vpn_bev, EV_READ | EV_WRITE);
}

void HVEventHandler::OnListener_AcceptCB(evconnlistener* listener, evutil_socket_t fd,
                                         sockaddr* addr, int, void* arg) {
  bufferevent* bev =
      bufferevent_socket_new(evconnlistener_get_base(listener), fd, HV_TAP_BEV_OPTIONS);
  if (bev == nullptr) {
    close(fd);
    return;
  }
  auto* owner = static_cast<HVTapDelegate*>(arg);
  if (owner == nullptr || owner->ctxmgr == nullptr || !hv_tap_port_make_room(owner->ctxmgr)) {
    bufferevent_free(bev);
    return;
  }
  uint32_t ipv4 = 0;
  uint16_t port = 0;
  if (addr != nullptr && addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    ipv4 = ntohl(v4->sin_addr.s_addr);
    port = ntohs(v4->sin_port);
  }
  HV_TAP_CTX* ctx = owner->ctxmgr->AcceptTap(ipv4, port);
  char text[64] = "";
  if (addr != nullptr) hv_sockaddr_ntop(addr, text, sizeof(text), false);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "Listener[%p] accepted a incoming connection [%p] from %s_%d",
             static_cast<void*>(listener), static_cast<void*>(ctx), text, int(port));
  if (ctx == nullptr) {
    bufferevent_free(bev);
    return;
  }
  HVNetSocketBase::SetNoSigPipe(fd);
  ctx->owner = owner;
  ctx->app_bev = bev;
  if (owner->OnTapAccept(ctx, fd, addr)) {
    if (ctx->app_bev == bev) EnableAppSide(ctx);
  } else {
    owner->ctxmgr->DropTap(ctx, "on accept fail");
  }
}

void HVEventHandler::OnApp_ReadCB(bufferevent* bev, void* arg) {
  auto* ctx = static_cast<HV_TAP_CTX*>(arg);
  evbuffer* input = bufferevent_get_input(bev);
  if (ctx == nullptr || ctx->owner == nullptr) {
    evbuffer_drain(input, evbuffer_get_length(input));
    return;
  }
  // A callback deferred from before the pipes took over finds nothing of its own to do.
  if (ctx->splice != nullptr) return;
  // Less than one of the library's reads means that its read took all the socket held: reading
  // on would only meet an empty socket (a proxy's greeting, request or a short message).
  if (evbuffer_get_length(input) >= kLibraryRead) TopUp(bev, HV_TAP_APP_READ_HIGH);
  const size_t offered = evbuffer_get_length(input);
  if (ctx->owner->OnTapAppRead(ctx, input, offered) && ctx->app_bev == bev) {
    bufferevent_disable(bev, EV_READ);
  } else if (ctx->app_bev == bev && offered >= HV_TAP_APP_READ_HIGH &&
             evbuffer_get_length(input) >= offered) {
    // The library offers a buffer at its high mark again on every turn of the loop until some
    // of it is taken; an owner that takes nothing would keep the core thread spinning. Reading
    // waits for the owner to resume it, or for the context's timer.
    bufferevent_disable(bev, EV_READ);
  }
}

void HVEventHandler::OnApp_WriteCB(bufferevent* bev, void* arg) {
  auto* ctx = static_cast<HV_TAP_CTX*>(arg);
  if (ctx == nullptr) {
    bufferevent_free(bev);
    return;
  }
  bufferevent_setcb(bev, OnApp_ReadCB, nullptr, OnApp_EventCB, ctx);
  bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
  bufferevent* vpn = ctx->vpn_bev;
  if (vpn == nullptr || ctx->splice != nullptr) return;
  bufferevent_enable(vpn, EV_READ);
  // What the remote side delivered while it was paused waits in its input; no new bytes may
  // come to trigger a read, so it is handed on now.
  if (evbuffer_get_length(bufferevent_get_input(vpn)) > 0) OnVpn_ReadCB(vpn, ctx);
}

void HVEventHandler::OnApp_EventCB(bufferevent* bev, short events, void* arg) {
  auto* ctx = static_cast<HV_TAP_CTX*>(arg);
  if (ctx == nullptr) {
    bufferevent_free(bev);
    return;
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[conn][%p] OnEvent-APP: mode=%02x, stage=%02x, events=%02x(01RD|02WR|10EF|20ER|80CN)",
             static_cast<void*>(ctx), ctx->mode, ctx->stage, unsigned(events));
  if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0) {
    if (ctx->owner != nullptr) {
      OfferAppInput(ctx, bev);
      if (ctx->app_bev == bev) ctx->owner->OnTapAppEvent(ctx, bev, events);
    }
    if (ctx->app_bev == bev) DropGraceful(ctx, HV_TAP_DROP_APP);
    return;
  }
  if ((events & BEV_EVENT_CONNECTED) != 0 && ctx->app_bev == bev) {
    EnableAppSide(ctx);
    if (ctx->owner != nullptr) ctx->owner->OnTapAppEvent(ctx, bev, events);
  }
}

void HVEventHandler::OnVpn_ReadCB(bufferevent* bev, void* arg) {
  auto* ctx = static_cast<HV_TAP_CTX*>(arg);
  evbuffer* input = bufferevent_get_input(bev);
  if (ctx == nullptr) {
    evbuffer_drain(input, evbuffer_get_length(input));
    return;
  }
  if (ctx->splice != nullptr) return;
  bufferevent* app = ctx->app_bev;
  if (app != nullptr &&
      evbuffer_get_length(bufferevent_get_output(app)) >= HV_TAP_APP_OUTPUT_HIGH) {
    // The local side is full: the data stays in the remote input until it drains.
    bufferevent_setcb(app, OnApp_ReadCB, OnApp_WriteCB, OnApp_EventCB, ctx);
    bufferevent_setwatermark(app, EV_WRITE, HV_TAP_APP_OUTPUT_LOW, HV_TAP_APP_OUTPUT_HIGH);
    bufferevent_disable(bev, EV_READ);
    return;
  }
  if (ctx->owner == nullptr) return;
  TopUp(bev, HV_TAP_APP_OUTPUT_HIGH);
  const size_t len = evbuffer_get_length(input);
  if (len == 0) return;
  ctx->owner->OnTapVpnRead(ctx, input, len);
  if (ctx->vpn_bev == bev) ctx->dl_bytes += len - evbuffer_get_length(input);
}

void HVEventHandler::OnVpn_WriteCB(bufferevent* bev, void* arg) {
  auto* ctx = static_cast<HV_TAP_CTX*>(arg);
  if (ctx == nullptr) {
    bufferevent_free(bev);
    return;
  }
  bufferevent* app = ctx->app_bev;
  if (app == nullptr || ctx->splice != nullptr) return;
  TopUp(app, HV_TAP_APP_READ_HIGH);
  // The offer may have handed the stream to pipes, which read the local side themselves.
  if (!OfferAppInput(ctx, app) && ctx->app_bev == app && ctx->splice == nullptr) {
    bufferevent_enable(app, EV_READ);
  }
}

void HVEventHandler::OnVpn_EventCB(bufferevent* bev, short events, void* arg) {
  auto* ctx = static_cast<HV_TAP_CTX*>(arg);
  if (ctx == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[HVEventHandler::OnVpn_EventCB[%p] events=%02x(01RD|02WR|10EF|20ER|80CN)",
               static_cast<void*>(bev), unsigned(events));
    bufferevent_free(bev);
    return;
  }
  HVLogger log(HV_LOG_TAG_OPS, "[conn][%p] OnEvent-VPN", static_cast<void*>(ctx));
  log.Debug("mode=%02x, stage=%d, events=%02x(01RD|02WR|10EF|20ER|80CN)", ctx->mode, ctx->stage,
            unsigned(events));
  if (ctx->timeout_conn != 0) hv_tap_ctx_set_timer(ctx, 0, 0);
  if ((events & BEV_EVENT_CONNECTED) != 0) {
    if (!OnVpnConnected(ctx, bev, &events)) return;
  } else if ((events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0) {
    if ((events & BEV_EVENT_ERROR) != 0) LogVpnError(ctx, bev);
    ctx->dl_bytes += evbuffer_get_length(bufferevent_get_input(bev));
  }
  if (ctx->owner != nullptr) {
    ctx->owner->OnTapVpnEvent(ctx, bev, events);
  } else {
    DropGraceful(ctx, HV_TAP_DROP_BOTH);
  }
}

void HVEventHandler::OnTimerCB(evutil_socket_t, short, void* arg) {
  auto* ctx = static_cast<HV_TAP_CTX*>(arg);
  if (ctx == nullptr || HVTapDock::Instance() == nullptr) return;
  Drop(ctx, "ontimer");
}

void HVEventHandler::OnClose_WriteCB(bufferevent*, void* arg) {
  auto* ctx = static_cast<HV_TAP_CTX*>(arg);
  if (ctx != nullptr) Drop(ctx, "onclose of write_callback");
}

void HVEventHandler::OnInner_EventCB(evutil_socket_t, short what, void* arg) {
  auto* handler = static_cast<HVTapDelegate*>(arg);
  if (handler != nullptr) handler->OnInnerEvent(what);
}

void HVEventHandler::OnNameResolvedCB(HV_TAP_CTX* ctx, uint32_t, const char* host, int error,
                                      const sockaddr* addr, int addr_len, const char* ip) {
  if (ctx == nullptr) return;
  ctx->ns_request = nullptr;
  if (ctx->owner != nullptr) {
    ctx->owner->OnTapDnsResolved(ctx, addr, error == 0 ? addr_len : 0, ip, host);
  }
}

void HVEventHandler::OnConnect_ResolvedCB(HV_TAP_CTX* ctx, uint32_t side, const char*, int error,
                                          const sockaddr* addr, int addr_len, const char* ip) {
  if (ctx == nullptr) return;
  ctx->ns_request = nullptr;
  bufferevent* bev = side == HV_TAP_SIDE_VPN ? ctx->vpn_bev : ctx->app_bev;
  if (error == 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[conn][%p] Received the dns response_ex succeeded: ip=%s", static_cast<void*>(ctx),
               ip != nullptr ? ip : "");
    const bool keep_alive = side == HV_TAP_SIDE_VPN && (ctx->flags & HV_TAP_FLAG_KEEPALIVE) != 0;
    if (bev != nullptr && hv_tap_connect_ip(ctx, keep_alive, bev, addr, addr_len)) return;
  }
  if (ctx->owner == nullptr) return;
  if (side == HV_TAP_SIDE_VPN) {
    ctx->owner->OnTapVpnEvent(ctx, ctx->vpn_bev, BEV_EVENT_ERROR);
  } else {
    ctx->owner->OnTapAppEvent(ctx, ctx->app_bev, BEV_EVENT_ERROR);
  }
}
