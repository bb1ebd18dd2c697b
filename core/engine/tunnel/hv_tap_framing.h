#pragma once
// The length-prefixed frames of the core port's local channels ("PMSG" requests, the "PAIR"
// handshake, "JRPC" requests): a 4-byte big-endian length, then that many bytes. Readers that
// look at what is buffered, never past it, with a bound on every length. Core thread.

#include <cstddef>
#include <cstdint>

struct evbuffer;
struct HV_TAP_CTX;

enum class HVFrameStatus : uint8_t {
  kNeedMore,  // the frame is not all there yet; nothing was consumed
  kComplete,
  kTooLarge,  // the length is above the bound
};

// Longest JSON-RPC request (collected as it arrives) and longest "PAIR" handshake (waited for
// whole, so it must fit under the local side's 64-KiB read mark with its length word).
constexpr uint32_t HV_TAP_JRPC_MAX = 0x400000;
constexpr uint32_t HV_TAP_PAIR_HANDSHAKE_MAX = 0x10000 - 4;

// The frame at the start of input: its body length, and whether all of it has arrived.
// Consumes nothing.
HVFrameStatus hv_tap_frame_peek(evbuffer* input, uint32_t max, uint32_t* body_len);

// Collects one JSON-RPC request into ctx->upload as it arrives (upload_len: its length,
// upload_pos: the bytes taken so far), consuming what it takes. kComplete once all is there;
// kNeedMore while bytes are missing; kTooLarge for a length above HV_TAP_JRPC_MAX.
HVFrameStatus hv_tap_jrpc_collect(HV_TAP_CTX* ctx, evbuffer* input);

// What a "PAIR" handshake says to the core.
struct HV_PAIR_HANDSHAKE {
  uint16_t peer_port;  // the first endpoint's source port; 0 for a first endpoint
  int timeout;         // seconds the first endpoint waits (at least 5)
};
// Takes the handshake at the start of input once it is complete (consuming it). A text that is
// no JSON object says nothing: a first endpoint with the shortest wait.
HVFrameStatus hv_tap_pair_handshake(evbuffer* input, HV_PAIR_HANDSHAKE* out);
