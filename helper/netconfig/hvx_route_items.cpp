/*
 * Turns a kernel routing-table dump into rows for the route code: routes are filtered by type and
 * destination, matched to interface names through the link dump, and kept only for tunnel and
 * physical interfaces. Rows then become comparison items with text networks and masks, and the
 * index-map helpers answer whether a network with a given mask, optionally on a given interface,
 * appears in a list. Small text helpers give the four-part IPv4 form and check prefix-length text.
 */
#include "helper/netconfig/hvx_route_items.h"

#include <sys/stat.h>

#include <cstdlib>

#include "client/kits/hv_ip_kit.h"
#include "helper/netconfig/hvx_net_checks.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Linear search over the link dump; an index missing from it gives "", which KeptNetif rejects.
std::string NameOf(const std::vector<HVNetlinkLink>& links, int index) {
  for (const HVNetlinkLink& l : links) {
    if (l.index == index) return l.name;
  }
  return "";
}

// Interfaces whose rows the route code reads: the tunnels (never utun0) and the physical ones.
bool KeptNetif(const std::string& name) {
  if (name.empty() || name == "utun0") return false;
  return StartsWith(name, "utun") || hvx_route_is_physical(name);
}

bool SkippedDestination(const HVNetlinkRoute& r, bool hosts6) {
  if (r.family == AF_INET) {
    // Loopback is 127.0.0.0/8 only: 10.127.0.0/16 is a network like any other.
    return StartsWith(r.destination, "127.") ||
           (r.destination == "255.255.255.255" && r.prefix == 32);
  }
  // Link-local and multicast IPv6 destinations are recognized by their network under the /10 and
  // /8 prefixes respectively.
  if (hvx_network_text(AF_INET6, r.destination, 10) == "fe80::") return true;
  if (hvx_network_text(AF_INET6, r.destination, 8) == "ff00::") return true;
  // Remaining IPv6 /128 rows are skipped unless the caller asked for host routes.
  return r.prefix == 128 && !hosts6;
}

}  // namespace

std::string HVXRouteConfigRouteItem::description() const {
  return "{network:" + network + ", mask:" + mask + ", underlying:" + underlying + "}";
}

std::string HVXRouteConfigRoute::description() const {
  return std::string(isIpv6 ? "ipv6" : "ipv4") + " {netif:" + netif +
         ", destination:" + destination + ", gateway:" + gateway + "}";
}

void HVXRouteConfigInfo::updateInfoOptionsIpaddr4Ipaddr6Underlying(const HVJSON& new_options,
                                                                   const std::string& new_ipaddr4,
                                                                   const std::string& new_ipaddr6,
                                                                   const HVJSON& new_underlying) {
  options = new_options;
  ipaddr4 = new_ipaddr4;
  ipaddr6 = new_ipaddr6;
  underlying = new_underlying;
}

HVXRouteConfigRouteItem HVXRouteRow::item() const {
  HVXRouteConfigRouteItem item;
  item.network = network;
  item.mask = ipv6() ? std::to_string(prefix) : HVIPKit::maskFromLength(prefix);
  item.underlying = netif;
  item.isIpv6 = ipv6();
  return item;
}

std::string HVXRouteRow::destination() const {
  return host() ? network : network + "/" + std::to_string(prefix);
}

bool hvx_route_is_physical(const std::string& name) {
  if (!hvx_valid_ifname(name)) return false;
  // The name test runs first so common physical names never touch /sys; any other name counts as
  // physical only when the kernel exposes a device link for it.
  if (StartsWith(name, "en") || StartsWith(name, "eth") || StartsWith(name, "wl")) return true;
  struct stat st {};
  return stat(("/sys/class/net/" + name + "/device").c_str(), &st) == 0;
}

bool hvx_route_netif_matches(const std::string& filter, const std::string& name) {
  if (filter.empty()) return true;
  if (filter == "en") return hvx_route_is_physical(name);
  return filter == name;
}

std::vector<HVXRouteRow> hvx_route_rows(const std::vector<HVNetlinkRoute>& routes,
                                        const std::vector<HVNetlinkLink>& links, bool hosts6) {
  std::map<int, bool> kept;  // per interface index, so that /sys is asked once
  std::vector<HVXRouteRow> rows;
  for (const HVNetlinkRoute& r : routes) {
    // Unreachable, blackhole and prohibit routes lead nowhere; defaults are not networks.
    if (r.type != RTN_UNICAST || r.prefix == 0 || SkippedDestination(r, hosts6)) continue;
    const std::string name = NameOf(links, r.oif);
    auto it = kept.find(r.oif);
    // The first row seen for an index decides for all later rows on that index.
    if (it == kept.end()) it = kept.emplace(r.oif, KeptNetif(name)).first;
    if (!it->second) continue;
    HVXRouteRow row;
    row.netif = name;
    // IPv4 destinations are normalized through the four-part form, read up to 127 characters; IPv6
    // keeps the dump's text.
    row.network =
        r.family == AF_INET ? hvx_route_four_parts(r.destination, 127, nullptr) : r.destination;
    row.prefix = r.prefix;
    row.route = r;
    rows.push_back(std::move(row));
  }
  return rows;
}

int hvx_route_read_rows(bool hosts6, std::vector<HVXRouteRow>* rows) {
  rows->clear();
  HVNetlink netlink;
  std::vector<HVNetlinkLink> links;
  std::vector<HVNetlinkRoute> routes;
  int rc = netlink.dumpLinks(&links);
  // Routes are dumped only after the link dump succeeds; on either failure rows stays cleared and
  // the errno is returned.
  if (rc == 0) rc = netlink.dumpRoutes(AF_UNSPEC, &routes);
  if (rc != 0) return rc;
  *rows = hvx_route_rows(routes, links, hosts6);
  return 0;
}

std::string hvx_route_four_parts(const std::string& text, size_t limit, std::string* mask_out) {
  // With no NUL in the text, find returns npos, so min picks limit.
  const std::string bounded = text.substr(0, std::min(limit, text.find('\0')));
  std::string slots[4] = {"0", "0", "0", "0"};
  size_t filled = 0;
  size_t begin = 0;
  while (filled < 4 && begin <= bounded.size()) {
    size_t end = bounded.find('.', begin);
    if (end == std::string::npos) end = bounded.size();
    if (end > begin) slots[filled++] = bounded.substr(begin, end - begin);
    begin = end + 1;
  }
  if (mask_out != nullptr) {
    *mask_out = "";
    for (size_t i = 0; i < 4; ++i)
      *mask_out += std::string(i > 0 ? "." : "") + (i < filled ? "255" : "0");
  }
  return slots[0] + "." + slots[1] + "." + slots[2] + "." + slots[3];
}

int hvx_route_prefix_text(const std::string& text, int max) {
  // Three digits at most, so "0024" fails though its value fits; "040" with max 32 fails because
  // its value is 40.
  if (text.empty() || text.size() > 3) return -1;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= max ? value : -1;
}

bool hvx_route_index_has(const HVXRouteNetworkMap& networks, const HVXRouteMaskMap& masks,
                         const std::string& network, const std::string& mask) {
  auto it = networks.find(network);
  if (it == networks.end()) return false;
  // A network can appear at several positions, such as the same network with different masks; one
  // position with a matching mask is enough.
  for (const std::string& index : it->second) {
    auto m = masks.find(index);
    if (m != masks.end() && m->second == mask) return true;
  }
  return false;
}

bool hvx_route_index_has_on(const HVXRouteNetworkMap& networks, const HVXRouteMaskMap& masks,
                            const std::vector<std::string>& interfaces, const std::string& network,
                            const std::string& mask, const std::string& ifname) {
  auto it = networks.find(network);
  if (it == networks.end()) return false;
  for (const std::string& index : it->second) {
    auto m = masks.find(index);
    if (m == masks.end() || m->second != mask) continue;
    // Positions are decimal text from 0, so "2" selects interfaces[2]; a position past the end of
    // interfaces never matches.
    const size_t position = std::strtoul(index.c_str(), nullptr, 10);
    if (position < interfaces.size() && interfaces[position] == ifname) return true;
  }
  return false;
}
