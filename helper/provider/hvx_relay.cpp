/*
 * Builds and cuts the framed byte stream of the data channel. The handshake request goes out once.
 * Its length-prefixed JSON reply is then cut from the front of the receive buffer, and after it
 * the packet frames in both directions. The cutting functions only report how many front bytes
 * form complete frames and whether a length was impossible; the caller drops those bytes and keeps
 * the rest for the next call.
 */
#include "helper/provider/hvx_relay.h"

#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_json.h"
#include "platform/tun/hv_tun.h"

namespace {

constexpr uint8_t kMagic[4] = {'P', 'T', 'U', 'N'};

// A frame length that can never be a frame: below its own word, or beyond the buffer.
bool BadLength(uint32_t length, uint32_t minimum) {
  // Packet frames pass minimum 4 because L counts the version word, so L = 3 could not hold it.
  // The reply passes 0. Any L above HVX_RELAY_MAX_BODY could never fit the buffer behind its
  // 4-byte length, so waiting for more bytes would never end.
  return length < minimum || length > HVX_RELAY_MAX_BODY;
}

}  // namespace

uint32_t hvx_relay_get_int32(const uint8_t* data, size_t position) {
  return hv_be32_get(data + position);
}

std::vector<uint8_t> hvx_relay_handshake(const std::string& host, int64_t port,
                                         const std::string& ip) {
  HVJSONObject object;
  object["utun_ip"] = ip;
  object["vpn_host"] = host;
  // Ports 0, 1 and negatives all become "443". Any other value is sent as its decimal text.
  object["vpn_port"] = port < 2 ? std::string("443") : std::to_string(port);
  const std::string text = hv_json_dump(HVJSON(object));
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.resize(8 + text.size());
  hv_be32_put(out.data() + 4, static_cast<uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), out.begin() + 8);
  return out;
}

HVXRelayCut hvx_relay_reply(const uint8_t* data, size_t length, const uint8_t** body,
                            size_t* body_length) {
  HVXRelayCut cut;
  if (length < 4) return cut;
  const uint32_t n = hv_be32_get(data);
  if (BadLength(n, 0)) {
    cut.broken = true;
    return cut;
  }
  // length is at least 4 here, so the subtraction cannot wrap. An incomplete body leaves consumed
  // at 0 and the outputs untouched.
  if (length - 4 < n) return cut;
  *body = data + 4;
  *body_length = n;
  cut.consumed = n + 4;
  return cut;
}

HVXRelayCut hvx_relay_cut(const uint8_t* data, size_t length, HVXPacketList& out) {
  HVXRelayCut cut;
  size_t at = 0;
  while (length - at > 8) {
    const uint32_t n = hv_be32_get(data + at);
    if (BadLength(n, 4)) {
      cut.broken = true;
      break;
    }
    // The loop condition keeps length - at above 8, so this cannot wrap. A frame whose packet has
    // not fully arrived stays in the buffer for the next call.
    if (length - at - 4 < n) break;
    const uint8_t version = data[at + 4];
    if (version == 4 || version == 6) {
      // The packet starts behind the length and the version word and is n - 4 bytes long. For
      // example, n = 64 gives a 60-byte packet at at + 8.
      out.add(data + at + 8, n - 4, version == 4 ? HV_UTUN_FAMILY_INET : HV_UTUN_FAMILY_INET6);
    }
    // n is widened before the addition, so n + 4 cannot overflow 32 bits.
    at += size_t{n} + 4;
  }
  cut.consumed = at;
  return cut;
}

void hvx_relay_append_frame(std::vector<uint8_t>& out, const uint8_t* packet, size_t length) {
  const size_t at = out.size();
  out.resize(at + 8 + length);
  // The length counts the zero word. A 100-byte packet gets length 104 and adds 108 bytes to out.
  hv_be32_put(out.data() + at, static_cast<uint32_t>(length + 4));
  hv_be32_put(out.data() + at + 4, 0);
  std::copy(packet, packet + length, out.begin() + static_cast<ptrdiff_t>(at + 8));
}
