#pragma once
// Turns the gateway's textual definitions into address and port data: the internet-blocking
// exception list, a service's server name / address list / type-port text, and a subnet with
// its mask.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/kits/hv_ip_model.h"
#include "core/runtime/hv_json.h"

class HVVPNMsgKit {
 public:
  // blockingBlackListFromStringSplitter with the splitter "|".
  static HVIPPool4::RangeList blockingBlackListFromString(const std::string& text);
  // Each piece is a network ("a.b.c.d/mask", the mask dotted or a prefix length), a range
  // ("a.b.c.d-e.f.g.h") or one address; a piece whose addresses do not parse adds nothing. The
  // ranges come back merged and sorted by start.
  static HVIPPool4::RangeList blockingBlackListFromStringSplitter(const std::string& text,
                                                                  const std::string& splitter);

  // The address-information dictionary of a service definition (keys "hostname",
  // "ipv4_start", "ipv4_end", "ipv6_start", "ipv6_end", "port_start", "port_end",
  // "port_range_arr"); access 1 marks a full-tunnel service.
  static HVJSON parseServernameServeripTypeportAccess(const std::optional<std::string>& servername,
                                                      const std::optional<std::string>& serverip,
                                                      const std::optional<std::string>& typeport,
                                                      int64_t access);
  // Writes "ipv4_start"/"ipv4_end" or "ipv6_start"/"ipv6_end" for network/mask into info (an
  // object; anything else is left alone). The start is the network text unchanged.
  static void parseNetworkMaskToAddrInfo(const std::string& network, const std::string& mask,
                                         HVJSON& info);
  // "T:80,U:53-54,I:0,any": sorted by protocol, from, to and merged. "any" (or "ANY") anywhere
  // gives the one range 0-65535 of protocol 0, as does an ICMP piece of a full-tunnel service.
  static std::vector<HVPortRange> servicePortFromStringIsNC(const std::optional<std::string>& text,
                                                            bool is_nc);
  // Merges sorted ranges of one protocol that overlap or touch, in place.
  static void cleanupPorts(std::vector<HVPortRange>& ports);
  // The range of subnet/mask as texts: the mask is a prefix length when it is all digits, else
  // a dotted netmask; an IPv6 subnet takes the mask's integer value as its prefix length.
  static HVIPRange parseSubnetMask(const std::string& subnet, const std::string& mask);
};
