#pragma once
// The gateway's service descriptions as range tables: a server text (host name or address), an
// address list and a port list, all plain texts. Lists are split at '|', ';' and ','; empty
// items are skipped and items are not trimmed. Parsers never fail as a whole: an unreadable
// address item is logged and skipped, an unreadable port item ends up as a dropped range.

#include <cstdint>
#include <string>
#include <vector>

#include "core/net/hv_ip_table.h"
#include "core/net/hv_net_addr.h"

// Fixed-size copies (at most 16 entries; slots beyond count are zero) kept inside policy entries.
struct HV_IP_RANGE4_ARRAY {
  uint32_t count;
  HV_IP_RANGE4 ranges[16];
};
struct HV_IP_RANGE6_ARRAY {
  uint32_t count;
  HV_IP_RANGE6 ranges[16];
};
struct HV_PORT_RANGE_ARRAY {
  uint32_t count;
  HV_PORT_RANGE ranges[16];
};

class HVVpnAddrUtil {
 public:
  // Returns the host part of the server text and appends the ranges of the network list
  // ("any"/"*" for everything) to the arrays, normalized; out (when given) gets the first
  // address. A server text of "any" fills both whole spaces without reading the list; one
  // holding '/' gives an empty result and adds nothing. want_address is accepted for callers
  // and has no effect.
  static std::string ParseIP(std::vector<HV_IP_RANGE4>& ipv4, std::vector<HV_IP_RANGE6>& ipv6,
                             const char* server, const char* networks, bool want_address,
                             HV_IP_ADDR* out);
  // Replaces the table's content with the normalized ports of the list ("any", "*", "NA",
  // "80", "80-90", "tcp:22"; "icmp:..." gives all ports only when icmp_all).
  static void ParsePort(HVPortTable& table, const char* ports, bool icmp_all);

  // Clear the record, copy the first min(n, 16) entries; the rest is dropped silently.
  static void ToIPv4Array(const std::vector<HV_IP_RANGE4>& in, HV_IP_RANGE4_ARRAY* out);
  static void ToIPv6Array(const std::vector<HV_IP_RANGE6>& in, HV_IP_RANGE6_ARRAY* out);
  static void ToPortArray(const HVPortTable& in, HV_PORT_RANGE_ARRAY* out);

  // One text per entry: "a.b.c.d" or "a.b.c.d-e.f.g.h"; inet_ntop or "x-y"; "80" or "80-90".
  static std::vector<std::string> IPv4ToText(const std::vector<HV_IP_RANGE4>& in);
  static std::vector<std::string> IPv6ToText(const std::vector<HV_IP_RANGE6>& in);
  static std::vector<std::string> PortToText(const std::vector<HV_PORT_RANGE>& in);
};

// One address-list item: "a-b", "a/mask", "a/prefix", "name@a" or "a". The record is cleared
// first; IPv4 "a/p" is masked, IPv6 "a/p" keeps the address as written as its start.
bool hv_ipv4_range_parse(HV_IP_RANGE4* out, const char* item);
bool hv_ipv6_range_parse(HV_IP_RANGE6* out, const char* item);
