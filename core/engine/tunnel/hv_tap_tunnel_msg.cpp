/*
 * Carries each message context along one path. A request enters by PerformJsonRequest,
 * PerformRawRequest or a local "PMSG" read. BuildAndConnect has the codec build the request and
 * connect. On the connect event OnConnected writes the built bytes, OnTapVpnRead gathers the reply
 * frame, and HandleFrame turns it into the handler's or the local client's answer through
 * WriteReply. The stage orders all of this: 1 while building and connecting, 6 once the request is
 * written, HV_TAP_STAGE_REPLIED once answered. The upload buffer holds the built request until it
 * is written; after that, a non-null buffer marks a reply still being gathered.
 */
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/bufferevent_ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_connector.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/msg/hv_vpn_msg_context.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_framing.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_log.h"
#include "core/security/hv_ssl_context.h"

namespace {

// OnTapVpnEvent relies on the order of these values: any stage below 6 means no request has gone
// out yet.
constexpr uint8_t kStageCreated = 1;
constexpr uint8_t kStageSent = 6;
constexpr int kShortFrameSeconds = 10;
constexpr int kConnectFailedSeconds = 5;
constexpr int kAfterReplySeconds = 10;
constexpr size_t kFrameHeader = HV_MSG_REPLY_HEADER_LEN;

// Messages whose request is built again from their JSON once connected.
bool SavesRequestJson(uint32_t tag) {
  switch (tag) {
    case HV_MSG_SAC_AUTH:
    case HV_MSG_SAC_GET_USERDATA:
    case HV_MSG_SAC_BIND_HOST:
    case HV_MSG_SAC_AUTH_SUB:
    case HV_MSG_AGENT_LOGIN:
      return true;
    default:
      return false;
  }
}

// The frame that stands in for a reply that never came.
void Synthesise(uint8_t frame[kFrameHeader], uint32_t tag, uint32_t result) {
  hv_be32_put(frame, tag);
  hv_be32_put(frame + 4, 4);
  hv_be32_put(frame + 8, result);
}

// The session renewal's reply is a "sac_auth" reply.
void RetagRenewal(HV_TAP_CTX* ctx) {
  // The tag is switched before any reply frame is built or parsed, so the renewal's answer is
  // decoded as sac_auth.
  if (ctx->msgtag == HV_MSG_SESSION_RENEW) ctx->msgtag = HV_MSG_SAC_AUTH;
}

bool FingerprintMatches(HV_TAP_CTX* ctx) {
  SSL* ssl = ctx->vpn_bev != nullptr ? bufferevent_openssl_get_ssl(ctx->vpn_bev) : nullptr;
  // The expected fingerprint is read as text from the upload buffer. A missing TLS object or
  // missing text counts as no match.
  const char* fingerprint = reinterpret_cast<const char*>(ctx->upload);
  return ssl != nullptr && fingerprint != nullptr && hv_ssl_fingerprint_match(ssl, fingerprint);
}

}  // namespace

HVTapTunnelMsg::HVTapTunnelMsg() {
  SetName("HVTapTunnelMsg");
}

// errcode is written as a decimal string, not a number. A null errmsg becomes "".
std::string HVTapTunnelMsg::ErrorReply(const char* errmsg) {
  HVJSONObject reply;
  reply["data"] = HVJSONObject();
  reply["errcode"] = "268435455";
  reply["errmsg"] = errmsg != nullptr ? errmsg : "";
  return hv_json_dump(HVJSON(reply));
}

HV_TAP_CTX* HVTapTunnelMsg::PerformJsonRequest(const char* msgid, const char* json,
                                               HVTapMsgHandler* handler, HV_TAP_CTX* ctx) {
  const char* name = msgid != nullptr ? msgid : "";
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] Performing a request JSON message: msgid=%s",
             static_cast<void*>(ctx), name);
  // A caller's context is reused. Its mode, stage, owner and handler are reset below just as
  // NewContext sets them for a new one.
  if (ctx == nullptr) {
    ctx = NewContext(name, handler);
    if (ctx == nullptr) return nullptr;
  }
  ctx->mode = HV_TAP_MODE_MSG;
  ctx->stage = kStageCreated;
  ctx->owner = this;
  ctx->handler = handler;
  // Unlike PerformBody, this path makes no check for a zero tag.
  ctx->msgtag = HVVPNMsgContext::GetMsgID(name, strlen(name));
  BuildAndConnect(ctx, json);
  return ctx;
}

HV_TAP_CTX* HVTapTunnelMsg::NewContext(const char* what, HVTapMsgHandler* handler) {
  // A closing dock takes no new contexts: the drops of its last ones may ask for more.
  HVTapDock* dock = HVTapDock::Instance();
  if (ctxmgr == nullptr || dock == nullptr || !dock->Opened()) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[msg] Refused message %s: the dock is not open", what);
    return nullptr;
  }
  HV_TAP_CTX* ctx = ctxmgr->GetTap(0, 0, true);
  if (ctx == nullptr) return nullptr;
  ctx->mode = HV_TAP_MODE_MSG;
  ctx->stage = kStageCreated;
  ctx->owner = this;
  ctx->handler = handler;
  return ctx;
}

HV_TAP_CTX* HVTapTunnelMsg::PerformRawRequest(uint32_t tag, const void* frame, size_t len,
                                              HVTapMsgHandler* handler) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg] Performing a raw message: mtag=0x%08X, len=%zu",
             tag, len);
  HV_TAP_CTX* ctx = NewContext("(raw)", handler);
  if (ctx == nullptr) return nullptr;
  ctx->msgtag = tag;
  if (g_hv_ssl_smx_global.load()) {
    hv_tap_ctx_set_ssl_kind(ctx, HV_TAP_SSL_KIND_SMX);
  }
  std::string host;
  std::string sni;
  uint16_t port = 0;
  // Host, port and SNI come from the session's VPN server. Without a session they stay empty and
  // zero, and the connect is still tried.
  if (HVSession* session = g_hv_session) session->GetVpnServer(&host, &port, &sni);
  if (!hv_tap_connect_vpn(ctx, host.c_str(), port, sni.c_str())) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] connect vpn %s_%d failed",
               static_cast<void*>(ctx), host.c_str(), int(port));
    // On a failed connect the handler hears a synthesised network-error frame at once, and a
    // still-live context gets a 5 s timer. The context is still returned, so the caller sees
    // non-null on this path as well.
    HandleFrame(ctx, nullptr, 0);
    if (hv_tap_ctx_live(ctx)) hv_tap_ctx_set_timer(ctx, kConnectFailedSeconds, 0);
    return ctx;
  }
  // The caller's frame waits in the upload buffer until OnConnected writes it.
  hv_tap_ctx_set_upload(ctx, len, frame);
  return ctx;
}

bool HVTapTunnelMsg::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  ctx->owner = this;
  if (ctx->stage != HV_TAP_STAGE_NEW) {
    // One request per connection: whatever follows it is discarded.
    evbuffer_drain(input, len);
    return false;
  }
  uint32_t n = 0;
  const HVFrameStatus status = hv_tap_frame_peek(input, HV_TAP_PMSG_BODY_MAX, &n);
  if (status == HVFrameStatus::kTooLarge) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[msg][%p] request length %u exceeds %u",
               static_cast<void*>(ctx), n, HV_TAP_PMSG_BODY_MAX);
    evbuffer_drain(input, len);
    // Reads stop, so no more bytes of the oversized frame reach this context.
    if (ctx->app_bev != nullptr) bufferevent_disable(ctx->app_bev, EV_READ);
    WriteReply(ctx, static_cast<int>(HV_ERR_NETWORK), ErrorReply("Error format"));
    return false;
  }
  if (status == HVFrameStatus::kNeedMore) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s[%p] data length invaild: mlen %d, datalen %d",
               "HVTapTunnelMsg::OnTapAppRead", static_cast<void*>(ctx), int(n), int(len));
    // A frame above the read high-water mark could never complete under it.
    if (ctx->app_bev != nullptr && size_t(n) + 4 > HV_TAP_APP_READ_HIGH) {
      bufferevent_setwatermark(ctx->app_bev, EV_READ, 0, size_t(n) + 4);
    }
    // Each short read restarts the context's 10 s timer.
    hv_tap_ctx_set_timer(ctx, kShortFrameSeconds, 0);
    return false;
  }
  std::string body(n, '\0');
  // The length word is dropped, the body is taken whole, and anything behind it is discarded, in
  // line with the one-request rule.
  evbuffer_drain(input, 4);
  evbuffer_remove(input, body.data(), n);
  evbuffer_drain(input, evbuffer_get_length(input));
  PerformBody(ctx, body.data(), body.size());
  return false;
}

void HVTapTunnelMsg::PerformBody(HV_TAP_CTX* ctx, const char* body, size_t len) {
  // Local reads are turned off for good, because the connection carries no second request.
  if (ctx->app_bev != nullptr) bufferevent_disable(ctx->app_bev, EV_READ);
  ctx->stage = kStageCreated;
  const std::string text(body, len);
  // The text is split at the first comma: "sac_auth,{"a":1}" gives the name "sac_auth" and the
  // JSON {"a":1}. Commas inside the JSON stay in place.
  const size_t comma = text.find(',');
  if (comma == std::string::npos) {
    WriteReply(ctx, static_cast<int>(HV_ERR_NETWORK), ErrorReply("Error format"));
    return;
  }
  const std::string name = text.substr(0, comma);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] Performing message: msgid='%s', len=%u",
             static_cast<void*>(ctx), name.c_str(), unsigned(len));
  ctx->msgtag = HVVPNMsgContext::GetMsgID(name.c_str(), name.size());
  // A zero tag means the name did not map to a known message.
  if (ctx->msgtag == 0) {
    WriteReply(ctx, static_cast<int>(HV_ERR_NETWORK), ErrorReply("Unsupported message"));
    return;
  }
  BuildAndConnect(ctx, text.c_str() + comma + 1);
}

void HVTapTunnelMsg::BuildAndConnect(HV_TAP_CTX* ctx, const char* json) {
  // BuildRequest returns 0 on success and leaves the gateway's host, port and SNI on the codec for
  // the connect below.
  HVVPNMsgContext codec(ctx);
  const int rc = codec.BuildRequest(json);
  if (rc != 0) {
    // Every reply names its code, also where the codec's failure left none.
    if (codec.object.find("errcode") == codec.object.end()) codec.SetError(rc, nullptr);
    WriteReply(ctx, rc, codec.Dump());
    return;
  }
  if (!hv_tap_connect_vpn(ctx, codec.vpn_host.c_str(), codec.vpn_port, codec.vpn_sni.c_str())) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] connect vpn %s_%d failed",
               static_cast<void*>(ctx), codec.vpn_host.c_str(), int(codec.vpn_port));
    WriteReply(ctx, static_cast<int>(HV_ERR_NETWORK), ErrorReply("Network Error"));
    // The reply has already gone out. The live check covers a handler that dropped the context
    // while hearing it.
    if (hv_tap_ctx_live(ctx)) hv_tap_ctx_set_timer(ctx, kConnectFailedSeconds, 0);
    return;
  }
  if (SavesRequestJson(ctx->msgtag)) {
    // Any earlier copy is freed first, since a reused context may still carry one.
    std::free(ctx->request_json);
    ctx->request_json = strdup(json != nullptr ? json : "");
  }
}

void HVTapTunnelMsg::WriteReply(HV_TAP_CTX* ctx, int code, const std::string& json) {
  // No further gateway bytes are read once the context has answered.
  if (ctx->vpn_bev != nullptr) bufferevent_disable(ctx->vpn_bev, EV_READ);
  ctx->stage = HV_TAP_STAGE_REPLIED;
  // The context ends 10 s after its reply unless the client closes first.
  hv_tap_ctx_set_timer(ctx, kAfterReplySeconds, 0);
  if (HVTapMsgHandler* handler = ctx->handler) {
    // Taken off first: a handler hears one reply, and may drop the context while it does.
    ctx->handler = nullptr;
    handler->OnRspMsgJson(ctx, code, json.c_str());
    return;
  }
  if (ctx->app_bev == nullptr) return;
  // A local client gets the same framing as its request: a 4-byte big-endian length, then the
  // JSON, flushed at once.
  uint8_t head[4];
  hv_be32_put(head, static_cast<uint32_t>(json.size()));
  bufferevent_write(ctx->app_bev, head, sizeof(head));
  bufferevent_write(ctx->app_bev, json.data(), json.size());
  bufferevent_flush(ctx->app_bev, EV_WRITE, BEV_FLUSH);
}

void HVTapTunnelMsg::DropRemote(HV_TAP_CTX* ctx) {
  // Only the gateway side is closed gracefully. This is skipped when hv_tap_ctx_live reports the
  // context gone.
  if (ctxmgr != nullptr && hv_tap_ctx_live(ctx)) ctxmgr->DropTapGraceful(ctx, HV_TAP_DROP_VPN);
}

void HVTapTunnelMsg::HandleResult(HV_TAP_CTX* ctx, uint32_t result) {
  RetagRenewal(ctx);
  uint8_t frame[kFrameHeader];
  Synthesise(frame, ctx->msgtag, result);
  HandleFrame(ctx, frame, sizeof(frame));
}

void HVTapTunnelMsg::HandleFrame(HV_TAP_CTX* ctx, const uint8_t* frame, size_t len) {
  RetagRenewal(ctx);
  uint8_t synthesised[kFrameHeader];
  // A missing or too-short frame is replaced by a synthesised network error, so the handler always
  // receives a frame with a full header.
  if (frame == nullptr || len < kFrameHeader) {
    Synthesise(synthesised, ctx->msgtag, HV_ERR_NETWORK);
    frame = synthesised;
    len = sizeof(synthesised);
  }
  HVTapMsgHandler* handler = ctx->handler;
  // A raw handler that returns true has taken the frame and gets no JSON. If the context is still
  // live, it is marked answered and its gateway side is closed.
  if (handler != nullptr && handler->OnRspMsgRaw(ctx, frame, len)) {
    ctx->handler = nullptr;
    if (hv_tap_ctx_live(ctx)) {
      ctx->stage = HV_TAP_STAGE_REPLIED;
      DropRemote(ctx);
    }
    return;
  }
  // The context can be gone after the raw handler ran, even if the handler declined the frame.
  if (!hv_tap_ctx_live(ctx)) return;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][%p] Received the message response: mtag=0x%08X, mlen=%ld",
             static_cast<void*>(ctx), hv_be32_get(frame),
             static_cast<long>(hv_be32_get(frame + 4)));
  HVVPNMsgContext codec(ctx);
  // The codec turns the binary reply into JSON and leaves its result code in codec.result. That
  // code is what the handler or client sees.
  const std::string json = codec.ParseResponse(frame, len);
  WriteReply(ctx, codec.result, json);
  if (hv_tap_ctx_live(ctx)) DropRemote(ctx);
}

void HVTapTunnelMsg::OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  // Only stage 6 reads gateway bytes. Before the request is written the bytes stay buffered, and
  // after the reply reads are off.
  if (ctx->stage != kStageSent) return;
  if (ctx->upload != nullptr) {
    // A reply is being collected: take what it still misses, discard the rest.
    const size_t total = size_t(hv_be32_get(ctx->upload + 4)) + HV_MSG_HEADER_LEN;
    const size_t take = std::min(len, total - ctx->upload_len);
    evbuffer_remove(input, ctx->upload + ctx->upload_len, take);
    ctx->upload_len += static_cast<uint32_t>(take);
    evbuffer_drain(input, evbuffer_get_length(input));
    if (ctx->upload_len < total) {
      // Each piece restarts the data time-out: a gateway that stops mid-reply is not waited
      // for without end.
      hv_tap_ctx_set_timer(ctx, ctx->timeout_data, 0);
      return;
    }
    uint8_t* frame = ctx->upload;
    const size_t frame_len = ctx->upload_len;
    // The buffer is detached before HandleFrame, so the context no longer points at it while the
    // reply is handled. It is freed here afterwards.
    ctx->upload = nullptr;
    ctx->upload_len = 0;
    HandleFrame(ctx, frame, frame_len);
    std::free(frame);
    return;
  }
  if (len < kFrameHeader) return;  // the header first
  uint8_t head[kFrameHeader];
  evbuffer_copyout(input, head, sizeof(head));
  const uint32_t tag = hv_be32_get(head);
  const uint32_t mlen = hv_be32_get(head + 4);
  HVLogPrint(
      HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s[%p] tag=0x%08x plen=%ld mlen=%ld, dlen=%ld, result=0x%08X",
      "HVTapTunnelMsg::OnTapVpnRead", static_cast<void*>(ctx), tag, static_cast<long>(mlen) + 8,
      static_cast<long>(mlen), static_cast<long>(len), hv_be32_get(head + 8));
  // A length outside the reply bounds is answered "Error Gateway", and everything buffered is
  // discarded.
  if (mlen < HV_MSG_REPLY_MLEN_MIN || mlen > HV_MSG_REPLY_MLEN_MAX) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[%p] incorrect response-length: 0x%08X(%u)(MUST between 4~0x800000)",
               static_cast<void*>(ctx), mlen, mlen);
    evbuffer_drain(input, len);
    WriteReply(ctx, static_cast<int>(HV_ERR_NOT_GATEWAY), ErrorReply("Error Gateway"));
    return;
  }
  // The tags must agree under HV_MSG_CODE_MASK. A renewal skips this check.
  if (ctx->msgtag != HV_MSG_SESSION_RENEW && ((tag ^ ctx->msgtag) & HV_MSG_CODE_MASK) != 0) {
    evbuffer_drain(input, len);
    WriteReply(ctx, static_cast<int>(HV_ERR_NOT_GATEWAY), ErrorReply("Error Gateway"));
    return;
  }
  const size_t frame_len = size_t(mlen) + HV_MSG_HEADER_LEN;
  // When the frame is longer than what is buffered, an upload buffer of the full frame size is
  // allocated and filled with the bytes at hand. Later reads complete it through the branch above.
  // If the allocation fails, the bytes stay in the input.
  if (frame_len > len) {
    hv_tap_ctx_set_upload(ctx, frame_len, nullptr);
    if (ctx->upload == nullptr) return;
    evbuffer_remove(input, ctx->upload, len);
    ctx->upload_len = static_cast<uint32_t>(len);
    hv_tap_ctx_set_timer(ctx, ctx->timeout_data, 0);
    return;
  }
  // The whole frame is here: it is copied out, and any bytes behind it are discarded.
  std::vector<uint8_t> frame(frame_len);
  evbuffer_remove(input, frame.data(), frame_len);
  evbuffer_drain(input, evbuffer_get_length(input));
  HandleFrame(ctx, frame.data(), frame.size());
}

void HVTapTunnelMsg::OnConnected(HV_TAP_CTX* ctx) {
  ctx->stage = kStageSent;
  // The data time-out now bounds the wait for the reply, for local answers as well.
  hv_tap_ctx_set_timer(ctx, ctx->timeout_data, 0);
  const uint32_t tag = ctx->msgtag;
  // SMX_CHECK_PIN always answers 0 here, and FINGERPRINT_CHECK answers 0 on a match. Every other
  // local message answers HV_ERR_NETWORK.
  if (HVVPNMsgContext::IsLocalMsg(tag) && tag != HV_MSG_SESSION_RENEW) {
    // Answered here, after the handshake; nothing goes to the gateway.
    uint32_t result = HV_ERR_NETWORK;
    if (tag == HV_MSG_SMX_CHECK_PIN) result = 0;
    if (tag == HV_MSG_FINGERPRINT_CHECK && FingerprintMatches(ctx)) result = 0;
    HandleResult(ctx, result);
    return;
  }
  // The request is rebuilt now that the connection is up, from the JSON that BuildAndConnect kept.
  if (ctx->request_json != nullptr && SavesRequestJson(tag)) {
    HVVPNMsgContext codec(ctx);
    codec.BuildRequest(ctx->request_json);
  }
  if (ctx->upload == nullptr || ctx->vpn_bev == nullptr) return;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][%p] connect to server succeeded: mtag=0x%08X updata_len=%ld, timeout=%ds",
             static_cast<void*>(ctx), tag, static_cast<long>(ctx->upload_len),
             int(ctx->timeout_data));
  bufferevent_write(ctx->vpn_bev, ctx->upload, ctx->upload_len);
  bufferevent_flush(ctx->vpn_bev, EV_WRITE, BEV_FLUSH);
  ctx->ul_bytes += ctx->upload_len;
  // Releasing the upload buffer is required, because OnTapVpnRead treats a non-null upload as a
  // reply still being gathered.
  hv_tap_ctx_set_upload(ctx, 0, nullptr);
}

void HVTapTunnelMsg::OnClosed(HV_TAP_CTX* ctx) {
  evbuffer* input = ctx->vpn_bev != nullptr ? bufferevent_get_input(ctx->vpn_bev) : nullptr;
  const size_t left = input != nullptr ? evbuffer_get_length(input) : 0;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] connection closed: down_data_left=%ld",
             static_cast<void*>(ctx), static_cast<long>(left));
  // Bytes left in the input when the gateway closed are parsed first, so a complete reply that
  // came with the close is delivered instead of a failure.
  if (left > 0) OnTapVpnRead(ctx, input, left);
  // A reply that the close cut short still answers, with the synthesised failure.
  if (hv_tap_ctx_live(ctx) && ctx->stage != HV_TAP_STAGE_REPLIED) HandleFrame(ctx, nullptr, 0);
  if (ctx->vpn_bev != nullptr) DropRemote(ctx);
}

void HVTapTunnelMsg::OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent*, short events) {
  if ((events & HV_TAP_EV_CONNECTED) != 0) {
    // Only a context in HV_TAP_STAGE_VPN_READY sends its request. Repeated or late connect events
    // do nothing.
    if (ctx->stage == HV_TAP_STAGE_VPN_READY) OnConnected(ctx);
    return;
  }
  if ((events & (HV_TAP_EV_EOF | HV_TAP_EV_ERROR)) == 0) return;
  if (ctx->stage == HV_TAP_STAGE_REPLIED) {
    // After the reply, EOF or an error only closes the gateway side; there is never a second
    // answer.
    DropRemote(ctx);
  } else if (ctx->stage < kStageSent) {
    HandleFrame(ctx, nullptr, 0);  // no request went out
  } else {
    OnClosed(ctx);
  }
}

bool HVTapTunnelMsg::OnTapVpnFailed(HV_TAP_CTX* ctx, int code) {
  uint32_t result = static_cast<uint32_t>(code);
  // The fingerprint check is itself the test of the certificate: it compares, whatever the
  // pins and the system's trust say.
  if (ctx->msgtag == HV_MSG_FINGERPRINT_CHECK) {
    // For every other message the connector's failure code passes through unchanged as the
    // synthesised result.
    result = FingerprintMatches(ctx) ? 0u : uint32_t(HV_ERR_NETWORK);
  }
  HandleResult(ctx, result);
  return true;
}

void HVTapTunnelMsg::OnTapDropped(HV_TAP_CTX* ctx, uint8_t mode) {
  // Other modes, contexts without a handler and contexts already answered need nothing here.
  if (mode != HV_TAP_MODE_MSG || ctx->handler == nullptr || ctx->stage == HV_TAP_STAGE_REPLIED) {
    return;
  }
  // Inside the drop: the handler hears the failure, and nothing of the context is touched
  // after it.
  HVTapMsgHandler* handler = ctx->handler;
  ctx->handler = nullptr;
  ctx->stage = HV_TAP_STAGE_REPLIED;
  RetagRenewal(ctx);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][%p] dropped before its reply: answering mtag=0x%08X with 0x%08X",
             static_cast<void*>(ctx), ctx->msgtag, HV_ERR_NETWORK);
  uint8_t frame[kFrameHeader];
  Synthesise(frame, ctx->msgtag, HV_ERR_NETWORK);
  // The handler is called directly rather than through WriteReply. WriteReply would arm a timer
  // and, with the handler already cleared, write to the local side of the context being dropped.
  if (handler->OnRspMsgRaw(ctx, frame, sizeof(frame))) return;
  HVVPNMsgContext codec(ctx);
  const std::string json = codec.ParseResponse(frame, sizeof(frame));
  handler->OnRspMsgJson(ctx, codec.result, json.c_str());
}
