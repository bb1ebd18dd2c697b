/*
 * Reads and writes gateway frames on libevent buffers. The peek decodes the 8-byte big-endian tag
 * and body length without consuming anything and reports whether the whole body is buffered. The
 * tunnel-data writer builds a 12-byte header and the payload in one reserved extent and drains the
 * payload from input. The result reader copies out the first body word of an answer, and callers
 * consume frames themselves.
 */
#include "core/engine/tunnel/hv_tap_gateway_frame.h"

#include <event2/buffer.h>

#include <algorithm>

#include "core/runtime/hv_endian.h"

HVGatewayFrame hv_tap_gateway_frame_peek(evbuffer* input, size_t header_len,
                                         HV_GATEWAY_FRAME_HEAD* out) {
  const size_t have = evbuffer_get_length(input);
  // Checking header_len as well lets a caller that needs 12 bytes (header plus result word) keep
  // waiting; with header_len 12 and 10 bytes buffered the answer is still kNeedMore.
  if (have < header_len || have < HV_GATEWAY_FRAME_HEADER) return HVGatewayFrame::kNeedMore;
  uint8_t head[HV_GATEWAY_FRAME_HEADER];
  evbuffer_copyout(input, head, sizeof(head));
  out->tag = hv_be32_get(head);
  out->body_len = hv_be32_get(head + 4);
  // The size check comes before the completeness test, so an oversize length is reported at once
  // instead of waiting for a body that would never be accepted.
  if (out->body_len > HV_GATEWAY_FRAME_BODY_MAX) return HVGatewayFrame::kTooLarge;
  // Example: body_len 100 needs 108 bytes buffered; 107 gives kNeedMore.
  return have >= HV_GATEWAY_FRAME_HEADER + out->body_len ? HVGatewayFrame::kComplete
                                                         : HVGatewayFrame::kNeedMore;
}

size_t hv_tap_tunnel_data_frame(evbuffer* out, evbuffer* input, size_t n) {
  // n is clamped to the payload limit and to what input holds; with n 0 or an empty input the
  // frame is just the 12-byte header.
  n = std::min({n, HV_TUNNEL_DATA_PAYLOAD_MAX, evbuffer_get_length(input)});
  // Header and payload in one extent: the TLS layer writes each extent as its own record, and a
  // whole frame (at most 16,380 bytes) then fills exactly one instead of two.
  evbuffer_iovec room;
  // Anything but one extent of n + 12 bytes fails before input is touched.
  if (evbuffer_reserve_space(out, ev_ssize_t(n + HV_TUNNEL_DATA_HEADER), &room, 1) != 1) return 0;
  auto* head = static_cast<uint8_t*>(room.iov_base);
  hv_be32_put(head, HV_MSG_TUNNEL_DATA);
  // The length counts the zero word too: a 1000-byte payload gives 1004, and the frame is 1012
  // bytes.
  hv_be32_put(head + 4, static_cast<uint32_t>(n + 4));
  hv_be32_put(head + 8, 0);
  evbuffer_remove(input, head + HV_TUNNEL_DATA_HEADER, n);
  // The extent's length must be the bytes actually used before it is committed.
  room.iov_len = n + HV_TUNNEL_DATA_HEADER;
  if (evbuffer_commit_space(out, &room, 1) != 0) return 0;
  return room.iov_len;
}

uint32_t hv_tap_gateway_frame_result(evbuffer* input, uint32_t fallback) {
  uint8_t head[HV_GATEWAY_FRAME_HEADER + 4];
  // Needs 12 bytes buffered, the header plus the result word; fewer returns fallback.
  if (evbuffer_copyout(input, head, sizeof(head)) != ev_ssize_t(sizeof(head))) return fallback;
  // A body length under 4 means the body holds no result word.
  if (hv_be32_get(head + 4) < 4) return fallback;
  return hv_be32_get(head + 8) & HV_MSG_TAG_MASK;
}
