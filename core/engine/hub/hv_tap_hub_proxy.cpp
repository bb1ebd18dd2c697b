/*
 * Runs the core port's hub: it accepts each connection, classifies it by its first bytes and
 * passes it to the handler that owns that kind. OnTapAppRead loops over Classify, which tries
 * SOCKS, then HTTP, then the shared classifier. The result is answered here ("TPCONN"), wrapped in
 * TLS and read again, left to its drop timer, or passed by HandOff to a dock handler chosen from
 * the magic table, with the relay as fallback. The listener of the core port publishes its port in
 * g_hv_core_port. The extra listeners in extra_ remember their ports while closed and are opened
 * again on each delegate open.
 */
#include "core/engine/hub/hv_tap_hub_proxy.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/bufferevent_ssl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_access.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_port_guard.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/net/hv_http_msg.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"
#include "core/security/hv_ssl_context.h"

namespace {

constexpr int kUnknownSeconds = 5;
constexpr int kTlsFailedSeconds = 3;
constexpr int kJrpcSeconds = 10;
constexpr char kTPCONNAnswer[] = "TPCONN/1.0 200";
struct Magic {
  HVHubKind kind;
  const char* name;
  HVDockSlot slot;
  uint8_t mode;
};
// Each magic maps a classified kind to its access and log name, its dock slot and the context mode
// it takes; any kind not in this table goes to the relay.
constexpr Magic kMagics[] = {
    {HVHubKind::kPTUN, "PTUN", HVDockSlot::kNC, HV_TAP_MODE_NC},
    {HVHubKind::kPMSG, "PMSG", HVDockSlot::kMsg, HV_TAP_MODE_MSG},
    {HVHubKind::kPAIR, "PAIR", HVDockSlot::kLinkPair, HV_TAP_MODE_PAIR},
    {HVHubKind::kQDNS, "QDNS", HVDockSlot::kUDPGateway, HV_TAP_MODE_QDNS},
    {HVHubKind::kJRPC, "JRPC", HVDockSlot::kJRPC, HV_TAP_MODE_JRPC},
};

HVTapDelegate* DockHandler(HVDockSlot slot) {
  HVTapDock* dock = HVTapDock::Instance();
  return dock != nullptr ? dock->Handler(slot) : nullptr;
}

}  // namespace

HVTapHubProxy::HVTapHubProxy() {
  SetName("HVTapHubProxy");
  extra_.reserve(8);
}

HVTapHubProxy::~HVTapHubProxy() {
  for (HV_HUB_LISTENER& entry : extra_) CloseListener(&entry);
}

void HVTapHubProxy::Drop(HV_TAP_CTX* ctx, const char* reason) {
  if (ctxmgr != nullptr) ctxmgr->DropTap(ctx, reason);
}

void HVTapHubProxy::ArmUnknownTimer(HV_TAP_CTX* ctx) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[%p] Detected the incoming message type failed, dropping now.",
             static_cast<void*>(ctx));
  // The context must be classified within 5000 ms or it is dropped; each new read classifies
  // again.
  hv_tap_ctx_arm_within_deadline(ctx, kUnknownSeconds * 1000);
}

bool HVTapHubProxy::OnTapAccept(HV_TAP_CTX* ctx, evutil_socket_t, const sockaddr* peer) {
  if (!hv_tap_accept_allowed(ctx, peer, "a connection")) return false;
  hv_tap_ctx_start_deadline(ctx);
  return true;
}

bool HVTapHubProxy::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  // A context claimed by a service (a redirect) is left alone; stage 1 only continues a SOCKS5
  // exchange, and any other state at that stage is dropped.
  if (ctx->svcid != 0) return false;
  if (ctx->stage == 1) {
    if (ctx->http_request != nullptr && ctx->http_request->method_code == HV_HTTP_METHOD_SOCKS5) {
      OnSocks5Request(ctx, input, evbuffer_get_length(input));
    } else {
      Drop(ctx, "error stage on app-reading");
    }
    return false;
  }
  if (ctx->stage != HV_TAP_STAGE_NEW) return false;
  bool result = false;
  // Classify returns false only after a "TPCONN" preface with bytes behind it, so those bytes are
  // classified at once instead of waiting for the next read.
  while (!Classify(ctx, input, &result)) {
  }
  return result;
}

bool HVTapHubProxy::Classify(HV_TAP_CTX* ctx, evbuffer* input, bool* result) {
  *result = false;
  const size_t len = evbuffer_get_length(input);
  if (len == 0) return true;
  uint8_t head[HV_HUB_HEAD_BYTES];
  // Only the head is copied for matching; the full length still goes to the detectors and the size
  // cap.
  const size_t head_len = std::min(len, sizeof(head));
  evbuffer_copyout(input, head, head_len);
  if (DetectSOCKS(head, ctx, input, len)) return true;
  if (DetectHTTP(head, ctx, input, len)) return true;
  uint32_t tag = 0;
  const HVHubKind kind = hv_tap_hub_classify(head, head_len, len, &tag);
  switch (kind) {
    case HVHubKind::kUnknown:
      // Every kind is known well within a head's worth of bytes.
      if (len > hv_tap_port_head_max()) {
        Drop(ctx, "unclassified bytes over the head cap");
        return true;
      }
      ArmUnknownTimer(ctx);
      return true;
    case HVHubKind::kTPCONN:
      if (!hv_tap_ctx_peer_allowed(ctx, "TPCONN")) {
        Drop(ctx, "access refused");
        return true;
      }
      AnswerTPCONN(ctx, input);
      // Bytes that came with the preface are not announced again: they are looked at now.
      return evbuffer_get_length(input) == 0;
    case HVHubKind::kTLS:
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
                 "[%p] Detected the incoming message type: SSL ClientHello",
                 static_cast<void*>(ctx));
      // After the wrap, the plain bytes reach the dispatch through the new filter while the
      // context is still at its first stage.
      WrapTLS(ctx);
      return true;
    default:
      *result = HandOff(ctx, input, kind, tag);
      return true;
  }
}

bool HVTapHubProxy::HandOff(HV_TAP_CTX* ctx, evbuffer* input, HVHubKind kind, uint32_t tag) {
  const Magic* magic = nullptr;
  for (const Magic& m : kMagics) {
    // The table is searched to its end, so the last entry of a kind would win; no match means the
    // relay.
    if (m.kind == kind) magic = &m;
  }
  const char* name = magic != nullptr ? magic->name : "RELAY";
  if (!hv_tap_ctx_peer_allowed(ctx, name)) {
    Drop(ctx, "access refused");
    return false;
  }
  // The new owner sets its own time-outs.
  hv_tap_ctx_end_deadline(ctx);
  if (magic == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[%p] Detected the incoming connection type: RELAY",
               static_cast<void*>(ctx));
    HVTapDelegate* relay = DockHandler(HVDockSlot::kRelay);
    if (relay == nullptr) {
      Drop(ctx, "no handler");
      return false;
    }
    ctx->mode = HV_TAP_MODE_RELAY;
    ctx->msgtag = tag;
    ctx->owner = relay;
    ctx->timeout_conn = g_hv_tap_conn_timeout.load();
    ctx->timeout_data = g_hv_tap_data_timeout.load();
    // The relay gets the whole buffer, its tag and the global connect and data time-outs, and its
    // answer becomes the dispatch's result.
    return relay->OnTapAppRead(ctx, input, evbuffer_get_length(input));
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[%p] Detected the incoming message header: %s",
             static_cast<void*>(ctx), name);
  HVTapDelegate* handler = DockHandler(magic->slot);
  if (handler == nullptr) {
    Drop(ctx, "no handler");
    return false;
  }
  // One packet stream at a time: a new one replaces the old.
  if (kind == HVHubKind::kPTUN) ctxmgr->DropByMode(HV_TAP_MODE_NC);
  if (kind == HVHubKind::kJRPC) hv_tap_ctx_set_timer(ctx, kJrpcSeconds, 0);
  // The 4-byte magic is removed so that the handler sees only what follows it.
  evbuffer_drain(input, 4);
  ctx->mode = magic->mode;
  ctx->owner = handler;
  return handler->OnTapAppRead(ctx, input, evbuffer_get_length(input));
}

void HVTapHubProxy::AnswerTPCONN(HV_TAP_CTX* ctx, evbuffer* input) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[%p] Detected the incoming message header: TPCONN",
             static_cast<void*>(ctx));
  ctx->no_proxy_auth = 1;
  const evbuffer_ptr end = evbuffer_search(input, "\r\n\r\n", 4, nullptr);
  // Everything up to and including the blank line is consumed; with no blank line the whole buffer
  // goes.
  evbuffer_drain(input, end.pos >= 0 ? size_t(end.pos) + 4 : evbuffer_get_length(input));
  // The answer is sent without its trailing NUL and flushed at once.
  bufferevent_write(ctx->app_bev, kTPCONNAnswer, sizeof(kTPCONNAnswer) - 1);
  bufferevent_flush(ctx->app_bev, EV_WRITE, BEV_FLUSH);
}

void HVTapHubProxy::WrapTLS(HV_TAP_CTX* ctx) {
  HVSSLCtxPtr server = hv_ssl_server_ctx(0);
  SSL* ssl = server != nullptr ? SSL_new(server.get()) : nullptr;
  if (ssl == nullptr) {
    // A failed wrap leaves the connection for a 3-second timer instead of dropping it at once.
    hv_tap_ctx_set_timer(ctx, kTlsFailedSeconds, 0);
    return;
  }
  // The filter owns the TLS object (and frees it when it cannot be made).
  bufferevent* filter = bufferevent_openssl_filter_new(
      base, ctx->app_bev, ssl, BUFFEREVENT_SSL_ACCEPTING, HV_TAP_BEV_OPTIONS);
  if (filter == nullptr) {
    HVLogPrint(
        HV_LOG_TRACE, HV_LOG_TAG_OPS,
        "[%p] After detected incoming SSL connection invoke bufferevent_openssl_filter_new() "
        "failed: %s",
        static_cast<void*>(ctx), HVSystem::ErrorText(0));
    hv_tap_ctx_set_timer(ctx, kTlsFailedSeconds, 0);
    return;
  }
  ctx->flags |= HV_TAP_FLAG_SSL;
  // The filter takes the place of the context's bufferevent, so all later reads and writes pass
  // through TLS.
  ctx->app_bev = filter;
  HVEventHandler::EnableAppSide(ctx);
}

void HVTapHubProxy::OnInnerEvent(short what) {
  // Only the value 0x200 acts; any other value is ignored.
  if (what == 0x200 && ctxmgr != nullptr) ctxmgr->DropByMode(HV_TAP_MODE_PROXY);
}

bool HVTapHubProxy::OnDelegateOpen(HVTapCtxManager*, event_base* event_base, evdns_base*) {
  CloseListener(&listener);
  // Port "0" lets the system choose. g_hv_core_port is set only when listening worked, which also
  // gates AddListenPort and the service queries.
  if (Listen(&listener, event_base, nullptr, this, "127.0.0.1", false, "0")) {
    g_hv_core_port.store(listener.port);
  }
  for (HV_HUB_LISTENER& entry : extra_) {
    const uint16_t port = entry.port;
    CloseListener(&entry);
    if (port == 0) continue;
    char text[8];
    std::snprintf(text, sizeof(text), "%u", unsigned(port));
    Listen(&entry, event_base, nullptr, this, "127.0.0.1", false, text);
    entry.port = port;
  }
  open_ = true;
  return true;
}

void HVTapHubProxy::OnDelegateClose() {
  open_ = false;
  // A core port of 0 makes AddListenPort ignore new ports until the next open.
  g_hv_core_port.store(0);
  for (HV_HUB_LISTENER& entry : extra_) CloseListener(&entry);
  CloseListener(&listener);
}

void HVTapHubProxy::AddListenPort(uint16_t port, const char* host) {
  // Port 0, a closed core port and a port already listed are all ignored.
  if (port == 0 || g_hv_core_port.load() == 0) return;
  for (const HV_HUB_LISTENER& entry : extra_) {
    if (entry.port == port) return;
  }
  HV_HUB_LISTENER entry{};
  entry.port = port;
  // While the hub is closed the port is only remembered, and the given host is not kept; the next
  // open listens on 127.0.0.1.
  if (open_) {
    char text[8];
    std::snprintf(text, sizeof(text), "%u", unsigned(port));
    Listen(&entry, base, nullptr, this, host != nullptr && *host != '\0' ? host : "127.0.0.1",
           false, text);
    entry.port = port;
  }
  extra_.push_back(entry);
}

void HVTapHubProxy::RemoveListenPort(uint16_t port) {
  for (auto it = extra_.begin(); it != extra_.end(); ++it) {
    if (it->port != port) continue;
    CloseListener(&*it);
    // Returns right after the erase: the iterator is no longer valid, and only the first entry
    // with the port is removed.
    extra_.erase(it);
    return;
  }
}
