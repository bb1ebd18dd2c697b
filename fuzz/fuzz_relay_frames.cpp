// fuzz-link: hv_helper_provider
// The data channel's receive side on arbitrary bytes, arriving in pieces the input chooses: no
// read outside what is held, every delivered packet lies inside a consumed frame, and a broken
// channel is said so rather than looped on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "helper/provider/hvx_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4 * HVX_RELAY_BUFFER_SIZE) return 0;
  const size_t piece = 1 + data[0] * 37;
  std::vector<uint8_t> stream(data + 1, data + size);

  // The handshake reply first, as the provider holds it.
  const uint8_t* body = nullptr;
  size_t body_length = 0;
  const HVXRelayCut reply = hvx_relay_reply(stream.data(), stream.size(), &body, &body_length);
  if (reply.consumed > stream.size()) __builtin_trap();
  if (reply.consumed > 0 && (body_length + 4 != reply.consumed || body != stream.data() + 4)) {
    __builtin_trap();
  }

  // Then packet frames into a buffer of the provider's size, one piece at a time.
  std::vector<uint8_t> held;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t room = HVX_RELAY_BUFFER_SIZE - held.size();
    const size_t n = std::min<size_t>({piece, stream.size() - at, room});
    if (n == 0) __builtin_trap();  // a full buffer must have been a complete frame or broken
    held.insert(held.end(), stream.begin() + at, stream.begin() + at + n);
    at += n;
    // An exact-size copy, so that a read past the held bytes is caught.
    std::vector<uint8_t> exact(held);
    HVXPacketList packets;
    const HVXRelayCut cut = hvx_relay_cut(exact.data(), exact.size(), packets);
    if (cut.consumed > exact.size()) __builtin_trap();
    size_t carried = 0;
    for (size_t i = 0; i < packets.size(); ++i) carried += packets.length(i) + 8;
    if (carried > cut.consumed) __builtin_trap();
    if (cut.broken) return 0;
    held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(cut.consumed));
  }
  std::vector<uint8_t> out;
  if (!held.empty()) hvx_relay_append_frame(out, held.data(), held.size());
  if (out.size() != (held.empty() ? 0 : held.size() + 8)) __builtin_trap();
  return 0;
}
