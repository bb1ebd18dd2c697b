#pragma once
// The route unit's records and the main routing table as the route code reads it: rows of the
// tunnel interfaces (utunN, but never utun0) and of the physical interfaces, the index maps that
// tell whether a network with a given mask is among them, and the four-part IPv4 network texts.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "platform/netlink/hv_netlink.h"

// One route of the table as the watchdog compares it.
struct HVXRouteConfigRouteItem {
  std::string network;     // IPv4: four parts; IPv6: as inet_ntop prints it
  std::string mask;        // IPv4: dotted mask; IPv6: prefix length as decimal text
  std::string underlying;  // interface name
  bool isIpv6 = false;

  // "{network:%@, mask:%@, underlying:%@}".
  std::string description() const;
  bool operator==(const HVXRouteConfigRouteItem& other) const = default;
};

// One raw row, as the analyzer loads it: the destination is "default", an address alone for a
// host route, or "network/prefix".
struct HVXRouteConfigRoute {
  std::string netif;
  std::string destination;
  std::string gateway;
  bool isIpv6 = false;

  // "ipv4 {netif:%@, destination:%@, gateway:%@}" (or "ipv6 ...").
  std::string description() const;
  bool operator==(const HVXRouteConfigRoute& other) const = default;
};

// What the current tunnel was configured with (held by the device).
struct HVXRouteConfigInfo {
  HVJSON options = HVJSON::object();
  std::string ipaddr4;
  std::string ipaddr6;
  HVJSON underlying;  // the underlying-network record; null for none

  void updateInfoOptionsIpaddr4Ipaddr6Underlying(const HVJSON& new_options,
                                                 const std::string& new_ipaddr4,
                                                 const std::string& new_ipaddr6,
                                                 const HVJSON& new_underlying);
};

// A row of the main table that the route code looks at, with the kernel's own route.
struct HVXRouteRow {
  std::string netif;
  std::string network;  // IPv4 four parts, IPv6 inet_ntop
  int prefix = 0;
  HVNetlinkRoute route;

  bool ipv6() const { return route.family == AF_INET6; }
  bool host() const { return prefix == (ipv6() ? 128 : 32); }
  // The item the reader makes of the row.
  HVXRouteConfigRouteItem item() const;
  // The destination as the analyzer and the digest read it: the address alone for a host
  // route, else "network/prefix".
  std::string destination() const;
};

// Interfaces of the machine's own networks: a device behind them (/sys/class/net/<name>/device)
// or a name beginning "en", "eth" or "wl". Bridges, container and VM links and other tunnels
// are not.
bool hvx_route_is_physical(const std::string& name);
// Whether rows of the interface pass a reader filter: "" every kept interface, "en" the
// physical ones, any other text that interface exactly.
bool hvx_route_netif_matches(const std::string& filter, const std::string& name);

// The rows of a main-table dump that the route code keeps, in dump order: unicast routes of
// utunN (N != 0) and of physical interfaces, except default routes, 127.0.0.0/8,
// 255.255.255.255/32, link-local and multicast IPv6, and IPv6 host routes unless hosts6.
// links name the interfaces.
std::vector<HVXRouteRow> hvx_route_rows(const std::vector<HVNetlinkRoute>& routes,
                                        const std::vector<HVNetlinkLink>& links, bool hosts6);
// Dumps the main table of both families into rows; 0 or the dump's errno (rows then empty).
int hvx_route_read_rows(bool hosts6, std::vector<HVXRouteRow>* rows);

// The four-part form of a dotted text: its first four non-empty parts, "0" for missing ones
// ("10" -> "10.0.0.0"); the text is read up to limit characters. mask_out, when given, gets
// "255" for every part present and "0" for the others.
std::string hvx_route_four_parts(const std::string& text, size_t limit, std::string* mask_out);

// A prefix length written as 1 to 3 decimal digits and at most max; -1 for any other text.
int hvx_route_prefix_text(const std::string& text, int max);

// Index maps of a list of items: network -> the positions of every item with that network, and
// position -> mask. Positions are decimal texts from 0.
using HVXRouteNetworkMap = std::map<std::string, std::vector<std::string>>;
using HVXRouteMaskMap = std::map<std::string, std::string>;

// Whether some position of the network holds the mask.
bool hvx_route_index_has(const HVXRouteNetworkMap& networks, const HVXRouteMaskMap& masks,
                         const std::string& network, const std::string& mask);
// The same, for an item on the given interface (interfaces: the list built with the maps).
bool hvx_route_index_has_on(const HVXRouteNetworkMap& networks, const HVXRouteMaskMap& masks,
                            const std::vector<std::string>& interfaces, const std::string& network,
                            const std::string& mask, const std::string& ifname);
