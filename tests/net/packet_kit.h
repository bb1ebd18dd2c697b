#pragma once
// Test packets written field by field, with a plain big-endian RFC 1071 checksum, so that the
// packet code under test is checked against something that shares none of its code.

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace hvtest {

using Bytes = std::vector<uint8_t>;

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v >> 16));
  Put16(p + 2, uint16_t(v));
}
inline uint16_t Get16(const uint8_t* p) {
  return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t Get32(const uint8_t* p) {
  return (uint32_t(Get16(p)) << 16) | Get16(p + 2);
}

inline uint16_t RefChecksum(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += Get16(p + i);
  if (n % 2 != 0) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

inline uint32_t Pseudo4(const uint8_t* ip, uint8_t proto, size_t len) {
  uint32_t sum = 0;
  for (int i = 12; i < 20; i += 2) sum += Get16(ip + i);
  return sum + proto + uint32_t(len);
}
inline uint32_t Pseudo6(const uint8_t* ip) {
  uint32_t sum = 0;
  for (int i = 8; i < 40; i += 2) sum += Get16(ip + i);
  return sum + Get16(ip + 4) + ip[6];
}

inline sockaddr_in Sin(const char* a, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, a, &s.sin_addr);
  return s;
}
inline sockaddr_in6 Sin6(const char* a, uint16_t port) {
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  s.sin6_port = htons(port);
  inet_pton(AF_INET6, a, &s.sin6_addr);
  return s;
}

// Offset of the transport checksum, or 0 when the protocol has none we check.
inline size_t ChecksumAt(uint8_t proto) {
  return proto == 6 ? 16 : proto == 17 ? 6 : (proto == 1 || proto == 58) ? 2 : 0;
}

// Recomputes the header and transport checksums of an IPv4 packet (IHL and lengths trusted).
inline void FixIPv4(Bytes& p) {
  size_t hdr = (p[0] & 0x0F) * 4;
  size_t total = Get16(&p[2]);
  Put16(&p[10], 0);
  Put16(&p[10], RefChecksum(p.data(), hdr, 0));
  size_t at = ChecksumAt(p[9]);
  if (at == 0 || total - hdr < at + 2) return;
  uint8_t* t = &p[hdr];
  Put16(t + at, 0);
  uint32_t init = p[9] == 1 ? 0 : Pseudo4(p.data(), p[9], total - hdr);
  uint16_t sum = RefChecksum(t, total - hdr, init);
  if (p[9] == 17 && sum == 0) sum = 0xFFFF;
  Put16(t + at, sum);
}

inline void FixIPv6(Bytes& p) {
  size_t at = ChecksumAt(p[6]);
  size_t len = Get16(&p[4]);
  if (at == 0 || len < at + 2) return;
  Put16(&p[40 + at], 0);
  uint16_t sum = RefChecksum(&p[40], len, Pseudo6(p.data()));
  if (p[6] == 17 && sum == 0) sum = 0xFFFF;
  Put16(&p[40 + at], sum);
}

inline bool VerifyIPv4(const Bytes& p) {
  size_t hdr = (p[0] & 0x0F) * 4;
  size_t total = Get16(&p[2]);
  if (RefChecksum(p.data(), hdr, 0) != 0) return false;
  size_t at = ChecksumAt(p[9]);
  if (at == 0) return true;
  uint32_t init = p[9] == 1 ? 0 : Pseudo4(p.data(), p[9], total - hdr);
  if (p[9] == 17 && Get16(&p[hdr + 6]) == 0) return false;  // we always send one
  return RefChecksum(&p[hdr], total - hdr, init) == 0;
}

inline bool VerifyIPv6(const Bytes& p) {
  size_t at = ChecksumAt(p[6]);
  if (at == 0) return true;
  if (p[6] == 17 && Get16(&p[46]) == 0) return false;
  return RefChecksum(&p[40], Get16(&p[4]), Pseudo6(p.data())) == 0;
}

// IPv4 header (with ip_options zero bytes of options) + the transport bytes, checksums right.
inline Bytes Ip4(const char* src, const char* dst, uint8_t proto, const Bytes& transport,
                 size_t ip_options) {
  size_t hdr = 20 + ip_options;
  Bytes p(hdr, 0);
  p[0] = uint8_t(0x40 | (hdr / 4));
  Put16(&p[2], uint16_t(hdr + transport.size()));
  Put16(&p[4], 0x4242);
  p[8] = 64;
  p[9] = proto;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  for (size_t i = 20; i < hdr; ++i) p[i] = 1;  // NOP options
  p.insert(p.end(), transport.begin(), transport.end());
  FixIPv4(p);
  return p;
}

inline Bytes Ip6(const char* src, const char* dst, uint8_t next, const Bytes& payload) {
  Bytes p(40, 0);
  p[0] = 0x60;
  Put16(&p[4], uint16_t(payload.size()));
  p[6] = next;
  p[7] = 64;
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  p.insert(p.end(), payload.begin(), payload.end());
  FixIPv6(p);
  return p;
}

inline Bytes TcpSegment(uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack,
                        size_t options, size_t payload) {
  size_t hdr = 20 + (options + 3) / 4 * 4;
  Bytes t(hdr + payload, 0);
  Put16(&t[0], sport);
  Put16(&t[2], dport);
  Put32(&t[4], seq);
  Put32(&t[8], ack);
  t[12] = uint8_t((hdr / 4) << 4);
  t[13] = flags;
  Put16(&t[14], 64240);
  for (size_t i = 20; i < hdr; ++i) t[i] = 1;
  for (size_t i = 0; i < payload; ++i) t[hdr + i] = uint8_t('a' + i % 26);
  return t;
}

inline Bytes Tcp4(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                  uint32_t seq, uint32_t ack, size_t options, size_t payload,
                  size_t ip_options = 0) {
  return Ip4(src, dst, 6, TcpSegment(sport, dport, flags, seq, ack, options, payload), ip_options);
}
inline Bytes Tcp6(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint8_t flags,
                  uint32_t seq, uint32_t ack, size_t options, size_t payload) {
  return Ip6(src, dst, 6, TcpSegment(sport, dport, flags, seq, ack, options, payload));
}

inline Bytes UdpDatagram(uint16_t sport, uint16_t dport, const Bytes& payload) {
  Bytes t(8, 0);
  Put16(&t[0], sport);
  Put16(&t[2], dport);
  Put16(&t[4], uint16_t(8 + payload.size()));
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}
inline Bytes Udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                  const Bytes& payload, size_t ip_options) {
  return Ip4(src, dst, 17, UdpDatagram(sport, dport, payload), ip_options);
}
inline Bytes Udp6(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                  const Bytes& payload) {
  return Ip6(src, dst, 17, UdpDatagram(sport, dport, payload));
}

inline Bytes EchoMessage(uint8_t type, uint16_t id, const Bytes& payload) {
  Bytes t(8, 0);
  t[0] = type;
  Put16(&t[4], id);
  Put16(&t[6], 1);
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}
inline Bytes Icmp4Echo(const char* src, const char* dst, uint16_t id, const Bytes& payload) {
  return Ip4(src, dst, 1, EchoMessage(8, id, payload), 0);
}
inline Bytes Icmp6Echo(const char* src, const char* dst, uint16_t id, const Bytes& payload) {
  return Ip6(src, dst, 58, EchoMessage(128, id, payload));
}

}  // namespace hvtest
