/*
 * Relays a local connection to a directly connected remote host. Connect sets the time-outs and
 * keep-alive and starts the outbound connection. When it completes, OnTapVpnEvent answers a parsed
 * HTTP proxy request, moves to stage 6 and forwards what the local side sent in the meantime. In
 * stage 6, OnTapAppRead and OnTapVpnRead copy each direction and call hv_tap_splice_start. An end
 * or error on the remote side forwards its last bytes and ends the context gracefully.
 */
#include "core/engine/tunnel/hv_tap_tunnel_bypass.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include "core/engine/ctx/hv_tap_connector.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_splice.h"
#include "core/net/hv_http_msg.h"
#include "core/runtime/hv_log.h"

namespace {

// The stage of a context whose two sides are joined.
constexpr uint8_t kBypassRelaying = 6;

}  // namespace

HVTapTunnelBypass::HVTapTunnelBypass() {
  SetName("HVTapTunnelBypass");
}

bool HVTapTunnelBypass::Connect(HV_TAP_CTX* ctx, const char* host, uint16_t port) {
  ctx->owner = this;
  // The global time-outs are read when the connection starts; later changes reach only new
  // connections.
  ctx->timeout_conn = g_hv_tap_conn_timeout.load();
  ctx->timeout_data = g_hv_tap_data_timeout.load();
  ctx->flags |= HV_TAP_FLAG_KEEPALIVE;
  if (hv_tap_connect_vpn(ctx, host, port, nullptr)) return true;
  // A failed start drops the context here, before false is returned.
  if (ctxmgr != nullptr) ctxmgr->DropTap(ctx, "[bypass]connection failed");
  return false;
}

bool HVTapTunnelBypass::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  // Before the remote side connects, input stays buffered and OnTapVpnEvent sends it once
  // connected.
  if (ctx->stage != kBypassRelaying || ctx->vpn_bev == nullptr) return false;
  ctx->ul_bytes += len;
  bufferevent_write_buffer(ctx->vpn_bev, input);
  return !hv_tap_splice_start(ctx);
}

void HVTapTunnelBypass::OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  if (ctx->app_bev != nullptr) {
    bufferevent_write_buffer(ctx->app_bev, input);
    if (ctx->stage == kBypassRelaying) hv_tap_splice_start(ctx);
  } else {
    // With no local side left the remote data is discarded, so the buffer does not grow.
    evbuffer_drain(input, evbuffer_get_length(input));
  }
}

void HVTapTunnelBypass::OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent*, short events) {
  if ((events & HV_TAP_EV_CONNECTED) != 0) {
    // A connect event after relaying began, or with no remote side, is ignored.
    if (ctx->stage > HV_TAP_STAGE_VPN_READY || ctx->vpn_bev == nullptr) return;
    // Only a parsed HTTP request with a known method gets the proxy reply, written ahead of any
    // relayed data.
    if (ctx->app_bev != nullptr && ctx->http_request != nullptr &&
        ctx->http_request->method_code != HV_HTTP_METHOD_UNKNOWN) {
      hv_http_proxy_reply(bufferevent_get_output(ctx->app_bev), ctx->http_request, false);
    }
    ctx->stage = kBypassRelaying;
    if (ctx->app_bev != nullptr) {
      evbuffer* waiting = bufferevent_get_input(ctx->app_bev);
      // Bytes sent while connecting are counted and forwarded here, as OnTapAppRead left them
      // buffered.
      ctx->ul_bytes += evbuffer_get_length(waiting);
      bufferevent_write_buffer(ctx->vpn_bev, waiting);
    }
    return;
  }
  if ((events & (HV_TAP_EV_EOF | HV_TAP_EV_ERROR)) == 0) return;
  evbuffer* rest = ctx->vpn_bev != nullptr ? bufferevent_get_input(ctx->vpn_bev) : nullptr;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[bypass][%p] is closed from remote end: svr_input=%ld, app_output=%ld",
             static_cast<void*>(ctx), rest != nullptr ? long(evbuffer_get_length(rest)) : 0L,
             ctx->app_bev != nullptr
                 ? long(evbuffer_get_length(bufferevent_get_output(ctx->app_bev)))
                 : 0L);
  // What the remote sent before ending is handed to the local side before the graceful drop.
  if (rest != nullptr && ctx->app_bev != nullptr) bufferevent_write_buffer(ctx->app_bev, rest);
  if (ctxmgr != nullptr) ctxmgr->DropTapGraceful(ctx, HV_TAP_DROP_VPN);
}

HVTapHttpClient::HVTapHttpClient() {
  SetName("HVTapHttpClient");
}
