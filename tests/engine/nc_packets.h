#pragma once
// IP packets for the full tunnel's tests, built and checked here independently of the core's
// packet code: IPv4/IPv6 with UDP or TCP, DNS queries and answers, and a checksum check.

#include <arpa/inet.h>

#include <cstdint>
#include <string>

namespace hvtest::pkt {

inline void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = char(v >> 8);
  s[at + 1] = char(v & 0xFF);
}
inline uint16_t Get16(const std::string& s, size_t at) {
  return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}
inline std::string Be16(uint16_t v) {
  return std::string{char(v >> 8), char(v & 0xFF)};
}

// One's complement sum of the bytes (big-endian words), not yet folded.
inline uint32_t Sum(const std::string& s, size_t from, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += Get16(s, from + i);
  if (len % 2 == 1) sum += uint32_t(uint8_t(s[from + len - 1])) << 8;
  return sum;
}
inline uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum & 0xFFFF);
}

inline std::string Addr(const char* text, int family) {
  std::string out(family == AF_INET6 ? 16 : 4, '\0');
  inet_pton(family, text, out.data());
  return out;
}

// The transport checksum field of a UDP (17) or TCP (6) segment, computed over the pseudo header.
inline size_t ChecksumAt(uint8_t proto) {
  return proto == 6 ? 16 : 6;
}

// Writes the UDP or TCP checksum of segment over the pseudo header whose addresses sum to
// address_sum; other protocols are left as they are.
inline void SealSegment(std::string& segment, uint8_t proto, uint32_t address_sum) {
  if (proto != 6 && proto != 17) return;
  const size_t at = ChecksumAt(proto);
  Put16(segment, at, 0);
  const uint32_t pseudo = address_sum + proto + uint32_t(segment.size());
  uint16_t c = Fold(Sum(segment, 0, segment.size(), pseudo));
  if (proto == 17 && c == 0) c = 0xFFFF;
  Put16(segment, at, c);
}

inline std::string Ipv4(uint8_t proto, const char* src, const char* dst, std::string segment,
                        uint16_t ident = 0x1234) {
  std::string ip(20, '\0');
  ip[0] = 0x45;
  Put16(ip, 2, uint16_t(20 + segment.size()));
  Put16(ip, 4, ident);
  ip[8] = 64;
  ip[9] = char(proto);
  ip.replace(12, 4, Addr(src, AF_INET));
  ip.replace(16, 4, Addr(dst, AF_INET));
  Put16(ip, 10, Fold(Sum(ip, 0, 20)));
  SealSegment(segment, proto, Sum(ip, 12, 8));
  return ip + segment;
}

inline std::string Ipv6(uint8_t proto, const char* src, const char* dst, std::string segment) {
  std::string ip(40, '\0');
  ip[0] = 0x60;
  Put16(ip, 4, uint16_t(segment.size()));
  ip[6] = char(proto);
  ip[7] = 64;
  ip.replace(8, 16, Addr(src, AF_INET6));
  ip.replace(24, 16, Addr(dst, AF_INET6));
  SealSegment(segment, proto, Sum(ip, 8, 32));
  return ip + segment;
}

inline std::string Udp(uint16_t sport, uint16_t dport, const std::string& payload) {
  return Be16(sport) + Be16(dport) + Be16(uint16_t(8 + payload.size())) + Be16(0) + payload;
}

// A TCP header without options (flags: 0x02 SYN, 0x10 ACK, ...).
inline std::string Tcp(uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq = 1000) {
  std::string t(20, '\0');
  Put16(t, 0, sport);
  Put16(t, 2, dport);
  Put16(t, 4, uint16_t(seq >> 16));
  Put16(t, 6, uint16_t(seq));
  t[12] = 0x50;
  t[13] = char(flags);
  Put16(t, 14, 65535);
  return t;
}

inline std::string DnsName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += char(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + std::string(1, '\0');
}

inline std::string DnsQuery(uint16_t id, const std::string& name, uint16_t qtype,
                            uint16_t qclass = 1) {
  return Be16(id) + Be16(0x0100) + Be16(1) + Be16(0) + Be16(0) + Be16(0) + DnsName(name) +
         Be16(qtype) + Be16(qclass);
}

// A recursive server's answer with one A record (flags 0x8180: no authoritative mark).
inline std::string DnsAnswerA(uint16_t id, const std::string& name, const char* ipv4,
                              uint16_t qtype = 1) {
  return Be16(id) + Be16(0x8180) + Be16(1) + Be16(1) + Be16(0) + Be16(0) + DnsName(name) +
         Be16(qtype) + Be16(1) + Be16(0xC00C) + Be16(1) + Be16(1) + std::string("\0\0\0\x3c", 4) +
         Be16(4) + Addr(ipv4, AF_INET);
}

// Whether the IPv4 header checksum and the UDP/TCP checksum (IPv4 or IPv6) are right.
inline bool ChecksumsValid(const std::string& p) {
  if (p.size() < 20) return false;
  const int version = uint8_t(p[0]) >> 4;
  if (version == 4) {
    const size_t hl = size_t(p[0] & 0x0F) * 4;
    const size_t total = Get16(p, 2);
    if (total > p.size() || Fold(Sum(p, 0, hl)) != 0) return false;
    const uint8_t proto = uint8_t(p[9]);
    if (proto != 6 && proto != 17) return true;
    const uint32_t pseudo = Sum(p, 12, 8) + proto + uint32_t(total - hl);
    return Fold(Sum(p, hl, total - hl, pseudo)) == 0;
  }
  if (version == 6 && p.size() >= 40) {
    const size_t len = Get16(p, 4);
    const uint8_t proto = uint8_t(p[6]);
    if (40 + len > p.size()) return false;
    if (proto != 6 && proto != 17) return true;
    const uint32_t pseudo = Sum(p, 8, 32) + proto + uint32_t(len);
    return Fold(Sum(p, 40, len, pseudo)) == 0;
  }
  return false;
}

}  // namespace hvtest::pkt
