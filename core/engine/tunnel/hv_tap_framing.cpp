/*
 * Reads the 4-byte big-endian length-prefixed frames of the local channels from an evbuffer.
 * hv_tap_frame_peek inspects a frame without consuming it, and hv_tap_pair_handshake uses it to
 * wait for the whole handshake. hv_tap_jrpc_collect instead gathers a request into ctx->upload
 * across calls, keeping its progress in upload_len and upload_pos.
 */
#include "core/engine/tunnel/hv_tap_framing.h"

#include <event2/buffer.h>

#include <string>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_json.h"

namespace {

// This is the floor for a pairing wait: a requested timeout of 3, or a missing one, becomes 5,
// while 30 is kept.
constexpr int kPairMinWait = 5;

}  // namespace

HVFrameStatus hv_tap_frame_peek(evbuffer* input, uint32_t max, uint32_t* body_len) {
  uint8_t head[4];
  if (evbuffer_copyout(input, head, sizeof(head)) != static_cast<ev_ssize_t>(sizeof(head))) {
    return HVFrameStatus::kNeedMore;
  }
  const uint32_t n = hv_be32_get(head);
  // The length is reported even when it is above the bound, so the caller can log it.
  if (body_len != nullptr) *body_len = n;
  if (n > max) return HVFrameStatus::kTooLarge;
  // At least 4 bytes are buffered here, so the subtraction cannot wrap. With 14 bytes buffered, a
  // length of 10 is complete and a length of 11 needs more.
  return evbuffer_get_length(input) - sizeof(head) >= n ? HVFrameStatus::kComplete
                                                        : HVFrameStatus::kNeedMore;
}

HVFrameStatus hv_tap_jrpc_collect(HV_TAP_CTX* ctx, evbuffer* input) {
  // A null upload means the length word has not been read yet; once a buffer exists, later calls
  // go straight to copying.
  if (ctx->upload == nullptr) {
    // The length word and at least one byte of the request.
    if (evbuffer_get_length(input) < 5) return HVFrameStatus::kNeedMore;
    uint8_t head[4];
    evbuffer_copyout(input, head, sizeof(head));
    const uint32_t m = hv_be32_get(head);
    if (m > HV_TAP_JRPC_MAX) return HVFrameStatus::kTooLarge;
    evbuffer_drain(input, sizeof(head));
    // A zero-length request completes at once, without any upload buffer.
    if (m == 0) {
      ctx->upload_len = 0;
      ctx->upload_pos = 0;
      return HVFrameStatus::kComplete;
    }
    hv_tap_ctx_set_upload(ctx, m, nullptr);
    // If no buffer was set, the request is refused like one that is too long.
    if (ctx->upload == nullptr) return HVFrameStatus::kTooLarge;
    ctx->upload_pos = 0;
  }
  const size_t missing = ctx->upload_len - ctx->upload_pos;
  // For m=100, a first call with 60 bytes buffered leaves upload_pos at 60. A next call with 50
  // more takes only 40, leaving 10 bytes in input.
  const int taken = evbuffer_remove(input, ctx->upload + ctx->upload_pos, missing);
  if (taken > 0) ctx->upload_pos += static_cast<uint32_t>(taken);
  return ctx->upload_pos >= ctx->upload_len ? HVFrameStatus::kComplete : HVFrameStatus::kNeedMore;
}

HVFrameStatus hv_tap_pair_handshake(evbuffer* input, HV_PAIR_HANDSHAKE* out) {
  // The length word and at least one byte.
  if (evbuffer_get_length(input) < 5) return HVFrameStatus::kNeedMore;
  uint32_t n = 0;
  const HVFrameStatus status = hv_tap_frame_peek(input, HV_TAP_PAIR_HANDSHAKE_MAX, &n);
  if (status != HVFrameStatus::kComplete) return status;
  std::string text(n, '\0');
  evbuffer_drain(input, 4);
  evbuffer_remove(input, text.data(), n);
  HVJSON json;
  std::string error;
  hv_json_parse_text(json, text, error);
  out->peer_port = static_cast<uint16_t>(hv_json_get_int(json, "peer_port", 0));
  const int timeout = hv_json_get_int(json, "timeout", 0);
  out->timeout = timeout > kPairMinWait ? timeout : kPairMinWait;
  return HVFrameStatus::kComplete;
}
