#pragma once
// Raw IP packet work for the full tunnel: flow keys, address and port translation with
// recomputed IP/TCP/UDP/ICMP checksums, UDP packet builders and TCP resets. Everything works in
// place on caller-owned buffers, allocates nothing and keeps no state. Every function is given
// the bytes it may touch and refuses (flow key cleared, packet unchanged, result 0) a packet too
// short or inconsistent for the headers it reads.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "core/net/hv_net_addr.h"

// The flow key of one packet. ICMPv6 (58) is stored as protocol 1 so ICMP of both versions has
// one code. Ports (host order) are filled for TCP and UDP only.
struct HV_IP_QUINTUPLE {
  uint8_t version;         // 4, 6, or 0 when not an IP packet we could read
  uint8_t protocol;        // IPv4 protocol / IPv6 next header
  uint8_t tcp_flags;       // TCP byte 13, else 0
  uint16_t header_length;  // IPv4: IHL * 4; IPv6: 40
  HV_PEER_ADDR source;
  HV_PEER_ADDR destination;
};

class HVNetNAT {
 public:
  // Fills the flow key of the IP packet at data + offset (data holds length bytes). A packet
  // cut short (IPv4 IHL below 5, total length beyond the bytes, a TCP header below 20 or a UDP
  // header below 8 bytes) leaves the key cleared.
  static void ParseQuintuple(HV_IP_QUINTUPLE* q, const uint8_t* data, size_t length, size_t offset);

  // Rewrites addresses and non-zero ports (network order, from the socket addresses; null
  // keeps the packet's) and recomputes the header and TCP/UDP/ICMP checksums.
  static void IPv4Translate(uint8_t* packet, size_t length, const sockaddr_in* source,
                            const sockaddr_in* destination);
  static void IPv6Translate(uint8_t* packet, size_t length, const sockaddr_in6* source,
                            const sockaddr_in6* destination);

  // A complete IPv4 + UDP packet (addresses and ports in network order, identification stored
  // as given). The payload is copied unless null (already at out + 28). Returns the total
  // length, or 0 when it would not fit capacity or 65535 bytes.
  static uint16_t BuildIPv4UdpPacket(uint8_t* out, size_t capacity, uint16_t identification,
                                     const uint8_t* payload, size_t payload_length,
                                     uint32_t source_addr, uint16_t source_port,
                                     uint32_t destination_addr, uint16_t destination_port);
  // A complete IPv6 + UDP packet (payload at out + 48 when null). Returns the total length or 0.
  static uint16_t BuildIPv6UdpPacket(uint8_t* out, size_t capacity, const uint8_t* payload,
                                     size_t payload_length, const sockaddr_in6* source,
                                     const sockaddr_in6* destination);

  // Turns a received TCP packet (length bytes, flow key q) into the reset that answers it, in
  // place, addressed back to its sender and translated with the given reply-direction socket
  // addresses (null or port 0: the swapped addresses and ports of the packet). Returns the new
  // length (IP header + 20), or 0 when the packet is not a readable TCP packet of q's family.
  static size_t MakeTcpReset(uint8_t* packet, size_t length, const HV_IP_QUINTUPLE* q,
                             const sockaddr* source, const sockaddr* destination);

  // Internet checksum (RFC 1071) of count bytes with an initial partial sum, words summed as
  // they lie in memory (so the result is stored as is).
  static uint16_t Checksum(const void* data, size_t count, uint32_t initial);
  // Partial sum of the IPv6 pseudo header (addresses, payload length, next header) of a packet
  // of at least 40 bytes.
  static uint32_t IPv6PseudoHeaderSum(const uint8_t* packet);
  // Partial sum of an IPv4 pseudo header: address words as in memory, the protocol word as in
  // memory, and length in host order.
  static uint32_t PseudoHeaderSum(uint32_t source, uint32_t destination, uint16_t length,
                                  uint16_t protocol_word);
  // Lowers the MSS option of an IPv4 TCP SYN to mss (host order) when it is above it; only a
  // well-formed MSS option (kind 2, length 4) as the first option is rewritten. Returns 0.
  static int OptimizeTcpMss(uint8_t* packet, size_t length, uint16_t mss);
};
