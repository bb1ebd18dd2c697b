/*
 * Turns addresses, counters and byte runs into the text that command replies carry, each returned
 * as a new std::string.
 */
#include "core/engine/cmd/hv_cmd_text.h"

#include <cstdio>

#include "core/engine/session/hv_session_services.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"

std::string hv_cmd_ip_text(const HV_IP_ADDR& ip) {
  HV_IP_ADDR shown = ip;
  // Any family other than IPv6, including an unset one, is printed as IPv4.
  if (shown.family != AF_INET6) shown.family = AF_INET;
  return hv_ip_addr_text(shown);
}

std::string hv_cmd_u64(uint64_t value) {
  // The 20 digits of the largest uint64_t and the terminator fit in 24 bytes.
  char text[24];
  std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  return text;
}

std::string hv_cmd_base64(const void* bytes, size_t length) {
  HVByteBuffer out;
  hv_base64_encode(out, bytes, length);
  return std::string(out.CStr(), out.Length());
}
