/*
 * Converts addresses between the core's records, socket addresses and numeric text, and does
 * prefix and mask arithmetic for both families. Records keep IPv4 in host order, so every crossing
 * into or out of sockaddr_in passes through ntohl or htonl; IPv6 bytes are copied unchanged.
 * Comparisons order first by family number, then numerically within the family. The prefix helpers
 * map between a length and a left-aligned mask.
 */
#include "core/net/hv_net_addr.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstdio>
#include <cstring>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_endian.h"

namespace {

// First eight bytes zero and the next four 00 00 00 00 (IPv4-compatible) or 00 00 FF FF (mapped).
bool hv_ipv6_embeds_ipv4(const uint8_t b[16]) {
  static const uint8_t zeros[12] = {};
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(b, zeros, 12) == 0 || memcmp(b, mapped, 12) == 0;
}

// Unlike the check above, only the ::ffff: form matches here.
bool hv_ipv6_is_mapped(const uint8_t b[16]) {
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(b, mapped, 12) == 0;
}


int hv_cmp_u32(uint32_t a, uint32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int hv_cmp_bytes16(const uint8_t* a, const uint8_t* b) {
  int c = memcmp(a, b, 16);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int hv_ip_addr_compare(const HV_IP_ADDR* a, const HV_IP_ADDR* b) {
  if (a->family != b->family) return a->family < b->family ? -1 : 1;
  if (a->family == AF_INET6) return hv_cmp_bytes16(a->addr.ipv6, b->addr.ipv6);
  return hv_cmp_u32(a->addr.ipv4, b->addr.ipv4);
}

int hv_ip_addr_compare_sockaddr(const HV_IP_ADDR* a, const sockaddr* b) {
  if (a->family != b->sa_family) return a->family < b->sa_family ? -1 : 1;
  if (a->family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(b);
    return hv_cmp_bytes16(a->addr.ipv6, s6->sin6_addr.s6_addr);
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(b);
  return hv_cmp_u32(a->addr.ipv4, ntohl(s4->sin_addr.s_addr));
}

void hv_sockaddr_to_peer(const sockaddr* sa, HV_PEER_ADDR* out) {
  // Clearing first zeroes the union bytes that an IPv4 address does not use.
  memset(out, 0, sizeof(*out));
  out->ip.family = sa->sa_family;
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out->port = ntohs(s6->sin6_port);
    memcpy(out->ip.addr.ipv6, s6->sin6_addr.s6_addr, 16);
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    out->port = ntohs(s4->sin_port);
    out->ip.addr.ipv4 = ntohl(s4->sin_addr.s_addr);
  }
}

void hv_peer_to_sockaddr(const HV_PEER_ADDR* peer, void* out) {
  // Always clears HV_SOCKADDR_MAX bytes, so out must be that large even for an IPv4 peer.
  memset(out, 0, HV_SOCKADDR_MAX);
  if (peer->ip.family == AF_INET6) {
    auto* s6 = static_cast<sockaddr_in6*>(out);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(peer->port);
    memcpy(s6->sin6_addr.s6_addr, peer->ip.addr.ipv6, 16);
  } else {
    auto* s4 = static_cast<sockaddr_in*>(out);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(peer->port);
    s4->sin_addr.s_addr = htonl(peer->ip.addr.ipv4);
  }
}

int hv_ip_pton(const char* text, HV_IP_ADDR* out) {
  if (text == nullptr) return 0;
  in_addr a4;
  // IPv4 is tried first. inet_pton accepts only the four-part dotted decimal form here, so "10.1"
  // falls through to the IPv6 attempt and fails there too.
  if (inet_pton(AF_INET, text, &a4) == 1) {
    if (out != nullptr) {
      out->family = AF_INET;
      out->addr.ipv4 = ntohl(a4.s_addr);
    }
    return AF_INET;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text, &a6) == 1) {
    if (out != nullptr) {
      out->family = AF_INET6;
      memcpy(out->addr.ipv6, a6.s6_addr, 16);
    }
    return AF_INET6;
  }
  return 0;
}

int hv_sockaddr_pton(const char* text, void* out) {
  if (text == nullptr) return 0;
  in_addr a4;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    if (out != nullptr) {
      auto* s4 = static_cast<sockaddr_in*>(out);
      memset(s4, 0, sizeof(sockaddr_in));
      s4->sin_family = AF_INET;
      s4->sin_addr = a4;
    }
    return AF_INET;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, text, &a6) == 1) {
    if (out != nullptr) {
      auto* s6 = static_cast<sockaddr_in6*>(out);
      memset(s6, 0, sizeof(sockaddr_in6));
      s6->sin6_family = AF_INET6;
      s6->sin6_addr = a6;
    }
    return AF_INET6;
  }
  return 0;
}

uint32_t hv_ipv4_pton(const char* text, bool network_order) {
  in_addr a4;
  if (text == nullptr || inet_pton(AF_INET, text, &a4) != 1) return 0;
  return network_order ? a4.s_addr : ntohl(a4.s_addr);
}

char* hv_sockaddr_ntop(const sockaddr* sa, char* buf, size_t size, bool unmap) {
  // On any conversion failure the buffer holds an empty string, never partial text.
  if (buf == nullptr || size == 0) return buf;
  buf[0] = '\0';
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const uint8_t* b = s6->sin6_addr.s6_addr;
    if (unmap && hv_ipv6_embeds_ipv4(b)) {
      if (inet_ntop(AF_INET, b + 12, buf, size) == nullptr) buf[0] = '\0';
    } else if (inet_ntop(AF_INET6, b, buf, size) == nullptr) {
      buf[0] = '\0';
    }
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &s4->sin_addr, buf, size) == nullptr) buf[0] = '\0';
  }
  return buf;
}

bool hv_ipv4_pton_unmapped(const char* text, HV_IP_ADDR* out) {
  HV_IP_ADDR ip;
  int family = hv_ip_pton(text, &ip);
  if (family == AF_INET6) {
    if (!hv_ipv6_embeds_ipv4(ip.addr.ipv6)) return false;
    uint32_t v4 = hv_be32_get(ip.addr.ipv6 + 12);
    ip.family = AF_INET;
    ip.addr.ipv4 = v4;
  } else if (family != AF_INET) {
    return false;
  }
  if (out != nullptr) {
    out->family = AF_INET;
    out->addr.ipv4 = ip.addr.ipv4;
  }
  return true;
}

bool hv_ip_addr_unmap(HV_IP_ADDR* ip) {
  if (ip->family == AF_INET) return true;
  // IPv4-compatible addresses (::a.b.c.d) stay IPv6 and give false here.
  if (ip->family != AF_INET6 || !hv_ipv6_is_mapped(ip->addr.ipv6)) return false;
  uint32_t v4 = hv_be32_get(ip->addr.ipv6 + 12);
  ip->family = AF_INET;
  ip->addr.ipv4 = v4;
  return true;
}

uint32_t hv_ipv4_prefix_to_mask(int prefix) {
  // The guards avoid a shift by 32, which C++ leaves undefined; prefix 24 gives ~(0xFFFFFFFF >>
  // 24) = 0xFFFFFF00.
  if (prefix >= 32) return 0xFFFFFFFFu;
  if (prefix <= 0) return 0;
  return ~(0xFFFFFFFFu >> prefix);
}

uint16_t hv_ipv4_mask_to_prefix(uint32_t mask) {
  if (mask == 0) return 0;
  // Only the lowest set bit counts: 0xFFFFFF00 has 8 trailing zeros and gives 24.
  return uint16_t(32 - __builtin_ctz(mask));
}

void hv_ipv6_prefix_to_mask(uint8_t mask[16], uint16_t prefix) {
  if (prefix >= 128) {
    memset(mask, 0xFF, 16);
    return;
  }
  memset(mask, 0, 16);
  // Prefix 20 gives two full 0xFF bytes, then byte 2 gets 0xFF << 4 = 0xF0; the rest stay zero.
  int full = prefix / 8;
  memset(mask, 0xFF, size_t(full));
  if (prefix % 8 != 0) mask[full] = uint8_t(0xFF << (8 - prefix % 8));
}

uint16_t hv_ipv6_mask_to_prefix(const uint8_t mask[16]) {
  // Scans from the last byte for the last nonzero one: a mask ending in 0xF0 at index 2 gives 2*8
  // + 8 - 4 = 20.
  for (int i = 15; i >= 0; --i) {
    if (mask[i] != 0) return uint16_t(i * 8 + 8 - __builtin_ctz(mask[i]));
  }
  return 0;
}

void hv_ipv6_network_end(uint8_t result[16], const uint8_t addr[16], int prefix) {
  uint8_t mask[16];
  // The prefix is clamped to 0..128; 2001:db8:: with 32 gives
  // 2001:db8:ffff:ffff:ffff:ffff:ffff:ffff.
  hv_ipv6_prefix_to_mask(mask, uint16_t(prefix < 0 ? 0 : (prefix > 128 ? 128 : prefix)));
  for (int i = 0; i < 16; ++i) result[i] = uint8_t(addr[i] | uint8_t(~mask[i]));
}

void hv_sockaddr_dump(const sockaddr* sa, const char* label) {
  char text[128] = {};
  int port = 0;
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof(text));
    port = ntohs(s6->sin6_port);
  } else if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &s4->sin_addr, text, sizeof(text));
    port = ntohs(s4->sin_port);
  } else if (sa->sa_family == AF_UNIX) {
    const auto* su = reinterpret_cast<const sockaddr_un*>(sa);
    // sun_path need not be terminated, so the precision caps the copy at its size. Families other
    // than these three print as empty text with port 0.
    snprintf(text, sizeof(text), "%.*s", int(sizeof(su->sun_path)), su->sun_path);
  }
  HVLogPrint(HV_LOG_TRACE, "vpnops", "[dump] Dumping the [%s] address: [%s]:%d, sa_family=%d",
             label ? label : "", text, port, int(sa->sa_family));
}
