/*
 * Syntax checks for interface names, IP addresses, dotted masks and DNS names, plus the
 * network-address text of an address/prefix pair. Each check works character by character or
 * through inet_pton, rejects anything outside a narrow character set or range, and holds no state.
 */
#include "helper/netconfig/hvx_net_checks.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>

bool hvx_valid_ifname(const std::string& name) {
  // 15 is the longest name that fits the kernel's 16-byte interface name buffer with its
  // terminator.
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name[0] == '-') {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int hvx_ip_family(const std::string& text) {
  unsigned char bytes[16];
  // c_str would stop at an embedded NUL, so text such as an address followed by NUL and junk would
  // otherwise parse as the address alone.
  if (text.find('\0') != std::string::npos) return 0;
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return AF_INET6;
  return 0;
}

int hvx_mask_prefix(const std::string& mask) {
  in_addr addr{};
  if (mask.find('\0') != std::string::npos || inet_pton(AF_INET, mask.c_str(), &addr) != 1) {
    return -1;
  }
  const uint32_t bits = ntohl(addr.s_addr);
  int prefix = 0;
  while (prefix < 32 && (bits & (0x80000000u >> prefix)) != 0) ++prefix;
  const uint32_t expect = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  return bits == expect ? prefix : -1;
}

bool hvx_valid_domain(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      // A leading dot or two dots in a row give an empty label. A final dot passes because the
      // loop ends there.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

std::string hvx_network_text(int family, const std::string& address, int prefix) {
  const int bits = family == AF_INET ? 32 : family == AF_INET6 ? 128 : 0;
  // A family other than IPv4/IPv6, a prefix out of range or an address of another family all give
  // "".
  if (bits == 0 || prefix < 0 || prefix > bits || hvx_ip_family(address) != family) return "";
  unsigned char bytes[16] = {};
  inet_pton(family, address.c_str(), bytes);
  for (int i = 0; i < bits / 8; ++i) {
    const int keep = prefix - i * 8;
    if (keep >= 8) continue;
    bytes[i] &= keep <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - keep));
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, text, sizeof(text));
  return text;
}
