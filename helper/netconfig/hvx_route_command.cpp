// Route commands in the route tool's destination forms, sent as rtnetlink requests, and the
// pruning of physical routes in a full tunnel with its record.
#include "helper/netconfig/hvx_route_command.h"

#include <net/if.h>

#include <cstring>

#include "client/kits/hv_ip_kit.h"
#include "helper/netconfig/hvx_net_checks.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/netconfig/hvx_utun_sc_util.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "platform/netlink/hv_netlink.h"

namespace {

// A parsed destination: the kernel-facing family, network and prefix length, plus the text that
// the log line shows.
struct Destination {
  int family = AF_INET;
  std::string network;
  int prefix = 0;
  std::string text;  // as the route tool writes it
};

// The destination of network and mask in one of the forms; false when it is none of them.
bool ParseDestination(const std::string& network, const std::string& mask, bool inet6,
                      bool host_form, Destination* out) {
  out->family = inet6 ? AF_INET6 : AF_INET;
  const int max = inet6 ? 128 : 32;
  if (network == "0.0.0.0" && mask == "0.0.0.0") {
    out->network = inet6 ? "::" : "0.0.0.0";
    out->prefix = 0;
    out->text = "default";
    return true;
  }
  out->network = network;
  if (mask.empty()) {
    // Only the interface form accepts a host route; the gateway form passes host_form false, so an
    // empty mask there is refused.
    if (!host_form) return false;
    out->prefix = max;
    out->text = "-host " + network;
  } else if (mask.find('.') == std::string::npos) {
    out->prefix = hvx_route_prefix_text(mask, max);
    out->text = network + "/" + mask;
  } else {
    out->prefix = inet6 ? -1 : hvx_mask_prefix(mask);
    out->text = "-net " + network + " -netmask " + mask;
  }
  return out->prefix >= 0 && hvx_ip_family(network) == out->family;
}

// Only the key fields are set here; callers add the interface or gateway, and Shape then fills
// protocol, scope and type.
HVNetlinkRoute RouteOf(const Destination& d) {
  HVNetlinkRoute r;
  r.family = d.family;
  r.destination = d.network;
  r.prefix = d.prefix;
  return r;
}

// Adds carry our tag; deletes match any protocol, scope and type of that key.
void Shape(HVNetlinkRoute& r, bool add, bool via_router) {
  // An interface route is link-scoped because its destination is directly on that link, while a
  // gateway route is universe-scoped. The protocol tag is what pruneEnRoutesNotInSnapshot uses to
  // leave these routes alone.
  if (add) {
    r.protocol = kHVRouteProtocol;
    r.scope = via_router ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    r.type = RTN_UNICAST;
  } else {
    r.protocol = 0;
    r.scope = RT_SCOPE_NOWHERE;
    r.type = RTN_UNSPEC;
  }
}

HVXRouteOutput Finish(int error, const std::string& line) {
  HVXRouteOutput out{error, line + ": " + (error == 0 ? "done" : strerror(error))};
  hvx_syslog("[info ][routes]%s", out.text.c_str());
  return out;
}

// The tool's form of a dumped row, for the log.
std::string RowText(const HVXRouteRow& row) {
  if (row.host()) return (row.ipv6() ? "-inet6 -host " : "-host ") + row.network;
  if (row.ipv6()) return "-inet6 " + row.network + "/" + std::to_string(row.prefix);
  return "-net " + row.network + " -netmask " + HVIPKit::maskFromLength(row.prefix);
}

// Adds (or, with remove, takes out) one record in the pruned-routes key.
void Record(const HVJSON& record, bool remove) {
  HVXUTUNSCUtil store;
  store.openStore();
  // A missing key or a non-array value starts from an empty list, so a malformed key is replaced
  // instead of causing a failure.
  HVJSON list = store.getStoreKey(HVX_PRUNED_ROUTES_KEY).value_or(HVJSON::array());
  if (!list.is_array()) list = HVJSON::array();
  HVJSON updated = HVJSON::array();
  // Every entry equal to record is dropped first, so an add leaves exactly one copy at the end and
  // a remove takes out all copies.
  for (const HVJSON& r : list) {
    if (r != record) updated.push_back(r);
  }
  if (!remove) updated.push_back(record);
  store.setStoreKeyValue(HVX_PRUNED_ROUTES_KEY, updated);
  store.closeStore();
}

// The record's protocol, scope and type must each fit in a byte; a missing field reads as -1 and,
// like 300 or -5, is rejected.
int ByteField(const HVJSON& record, const char* key) {
  const int v = hv_json_get_int(record, key, -1);
  return v >= 0 && v <= 255 ? v : -1;
}

// The route a record describes; false when it fails the checks.
bool RouteOfRecord(const HVJSON& record, HVNetlinkRoute* r) {
  const int version = hv_json_get_int(record, "family");
  // Records store the family as 4 or 6, as hvx_pruned_route_record writes it; any other value
  // gives 0, which fails the check below.
  r->family = version == 4 ? AF_INET : version == 6 ? AF_INET6 : 0;
  r->destination = hv_json_get_str(record, "destination");
  r->prefix = hv_json_get_int(record, "prefix", -1);
  r->gateway = hv_json_get_str(record, "gateway");
  r->prefsrc = hv_json_get_str(record, "prefsrc");
  r->priority = hv_json_get_uint(record, "priority");
  const int protocol = ByteField(record, "protocol");
  const int scope = ByteField(record, "scope");
  const int type = ByteField(record, "type");
  const std::string ifname = hv_json_get_str(record, "ifname");
  // A stored record is checked before any kernel request is built from it: a valid interface name,
  // a destination and prefix that form a network text, and a gateway and preferred source that,
  // when present, belong to the route's family.
  if (r->family == 0 || protocol < 0 || scope < 0 || type < 0 || !hvx_valid_ifname(ifname) ||
      hvx_network_text(r->family, r->destination, r->prefix).empty() ||
      (!r->gateway.empty() && hvx_ip_family(r->gateway) != r->family) ||
      (!r->prefsrc.empty() && hvx_ip_family(r->prefsrc) != r->family)) {
    return false;
  }
  r->protocol = static_cast<uint8_t>(protocol);
  r->scope = static_cast<uint8_t>(scope);
  r->type = static_cast<uint8_t>(type);
  // The record keeps the interface by name, so the index is looked up at restore time; a name that
  // no longer resolves gives 0, which hvx_restore_pruned_routes reports as ENODEV.
  r->oif = static_cast<int>(if_nametoindex(ifname.c_str()));
  return true;
}

}  // namespace

HVXRouteOutput HVXUTUNShell::routeCommandNetworkMaskIsInet6Interface(const std::string& command,
                                                                     const std::string& network,
                                                                     const std::string& mask,
                                                                     bool inet6,
                                                                     const std::string& ifname) {
  Destination d;
  const bool parsed = ParseDestination(network, mask, inet6, true, &d);
  // The line is built before validation so that even a refused command is logged as asked; with
  // inet6 it reads like "route add -inet6 fd00::/8 -interface utun3".
  const std::string line =
      "route " + command + (inet6 ? " -inet6 " : " ") + d.text + " -interface " + ifname;
  const bool add = command == "add";
  // Commands other than "add" and "delete" are refused with EINVAL before any netlink request is
  // made.
  if (!parsed || (!add && command != "delete")) return Finish(EINVAL, line);
  // An invalid name is never passed to if_nametoindex; unknown and invalid names both end as
  // ENODEV.
  const unsigned index = hvx_valid_ifname(ifname) ? if_nametoindex(ifname.c_str()) : 0;
  if (index == 0) return Finish(ENODEV, line);
  HVNetlinkRoute r = RouteOf(d);
  r.oif = static_cast<int>(index);
  Shape(r, add, false);
  HVNetlink netlink;
  // The result is the kernel's errno, such as EEXIST when adding a route that is already present,
  // which the bool wrappers below count as failure.
  return Finish(add ? netlink.addRoute(r) : netlink.deleteRoute(r), line);
}

bool HVXUTUNShell::addRouteWithNetworkMaskIsInet6Interface(const std::string& network,
                                                           const std::string& mask, bool inet6,
                                                           const std::string& ifname) {
  return routeCommandNetworkMaskIsInet6Interface("add", network, mask, inet6, ifname).error == 0;
}

bool HVXUTUNShell::removeRouteWithNetworkMaskIsInet6Interface(const std::string& network,
                                                              const std::string& mask, bool inet6,
                                                              const std::string& ifname) {
  return routeCommandNetworkMaskIsInet6Interface("delete", network, mask, inet6, ifname).error == 0;
}

void HVXUTUNShell::routeCommandNetworkMaskGateway(const std::string& command,
                                                  const std::string& network,
                                                  const std::string& mask,
                                                  const std::string& gateway) {
  Destination d;
  // The gateway form is IPv4 only and has no host form, so an empty mask fails to parse.
  const bool parsed = ParseDestination(network, mask, false, false, &d);
  const std::string line = "route " + command + " " + d.text + " " + gateway;
  const bool add = command == "add";
  // The gateway must be an IPv4 address; the outcome is only logged and never returned.
  if (!parsed || (!add && command != "delete") || hvx_ip_family(gateway) != AF_INET) {
    Finish(EINVAL, line);
    return;
  }
  HVNetlinkRoute r = RouteOf(d);
  r.gateway = gateway;
  Shape(r, add, true);
  HVNetlink netlink;
  Finish(add ? netlink.addRoute(r) : netlink.deleteRoute(r), line);
}

void HVXUTUNShell::addRoutesGateway(const std::vector<std::string>& routes,
                                    const std::string& gateway) {
  for (size_t i = 0; i + 1 < routes.size(); i += 2) {
    routeCommandNetworkMaskGateway("add", routes[i], routes[i + 1], gateway);
  }
}

void HVXUTUNShell::deleteRoutesGateway(const std::vector<std::string>& routes,
                                       const std::string& gateway) {
  for (size_t i = 0; i + 1 < routes.size(); i += 2) {
    routeCommandNetworkMaskGateway("delete", routes[i], routes[i + 1], gateway);
  }
}

bool HVXUTUNShell::pruneEnRoutesNotInSnapshot(
    const std::vector<HVXRouteConfigRouteItem>& snapshot) {
  std::vector<HVXRouteRow> rows;
  // Reads IPv4 and IPv6 rows without IPv6 host routes (hosts6 false), so those are never pruned.
  if (int rc = hvx_route_read_rows(false, &rows); rc != 0) {
    hvx_syslog("[info ][routes]cannot read the routing table:%s", strerror(rc));
    return false;
  }
  bool deleted = false;
  HVNetlink netlink;
  for (const HVXRouteRow& row : rows) {
    // Our own routes (an excluded route through the router) are the applier's to keep.
    if (!hvx_route_is_physical(row.netif) || row.route.protocol == kHVRouteProtocol) continue;
    // The row's item has the same text form the reader gives items (a dotted mask for IPv4, a
    // decimal prefix for IPv6), so the snapshot lookup compares text.
    const HVXRouteConfigRouteItem item = row.item();
    if (HVXRouteConfig::findNetworkMaskInRoutes(item.network, item.mask, snapshot)) continue;
    // Recorded before it goes, so that no end of the helper can lose it; the row's own
    // attributes delete exactly this route and nothing that shares its network.
    const HVJSON record = hvx_pruned_route_record(row.route, row.netif);
    Record(record, false);
    // Deletes using the dumped route itself, including its protocol, scope and type, unlike the
    // wildcard deletes that Shape prepares.
    const int rc = netlink.deleteRoute(row.route);
    Finish(rc, "route delete " + RowText(row) + " -interface " + row.netif + " (full tunnel)");
    if (rc == 0) {
      deleted = true;
    } else {
      // On failure the record is taken back out, so the key lists only routes that were actually
      // removed and nothing still present is added back later.
      Record(record, true);
    }
  }
  // True when at least one route was removed; false also when nothing needed pruning or the table
  // could not be read.
  return deleted;
}

HVJSON hvx_pruned_route_record(const HVNetlinkRoute& route, const std::string& ifname) {
  // The family is stored as 4 or 6 and the interface by name, the forms that RouteOfRecord reads
  // back; the interface index is not stored.
  return {{"family", route.family == AF_INET6 ? 6 : 4},
          {"destination", route.destination},
          {"prefix", route.prefix},
          {"gateway", route.gateway},
          {"ifname", ifname},
          {"priority", route.priority},
          {"protocol", route.protocol},
          {"scope", route.scope},
          {"type", route.type},
          {"prefsrc", route.prefsrc}};
}

int hvx_restore_pruned_routes(HVNetlink& netlink, const HVJSON& records) {
  // A null or any other non-array value restores nothing.
  if (!records.is_array()) return 0;
  int restored = 0;
  for (const HVJSON& record : records) {
    HVNetlinkRoute r;
    if (!RouteOfRecord(record, &r)) {
      hvx_syslog("[info ][routes]pruned route %s refused", hv_json_dump(record).c_str());
      continue;
    }
    // A record whose interface is gone is never sent to the kernel and counts as not restored.
    const int rc = r.oif > 0 ? netlink.addRoute(r) : ENODEV;
    hvx_syslog("[info ][routes]route add %s/%d -interface %s (put back): %s", r.destination.c_str(),
               r.prefix, hv_json_get_str(record, "ifname").c_str(),
               rc == 0 ? "done" : strerror(rc));
    // EEXIST counts as restored, so restoring the same records twice reports the same number.
    if (rc == 0 || rc == EEXIST) ++restored;
  }
  return restored;
}
