/*
 * Turns a netlink snapshot of links, addresses and routes into store keys and values, and builds
 * the DNS keys from server lists. Default routes tagged with kHVRouteProtocol are ignored, so the
 * primary interface and routers reflect the system's own routes. Among the rest, the lowest
 * priority value wins. hvx_system_net_keys writes a global key per family and per-interface keys
 * for each family that has addresses. hvx_system_dns_keys writes per-service and global server
 * lists.
 */
#include "helper/netconfig/hvx_system_keys.h"

#include <net/if.h>

#include "helper/netconfig/hvx_net_checks.h"

namespace {

bool LinkLocal6(const std::string& address) {
  return hvx_network_text(AF_INET6, address, 10) == "fe80::";
}

void AppendUnique(HVJSON& list, const std::string& item) {
  for (const HVJSON& x : list) {
    // Items are compared in order, so the first occurrence fixes each item's place in the list.
    if (x == item) return;
  }
  list.push_back(item);
}

}  // namespace

int HVXNetSnapshot::load(HVNetlink& netlink) {
  int rc = netlink.dumpLinks(&links);
  // Each dump runs only if the one before succeeded, so after a failure the later vectors are left
  // as they were.
  if (rc == 0) rc = netlink.dumpAddresses(AF_UNSPEC, &addresses);
  if (rc == 0) rc = netlink.dumpRoutes(AF_UNSPEC, &routes);
  return rc;
}

std::string HVXNetSnapshot::nameOf(int index) const {
  for (const HVNetlinkLink& l : links) {
    if (l.index == index) return l.name;
  }
  // An index not in the links gives "", and indexOf gives 0 for an unknown name.
  return "";
}

int HVXNetSnapshot::indexOf(const std::string& name) const {
  for (const HVNetlinkLink& l : links) {
    if (l.name == name) return l.index;
  }
  return 0;
}

const HVNetlinkRoute* HVXNetSnapshot::primaryDefault(int family) const {
  const HVNetlinkRoute* best = nullptr;
  for (const HVNetlinkRoute& r : routes) {
    if (r.family != family || r.prefix != 0 || r.type != RTN_UNICAST || r.oif <= 0 ||
        r.protocol == kHVRouteProtocol) {
      continue;
    }
    // Only a strictly lower priority replaces best, so among equal priorities the first route in
    // the dump wins. For example, priorities 600 and 100 pick the 100 route.
    if (best == nullptr || r.priority < best->priority) best = &r;
  }
  return best;
}

std::string HVXNetSnapshot::routerOn(int family, int index) const {
  const HVNetlinkRoute* best = nullptr;
  for (const HVNetlinkRoute& r : routes) {
    // Unlike primaryDefault, a route must go out through the given interface and must have a
    // gateway to count.
    if (r.family != family || r.prefix != 0 || r.type != RTN_UNICAST || r.oif != index ||
        r.gateway.empty() || r.protocol == kHVRouteProtocol) {
      continue;
    }
    if (best == nullptr || r.priority < best->priority) best = &r;
  }
  return best != nullptr ? best->gateway : "";
}

std::string hvx_primary_interface(const HVXNetSnapshot& snapshot) {
  const HVNetlinkRoute* route = snapshot.primaryDefault(AF_INET);
  return route != nullptr ? snapshot.nameOf(route->oif) : "";
}

std::map<std::string, HVJSON> hvx_system_net_keys(const HVXNetSnapshot& snapshot) {
  std::map<std::string, HVJSON> keys;
  // Each family is handled on its own, so IPv4 and IPv6 may name different primary interfaces.
  for (const auto& [family, word] : {std::pair{AF_INET, "IPv4"}, std::pair{AF_INET6, "IPv6"}}) {
    const HVNetlinkRoute* route = snapshot.primaryDefault(family);
    const std::string name = route != nullptr ? snapshot.nameOf(route->oif) : "";
    if (!hvx_valid_ifname(name)) continue;
    HVJSON global = {{"PrimaryInterface", name}, {"PrimaryService", name}};
    // Router is present only when the chosen default route has a gateway.
    if (!route->gateway.empty()) global["Router"] = route->gateway;
    keys[std::string("State:/Network/Global/") + word] = global;
  }
  for (const HVNetlinkLink& link : snapshot.links) {
    // Loopback links and names that hvx_valid_ifname rejects get no keys.
    if ((link.flags & IFF_LOOPBACK) != 0 || !hvx_valid_ifname(link.name)) continue;
    for (const auto& [family, word] : {std::pair{AF_INET, "IPv4"}, std::pair{AF_INET6, "IPv6"}}) {
      HVJSON addresses = HVJSON::array();
      for (const HVNetlinkAddress& a : snapshot.addresses) {
        if (a.index != link.index || a.family != family) continue;
        // Every IPv6 link has a link-local address; only assigned ones say it carries traffic.
        if (family == AF_INET6 && LinkLocal6(a.address)) continue;
        AppendUnique(addresses, a.address);
      }
      // A family with no usable addresses on the link writes neither its Interface key nor its
      // Service key.
      if (addresses.empty()) continue;
      keys["State:/Network/Interface/" + link.name + "/" + word] = {{"Addresses", addresses}};
      HVJSON service = {{"Addresses", addresses}, {"InterfaceName", link.name}};
      const std::string router = snapshot.routerOn(family, link.index);
      if (!router.empty()) service["Router"] = router;
      keys["State:/Network/Service/" + link.name + "/" + word] = service;
    }
  }
  return keys;
}

std::map<std::string, HVJSON> hvx_system_dns_keys(
    const std::string& primary, const std::vector<std::string>& system,
    const std::vector<std::string>& installed,
    const std::map<std::string, std::vector<std::string>>& appends) {
  std::map<std::string, HVJSON> keys;
  auto service_list = [&](const std::string& service) {
    HVJSON list = HVJSON::array();
    // A service's list is the system servers followed by its appended ones, with no removal of
    // duplicates, unlike the global list.
    for (const std::string& s : system) list.push_back(s);
    auto it = appends.find(service);
    if (it != appends.end()) {
      for (const std::string& s : it->second) list.push_back(s);
    }
    return list;
  };
  // The primary service gets a DNS key even when it has no appended servers.
  if (hvx_valid_ifname(primary)) {
    keys["State:/Network/Service/" + primary + "/DNS"] = {
        {"ServerAddresses", service_list(primary)}};
  }
  for (const auto& [service, servers] : appends) {
    // Services with an empty append list get no DNS key of their own. A primary that also has
    // appends is written again here with the same list.
    if (!servers.empty() && hvx_valid_ifname(service)) {
      keys["State:/Network/Service/" + service + "/DNS"] = {
          {"ServerAddresses", service_list(service)}};
    }
  }
  HVJSON global = HVJSON::array();
  for (const std::string& s : system) AppendUnique(global, s);
  for (const std::string& s : installed) AppendUnique(global, s);
  // The global list is de-duplicated, system servers first. For example, system [a] and installed
  // [a, b] give [a, b]. The key is left out when both inputs are empty.
  if (!global.empty()) keys["State:/Network/Global/DNS"] = {{"ServerAddresses", global}};
  return keys;
}
