/*
 * Builds raw IPv4 and IPv6 packets that each carry one UDP datagram, with every checksum filled
 * in. ChecksumAdd sums big-endian 16-bit words into a 32-bit accumulator, ChecksumFold folds the
 * carries and complements the result, and Put16 writes big-endian fields. Udp4 and Udp6 start from
 * a zero-filled buffer and set the header fields. They then compute the UDP checksum over a
 * pseudo-header plus the UDP header and payload.
 */
#pragma once
// UDP datagrams in IPv4 and IPv6 packets with correct checksums, for the kernel's own stack
// behind a tunnel device to take them. Header only.

#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hvtest {

inline uint32_t ChecksumAdd(uint32_t sum, const uint8_t* data, size_t length) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  // An odd trailing byte counts as the high half of a zero-padded word. For example, the bytes 01
  // 02 03 add 0x0102 + 0x0300.
  if (length % 2 == 1) sum += uint32_t{data[length - 1]} << 8;
  return sum;
}

inline uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto result = static_cast<uint16_t>(~sum & 0xFFFF);
  // A computed zero is written as 0xFFFF, because a UDP checksum of zero means "none" in IPv4 and
  // is invalid in IPv6.
  return result == 0 ? 0xFFFF : result;
}

inline void Put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
  p[at] = static_cast<uint8_t>(v >> 8);
  p[at + 1] = static_cast<uint8_t>(v);
}

// An IPv4 packet holding a UDP datagram (IPv4 sources and destinations as text).
inline std::vector<uint8_t> Udp4(const std::string& src, const std::string& dst, uint16_t sport,
                                 uint16_t dport, const std::string& payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  Put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, src.c_str(), &p[12]);
  inet_pton(AF_INET, dst.c_str(), &p[16]);
  // The header checksum covers only the 20-byte header, and its own field at offset 10 is still
  // zero at this point.
  Put16(p, 10, ChecksumFold(ChecksumAdd(0, p.data(), 20)));
  Put16(p, 20, sport);
  Put16(p, 22, dport);
  Put16(p, 24, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  uint32_t sum = ChecksumAdd(0, &p[12], 8);
  // Pseudo-header: both addresses (8 bytes from offset 12), protocol 17 and the UDP length. With a
  // 6-byte payload this adds 17 + 14 = 31. The checksum field at 26 is still zero when it is
  // summed.
  sum += 17 + 8 + static_cast<uint32_t>(payload.size());
  Put16(p, 26, ChecksumFold(ChecksumAdd(sum, &p[20], 8 + payload.size())));
  return p;
}

// The same in IPv6.
inline std::vector<uint8_t> Udp6(const std::string& src, const std::string& dst, uint16_t sport,
                                 uint16_t dport, const std::string& payload) {
  const size_t udp = 8 + payload.size();
  std::vector<uint8_t> p(40 + udp);
  p[0] = 0x60;
  Put16(p, 4, static_cast<uint16_t>(udp));
  p[6] = 17;
  p[7] = 64;
  inet_pton(AF_INET6, src.c_str(), &p[8]);
  inet_pton(AF_INET6, dst.c_str(), &p[24]);
  Put16(p, 40, sport);
  Put16(p, 42, dport);
  Put16(p, 44, static_cast<uint16_t>(udp));
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  uint32_t sum = ChecksumAdd(0, &p[8], 32);
  // In IPv6 the pseudo-header takes both 16-byte addresses, the UDP length and next header 17.
  sum += static_cast<uint32_t>(udp) + 17;
  Put16(p, 46, ChecksumFold(ChecksumAdd(sum, &p[40], udp)));
  return p;
}

}  // namespace hvtest
