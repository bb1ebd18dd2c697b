// The proxy tunnel's gateway side: the frames that come back (authorisation answers, tunnel
// data, the renewal's answer), the session renewal, and the connections waiting for it.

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
#include "core/engine/tunnel/hv_tap_tunnel_proxy.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_log.h"

namespace {

constexpr uint32_t kForcedOffline = 0x0200044E;
constexpr uint32_t kRenewRefusedKeepOnline1 = 0x0200041F;
constexpr uint32_t kRenewRefusedKeepOnline2 = 0x02000402;
constexpr int kRetryShift = 10;

// The retry counter is the field of ctx->flags selected by HV_TAP_FLAG_RETRY_MASK, shifted down by
// kRetryShift.
uint16_t RetryCount(const HV_TAP_CTX* ctx) {
  return static_cast<uint16_t>((ctx->flags & HV_TAP_FLAG_RETRY_MASK) >> kRetryShift);
}

// Clearing the online user information is how this tunnel takes the session offline.
void GoOffline(HVSession* session) {
  if (session != nullptr) session->SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
}

}  // namespace

void HVTapTunnelProxy::OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  // For a direct destination, remote bytes go straight to the client, or are discarded once the
  // client is gone; splicing is attempted again on each read while relaying.
  if (hv_tap_ctx_bypass(ctx) != HV_TAP_BYPASS_NONE) {
    if (ctx->app_bev != nullptr) {
      bufferevent_write_buffer(ctx->app_bev, input);
      if (ctx->stage == HV_PROXY_STAGE_RELAYING) SpliceStream(ctx);
    } else {
      evbuffer_drain(input, evbuffer_get_length(input));
    }
    return;
  }
  // Live and owner are checked again on each pass, because handling a frame can drop the context
  // or hand it off.
  while (hv_tap_ctx_live(ctx) && ctx->owner == this && evbuffer_get_length(input) > 0) {
    // While relaying an unframed session, everything that remains is application data.
    if (ctx->stage == HV_PROXY_STAGE_RELAYING && !hv_tap_session_frames_data()) {
      if (ctx->app_bev != nullptr) {
        bufferevent_write_buffer(ctx->app_bev, input);
      } else {
        evbuffer_drain(input, evbuffer_get_length(input));
      }
      return;
    }
    HV_GATEWAY_FRAME_HEAD head;
    const HVGatewayFrame status = hv_tap_gateway_frame_peek(input, HV_TUNNEL_DATA_HEADER, &head);
    // An incomplete frame stays in input until the next read.
    if (status == HVGatewayFrame::kNeedMore) return;
    // A body under 4 bytes is refused, because both the data payload length (body_len - 4) and the
    // result read depend on those bytes.
    if (status == HVGatewayFrame::kTooLarge || head.body_len < 4) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
                 "[proxytun][%p] refused a gateway frame: tag=0x%08X, len=%u",
                 static_cast<void*>(ctx), head.tag, head.body_len);
      Drop(ctx, "[proxy]error frame");
      return;
    }
    // False ends the loop, because ctx is gone or no longer belongs to this tunnel.
    if (!OnFrame(ctx, input, head.tag & HV_MSG_TAG_MASK, head.body_len)) return;
  }
}

bool HVTapTunnelProxy::OnFrame(HV_TAP_CTX* ctx, evbuffer* input, uint32_t tag, uint32_t body_len) {
  // Tunnel data is accepted only while relaying: a body_len of 1,004 moves 1,000 bytes to the
  // client. Data that arrives earlier falls through below, where it is drained and ignored.
  if (tag == HV_MSG_TUNNEL_DATA && ctx->stage == HV_PROXY_STAGE_RELAYING) {
    evbuffer_drain(input, HV_TUNNEL_DATA_HEADER);
    const size_t payload = body_len - 4;
    if (ctx->app_bev != nullptr) {
      evbuffer_remove_buffer(input, bufferevent_get_output(ctx->app_bev), payload);
    } else {
      evbuffer_drain(input, payload);
    }
    return true;
  }
  // The result is read before the whole frame is drained, with HV_ERR_NETWORK as its default;
  // frames with other tags, and a login answer on a context that is not the renewal, are consumed
  // silently.
  const uint32_t result = hv_tap_gateway_frame_result(input, HV_ERR_NETWORK);
  evbuffer_drain(input, HV_GATEWAY_FRAME_HEADER + body_len);
  if (tag == HV_MSG_PROXY_AUTH || tag == HV_MSG_PROXY_AUTH_AGENT) {
    OnAuthAnswer(ctx, tag, result);
  } else if (tag == HV_MSG_SAC_AUTH && ctx->mode == HV_TAP_MODE_PROXY_RENEW) {
    OnRenewAnswer(ctx, body_len, result);
  }
  return hv_tap_ctx_live(ctx) && ctx->owner == this;
}

void HVTapTunnelProxy::OnAuthAnswer(HV_TAP_CTX* ctx, uint32_t tag, uint32_t result) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[proxytun][%p] received the PRD_PROXY_AUTH response: svcid=%d, errcode=0x%08x, "
             "err_times=%d",
             static_cast<void*>(ctx), int(ctx->svcid), result, int(RetryCount(ctx)));
  HVSession* session = g_hv_session;
  // On success the timer stops, because relaying has no time-out; the client gets its reply, and
  // bytes it sent early go to the gateway.
  if (result == 0) {
    hv_tap_ctx_set_timer(ctx, 0, 0);
    WriteProxyReply(ctx, false);
    ctx->stage = HV_PROXY_STAGE_RELAYING;
    evbuffer* waiting = ctx->app_bev != nullptr ? bufferevent_get_input(ctx->app_bev) : nullptr;
    const size_t pending = waiting != nullptr ? evbuffer_get_length(waiting) : 0;
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[proxytun][%p] send the pendings APP-End data len=%ld.", static_cast<void*>(ctx),
               long(pending));
    if (pending > 0) SendToGateway(ctx, waiting);
    return;
  }
  if (result == kForcedOffline) {
    GoOffline(session);
    Drop(ctx, "[proxy]session offline");
    return;
  }
  if (result == HV_ERR_SESSION_INVALID) {
    OnSessionInvalid(ctx);
    return;
  }
  // Only a plain proxy-authorisation failure is reported to the application; an agent failure is
  // just dropped.
  if (tag == HV_MSG_PROXY_AUTH && session != nullptr) {
    session->Notify(static_cast<int>(result), true, false, ctx->note);
  }
  Drop(ctx, "[proxy]authorize failed");
}

void HVTapTunnelProxy::OnSessionInvalid(HV_TAP_CTX* ctx) {
  HVSession* session = g_hv_session;
  // A null argument only asks whether renewal data exists.
  if (session == nullptr || !session->GetRenewJson(nullptr)) {
    // Nothing to renew the session with: the application hears of it.
    if (session != nullptr) {
      session->SetWhoamiState(HV_ERR_SESSION_INVALID);
      session->Notify(static_cast<int>(HV_ERR_SESSION_INVALID), true, false, ctx->note);
    }
    Drop(ctx, "[proxy]authorize failed");
    return;
  }
  // A context that has already waited once is not renewed again. Otherwise it joins the running
  // renewal or starts one, and ConnectGateway then parks it because renewing_ is set.
  if (RetryCount(ctx) != 0 || (!renewing_ && !BeginRenew())) {
    Drop(ctx, "[proxy]authorize error 404");
    return;
  }
  ConnectGateway(ctx);
}

void HVTapTunnelProxy::PutPending(HV_TAP_CTX* ctx) {
  hv_tap_ctx_free_vpn_side(ctx);
  // The parked timer is twice the connect time-out, so a value of 10 becomes 20.
  hv_tap_ctx_set_timer(ctx, 2 * int(g_hv_tap_conn_timeout.load()), 0);
  // The counter is four bits wide and wraps: 0 becomes 1 and 15 becomes 0.
  const uint16_t retry = static_cast<uint16_t>((RetryCount(ctx) + 1) & 0xF);
  ctx->flags =
      static_cast<uint16_t>((ctx->flags & ~HV_TAP_FLAG_RETRY_MASK) | (retry << kRetryShift));
  // A context parked twice keeps a single entry at its first position.
  if (std::find(pending_.begin(), pending_.end(), ctx) == pending_.end()) pending_.push_back(ctx);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[proxytun][%p] waits for the renewal: retry=%d",
             static_cast<void*>(ctx), int(retry));
}

void HVTapTunnelProxy::RemovePending(HV_TAP_CTX* ctx) {
  pending_.erase(std::remove(pending_.begin(), pending_.end(), ctx), pending_.end());
}

void HVTapTunnelProxy::OnTapDropped(HV_TAP_CTX* ctx, uint8_t) {
  // A waiting connection that ends (its timer, its client) leaves the list at once.
  RemovePending(ctx);
  if (ctx == renew_ctx_) {
    // A renewal whose connection ends without an answer fails; nothing stays "renewing".
    renew_ctx_ = nullptr;
    if (renewing_) EndRenew(HV_ERR_NETWORK);
  }
}

void HVTapTunnelProxy::OnInnerEvent(short what) {
  if (what == kRenewedEvent) EndRenew(0);
}

bool HVTapTunnelProxy::BeginRenew() {
  // A second call while a renewal runs starts nothing new.
  if (renewing_) return true;
  HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "[tun][proxy] Begin the rewnew process");
  renewing_ = true;
  HVSession* session = g_hv_session;
  HVTapDock* dock = HVTapDock::Instance();
  // Without a session, a manager and an opened dock, EndRenew fails every parked context and false
  // is returned.
  HV_TAP_CTX* ctx = session != nullptr && ctxmgr != nullptr && dock != nullptr && dock->Opened()
                        ? ctxmgr->GetTap(0, 0, true)
                        : nullptr;
  if (ctx == nullptr) {
    EndRenew(HV_ERR_NETWORK);
    return false;
  }
  ctx->mode = HV_TAP_MODE_PROXY_RENEW;
  ctx->owner = this;
  if (g_hv_ssl_smx_global.load()) {
    hv_tap_ctx_set_ssl_kind(ctx, session->TlsKind());
  }
  // Logins with a client certificate renew with it too.
  const uint16_t auth_type = session->AuthType();
  if (auth_type == 5 || auth_type == 13) ctx->flags |= HV_TAP_FLAG_TWOWAY;
  // It is recorded before the connect, so the Drop below reaches OnTapDropped, which ends the
  // renewal.
  renew_ctx_ = ctx;
  std::string host;
  uint16_t port = 0;
  std::string sni;
  session->GetVpnServer(&host, &port, &sni);
  if (!hv_tap_connect_vpn(ctx, host.c_str(), port, sni.c_str())) {
    Drop(ctx, "[proxy]connnect vpn fail");  // ends the renewal (OnTapDropped)
    return false;
  }
  return true;
}

void HVTapTunnelProxy::SendRenewRequest(HV_TAP_CTX* ctx) {
  HVSession* session = g_hv_session;
  std::string text;
  if (session == nullptr || !session->GetRenewJson(&text) || text.empty()) {
    // A renewal request is never sent without its text.
    Drop(ctx, "[proxy]renew");
    return;
  }
  // The capacity is the frame header plus the text plus two 4-byte fields.
  HVTLVMsgPacket request(HV_GATEWAY_FRAME_HEADER + 4 + text.size() + 4);
  request.BeginFrame(HV_MSG_SAC_AUTH);
  request.PutString(text);
  const size_t n = request.FinishFrame();
  bufferevent_write(ctx->vpn_bev, request.Head(), n);
  ctx->ul_bytes += n;
  ctx->stage = HV_PROXY_STAGE_AUTHORIZING;
  if (ctx->timeout_data != 0) hv_tap_ctx_set_timer(ctx, ctx->timeout_data, 0);
  session->Notify(0, true, true, "{}");
}

void HVTapTunnelProxy::OnRenewAnswer(HV_TAP_CTX* ctx, uint32_t body_len, uint32_t result) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[proxytun][%p] received SAC_LOGIN response: len=%d, errcode=0x%08x",
             static_cast<void*>(ctx), int(body_len), result);
  // Clearing renew_ctx_ and renewing_ before the drop stops OnTapDropped from calling EndRenew, so
  // EndRenew runs once, with the gateway's result.
  if (ctx == renew_ctx_) renew_ctx_ = nullptr;
  Drop(ctx, "[proxy]renew");
  renewing_ = false;
  HVSession* session = g_hv_session;
  EndRenew(result);
  if (session == nullptr) return;
  session->SetLastError(result);
  // Success and the two named refusals keep the session online and notify; any other code takes it
  // offline.
  if (result == 0 || result == kRenewRefusedKeepOnline1 || result == kRenewRefusedKeepOnline2) {
    session->Notify(static_cast<int>(result), true, false, "{}");
  } else {
    GoOffline(session);
  }
}

void HVTapTunnelProxy::EndRenew(uint32_t code) {
  HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "[tun][proxy] End the renew process: errcode=%u", code);
  HVSession* session = g_hv_session;
  // Only a successful renewal resets the whoami state.
  if (code == 0 && session != nullptr) session->SetWhoamiState(0);
  renewing_ = false;
  // renew_ctx_ is cleared before the drop, so OnTapDropped does not enter EndRenew a second time.
  if (HV_TAP_CTX* renewal = renew_ctx_) {
    renew_ctx_ = nullptr;
    Drop(renewal, "[proxy]renew");
  }
  std::vector<HV_TAP_CTX*> waiting;
  // The list is swapped out first, so removals from OnTapDropped during the loop touch the new,
  // empty list, not the one being walked.
  waiting.swap(pending_);
  // The newest first, as they were parked.
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
    HV_TAP_CTX* ctx = *it;
    // Contexts that were dropped or handed off while parked are skipped.
    if (!hv_tap_ctx_live(ctx) || ctx->owner != this) continue;
    if (code == 0) {
      // renewing_ is now false, so the context really connects; its retry count stays set, so a
      // second session-invalid answer drops it.
      ConnectGateway(ctx);
    } else if (WriteProxyReply(ctx, true)) {
      // The client hears the failure form of its proxy's answer, never the success form.
      DropGatewaySide(ctx);
    } else {
      Drop(ctx, "[proxy]error authorization");
    }
  }
}
