/*
 * Relays one local client's gateway-protocol connection to the session's gateway. The first read
 * peeks the first frame's header without consuming it, chooses the mode from its tag, and starts
 * the TLS connect under the connect timer. The connected event clears the timer, enters the
 * relaying stage and forwards the frames that waited meanwhile. From then on, whole frames move
 * each way: upstream tunnel-data packets pass the full tunnel's inspection and may be dropped, and
 * downstream ones may be marked in place. On EOF or error while relaying, the gateway's unread
 * bytes go to the client before a graceful drop.
 */
#include "core/engine/tunnel/hv_tap_tunnel_relay.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <algorithm>
#include <string>

#include "core/engine/ctx/hv_tap_connector.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_gateway_frame.h"
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_log.h"

namespace {

// Stage the context enters on the connected event; OnTapAppRead forwards frames only in it and
// OnTapVpnEvent tells a connect failure from a relay close by it.
constexpr uint8_t kStageRelaying = 6;
// Protocol number set on a context whose first frame is the tunnel handshake.
constexpr uint16_t kProtoRelayedTunnel = 10;
// The smallest downstream tunnel-data body whose packet is inspected.
constexpr uint32_t kInspectBodyMin = 33;
// The gateway host's cached address after a logout.
constexpr int64_t kLogoutCacheTtlMs = 300000;

// The dock's full tunnel, whose inspection a relayed tunnel's packets go through.
HVTapTunnelNC* FullTunnel() {
  // Null when there is no dock or no full-tunnel handler; both inspection helpers then let every
  // packet through untouched.
  HVTapDock* dock = HVTapDock::Instance();
  return dock != nullptr ? dock->HandlerAs<HVTapTunnelNC>(HVDockSlot::kNC) : nullptr;
}

}  // namespace

HVTapTunnelRelay::HVTapTunnelRelay() {
  SetName("HVTapTunnelRelay");
}

// Without a context manager nothing is dropped and the connection stays as it is.
void HVTapTunnelRelay::Drop(HV_TAP_CTX* ctx, const char* reason) {
  if (ctxmgr != nullptr) ctxmgr->DropTap(ctx, reason);
}

// Returns false so callers can end their own read handler with its result.
bool HVTapTunnelRelay::RefuseFrame(HV_TAP_CTX* ctx, uint32_t body_len) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[relay][%p] receive an error format request message from app: msg-len=%d.",
             static_cast<void*>(ctx), int(body_len));
  Drop(ctx, "[relay]error msg size");
  return false;
}

// A relay-mode context without a gateway connection is on its first read. Data arriving while the
// connect is still running is left in input for OnTapVpnEvent to forward.
bool HVTapTunnelRelay::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  ctx->owner = this;
  if (ctx->mode == HV_TAP_MODE_RELAY && ctx->vpn_bev == nullptr) return Connect(ctx, input);
  if (ctx->stage != kStageRelaying) return false;
  return SendFrames(ctx, input);
}

// Nothing is consumed here: the first frame stays in input and goes out with the rest once the
// connection is up.
bool HVTapTunnelRelay::Connect(HV_TAP_CTX* ctx, evbuffer* input) {
  HV_GATEWAY_FRAME_HEAD head;
  const HVGatewayFrame status = hv_tap_gateway_frame_peek(input, HV_GATEWAY_FRAME_HEADER, &head);
  // Fewer bytes than a header: wait for more. A complete header whose body is still arriving is
  // not refused and proceeds to the connect.
  if (evbuffer_get_length(input) < HV_GATEWAY_FRAME_HEADER) return false;
  if (status == HVGatewayFrame::kTooLarge) return RefuseFrame(ctx, head.body_len);
  // Kept for the logout check on connect and as the tag of the failure answer.
  ctx->msgtag = head.tag;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[relay][%p] receive a request message: msg-tag=0x%08X",
             static_cast<void*>(ctx), head.tag);
  HVSession* session = g_hv_session;
  if (head.tag == HV_MSG_NC_TUNNEL) {
    ctx->mode = HV_TAP_MODE_NC;
    ctx->proto = kProtoRelayedTunnel;
    ctx->flags |= HV_TAP_FLAG_KEEPALIVE;
    hv_tap_ctx_set_ssl_kind(ctx, session != nullptr ? session->TlsKind() : 0);
  } else {
    ctx->mode = HV_TAP_MODE_MSG;
    // Any other first tag makes a message connection, which uses the SMX cipher kind only while
    // the global flag is set.
    if (g_hv_ssl_smx_global.load()) hv_tap_ctx_set_ssl_kind(ctx, HV_TAP_SSL_KIND_SMX);
  }
  // A frame longer than the usual read bound still has to fit whole.
  if (ctx->app_bev != nullptr) {
    // The high read mark is at least 64 KiB and at least one largest frame, so a maximal frame can
    // collect in the input whole.
    bufferevent_setwatermark(
        ctx->app_bev, EV_READ, 0,
        std::max<size_t>(65536, HV_GATEWAY_FRAME_HEADER + HV_GATEWAY_FRAME_BODY_MAX));
  }
  std::string host;
  uint16_t port = 0;
  std::string sni;
  if (session != nullptr) session->GetVpnServer(&host, &port, &sni);
  // A zero connect timeout arms no timer; the timer is cleared in OnTapVpnEvent once connected.
  if (ctx->timeout_conn != 0) hv_tap_ctx_set_timer(ctx, ctx->timeout_conn, 0);
  // Without a session the host stays empty and the connect is not tried; either failure drops the
  // context.
  if (session == nullptr || !hv_tap_connect_vpn(ctx, host.c_str(), port, sni.c_str())) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[relay][%p] connect to vpn failed",
               static_cast<void*>(ctx));
    Drop(ctx, "[relay]connect vpn fail");
  }
  return false;
}

// Stops at the first frame still arriving, so only complete frames ever reach the gateway's
// output.
bool HVTapTunnelRelay::SendFrames(HV_TAP_CTX* ctx, evbuffer* input) {
  bool sent = false;
  while (ctx->vpn_bev != nullptr) {
    HV_GATEWAY_FRAME_HEAD head;
    const HVGatewayFrame status = hv_tap_gateway_frame_peek(input, HV_GATEWAY_FRAME_HEADER, &head);
    if (status == HVGatewayFrame::kNeedMore) break;
    if (status == HVGatewayFrame::kTooLarge) return RefuseFrame(ctx, head.body_len);
    const size_t frame_len = HV_GATEWAY_FRAME_HEADER + head.body_len;
    if (head.tag == HV_MSG_TUNNEL_DATA && frame_len > HV_TUNNEL_DATA_HEADER) {
      // The whole packet is offered: a DNS question may lie past its first bytes, and a refused
      // packet is turned into its answer in place before the frame is dropped.
      uint8_t* frame = evbuffer_pullup(input, ev_ssize_t(frame_len));
      if (frame != nullptr &&
          !InspectUpstream(ctx, frame + HV_TUNNEL_DATA_HEADER, frame_len - HV_TUNNEL_DATA_HEADER)) {
        // A log-out datagram may have ended this connection with the session.
        if (!hv_tap_ctx_live(ctx) || ctx->app_bev == nullptr) return false;
        // A refused packet is discarded whole and the loop goes on with the next frame.
        evbuffer_drain(input, frame_len);
        continue;
      }
    }
    // Moves the frame, header included, into the gateway's output; ul_bytes counts those same
    // bytes.
    evbuffer_remove_buffer(input, bufferevent_get_output(ctx->vpn_bev), frame_len);
    ctx->ul_bytes += frame_len;
    sent = true;
  }
  // A single flush after the loop pushes out every frame moved in it.
  if (sent && ctx->vpn_bev != nullptr) bufferevent_flush(ctx->vpn_bev, EV_WRITE, BEV_FLUSH);
  return sent;
}

// Each gateway frame's tag is in its first four big-endian bytes and its body length in the next
// four. The tag is masked before comparing.
void HVTapTunnelRelay::OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  while (ctx->app_bev != nullptr && evbuffer_get_length(input) >= HV_TUNNEL_DATA_HEADER) {
    uint8_t head[HV_TUNNEL_DATA_HEADER];
    evbuffer_copyout(input, head, sizeof(head));
    const uint32_t tag = hv_be32_get(head) & HV_MSG_TAG_MASK;
    const uint32_t body_len = hv_be32_get(head + 4);
    // The length is checked before any wait, so an oversized announced body ends the connection
    // instead of being buffered.
    if (body_len > kReplyBodyMax) {
      Drop(ctx, "[relay]error msg size");
      return;
    }
    const size_t frame_len = HV_GATEWAY_FRAME_HEADER + body_len;
    // Waits for the whole frame; the next read resumes from the same header.
    if (evbuffer_get_length(input) < frame_len) return;
    // Only tunnel-data bodies of at least kInspectBodyMin bytes are offered to downstream
    // inspection.
    if (tag == HV_MSG_TUNNEL_DATA && body_len >= kInspectBodyMin) {
      uint8_t* frame = evbuffer_pullup(input, ev_ssize_t(frame_len));
      if (frame != nullptr) InspectDownstream(frame + HV_TUNNEL_DATA_HEADER, body_len - 4);
    }
    evbuffer_remove_buffer(input, bufferevent_get_output(ctx->app_bev), frame_len);
    bufferevent_flush(ctx->app_bev, EV_WRITE, BEV_FLUSH);
  }
}

void HVTapTunnelRelay::OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent*, short events) {
  if ((events & HV_TAP_EV_CONNECTED) != 0) {
    // A connected event is handled only in the ready stage; any other stage ignores it.
    if (ctx->stage != HV_TAP_STAGE_VPN_READY) return;
    hv_tap_ctx_set_timer(ctx, 0, 0);
    ctx->stage = kStageRelaying;
    evbuffer* waiting = ctx->app_bev != nullptr ? bufferevent_get_input(ctx->app_bev) : nullptr;
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[relay][%p] connected to vpn succeeded: app_pending=%ld", static_cast<void*>(ctx),
               waiting != nullptr ? long(evbuffer_get_length(waiting)) : 0L);
    // Whole frames only: a frame still arriving goes once it is complete.
    if (waiting != nullptr) SendFrames(ctx, waiting);
    // After a logout request is forwarded, the gateway host's cached DNS entry is given a 300000
    // ms (five-minute) lifetime.
    if (ctx->msgtag == HV_MSG_SAC_LOGOUT) {
      if (HVSession* session = g_hv_session) {
        std::string host;
        session->GetVpnServer(&host, nullptr, nullptr);
        HVNetDNS::UpdateCacheTTL(host.c_str(), kLogoutCacheTtlMs);
      }
    }
    return;
  }
  // Events other than connected, EOF and error are ignored.
  if ((events & (HV_TAP_EV_EOF | HV_TAP_EV_ERROR)) == 0) return;
  if (ctx->stage != kStageRelaying) {
    Drop(ctx, "[relay]connection error");
    return;
  }
  // Hands what the gateway already sent to the client so a graceful drop can still deliver it.
  if (ctx->vpn_bev != nullptr && ctx->app_bev != nullptr) {
    bufferevent_write_buffer(ctx->app_bev, bufferevent_get_input(ctx->vpn_bev));
  }
  if (ctxmgr != nullptr) ctxmgr->DropTapGraceful(ctx, HV_TAP_DROP_VPN);
}

// The answer frame is big-endian: the first request's tag, body length 4, then the code. For
// example, code 3 gives tag, 00 00 00 04, 00 00 00 03.
bool HVTapTunnelRelay::OnTapVpnFailed(HV_TAP_CTX* ctx, int code) {
  uint8_t answer[12];
  hv_be32_put(answer, ctx->msgtag);
  hv_be32_put(answer + 4, 4);
  hv_be32_put(answer + 8, static_cast<uint32_t>(code));
  hv_tap_app_write(ctx, answer, sizeof(answer));
  return true;
}

// True (send unchanged) when no full tunnel is docked.
bool HVTapTunnelRelay::InspectUpstream(HV_TAP_CTX* ctx, uint8_t* packet, size_t len) {
  HVTapTunnelNC* nc = FullTunnel();
  return nc == nullptr || nc->InspectAppPacket(ctx, packet, len);
}

void HVTapTunnelRelay::InspectDownstream(uint8_t* packet, size_t len) {
  if (HVTapTunnelNC* nc = FullTunnel()) nc->InspectVpnPacket(packet, len);
}
