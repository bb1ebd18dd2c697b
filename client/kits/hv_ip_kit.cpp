/*
 * Converts IPv4 and IPv6 addresses between text and numbers, derives masks, prefix ends and CIDR
 * blocks, and queries the system resolver. IPv4 numbers are built from network-order bytes by
 * FromBytes or ntohl, so numeric order matches address order. Most text helpers go through
 * ipv4FromString and ipv4FromLong. Resolver calls hold their addrinfo list in a unique_ptr with
 * AddrInfoFree, so the list is freed on every return.
 */
#include "client/kits/hv_ip_kit.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/net/hv_net_dns.h"

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

uint32_t FromBytes(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool IsMapped(const in6_addr& a) {
  // This is the ::ffff:0:0/96 prefix: ten zero bytes, then two 0xFF bytes, then the IPv4 address.
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a.s6_addr, kPrefix, sizeof(kPrefix)) == 0;
}

}  // namespace

uint32_t HVIPKit::ipv4FromHost(const std::optional<std::string>& host) {
  if (!host || host->empty()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host->c_str(), "http", &hints, &raw) != 0) return 0;
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  for (const addrinfo* ai = raw; ai != nullptr; ai = ai->ai_next) {
    // Answers arrive in resolver order. The first IPv4 or IPv4-mapped answer wins, plain IPv6
    // answers are skipped, and the length checks guard the casts.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      return ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    }
    if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      if (IsMapped(a6)) return FromBytes(a6.s6_addr + 12);
    }
  }
  return 0;
}

std::vector<std::string> HVIPKit::ipaddrsByName(const std::string& name) {
  std::vector<std::string> out;
  if (name.empty()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* raw = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0) return out;
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
  for (const addrinfo* ai = raw; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) ==
        0) {
      out.emplace_back(text);
    }
  }
  return out;
}

std::vector<std::string> HVIPKit::ipv4OnlyAddresses(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& text : list) {
    if (text.find(':') == std::string::npos) {
      out.push_back(text);
      continue;
    }
    if (text.find('.') == std::string::npos || text.size() < 14 ||
        strncasecmp(text.c_str(), "::ffff:", 7) != 0) {
      continue;
    }
    const std::string rest = text.substr(7);
    if (rest.size() >= 7 && rest.find(':') == std::string::npos) out.push_back(rest);
  }
  return out;
}

std::vector<std::string> HVIPKit::addrByNameIpv4Only(const std::string& name, bool ipv4_only) {
  std::vector<std::string> list = ipaddrsByName(name);
  return ipv4_only ? ipv4OnlyAddresses(list) : list;
}

uint32_t HVIPKit::ipv4FromString(const std::optional<std::string>& text) {
  if (!text) return 0;
  if (text->find(':') != std::string::npos) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, text->c_str(), &a6) != 1) return 0;
    const uint32_t head = FromBytes(a6.s6_addr);
    // A non-zero head is returned as it is, so "2001:db8::1" gives 0x20010DB8. "::1" has a zero
    // head and no mapped prefix, so it gives 0.
    if (head != 0) return head;
    return IsMapped(a6) ? FromBytes(a6.s6_addr + 12) : 0;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, text->c_str(), &a4) != 1) return 0;
  return ntohl(a4.s_addr);
}

std::string HVIPKit::ipv4FromLong(uint32_t ip) {
  char text[16];
  snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
           ip & 0xFF);
  return text;
}

std::string HVIPKit::ipv4EndFromNetworkBits(const std::string& network, int bits) {
  uint32_t host_mask;
  if (bits >= 32) {
    host_mask = 0;
  } else if (bits <= 0) {
    host_mask = 0xFFFFFFFFu;
  } else {
    host_mask = (1u << (32 - bits)) - 1;
  }
  return ipv4FromLong(ipv4FromString(network) | host_mask);
}

int HVIPKit::validateIpAddress(const std::optional<std::string>& text) {
  if (!text || text->empty()) return 0;
  uint8_t buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text->c_str(), buf) == 1) return AF_INET;
  if (inet_pton(AF_INET6, text->c_str(), buf) == 1) return AF_INET6;
  return 0;
}

std::string HVIPKit::ipv6FromNetworkPrefixLength(const std::string& network, int prefix) {
  in6_addr a6{};
  if (inet_pton(AF_INET6, network.c_str(), &a6) != 1) a6 = in6_addr{};
  for (int i = 0; i < 16; ++i) {
    // Bits of this byte that belong to the prefix.
    const int in_prefix = prefix <= 8 * i ? 0 : (prefix >= 8 * (i + 1) ? 8 : prefix - 8 * i);
    const uint8_t mask = static_cast<uint8_t>(0xFF00 >> in_prefix);
    a6.s6_addr[i] |= static_cast<uint8_t>(~mask);
  }
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &a6, text, sizeof(text)) == nullptr) return "";
  return text;
}

int HVIPKit::ipv6CompareIp2(const uint8_t ip1[16], const uint8_t ip2[16]) {
  for (int i = 0; i < 16; ++i) {
    if (ip1[i] != ip2[i]) return ip1[i] > ip2[i] ? 1 : -1;
  }
  return 0;
}

void HVIPKit::rangeToCIDR4StartEnd(std::vector<HVIPCIDR4>& list, uint64_t start, uint64_t end) {
  // A start above the end covers nothing (counting end - start + 1 would wrap).
  if (start > end) return;
  for (;;) {
    uint64_t size = 1;
    int prefix = 32;
    const uint64_t count = end - start + 1;
    // Each pass takes the largest block that is aligned at start and fits the remaining count, so
    // 10..20 gives 10/31, 12/30, 16/30 and 20/32.
    if (start % 2 == 0 && count >= 2) {
      size = 2;
      prefix = 31;
      while (start % (2 * size) == 0 && 2 * size <= count) {
        size *= 2;
        --prefix;
      }
    }
    list.emplace_back(static_cast<uint32_t>(start), prefix);
    // Stopping once a block reaches end means start is never moved past end.
    if (start + size > end) break;
    start += size;
  }
}

int HVIPKit::lengthFromMask(const std::string& mask) {
  if (mask == "255.255.255.255") return 32;
  if (mask == "0.0.0.0") return 0;
  const uint32_t v = ipv4FromString(mask);
  if (v == 0) return 0;
  return 32 - __builtin_ctz(v);
}

uint32_t HVIPKit::maskIPFromLength(int length) {
  if (length < 0) return 0;
  const int64_t ones = static_cast<int64_t>(0xFFFFFFFF00000000ull);
  // The high 32 bits are set, so the value is negative and the right shift brings ones in from the
  // left. Length 24 leaves 0xFFFFFF00 in the low 32 bits.
  return static_cast<uint32_t>(ones >> (length % 64));
}

std::string HVIPKit::maskFromLength(int length) {
  return ipv4FromLong(maskIPFromLength(length));
}

uint32_t HVIPKit::dstIPFromIPv4Packet(const uint8_t* packet, size_t length) {
  if (packet == nullptr || length < 20) return 0;
  // Bytes 16 to 19 of an IPv4 header hold the destination address; the version field is not
  // checked.
  return FromBytes(packet + 16);
}

std::vector<std::string> HVIPKit::systemResolvers() {
  std::vector<std::string> out;
  const std::string joined = HVNetDNS::GetResolves();
  size_t begin = 0;
  while (begin < joined.size()) {
    size_t comma = joined.find(',', begin);
    if (comma == std::string::npos) comma = joined.size();
    // Empty pieces between commas are skipped, so "a,,b," gives a and b.
    if (comma > begin) out.push_back(joined.substr(begin, comma - begin));
    begin = comma + 1;
  }
  return out;
}
