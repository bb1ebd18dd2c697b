/*
 * Relays IP packets between a local helper connection and the gateway over TLS. The helper first
 * sends a length-prefixed JSON request (stage 0), which is kept as the context's text. The context
 * then connects (stage 1) and sends a handshake carrying the ticket and the helper's utun_ip
 * (stage 5). When the gateway accepts, its JSON answer goes to the helper and relaying starts
 * (stage 6). Upward, helper frames are rewritten in place into gateway data frames; downward,
 * gateway frames become an 8-byte helper header plus the packet. Failed connects and handshakes
 * retry on one tunnel-wide timer, with the count kept in the context's flags.
 */
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "core/engine/ctx/hv_tap_connector.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/msg/hv_vpn_msg_context.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_gateway_frame.h"
#include "core/engine/tunnel/hv_tap_udp_gateway.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"

namespace {

// OnTapVpnEvent acts on a connect only in HV_TAP_STAGE_VPN_READY, which this file never sets.
enum : uint8_t {
  kStageRequest = 0,
  kStageConnecting = 1,
  kStageHandshake = 5,
  kStageRelaying = 6,
};
enum : short { kInnerRetry = 1 };

constexpr size_t kDownHeader = 8;  // length, version byte, 3 reserved bytes
// The retry count sits in the flag bits under HV_TAP_FLAG_RETRY_MASK, starting at bit 10.
constexpr int kRetryShift = 10;

// A test override of the retry delay in milliseconds. A value of 0 or less means the caller's
// delay in seconds is used.
std::atomic<int> g_retry_mills{0};

// A context being dropped already counts as gone, so code after a drop stops touching it.
bool Live(const HV_TAP_CTX* ctx) {
  return ctx->mode != HV_TAP_MODE_FREE && ctx->mode != HV_TAP_MODE_DROPPING;
}

unsigned RetryCount(const HV_TAP_CTX* ctx) {
  return (ctx->flags & HV_TAP_FLAG_RETRY_MASK) >> kRetryShift;
}

void SetRetryCount(HV_TAP_CTX* ctx, unsigned count) {
  // Counts wider than the mask are cut to its bits, and all other flags are kept.
  ctx->flags = static_cast<uint16_t>((ctx->flags & ~HV_TAP_FLAG_RETRY_MASK) |
                                     ((count << kRetryShift) & HV_TAP_FLAG_RETRY_MASK));
}

void EnableWrite(bufferevent* bev) {
  if (bev != nullptr) bufferevent_enable(bev, EV_WRITE);
}

}  // namespace

void HVTapTunnelNC::SetRetryMillsForTesting(int mills) {
  g_retry_mills.store(mills);
}

// Each buffer gets one spare byte past its capacity, and all of them start zeroed.
HVTapTunnelNC::HVTapTunnelNC()
    : up_(new uint8_t[kUpCapacity + 1]()),
      down_(new uint8_t[kDownCapacity + 1]()),
      scratch_(new uint8_t[kScratchCapacity + 1]()),
      reauth_(this, &HVTapTunnelNC::OnReauthReply) {
  SetName("HVTapTunnelNC");
  host_checks_.reserve(kHostChecksMax);
}

HVTapTunnelNC::~HVTapTunnelNC() {
  if (retry_timer_ != nullptr) event_free(retry_timer_);
}

void HVTapTunnelNC::OnDelegateClose() {
  // Freeing the timer cancels a pending retry, so a context waiting on it is not reconnected.
  if (retry_timer_ != nullptr) {
    event_free(retry_timer_);
    retry_timer_ = nullptr;
  }
  host_checks_.clear();
}

void HVTapTunnelNC::Drop(HV_TAP_CTX* ctx, const char* reason) {
  if (ctxmgr != nullptr) ctxmgr->DropTap(ctx, reason);
}

void HVTapTunnelNC::OnTapDropped(HV_TAP_CTX* ctx, uint8_t) {
  // The context's pending host checks are removed, and the UDP gateway handler is told through
  // ForgetContext, so no check of this tunnel refers to the dropped context.
  host_checks_.erase(std::remove_if(host_checks_.begin(), host_checks_.end(),
                                    [ctx](const HostCheck& c) { return c.ctx == ctx; }),
                     host_checks_.end());
  HVTapDock* dock = HVTapDock::Instance();
  auto* dns = dock != nullptr ? dock->HandlerAs<HVTapUDPGateway>(HVDockSlot::kUDPGateway) : nullptr;
  if (dns != nullptr) dns->ForgetContext(ctx);
}

bool HVTapTunnelNC::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  ctx->owner = this;
  // Stages 1 and 5 fall through to the return below.
  if (ctx->stage == kStageRequest) return ReadRequest(ctx, input, len);
  if (ctx->stage == kStageRelaying) return ReadUpFrames(ctx, input);
  // Packets that come while the gateway is (re)connected wait in the input.
  return false;
}

bool HVTapTunnelNC::ReadRequest(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  // The code waits first for the 4-byte length, then for the whole request: n = 50 needs 54 bytes
  // buffered. Only a length above kRequestMax drops the context.
  if (len < 4) return false;
  uint8_t head[4];
  evbuffer_copyout(input, head, sizeof(head));
  const uint32_t n = hv_be32_get(head);
  if (n > kRequestMax) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[nc][%p]AppReadTun handshake request too long: %u",
               static_cast<void*>(ctx), n);
    Drop(ctx, "[nc]error handshake request size");
    return false;
  }
  if (len < size_t(n) + 4) return false;
  HVTapDock* dock = HVTapDock::Instance();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s got the system resolvers before NC handshake: %s",
             "[nc]", dock != nullptr ? dock->ResolverText().c_str() : "");
  evbuffer_drain(input, 4);
  // Kept as the context's text: the handshake (also a retried one) reads "utun_ip" and the
  // gateway codec "system_dns" there, while the upload buffer carries the handshake frame.
  hv_tap_ctx_set_text(ctx, n, nullptr);
  // A zero-length request leaves no text and still connects. Only a failed allocation with n > 0
  // drops the context.
  if (n > 0 && ctx->text == nullptr) {
    Drop(ctx, "[nc]no memory");
    return false;
  }
  if (n > 0) evbuffer_remove(input, ctx->text, n);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nc][%p]AppReadTun handshake_req=%.*s",
             static_cast<void*>(ctx), int(n), ctx->text != nullptr ? ctx->text : "");
  // A fresh request starts with no retries counted.
  SetRetryCount(ctx, 0);
  ctx->mode = HV_TAP_MODE_NC;
  ConnectVpn(ctx);
  return false;
}

bool HVTapTunnelNC::ReadUpFrames(HV_TAP_CTX* ctx, evbuffer* input) {
  bool sent = false;
  uint8_t* up = up_.get();
  while (ctx->vpn_bev != nullptr) {
    const size_t buffered = evbuffer_get_length(input);
    if (buffered <= 8) break;
    evbuffer_copyout(input, up, 4);
    const uint32_t frame = hv_be32_get(up);
    // The length word is checked before the rest of the frame arrives, so a bad length drops the
    // context at once rather than waiting for bytes that would never fit.
    if (frame < kUpFrameMin || frame > kUpFrameMax) {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
                 "[nc][%p]ReadAppTun error IP-Packet size iplen=%u, datalen=%ld",
                 static_cast<void*>(ctx), frame - 4, long(buffered));
      Drop(ctx, "[nc]error IP-Packet size");
      return false;
    }
    if (buffered < size_t(frame) + 4) break;
    // Four bytes stay free in front: the gateway header is written there in place.
    if (evbuffer_remove(input, up + 4, size_t(frame) + 4) != int(frame) + 4) {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[nc][%p]ReadAppTun fetch packet data failed",
                 static_cast<void*>(ctx));
      Drop(ctx, "[nc]error read UP IP-Packet");
      return false;
    }
    // The packet starts at the gateway-header offset and is frame - 4 bytes long. A packet the
    // inspection refuses is skipped, and the loop returns if that refusal dropped the context.
    if (!InspectAppPacket(ctx, up + HV_TUNNEL_DATA_HEADER, size_t(frame) - 4)) {
      if (!Live(ctx)) return false;
      continue;
    }
    // The data tag goes into the four free bytes, the length is rewritten over the helper's own
    // length word, and a zero word covers the four bytes after it. For example, a helper frame of
    // length 64 leaves 72 bytes to write.
    hv_be32_put(up, HV_MSG_TUNNEL_DATA);
    hv_be32_put(up + 4, frame);
    hv_be32_put(up + 8, 0);
    // Copied into the output; the loop writes the batch with as few TLS records as it can.
    bufferevent_write(ctx->vpn_bev, up, size_t(frame) + 8);
    ctx->ul_bytes += size_t(frame) + 8;
    sent = true;
  }
  if (!sent) return false;
  EnableWrite(ctx->vpn_bev);
  // Reading the helper pauses only while the gateway side holds a backlog: a pause after every
  // batch starves the helper's socket and its device drops what the kernel cannot queue.
  return ctx->vpn_bev != nullptr &&
         evbuffer_get_length(bufferevent_get_output(ctx->vpn_bev)) >= kUpOutputHigh;
}

void HVTapTunnelNC::ConnectVpn(HV_TAP_CTX* ctx) {
  // ConnectVpn also runs for every retry, so the stage, tag, flags and time-out are set again on
  // each attempt.
  ctx->stage = kStageConnecting;
  ctx->msgtag = HV_MSG_NC_TUNNEL;
  HVSession* session = g_hv_session;
  const uint16_t kind = session != nullptr ? session->TlsKind() : 0;
  // The SSL-kind bits are replaced by the session's TLS kind in bits 4 to 7, and keepalive is set.
  // For example, kind 3 gives 0x30 there.
  ctx->flags = static_cast<uint16_t>((ctx->flags & ~HV_TAP_FLAG_SSL_KIND_MASK) |
                                     HV_TAP_FLAG_KEEPALIVE | ((kind << 4) & 0xF0));
  std::string host;
  std::string sni;
  uint16_t port = 0;
  if (session != nullptr) session->GetVpnServer(&host, &port, &sni);
  ctx->timeout_conn = g_hv_tap_conn_timeout.load();
  // Without a session, or when the connect cannot start, the helper gets a network-error reply and
  // the context is dropped. No retry follows.
  if (session == nullptr || !hv_tap_connect_vpn(ctx, host.c_str(), port, sni.c_str())) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nc][%p]Establish vpn connection failed",
               static_cast<void*>(ctx));
    WriteAppError(ctx, static_cast<int>(HV_ERR_NETWORK));
  }
}

void HVTapTunnelNC::OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) {
  if ((events & HV_TAP_EV_CONNECTED) != 0) {
    if (ctx->stage != HV_TAP_STAGE_VPN_READY) return;
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[conn][nc][%p]Received vpn connected event, begin NC-Tunnel handshake now",
               static_cast<void*>(ctx));
    // The connect timer is cleared before the handshake starts.
    hv_tap_ctx_set_timer(ctx, 0, 0);
    ctx->stage = kStageHandshake;
    SendHandshake(ctx);
    return;
  }
  if ((events & (HV_TAP_EV_EOF | HV_TAP_EV_ERROR)) == 0) return;
  evbuffer* input = bev != nullptr && bev == ctx->vpn_bev ? bufferevent_get_input(bev) : nullptr;
  const size_t left = input != nullptr ? evbuffer_get_length(input) : 0;
  // Bytes that came with the close are read first, so a handshake answer or the last packets still
  // go through.
  if (left > 0) OnTapVpnRead(ctx, input, left);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[conn][nc][%p]Received vpn broken event, vpn-left=%ld",
             static_cast<void*>(ctx), long(left));
  // A failed answer read above has ended the tunnel already.
  if (!Live(ctx) || ctx->vpn_bev != bev) return;
  // Once relaying, a broken gateway connection ends the whole tunnel. Only connect and handshake
  // failures are retried.
  if (ctx->stage == kStageRelaying) {
    Drop(ctx, "[nc]connection error");
    return;
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[conn][nc][%p]Connect vpn failed, try again now",
             static_cast<void*>(ctx));
  TryAgain(ctx, kRetrySeconds);
}

void HVTapTunnelNC::SendHandshake(HV_TAP_CTX* ctx) {
  HVSession* session = g_hv_session;
  HVJSONObject request;
  request["ticket"] = session != nullptr ? session->Ticket() : std::string();
  request["username"] = session != nullptr ? session->Username() : std::string();
  request["version"] = 1;
  std::string utun_ip;
  if (ctx->text != nullptr && ctx->text_len > 0) {
    HVJSON helper;
    std::string error;
    if (hv_json_parse_text(helper, std::string_view(ctx->text, size_t(ctx->text_len)), error)) {
      utun_ip = hv_json_get_str(helper, "utun_ip");
    }
  }
  request["utun_ip"] = utun_ip;
  HVVPNMsgContext codec(ctx);
  codec.BuildRequest(hv_json_dump(HVJSON(std::move(request))).c_str());
  // The handshake frame is built in the upload buffer and written from there. It stays there after
  // the write.
  if (ctx->upload == nullptr || ctx->vpn_bev == nullptr) return;
  bufferevent_write(ctx->vpn_bev, ctx->upload, ctx->upload_len);
  ctx->ul_bytes += ctx->upload_len;
  EnableWrite(ctx->vpn_bev);
}

void HVTapTunnelNC::OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  // ReadHandshakeAnswer returns true when reading may go on. That is either an incomplete answer,
  // where the stage stays 5 and nothing more is read, or an accepted one, after which the packets
  // behind it in the same read are relayed.
  if (ctx->stage == kStageHandshake) {
    if (!ReadHandshakeAnswer(ctx, input)) return;
    if (ctx->stage != kStageRelaying) return;
  }
  ReadDownFrames(ctx, input);
}

bool HVTapTunnelNC::ReadHandshakeAnswer(HV_TAP_CTX* ctx, evbuffer* input) {
  const size_t buffered = evbuffer_get_length(input);
  if (buffered < HV_TUNNEL_DATA_HEADER) return true;
  uint8_t head[HV_TUNNEL_DATA_HEADER];
  evbuffer_copyout(input, head, sizeof(head));
  const uint32_t n = hv_be32_get(head + 4);
  if (n < HV_MSG_REPLY_MLEN_MIN || n > HV_MSG_REPLY_MLEN_MAX) {
    // Not an answer this handler could ever hold whole.
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[nc][%p]ReadVpnTun handshake answer length %u",
               static_cast<void*>(ctx), n);
    evbuffer_drain(input, buffered);
    hv_tap_ctx_free_vpn_side(ctx);
    WriteAppError(ctx, static_cast<int>(HV_ERR_NOT_GATEWAY));
    return false;
  }
  // The frame is the length field plus the 8 bytes before it: n = 40 waits for 48 bytes.
  const size_t frame_len = size_t(n) + 8;
  if (buffered < frame_len) return true;
  std::string frame(frame_len, '\0');
  evbuffer_remove(input, frame.data(), frame_len);
  HVVPNMsgContext codec(ctx);
  const std::string json =
      codec.ParseResponse(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  const uint32_t result = static_cast<uint32_t>(codec.result);
  // On acceptance the gateway's JSON goes to the helper as its answer, the tag switches to data,
  // and the retry count resets.
  if (result == 0) {
    WriteAppRsp(ctx, json.data(), json.size());
    ctx->msgtag = HV_MSG_TUNNEL_DATA;
    SetRetryCount(ctx, 0);
    ctx->stage = kStageRelaying;
    // Packets the helper sent while the handshake ran go now; nothing else would offer them.
    if (ctx->app_bev != nullptr) {
      evbuffer* waiting = bufferevent_get_input(ctx->app_bev);
      // If the waiting packets built up a backlog, helper reads pause, as ReadUpFrames' return
      // asks. The value returned below tells the caller whether the context survived.
      if (evbuffer_get_length(waiting) > 0 && ReadUpFrames(ctx, waiting) && Live(ctx) &&
          ctx->app_bev != nullptr) {
        bufferevent_disable(ctx->app_bev, EV_READ);
      }
    }
    return Live(ctx);
  }
  // On refusal the gateway side is freed, and an invalid-session code (compared under
  // HV_MSG_CODE_MASK) marks the session. The helper still gets the gateway's JSON before the
  // graceful drop, and no retry follows.
  hv_tap_ctx_free_vpn_side(ctx);
  HVSession* session = g_hv_session;
  if ((result & HV_MSG_CODE_MASK) == HV_ERR_SESSION_INVALID && session != nullptr) {
    session->SetWhoamiState(HV_ERR_SESSION_INVALID);
  }
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[nc][%p]ReadVpnTun handshake failed errcode=%08X",
             static_cast<void*>(ctx), result);
  WriteAppRsp(ctx, json.data(), json.size());
  if (ctxmgr != nullptr) ctxmgr->DropTapGraceful(ctx, HV_TAP_DROP_VPN);
  return false;
}

void HVTapTunnelNC::ReadDownFrames(HV_TAP_CTX* ctx, evbuffer* input) {
  uint8_t* down = down_.get();
  bool wrote = false;
  // Every frame of this read is copied out first; the output goes as one batch.
  struct Flush {
    HV_TAP_CTX* ctx;
    bool* wrote;
    // The destructor runs on every return from the loop. It enables the helper's write once per
    // call, and only when something was queued.
    ~Flush() {
      if (*wrote && Live(ctx)) EnableWrite(ctx->app_bev);
    }
  } flush{ctx, &wrote};
  while (Live(ctx)) {
    const size_t buffered = evbuffer_get_length(input);
    // An oversized frame is discarded as its bytes arrive (upload_pos: what is still owed).
    if (ctx->upload_pos > 0) {
      // For example, with 300 bytes owed and 120 buffered, 120 are drained, 180 stay owed, and the
      // read ends.
      const size_t skip = std::min<size_t>(ctx->upload_pos, buffered);
      evbuffer_drain(input, skip);
      ctx->upload_pos -= static_cast<uint32_t>(skip);
      if (ctx->upload_pos > 0) return;
      continue;
    }
    if (buffered < HV_TUNNEL_DATA_HEADER) return;
    uint8_t head[HV_TUNNEL_DATA_HEADER];
    evbuffer_copyout(input, head, sizeof(head));
    const uint32_t n = hv_be32_get(head + 4);
    const size_t frame_len = size_t(n) + 8;
    const size_t room = ctx->stage == kStageRelaying ? kDownCapacity - kDownHeader : 0;
    // Outside relaying, room is 0, so every frame is skipped whole. While relaying, a frame is
    // skipped when its length is under 4 or its packet would not fit behind the 8-byte header.
    if (ctx->stage != kStageRelaying || n < 4 || size_t(n) - 4 > room) {
      if (ctx->stage == kStageRelaying) {
        HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
                   "[nc][%p]ReadVpnTun dropped a frame of length %u (packets of at most %u)",
                   static_cast<void*>(ctx), n, unsigned(room));
      }
      const size_t skip = std::min(frame_len, buffered);
      evbuffer_drain(input, skip);
      // Whatever of the skipped frame is not buffered yet becomes the debt that later reads drain.
      ctx->upload_pos = static_cast<uint32_t>(frame_len - skip);
      continue;
    }
    if (buffered < frame_len) return;
    const size_t packet_len = size_t(n) - 4;
    evbuffer_drain(input, HV_TUNNEL_DATA_HEADER);
    evbuffer_remove(input, down + kDownHeader, packet_len);
    // Every packet is inspected, even when no helper connection is there to receive it.
    InspectVpnPacket(down + kDownHeader, packet_len);
    if (ctx->app_bev == nullptr) continue;
    hv_be32_put(down, static_cast<uint32_t>(n));
    // The helper header holds the gateway length n (the packet plus 4) and then the IP version
    // from the packet's top nibble; n = 64 carries a 60-byte packet. An empty packet gets version
    // 0.
    down[4] = packet_len > 0 ? uint8_t(down[kDownHeader] >> 4) : 0;
    evbuffer_add(bufferevent_get_output(ctx->app_bev), down, packet_len + kDownHeader);
    wrote = true;
  }
}

void HVTapTunnelNC::WriteAppRsp(HV_TAP_CTX* ctx, const char* text, size_t len) {
  if (ctx->app_bev == nullptr) return;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s %.*s", "[nc]WriteAppRsp", int(len), text);
  uint8_t* down = down_.get();
  hv_be32_put(down, static_cast<uint32_t>(len));
  // A text that fits the down buffer goes as one write with its length word. A longer text is
  // written as the length, then the text itself, without copying it.
  if (len + 4 <= kDownCapacity) {
    std::memcpy(down + 4, text, len);
    bufferevent_write(ctx->app_bev, down, len + 4);
  } else {
    bufferevent_write(ctx->app_bev, down, 4);
    bufferevent_write(ctx->app_bev, text, len);
  }
  EnableWrite(ctx->app_bev);
}

void HVTapTunnelNC::WriteAppError(HV_TAP_CTX* ctx, int code) {
  // Any error reported through here ends the tunnel: the codec's error JSON for the code reaches
  // the helper first, then the graceful drop.
  const std::string json = HVVPNMsgContext::MakeErrorReply(ctx, code);
  WriteAppRsp(ctx, json.data(), json.size());
  if (ctxmgr != nullptr) ctxmgr->DropTapGraceful(ctx, HV_TAP_DROP_VPN);
}

void HVTapTunnelNC::WriteAppPacket(HV_TAP_CTX* ctx, const uint8_t* packet, size_t len,
                                   uint8_t version) {
  // Packets longer than the down buffer minus its 8-byte header are not sent.
  if (ctx->app_bev == nullptr || len > kDownCapacity - kDownHeader) return;
  uint8_t* down = down_.get();
  // A null packet is already in place behind the header.
  if (packet != nullptr && packet != down + kDownHeader) {
    // memmove is used because the packet may lie inside the down buffer itself.
    std::memmove(down + kDownHeader, packet, len);
  }
  hv_be32_put(down, static_cast<uint32_t>(len + 4));
  down[4] = version;
  bufferevent_write(ctx->app_bev, down, len + kDownHeader);
  EnableWrite(ctx->app_bev);
}

void HVTapTunnelNC::SendToApp(HV_TAP_CTX* ctx, const uint8_t* packet, size_t len) {
  // With no context given, the first NC-mode context the manager finds receives the packet.
  if (ctx == nullptr && ctxmgr != nullptr) ctx = ctxmgr->FindByMode(HV_TAP_MODE_NC);
  if (ctx == nullptr || ctx->app_bev == nullptr || packet == nullptr || len == 0) return;
  // A relayed NC peer gets gateway framing (data tag, len + 4, a zero word) instead of the helper
  // header. For example, a 60-byte packet carries length 64.
  if (ctx->proto == HV_TAP_PROTO_RELAYED_NC) {
    if (len > kDownCapacity - HV_TUNNEL_DATA_HEADER) return;
    uint8_t head[HV_TUNNEL_DATA_HEADER];
    hv_be32_put(head, HV_MSG_TUNNEL_DATA);
    hv_be32_put(head + 4, static_cast<uint32_t>(len + 4));
    hv_be32_put(head + 8, 0);
    evbuffer* out = bufferevent_get_output(ctx->app_bev);
    evbuffer_add(out, head, sizeof(head));
    evbuffer_add(out, packet, len);
    EnableWrite(ctx->app_bev);
    return;
  }
  WriteAppPacket(ctx, packet, len, uint8_t(packet[0] >> 4));
}

void HVTapTunnelNC::TryAgain(HV_TAP_CTX* ctx, int delay_seconds) {
  // The count is raised before the limit check, so kRetryLimit retries run and the next failure
  // ends the tunnel with a network error.
  const unsigned count = RetryCount(ctx) + 1;
  SetRetryCount(ctx, count);
  if (count > unsigned(kRetryLimit)) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "[nc][%p]TryAgain times=%u, close NC connection",
               static_cast<void*>(ctx), count);
    WriteAppError(ctx, static_cast<int>(HV_ERR_NETWORK));
    return;
  }
  ctx->stage = kStageConnecting;
  // The old gateway connection is freed whether the retry is immediate or timed.
  hv_tap_ctx_free_vpn_side(ctx);
  if (delay_seconds <= 0) {
    ConnectVpn(ctx);
    return;
  }
  // One timer serves the whole tunnel, so a new wait replaces any pending one.
  if (retry_timer_ != nullptr) event_free(retry_timer_);
  retry_timer_ = nullptr;
  if (base == nullptr) return;
  retry_timer_ = evtimer_new(
      base,
      [](evutil_socket_t, short, void* arg) {
        static_cast<HVTapTunnelNC*>(arg)->OnInnerEvent(kInnerRetry);
      },
      this);
  if (retry_timer_ == nullptr) return;
  const int override_mills = g_retry_mills.load();
  // A 3 s delay gives 3000 ms and tv {3, 0}; a test override of 250 gives {0, 250000}.
  const long mills = override_mills > 0 ? override_mills : long(delay_seconds) * 1000;
  timeval tv{mills / 1000, (mills % 1000) * 1000};
  evtimer_add(retry_timer_, &tv);
}

void HVTapTunnelNC::OnInnerEvent(short what) {
  if (what != kInnerRetry || ctxmgr == nullptr) return;
  HV_TAP_CTX* ctx = nullptr;
  // A firing reconnects only the first context the manager yields that belongs to this tunnel, is
  // in stage 1 and has no gateway connection.
  ctxmgr->ForEach([&](HV_TAP_CTX* c) {
    if (ctx == nullptr && c->mode == HV_TAP_MODE_NC && c->owner == this &&
        c->stage == kStageConnecting && c->vpn_bev == nullptr) {
      ctx = c;
    }
  });
  if (ctx != nullptr) ConnectVpn(ctx);
}
