#pragma once
// Gateway frames as the proxy tunnel and the relay see them on a stream: a 4-byte big-endian
// tag, a 4-byte big-endian body length, the body. Readers look only at what is buffered and
// bound every length; the tunnel-data writer puts each frame whole into one extent.

#include <cstddef>
#include <cstdint>

struct evbuffer;

enum : uint32_t {
  HV_MSG_PROXY_AUTH = 0x01000001,        // proxy authorisation of an ordinary service
  HV_MSG_PROXY_AUTH_AGENT = 0x11000003,  // the same through the service's agent
  HV_MSG_TUNNEL_DATA = 0x0100000A,       // tag, payload length + 4, zero word, payload
  HV_MSG_TAG_MASK = 0x7FFFFFFF,          // answers set bit 31
};

constexpr size_t HV_GATEWAY_FRAME_HEADER = 8;
constexpr size_t HV_TUNNEL_DATA_HEADER = 12;
// The largest payload of one tunnel-data frame the core writes (it fits a 64 KiB frame buffer).
constexpr size_t HV_TUNNEL_DATA_PAYLOAD_MAX = 0x3FF0;
// The largest body the core takes from a gateway stream.
constexpr uint32_t HV_GATEWAY_FRAME_BODY_MAX = 0x100000;

struct HV_GATEWAY_FRAME_HEAD {
  uint32_t tag;       // as sent (bit 31 included)
  uint32_t body_len;  // bytes after the 8-byte header
};

enum class HVGatewayFrame : uint8_t {
  kNeedMore,  // fewer than header_len bytes, or the body has not all arrived
  kComplete,  // header_len bytes and the whole body are buffered
  kTooLarge,  // the body length is above HV_GATEWAY_FRAME_BODY_MAX
};

// The frame at the start of input, once at least header_len (8 or 12) bytes are there.
// Consumes nothing.
HVGatewayFrame hv_tap_gateway_frame_peek(evbuffer* input, size_t header_len,
                                         HV_GATEWAY_FRAME_HEAD* out);
// One tunnel-data frame carrying the first n bytes of input (at most
// HV_TUNNEL_DATA_PAYLOAD_MAX): header and payload are written to out as one contiguous extent
// and the payload drained from input. Returns the bytes written (header included; 0 when out
// could not grow, input then untouched).
size_t hv_tap_tunnel_data_frame(evbuffer* out, evbuffer* input, size_t n);
// The result word of an answer frame at the start of input (bit 31 cleared), or `fallback`
// when the body is shorter than 4 bytes.
uint32_t hv_tap_gateway_frame_result(evbuffer* input, uint32_t fallback);
