// fuzz-link: hv_core_engine
// The length-prefixed frames of the core port's local channels ("JRPC" requests, the "PAIR"
// handshake, "PMSG" requests), fed in pieces whose sizes the first byte chooses.
#include <event2/buffer.h>

#include <cstddef>
#include <cstdint>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/tunnel/hv_tap_framing.h"
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The piece size is between 1 and 16; for example a first byte of 35 gives 35 % 16 + 1 = 4 bytes
  // per step.
  const size_t piece = size_t(data[0] % 16) + 1;
  ++data;
  --size;
  evbuffer* rpc = evbuffer_new();
  evbuffer* pair = evbuffer_new();
  evbuffer* msg = evbuffer_new();
  HV_TAP_CTX ctx{};
  bool rpc_done = false;
  bool pair_done = false;
  // The same bytes go into three separate buffers, so each reader sees the whole stream
  // independently.
  for (size_t off = 0; off < size; off += piece) {
    const size_t n = size - off < piece ? size - off : piece;
    evbuffer_add(rpc, data + off, n);
    evbuffer_add(pair, data + off, n);
    evbuffer_add(msg, data + off, n);
    if (!rpc_done) {
      const HVFrameStatus status = hv_tap_jrpc_collect(&ctx, rpc);
      // A reader is called only until it answers anything but kNeedMore.
      rpc_done = status != HVFrameStatus::kNeedMore;
      // A complete request must have filled its upload exactly.
      if (status == HVFrameStatus::kComplete && ctx.upload_pos != ctx.upload_len) __builtin_trap();
    }
    if (!pair_done) {
      HV_PAIR_HANDSHAKE handshake{};
      pair_done = hv_tap_pair_handshake(pair, &handshake) != HVFrameStatus::kNeedMore;
      // A finished handshake's timeout is either 0 or at least 5.
      if (pair_done && handshake.timeout < 5 && handshake.timeout != 0) __builtin_trap();
    }
    uint32_t body = 0;
    // msg is never drained, so once its length prefix is readable, the buffer must hold the 4-byte
    // prefix plus the announced body.
    if (hv_tap_frame_peek(msg, HV_TAP_PMSG_BODY_MAX, &body) == HVFrameStatus::kComplete &&
        evbuffer_get_length(msg) < size_t(body) + 4) {
      __builtin_trap();
    }
  }
  // The upload setter runs with 0 and null before ctx goes out of scope.
  hv_tap_ctx_set_upload(&ctx, 0, nullptr);
  evbuffer_free(rpc);
  evbuffer_free(pair);
  evbuffer_free(msg);
  return 0;
}
