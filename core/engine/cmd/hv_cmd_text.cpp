#include "core/engine/cmd/hv_cmd_text.h"

#include <cstdio>

#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"

std::string hv_cmd_ip_text(const HV_IP_ADDR& ip) {
  HV_PEER_ADDR peer{};
  peer.ip = ip;
  if (peer.ip.family != AF_INET6) peer.ip.family = AF_INET;
  sockaddr_in6 sa{};
  hv_peer_to_sockaddr(&peer, &sa);
  char text[64] = {};
  hv_sockaddr_ntop(reinterpret_cast<const sockaddr*>(&sa), text, sizeof(text), false);
  return text;
}

std::string hv_cmd_u64(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  return text;
}

std::string hv_cmd_base64(const void* bytes, size_t length) {
  HVByteBuffer out;
  hv_base64_encode(out, bytes, length);
  return std::string(out.CStr(), out.Length());
}
