/*
 * Reads and rewrites IPv4 and IPv6 packets in place for address translation. ParseQuintuple
 * extracts addresses, ports, protocol and TCP flags. IPv4Translate and IPv6Translate overwrite
 * source and destination and recompute the checksums the change touches. The Build* functions
 * write whole new UDP packets, and MakeTcpReset turns a received TCP segment into a reset back to
 * its sender through the Translate functions. OptimizeTcpMss lowers the MSS of IPv4 SYNs. Every
 * checksum goes through Checksum, which sums words in memory order, so fields placed with memcpy
 * or st16 keep the sums right on either byte order.
 */
#include "core/net/hv_net_nat.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_endian.h"

namespace {

constexpr uint8_t kProtoICMP = 1;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kProtoICMPv6 = 58;
constexpr size_t kIPv6HeaderLen = 40;
constexpr size_t kTcpHeaderLen = 20;
constexpr size_t kUdpHeaderLen = 8;

// A word as it lies in memory.
uint16_t ld16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
void st16(uint8_t* p, uint16_t v) {
  memcpy(p, &v, 2);
}

// A memory word made of two bytes, so pseudo-header fields sum like the packet's own words.
uint16_t word_of(uint8_t first, uint8_t second) {
  const uint8_t b[2] = {first, second};
  return ld16(b);
}

// The transport part a translation rewrites must hold the fields it writes.
size_t min_transport_len(uint8_t protocol) {
  switch (protocol) {
    case kProtoTCP:
      return kTcpHeaderLen;
    case kProtoUDP:
      return kUdpHeaderLen;
    case kProtoICMP:
    case kProtoICMPv6:
      return 4;
    default:
      return 0;
  }
}

// UDP sends a computed 0 as all ones: 0 means "no checksum".
uint16_t udp_sum(uint16_t sum) {
  return sum == 0 ? 0xFFFF : sum;
}

uint32_t ipv4_pseudo_sum(const uint8_t* ip, uint8_t protocol, size_t transport_len) {
  // Bytes 12 to 19 hold the source and destination addresses, which are summed as four words.
  uint32_t sum = uint32_t(ld16(ip + 12)) + ld16(ip + 14) + ld16(ip + 16) + ld16(ip + 18);
  sum += word_of(0, protocol);
  // The length goes in as big-endian bytes, matching the other memory-order words.
  sum += word_of(uint8_t(transport_len >> 8), uint8_t(transport_len));
  return sum;
}

// Recomputes the transport checksum of an IPv4 packet (header already validated).
void ipv4_transport_checksum(uint8_t* p, size_t hdr, size_t transport_len, uint8_t protocol) {
  uint8_t* t = p + hdr;
  if (protocol == kProtoTCP || protocol == kProtoUDP) {
    // The TCP checksum sits at offset 16 and the UDP checksum at 6. It is zeroed before summing so
    // the old value is not counted.
    const size_t at = protocol == kProtoTCP ? 16 : 6;
    st16(t + at, 0);
    uint16_t sum =
        HVNetNAT::Checksum(t, transport_len, ipv4_pseudo_sum(p, protocol, transport_len));
    st16(t + at, protocol == kProtoUDP ? udp_sum(sum) : sum);
  } else if (protocol == kProtoICMP) {
    st16(t + 2, 0);
    // ICMP over IPv4 is summed without a pseudo-header.
    st16(t + 2, HVNetNAT::Checksum(t, transport_len, 0));
  }
}

// Header length and total length of a well-formed IPv4 packet within length bytes, or false.
bool ipv4_bounds(const uint8_t* p, size_t length, size_t* hdr, size_t* total) {
  // The header length is IHL times 4 (IHL 5 gives 20). The total length from bytes 2 and 3 must
  // cover the header and fit in length.
  if (length < 20 || (p[0] >> 4) != 4) return false;
  *hdr = size_t(p[0] & 0x0F) * 4;
  *total = hv_be16_get(p + 2);
  return *hdr >= 20 && *total >= *hdr && *total <= length;
}

}  // namespace

uint16_t HVNetNAT::Checksum(const void* data, size_t count, uint32_t initial) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t sum = initial;
  // Adding the two 32-bit halves of each 8-byte chunk into a 64-bit sum keeps the one's-complement
  // sum; the folding below reduces it to 16 bits.
  while (count >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    sum += (w & 0xFFFFFFFFu) + (w >> 32);
    p += 8;
    count -= 8;
  }
  while (count >= 2) {
    sum += ld16(p);
    p += 2;
    count -= 2;
  }
  // An odd last byte is summed as if padded with a zero byte.
  if (count == 1) sum += word_of(p[0], 0);
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum & 0xFFFF);
}

uint32_t HVNetNAT::IPv6PseudoHeaderSum(const uint8_t* packet) {
  uint32_t sum = 0;
  // This sums the source and destination addresses at bytes 8 to 39.
  for (int i = 8; i < 40; i += 2) sum += ld16(packet + i);
  // The payload-length word already lies big-endian in the packet. The upper half of the
  // pseudo-header's 32-bit length is zero and adds nothing.
  sum += ld16(packet + 4);
  sum += word_of(0, packet[6]);
  return sum;
}

uint32_t HVNetNAT::PseudoHeaderSum(uint32_t source, uint32_t destination, uint16_t length,
                                   uint16_t protocol_word) {
  // Each address is split into its two 16-bit halves, and the length is converted with htons so it
  // sums like a memory word. protocol_word is added exactly as the caller gives it.
  return (source & 0xFFFF) + (source >> 16) + (destination & 0xFFFF) + (destination >> 16) +
         protocol_word + htons(length);
}

void HVNetNAT::ParseQuintuple(HV_IP_QUINTUPLE* q, const uint8_t* data, size_t length,
                              size_t offset) {
  // Every early return leaves the record zeroed, with version 0.
  memset(q, 0, sizeof(*q));
  if (data == nullptr || offset >= length) return;
  const uint8_t* p = data + offset;
  const size_t avail = length - offset;
  const int version = p[0] >> 4;
  uint8_t protocol = 0;
  size_t hdr = 0;
  size_t transport_len = 0;
  if (version == 6) {
    if (avail < kIPv6HeaderLen) return;
    transport_len = hv_be16_get(p + 4);
    // The declared payload must fit in the bytes after offset.
    if (kIPv6HeaderLen + transport_len > avail) return;
    hdr = kIPv6HeaderLen;
    protocol = p[6];
  } else if (version == 4) {
    size_t total = 0;
    if (!ipv4_bounds(p, avail, &hdr, &total)) return;
    transport_len = total - hdr;
    protocol = p[9];
  } else {
    return;
  }
  // A TCP or UDP packet too short for its header is rejected as a whole; the record stays cleared.
  if ((protocol == kProtoTCP && transport_len < kTcpHeaderLen) ||
      (protocol == kProtoUDP && transport_len < kUdpHeaderLen)) {
    return;
  }
  q->version = uint8_t(version);
  q->header_length = uint16_t(hdr);
  // ICMPv6 is reported as protocol 1, so callers see one ICMP value for both families.
  q->protocol = protocol == kProtoICMPv6 && version == 6 ? kProtoICMP : protocol;
  if (version == 6) {
    q->source.ip.family = AF_INET6;
    q->destination.ip.family = AF_INET6;
    memcpy(q->source.ip.addr.ipv6, p + 8, 16);
    memcpy(q->destination.ip.addr.ipv6, p + 24, 16);
  } else {
    q->source.ip.family = AF_INET;
    q->destination.ip.family = AF_INET;
    q->source.ip.addr.ipv4 = hv_be32_get(p + 12);
    q->destination.ip.addr.ipv4 = hv_be32_get(p + 16);
  }
  // IPv6 extension headers are not followed: such packets keep ports 0.
  if (protocol == kProtoTCP || protocol == kProtoUDP) {
    q->source.port = hv_be16_get(p + hdr);
    q->destination.port = hv_be16_get(p + hdr + 2);
    // Byte 13 of the TCP header holds the flags.
    if (protocol == kProtoTCP) q->tcp_flags = p[hdr + 13];
  }
}

void HVNetNAT::IPv4Translate(uint8_t* packet, size_t length, const sockaddr_in* source,
                             const sockaddr_in* destination) {
  static const char kName[] = "HVNetNAT::IPv4Translate";
  if (packet == nullptr || length < 20) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV, "%s failed: the data is too few, needs %d by only %d",
               kName, 20, int(length));
    return;
  }
  // The fields are read before validation; each check below logs at debug level and leaves the
  // packet untouched.
  const size_t total = hv_be16_get(packet + 2);
  const size_t hdr = size_t(packet[0] & 0x0F) * 4;
  if (total > length) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV, "%s failed: total_len %d is over the input length %d",
               kName, int(total), int(length));
    return;
  }
  if (hdr > length) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV,
               "%s failed: header length %d is over the input length %d", kName, int(hdr),
               int(length));
    return;
  }
  const uint8_t protocol = packet[9];
  // Validation requires version 4, a header of at least 20 bytes inside total, and enough
  // transport bytes for the fields to be rewritten.
  if ((packet[0] >> 4) != 4 || hdr < 20 || total < hdr ||
      total - hdr < min_transport_len(protocol)) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV,
               "%s failed: malformed packet (header length %d, total_len %d, protocol %d)", kName,
               int(hdr), int(total), int(protocol));
    return;
  }
  const bool ports = protocol == kProtoTCP || protocol == kProtoUDP;
  if (source != nullptr) {
    // Addresses and ports are copied as stored in the sockaddr (network order). A port of 0 keeps
    // the packet's own port.
    memcpy(packet + 12, &source->sin_addr.s_addr, 4);
    if (ports && source->sin_port != 0) memcpy(packet + hdr, &source->sin_port, 2);
  }
  if (destination != nullptr) {
    memcpy(packet + 16, &destination->sin_addr.s_addr, 4);
    if (ports && destination->sin_port != 0) memcpy(packet + hdr + 2, &destination->sin_port, 2);
  }
  // The header checksum is zeroed and then recomputed over all hdr bytes, options included.
  st16(packet + 10, 0);
  st16(packet + 10, Checksum(packet, hdr, 0));
  // The transport checksum covers total - hdr bytes, so bytes past the total length are left out.
  ipv4_transport_checksum(packet, hdr, total - hdr, protocol);
}

void HVNetNAT::IPv6Translate(uint8_t* packet, size_t length, const sockaddr_in6* source,
                             const sockaddr_in6* destination) {
  static const char kName[] = "HVNetNAT::IPv6Translate";
  // The payload length is read only when its bytes exist. Otherwise needed is just the fixed
  // 40-byte header, which length then fails.
  const size_t needed =
      packet != nullptr && length >= 6 ? kIPv6HeaderLen + hv_be16_get(packet + 4) : kIPv6HeaderLen;
  if (packet == nullptr || length < needed) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV, "%s failed: the data is too few, needs %d by only %d",
               kName, int(needed), int(length));
    return;
  }
  const uint8_t next = packet[6];
  const size_t payload = needed - kIPv6HeaderLen;
  if ((packet[0] >> 4) != 6 || payload < min_transport_len(next)) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV,
               "%s failed: malformed packet (payload length %d, next header %d)", kName,
               int(payload), int(next));
    return;
  }
  const bool ports = next == kProtoTCP || next == kProtoUDP;
  uint8_t* t = packet + kIPv6HeaderLen;
  if (source != nullptr) {
    memcpy(packet + 8, source->sin6_addr.s6_addr, 16);
    if (ports && source->sin6_port != 0) memcpy(t, &source->sin6_port, 2);
  }
  if (destination != nullptr) {
    memcpy(packet + 24, destination->sin6_addr.s6_addr, 16);
    if (ports && destination->sin6_port != 0) memcpy(t + 2, &destination->sin6_port, 2);
  }
  // For other next headers the addresses are still rewritten, but no transport checksum is
  // recomputed.
  size_t at = 0;
  if (next == kProtoTCP) {
    at = 16;
  } else if (next == kProtoUDP) {
    at = 6;
  } else if (next == kProtoICMPv6) {
    // Unlike ICMPv4, ICMPv6 carries its checksum over the pseudo-header too.
    at = 2;
  } else {
    return;
  }
  st16(t + at, 0);
  uint16_t sum = Checksum(t, payload, IPv6PseudoHeaderSum(packet));
  st16(t + at, next == kProtoUDP ? udp_sum(sum) : sum);
}

uint16_t HVNetNAT::BuildIPv4UdpPacket(uint8_t* out, size_t capacity, uint16_t identification,
                                      const uint8_t* payload, size_t payload_length,
                                      uint32_t source_addr, uint16_t source_port,
                                      uint32_t destination_addr, uint16_t destination_port) {
  // The total adds 20 bytes of IPv4 header and 8 of UDP header; 0 is returned when it exceeds
  // 65535 or the buffer.
  const size_t total = payload_length + 28;
  if (out == nullptr || total > 0xFFFF || total > capacity) return 0;
  out[0] = 0x45;
  out[1] = 0;
  hv_be16_put(out + 2, uint16_t(total));
  // The identification, addresses and ports are copied as memory bytes, so the caller passes them
  // in network order.
  memcpy(out + 4, &identification, 2);
  st16(out + 6, 0);
  // The TTL is 124, and the flags and fragment offset are 0.
  out[8] = 124;
  out[9] = kProtoUDP;
  st16(out + 10, 0);
  memcpy(out + 12, &source_addr, 4);
  memcpy(out + 16, &destination_addr, 4);
  st16(out + 10, Checksum(out, 20, 0));
  memcpy(out + 20, &source_port, 2);
  memcpy(out + 22, &destination_port, 2);
  hv_be16_put(out + 24, uint16_t(payload_length + 8));
  st16(out + 26, 0);
  // memmove allows the payload to lie already inside out, even overlapping offset 28.
  if (payload != nullptr && payload_length > 0) memmove(out + 28, payload, payload_length);
  st16(out + 26, udp_sum(Checksum(out + 20, payload_length + 8,
                                  ipv4_pseudo_sum(out, kProtoUDP, payload_length + 8))));
  return uint16_t(total);
}

uint16_t HVNetNAT::BuildIPv6UdpPacket(uint8_t* out, size_t capacity, const uint8_t* payload,
                                      size_t payload_length, const sockaddr_in6* source,
                                      const sockaddr_in6* destination) {
  // The total adds 40 bytes of IPv6 header and 8 of UDP header.
  const size_t total = payload_length + 48;
  if (out == nullptr || source == nullptr || destination == nullptr || total > 0xFFFF ||
      total > capacity) {
    return 0;
  }
  out[0] = 0x60;
  out[1] = out[2] = out[3] = 0;
  hv_be16_put(out + 4, uint16_t(payload_length + 8));
  out[6] = kProtoUDP;
  // The hop limit is 255, and the traffic class and flow label are zero.
  out[7] = 255;
  memcpy(out + 8, source->sin6_addr.s6_addr, 16);
  memcpy(out + 24, destination->sin6_addr.s6_addr, 16);
  memcpy(out + 40, &source->sin6_port, 2);
  memcpy(out + 42, &destination->sin6_port, 2);
  hv_be16_put(out + 44, uint16_t(payload_length + 8));
  st16(out + 46, 0);
  if (payload != nullptr && payload_length > 0) memmove(out + 48, payload, payload_length);
  st16(out + 46, udp_sum(Checksum(out + 40, payload_length + 8, IPv6PseudoHeaderSum(out))));
  return uint16_t(total);
}

size_t HVNetNAT::MakeTcpReset(uint8_t* packet, size_t length, const HV_IP_QUINTUPLE* q,
                              const sockaddr* source, const sockaddr* destination) {
  if (packet == nullptr || q == nullptr || length == 0) return 0;
  // The family comes from the quintuple, and the packet's version must agree with it.
  const int family = q->destination.ip.family;
  size_t ip_hdr = 0;       // header length of the reply
  size_t tcp_at = 0;       // where the received TCP header starts
  size_t segment_len = 0;  // received TCP header + payload
  if (family == AF_INET6) {
    if (length < kIPv6HeaderLen || (packet[0] >> 4) != 6 || packet[6] != kProtoTCP) return 0;
    segment_len = hv_be16_get(packet + 4);
    if (kIPv6HeaderLen + segment_len > length) return 0;
    ip_hdr = tcp_at = kIPv6HeaderLen;
  } else if (family == AF_INET) {
    size_t total = 0;
    if (!ipv4_bounds(packet, length, &tcp_at, &total) || packet[9] != kProtoTCP) return 0;
    segment_len = total - tcp_at;
    ip_hdr = 20;  // options of the received header are not echoed
  } else {
    return 0;
  }
  if (segment_len < kTcpHeaderLen) return 0;
  const uint8_t* in = packet + tcp_at;
  const size_t data_offset = size_t(in[12] >> 4) * 4;
  // The data offset must cover at least the fixed header and stay inside the segment.
  if (data_offset < kTcpHeaderLen || data_offset > segment_len) return 0;
  // A socket address of the other family is not read (it may be too short for this one).
  if (source != nullptr && source->sa_family != family) source = nullptr;
  if (destination != nullptr && destination->sa_family != family) destination = nullptr;
  const uint8_t flags = in[13];
  const uint32_t seq = hv_be32_get(in + 4);
  const uint32_t ack = hv_be32_get(in + 8);
  // SYN and FIN each occupy one sequence number. For example, 100 data bytes with FIN give SEG.LEN
  // 101.
  const uint32_t seg_len =
      uint32_t(segment_len - data_offset) + ((flags & 0x02) ? 1 : 0) + ((flags & 0x01) ? 1 : 0);

  // The reply goes back to the sender: swap addresses and ports first, so that null addresses
  // or port 0 from the caller still give a reset the sender matches to its connection.
  uint8_t tcp[kTcpHeaderLen];
  // The header is copied out before the packet is rebuilt. With IPv4 options the received header
  // starts after byte 20, where the reply's header is written.
  memcpy(tcp, in, kTcpHeaderLen);
  // This swaps the ports: the received destination port becomes the source port.
  memcpy(tcp, in + 2, 2);
  memcpy(tcp + 2, in, 2);
  // 0x10 is the ACK flag.
  if ((flags & 0x10) != 0) {
    // An acknowledging segment is answered <SEQ=SEG.ACK><CTL=RST>.
    hv_be32_put(tcp + 4, ack);
    hv_be32_put(tcp + 8, 0);
    tcp[13] = 0x04;
  } else {
    // Otherwise <SEQ=0><ACK=SEG.SEQ+SEG.LEN><CTL=RST,ACK>.
    hv_be32_put(tcp + 4, 0);
    hv_be32_put(tcp + 8, seq + seg_len);
    tcp[13] = 0x14;
  }
  // A data offset of 5 words drops all options. The window, checksum and urgent fields come from
  // the received header, and the checksum is recomputed in Translate.
  tcp[12] = 0x50;
  size_t new_len = ip_hdr + kTcpHeaderLen;
  if (family == AF_INET6) {
    uint8_t addr[16];
    memcpy(addr, packet + 8, 16);
    memcpy(packet + 8, packet + 24, 16);
    memcpy(packet + 24, addr, 16);
    // The payload length becomes just the 20-byte TCP header.
    hv_be16_put(packet + 4, uint16_t(kTcpHeaderLen));
    memcpy(packet + ip_hdr, tcp, kTcpHeaderLen);
    // Translate applies the caller's addresses and ports and recomputes the checksum even when
    // both are null.
    IPv6Translate(packet, new_len, reinterpret_cast<const sockaddr_in6*>(source),
                  reinterpret_cast<const sockaddr_in6*>(destination));
  } else {
    uint8_t addr[4];
    memcpy(addr, packet + 12, 4);
    memcpy(packet + 12, packet + 16, 4);
    memcpy(packet + 16, addr, 4);
    // Version 4 with IHL 5 and a new total length. The identification is zeroed, while the TTL and
    // protocol stay as received.
    packet[0] = 0x45;
    hv_be16_put(packet + 2, uint16_t(new_len));
    st16(packet + 4, 0);
    memcpy(packet + ip_hdr, tcp, kTcpHeaderLen);
    IPv4Translate(packet, new_len, reinterpret_cast<const sockaddr_in*>(source),
                  reinterpret_cast<const sockaddr_in*>(destination));
  }
  // The reply is 40 bytes for IPv4 and 60 for IPv6.
  return new_len;
}

int HVNetNAT::OptimizeTcpMss(uint8_t* packet, size_t length, uint16_t mss) {
  size_t hdr = 0;
  size_t total = 0;
  if (packet == nullptr || !ipv4_bounds(packet, length, &hdr, &total)) return 0;
  const size_t transport_len = total - hdr;
  // 24 bytes are the 20-byte TCP header plus the 4-byte MSS option; the packet must also be TCP.
  if (transport_len < 24 || packet[9] != kProtoTCP) return 0;
  uint8_t* t = packet + hdr;
  // Only SYN segments (flag 0x02) carry the MSS option.
  if ((t[13] & 0x02) == 0) return 0;
  // Only a well-formed MSS option in first place: kind 2, length 4, inside the TCP header.
  if ((t[12] >> 4) < 6 || t[20] != 2 || t[21] != 4) return 0;
  const uint16_t current = hv_be16_get(t + 22);
  // The MSS is only ever lowered; a value at or below mss stays, and the checksum is left alone.
  if (mss < current) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[net][nat] Optimizing TCP MSS: %d -> %d",
               int(current), int(mss));
    hv_be16_put(t + 22, mss);
    ipv4_transport_checksum(packet, hdr, transport_len, kProtoTCP);
  }
  // Every path returns 0, whether or not the MSS was changed.
  return 0;
}
