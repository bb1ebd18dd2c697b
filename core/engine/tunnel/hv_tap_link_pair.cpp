/*
 * Joins two local connections into one pipe. On a new context, OnTapAppRead parses the handshake.
 * Without a peer port the context waits in HV_TAP_PAIR_WAITING under the handshake's timeout; with
 * one, Splice looks up the waiting context by that port. Splice makes the second connection's
 * bufferevent the first context's vpn side and drops the second context. Once spliced,
 * OnTapAppRead copies the first endpoint's input to the second and OnTapVpnRead copies back, and
 * an end or error on the second side ends the context gracefully.
 */
#include "core/engine/tunnel/hv_tap_link_pair.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/tunnel/hv_tap_framing.h"
#include "core/runtime/hv_log.h"

namespace {

// The whole handshake must arrive within this.
constexpr int kHandshakeSeconds = 10;

}  // namespace

HVTapLinkPair::HVTapLinkPair() {
  SetName("HVTapLinkPair");
}

bool HVTapLinkPair::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  ctx->owner = this;
  if (ctx->stage == HV_TAP_PAIR_SPLICED) {
    // Nothing is forwarded without input or before the remote side exists.
    if (len == 0 || ctx->vpn_bev == nullptr) return false;
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "HVTapLinkPair::OnTapAppRead[%p] datalen=%ld",
               static_cast<void*>(ctx), static_cast<long>(len));
    // Counted before the write moves the bytes out of input.
    ctx->ul_bytes += len;
    bufferevent_write_buffer(ctx->vpn_bev, input);
    bufferevent_flush(ctx->vpn_bev, EV_WRITE, BEV_FLUSH);
    return false;
  }
  if (ctx->stage != HV_TAP_STAGE_NEW) return false;  // waiting: left for the peer
  HV_PAIR_HANDSHAKE handshake{};
  switch (hv_tap_pair_handshake(input, &handshake)) {
    case HVFrameStatus::kNeedMore:
      // kNeedMore keeps the partial handshake buffered and arms the handshake timer.
      hv_tap_ctx_set_timer(ctx, kHandshakeSeconds, 0);
      return false;
    case HVFrameStatus::kTooLarge:
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[pair][%p] handshake longer than %u bytes",
                 static_cast<void*>(ctx), HV_TAP_PAIR_HANDSHAKE_MAX);
      ctxmgr->DropTap(ctx, "[pair]handshake too long");
      return false;
    case HVFrameStatus::kComplete:
      break;
  }
  // A zero peer port marks the first endpoint, which waits under the timeout its own handshake
  // names.
  if (handshake.peer_port == 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[pair][%p] the first endpoint incoming",
               static_cast<void*>(ctx));
    ctx->stage = HV_TAP_PAIR_WAITING;
    hv_tap_ctx_set_timer(ctx, handshake.timeout, 0);
    return false;
  }
  // A non-zero port names the first endpoint's source port.
  Splice(ctx, handshake.peer_port);
  return false;
}

void HVTapLinkPair::Splice(HV_TAP_CTX* second, uint16_t peer_port) {
  HV_TAP_CTX* first = ctxmgr->GetTap(0, peer_port, false);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[pair][%p] the second endpoint incoming, finds the first %p",
             static_cast<void*>(second), static_cast<void*>(first));
  // Only a first endpoint that waits is joined: never a tunnel, a proxy or a spliced pair.
  if (first == nullptr || first == second || first->mode != HV_TAP_MODE_PAIR ||
      first->stage != HV_TAP_PAIR_WAITING || first->vpn_bev != nullptr ||
      first->app_bev == nullptr) {
    if (first != nullptr) {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
                 "[pair][%p] refused to join %p: mode=%02x, stage=%02x is no waiting endpoint",
                 static_cast<void*>(second), static_cast<void*>(first), first->mode, first->stage);
    }
    ctxmgr->DropTap(second, "[pair]non-matches");
    return;
  }
  // The first endpoint's timer is reset with zero seconds, as its wait is over.
  hv_tap_ctx_set_timer(first, 0, 0);
  first->stage = HV_TAP_PAIR_SPLICED;
  // The second context gives up its bufferevent and owner, so only the first context refers to
  // that connection when the second is dropped below.
  first->vpn_bev = second->app_bev;
  second->app_bev = nullptr;
  second->vpn_bev = nullptr;
  second->owner = nullptr;
  evbuffer* app_input = bufferevent_get_input(first->app_bev);
  evbuffer* vpn_input = bufferevent_get_input(first->vpn_bev);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[pair][%p] app_dlen(1)=%ld, vpn_dlen(2)=%ld",
             static_cast<void*>(first), static_cast<long>(evbuffer_get_length(app_input)),
             static_cast<long>(evbuffer_get_length(vpn_input)));
  // The vpn side is enabled and the stage is SPLICED before the two forwarders run, since both
  // return early otherwise.
  HVEventHandler::EnableVpnSide(first);
  // What either endpoint sent while it waited goes across now.
  OnTapAppRead(first, app_input, evbuffer_get_length(app_input));
  OnTapVpnRead(first, vpn_input, evbuffer_get_length(vpn_input));
  // The second context is dropped only after its connection and buffered bytes have moved across.
  ctxmgr->DropTap(second, "[pair]the second endpoint");
}

void HVTapLinkPair::OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  // Only a spliced pair with a live first endpoint forwards.
  if (ctx->stage != HV_TAP_PAIR_SPLICED || len == 0 || ctx->app_bev == nullptr) return;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "HVTapLinkPair::OnTapVpnRead[%p] datalen=%ld",
             static_cast<void*>(ctx), static_cast<long>(len));
  bufferevent_write_buffer(ctx->app_bev, input);
  bufferevent_flush(ctx->app_bev, EV_WRITE, BEV_FLUSH);
}

void HVTapLinkPair::OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent*, short events) {
  // Only end and error matter here; HV_TAP_DROP_VPN names the second endpoint as the side that
  // ended.
  if ((events & (HV_TAP_EV_EOF | HV_TAP_EV_ERROR)) != 0) {
    ctxmgr->DropTapGraceful(ctx, HV_TAP_DROP_VPN);
  }
}
