#pragma once
// Stateless operations on IPv4 and IPv6 addresses: text and numbers, masks and prefixes,
// CIDR blocks of a range, name resolution and the system's DNS servers. IPv4 numbers are
// unsigned 32-bit values in host byte order. Text that cannot be parsed gives 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/kits/hv_ip_model.h"

class HVIPKit {
 public:
  // The first IPv4 address the host resolves to (or the embedded address of the first
  // IPv4-mapped IPv6 answer); 0 on failure. Blocks while the resolver works.
  static uint32_t ipv4FromHost(const std::optional<std::string>& host);
  // Every address the name resolves to, as numeric text; empty on failure. Blocks.
  static std::vector<std::string> ipaddrsByName(const std::string& name);
  // ipaddrsByName, with ipv4_only filtered through ipv4OnlyAddresses.
  static std::vector<std::string> addrByNameIpv4Only(const std::string& name, bool ipv4_only);
  // Keeps IPv4 texts, and the IPv4 part of "::ffff:a.b.c.d" texts; drops the rest.
  static std::vector<std::string> ipv4OnlyAddresses(const std::vector<std::string>& list);

  // IPv4 text to number; IPv6 text to its first 32 bits, except that an IPv4-mapped address
  // gives the embedded address and another address whose first 32 bits are zero gives 0.
  static uint32_t ipv4FromString(const std::optional<std::string>& text);
  // "%d.%d.%d.%d".
  static std::string ipv4FromLong(uint32_t ip);
  // The last address of network/bits as a dotted quad (bits <= 0: all ones).
  static std::string ipv4EndFromNetworkBits(const std::string& network, int bits);
  // AF_INET or AF_INET6 for an address text of that family; 0 otherwise.
  static int validateIpAddress(const std::optional<std::string>& text);
  // The last address of the IPv6 prefix, in the system's text form (unparsable text is ::).
  static std::string ipv6FromNetworkPrefixLength(const std::string& network, int prefix);
  // Compares 16-byte addresses byte by byte: -1, 0 or 1.
  static int ipv6CompareIp2(const uint8_t ip1[16], const uint8_t ip2[16]);
  // Appends the CIDR blocks that cover start..end in order; nothing when start > end.
  static void rangeToCIDR4StartEnd(std::vector<HVIPCIDR4>& list, uint64_t start, uint64_t end);
  // Prefix length of a dotted-quad mask: 32 minus its trailing zero bits (0 for 0 or junk).
  static int lengthFromMask(const std::string& mask);
  // The mask of a prefix length: lengths are taken modulo 64 (32..63 are all ones, 64 is 0
  // again); a negative length gives 0.
  static uint32_t maskIPFromLength(int length);
  static std::string maskFromLength(int length);
  static uint32_t startIPFromNetworkMask(uint32_t network, uint32_t mask) { return network & mask; }
  static uint32_t endIPFromNetworkMask(uint32_t network, uint32_t mask) { return network | ~mask; }
  // Destination address of an IPv4 packet; 0 when it holds fewer than 20 bytes.
  static uint32_t dstIPFromIPv4Packet(const uint8_t* packet, size_t length);
  // The system's DNS servers as numeric texts.
  static std::vector<std::string> systemResolvers();
};
