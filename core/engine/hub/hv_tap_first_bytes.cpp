#include "core/engine/hub/hv_tap_first_bytes.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kShortest = 5;   // below this nothing is decided
constexpr size_t kMagicFull = 8;  // "PTUN" and "PMSG" need this many
constexpr size_t kTPCONNShortest = 10;
constexpr size_t kClientHelloShortest = 11;

bool Is(const uint8_t* head, const char* magic) {
  return std::memcmp(head, magic, 4) == 0;
}

// The first two bytes of a gateway tag of the certificate, tunnel, portal or identity
// families; bit 7 of the first byte does not count.
bool RelayTag(const uint8_t* head, uint32_t* tag) {
  const uint32_t word = (uint32_t(head[0] & 0x7F) << 24) | (uint32_t(head[1]) << 16);
  if (word != 0x00130000 && word != 0x01000000 && word != 0x02000000 && word != 0x11000000) {
    return false;
  }
  if (tag != nullptr) *tag = word;
  return true;
}

}  // namespace

bool hv_tap_client_hello_complete(const uint8_t* head, size_t head_len, size_t len) {
  if (head_len < 9 || len < 9) return false;
  if ((head[0] & 0xFC) != 0x14 && head[0] != 0xFF) return false;  // record types 20-23
  if (head[1] < 3) return false;
  if (((size_t(head[3]) << 8) | head[4]) < 4) return false;
  if (head[5] != 1) return false;  // ClientHello
  const size_t body = (size_t(head[6]) << 16) | (size_t(head[7]) << 8) | head[8];
  return body + 9 <= len;
}

HVHubKind hv_tap_hub_classify(const uint8_t* head, size_t head_len, size_t len, uint32_t* tag) {
  if (len < kShortest || head_len < kShortest) return HVHubKind::kUnknown;
  bool relay_only = false;
  if (len >= kTPCONNShortest && head[0] == 'T') {
    if (std::memcmp(head + 1, "PCONN", 5) == 0) return HVHubKind::kTPCONN;
    relay_only = true;
  }
  if (!relay_only) {
    if (len >= kMagicFull) {
      if (Is(head, "PTUN")) return HVHubKind::kPTUN;
      if (Is(head, "PMSG")) return HVHubKind::kPMSG;
    }
    if (Is(head, "PAIR")) return HVHubKind::kPAIR;
    if (Is(head, "QDNS")) return HVHubKind::kQDNS;
    if (Is(head, "JRPC")) return HVHubKind::kJRPC;
  }
  if (len >= kMagicFull && RelayTag(head, tag)) return HVHubKind::kRelay;
  if (relay_only) return HVHubKind::kUnknown;
  if (len >= kClientHelloShortest && hv_tap_client_hello_complete(head, head_len, len)) {
    return HVHubKind::kTLS;
  }
  return HVHubKind::kUnknown;
}

bool hv_tap_socks5_greeting(const uint8_t* head, size_t head_len, size_t len) {
  return len >= 3 && head_len >= 2 && head[0] == 5 && len == size_t(head[1]) + 2;
}

HVSocks4Parse hv_tap_socks4_parse(const uint8_t* data, size_t len, HV_SOCKS4_REQUEST* out) {
  if (len < 9 || data[0] != 4 || (data[1] != 1 && data[1] != 2)) return HVSocks4Parse::kNotSocks4;
  std::memset(out, 0, sizeof(*out));
  out->command = data[1];
  out->port = static_cast<uint16_t>((data[2] << 8) | data[3]);
  std::memcpy(out->raw, data + 2, sizeof(out->raw));
  const uint32_t address =
      (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
  const size_t limit = len < HV_SOCKS4_MAX ? len : HV_SOCKS4_MAX;
  // The user id ends with a zero byte within what arrived (and within its bound).
  const auto* user_end = static_cast<const uint8_t*>(std::memchr(data + 8, 0, limit - 8));
  if (user_end == nullptr) {
    return len >= HV_SOCKS4_MAX ? HVSocks4Parse::kBad : HVSocks4Parse::kNeedMore;
  }
  size_t end = size_t(user_end - data) + 1;
  if (address > 255) {
    std::snprintf(out->host, sizeof(out->host), "%u.%u.%u.%u", data[4], data[5], data[6], data[7]);
  } else {
    // SOCKS4A (0.0.0.x): the host name follows the user id and ends with a zero byte too.
    const auto* name = data + end;
    const auto* name_end = static_cast<const uint8_t*>(std::memchr(name, 0, limit - end));
    if (name_end == nullptr) {
      return len >= HV_SOCKS4_MAX ? HVSocks4Parse::kBad : HVSocks4Parse::kNeedMore;
    }
    const size_t name_len = size_t(name_end - name);
    // A name that does not fit is refused, never cut into another name.
    if (name_len == 0 || name_len >= sizeof(out->host)) return HVSocks4Parse::kBad;
    std::memcpy(out->host, name, name_len);
    end += name_len + 1;
  }
  out->length = end;
  return HVSocks4Parse::kComplete;
}
