/*
 * Turns the store's service keys into route and DNS wishes and brings the kernel's routing table
 * in line with them. hvx_wanted_routes and hvx_wanted_dns read the stored JSON, run each entry
 * through the checks and log what they refuse. hvx_apply_routes loads one snapshot, resolves wants
 * to kernel routes by interface index, deletes tagged routes nobody wants and then adds the
 * missing ones. The two sweeps delete either all tagged routes or those of one account, sparing
 * routes that other entries still ask for.
 */
#include "helper/netconfig/hvx_applier.h"

#include <cstring>

#include "helper/netconfig/hvx_net_checks.h"
#include "helper/netconfig/hvx_store.h"
#include "helper/netconfig/hvx_syslog.h"
#include "helper/netconfig/hvx_system_keys.h"
#include "platform/netlink/hv_netlink.h"

namespace {

// The prefix of a route entry of an entity; -1 when it has none that passes.
int EntryPrefix(const HVJSON& entry, int family) {
  // IPv4 entries carry a dotted mask turned into a prefix; other families carry an integer
  // PrefixLength, so a float such as 24.0, a negative number or 129 all give -1.
  if (family == AF_INET) {
    const HVJSON* mask = hv_json_find(entry, "SubnetMask");
    return mask != nullptr && mask->is_string() ? hvx_mask_prefix(mask->get<std::string>()) : -1;
  }
  const HVJSON* length = hv_json_find(entry, "PrefixLength");
  if (length == nullptr || !length->is_number_integer()) return -1;
  const int64_t p = length->get<int64_t>();
  return p >= 0 && p <= 128 ? static_cast<int>(p) : -1;
}

void AddWanted(std::vector<HVXRouteWant>& out, const HVJSON& entry, int family,
               const std::string& ifname, bool via_router) {
  const std::string destination = hv_json_get_string(entry, "DestinationAddress");
  const int prefix = EntryPrefix(entry, family);
  const std::string network = hvx_network_text(family, destination, prefix);
  // A refused entry is logged and dropped; the rest of the entity's entries are still read.
  if (network.empty() || !hvx_valid_ifname(ifname)) {
    hvx_syslog("[info ][routes]route entry %s refused", hv_json_dump(entry).c_str());
    return;
  }
  HVXRouteWant want{family, network, prefix, ifname, via_router};
  // The defaulted == compares all five fields, so the same route listed by two services is wanted
  // once.
  for (const HVXRouteWant& w : out) {
    if (w == want) return;
  }
  out.push_back(want);
}

// "State:/Network/Service/<id>/<entity>" of a stored key: the entity, else "".
std::string EntityOf(const std::string& key) {
  // "State:/Network/Service/abc/IPv4" gives "IPv4"; a deeper key such as ".../abc/x/IPv4" gives
  // "x/IPv4", which no caller accepts.
  if (key.rfind(kHVXServicePrefix, 0) != 0) return "";
  const size_t slash = key.find('/', std::strlen(kHVXServicePrefix));
  return slash == std::string::npos ? "" : key.substr(slash + 1);
}

// Checks no prefix: it is called only on keys that EntityOf already accepted. ".../abc/DNS" gives
// ".../abc".
std::string ServiceRoot(const std::string& key) {
  const size_t slash = key.find('/', std::strlen(kHVXServicePrefix));
  return slash == std::string::npos ? key : key.substr(0, slash);
}

// Destinations are compared as network text rather than as raw text; scope and protocol are not
// compared, so an untagged kernel route can match a want.
bool SameRoute(const HVNetlinkRoute& a, const HVNetlinkRoute& b) {
  return a.family == b.family && a.prefix == b.prefix && a.oif == b.oif && a.gateway == b.gateway &&
         hvx_network_text(a.family, a.destination, a.prefix) ==
             hvx_network_text(b.family, b.destination, b.prefix);
}

// The kernel routes of the wants whose interfaces exist (logged when one does not).
std::vector<HVNetlinkRoute> Resolve(const HVXNetSnapshot& snap,
                                    const std::vector<HVXRouteWant>& want) {
  std::vector<HVNetlinkRoute> out;
  for (const HVXRouteWant& w : want) {
    HVNetlinkRoute r;
    r.family = w.family;
    r.destination = w.destination;
    r.prefix = w.prefix;
    r.oif = snap.indexOf(w.ifname);
    r.protocol = kHVRouteProtocol;
    // snap.indexOf gives 0 for an interface that does not exist, and the want is skipped until a
    // later apply finds it.
    if (r.oif == 0) {
      hvx_syslog("[info ][routes]no interface %s for %s/%d", w.ifname.c_str(),
                 w.destination.c_str(), w.prefix);
      continue;
    }
    // An excluded route takes the router of its own interface; with no router known, the gateway
    // stays empty and the route is installed as a link route.
    if (w.via_router) r.gateway = snap.routerOn(w.family, r.oif);
    r.scope = r.gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    out.push_back(r);
  }
  return out;
}

bool AnySame(const std::vector<HVNetlinkRoute>& list, const HVNetlinkRoute& route) {
  for (const HVNetlinkRoute& r : list) {
    if (SameRoute(r, route)) return true;
  }
  return false;
}

}  // namespace

std::vector<HVXRouteWant> hvx_wanted_routes(const HVJSON& keys) {
  std::vector<HVXRouteWant> out;
  if (!keys.is_object()) return out;
  for (const auto& [key, entity] : keys.items()) {
    const std::string name = EntityOf(key);
    const int family = name == "IPv4" ? AF_INET : name == "IPv6" ? AF_INET6 : 0;
    if (family == 0 || !entity.is_object()) continue;
    const std::string ifname = hv_json_get_string(entity, "InterfaceName");
    for (const HVJSON& entry : hv_json_get_arr(entity, "AdditionalRoutes")) {
      AddWanted(out, entry, family, ifname, false);
    }
    // Excluded routes name their interface per entry, whereas additional routes use the entity's
    // InterfaceName.
    for (const HVJSON& entry : hv_json_get_arr(entity, "ExcludedRoutes")) {
      AddWanted(out, entry, family, hv_json_get_string(entry, "InterfaceName"), true);
    }
  }
  return out;
}

HVXDNSPlan hvx_wanted_dns(const HVJSON& state) {
  HVXDNSPlan plan;
  auto add_server = [&plan](const HVJSON& server) {
    const std::string text = server.is_string() ? server.get<std::string>() : "";
    if (hvx_ip_family(text) == 0) {
      hvx_syslog("[info ][dns]server %s refused", hv_json_dump(server).c_str());
      return;
    }
    for (const std::string& s : plan.servers) {
      if (s == text) return;
    }
    plan.servers.push_back(text);
  };
  const HVJSON& keys = hv_json_get_obj(state, "keys");
  for (const auto& [key, entity] : keys.items()) {
    if (EntityOf(key) != "DNS" || !entity.is_object()) continue;
    const HVJSON& servers = hv_json_get_arr(entity, "ServerAddresses");
    // An entity without servers adds neither domains nor a link.
    if (servers.empty()) continue;
    for (const HVJSON& s : servers) add_server(s);
    for (const HVJSON& d : hv_json_get_arr(entity, "SupplementalMatchDomains")) {
      const std::string domain = d.is_string() ? d.get<std::string>() : "";
      if (domain.empty()) continue;
      if (hvx_valid_domain(domain)) {
        plan.domains.push_back(domain);
      } else {
        hvx_syslog("[info ][dns]match domain %s refused", hv_json_dump(d).c_str());
      }
    }
    // The service's link is the interface of its address entities.
    const std::string root = ServiceRoot(key);
    // plan.link keeps the first valid interface found, IPv4 before IPv6, in the order the keys are
    // iterated; later services never replace it.
    for (const char* family : {"/IPv4", "/IPv6"}) {
      const HVJSON* entity_of_family = hv_json_find(keys, (root + family).c_str());
      const std::string link =
          entity_of_family != nullptr ? hv_json_get_string(*entity_of_family, "InterfaceName") : "";
      if (plan.link.empty() && hvx_valid_ifname(link)) plan.link = link;
    }
  }
  // Appended servers come last and go through the same duplicate check, so one already named by a
  // service is not listed twice.
  for (const auto& [service, servers] : hv_json_get_obj(state, "dns_appends").items()) {
    for (const HVJSON& s : servers) add_server(s);
  }
  return plan;
}

int hvx_apply_routes(HVNetlink& netlink, const std::vector<HVXRouteWant>& want) {
  HVXNetSnapshot snap;
  if (int rc = snap.load(netlink); rc != 0) {
    hvx_syslog("[info ][routes]cannot read the routing table:%s", strerror(rc));
    return rc;
  }
  const std::vector<HVNetlinkRoute> wanted = Resolve(snap, want);
  // Deletions run before additions, and both compare against the one snapshot loaded above.
  for (const HVNetlinkRoute& have : snap.routes) {
    if (have.protocol != kHVRouteProtocol || AnySame(wanted, have)) continue;
    HVNetlinkRoute gone = have;
    // In a delete request the kernel takes RT_SCOPE_NOWHERE as matching any scope, so the stored
    // scope cannot stop the match; ESRCH, meaning the route is already gone, is not logged.
    gone.scope = RT_SCOPE_NOWHERE;
    if (int rc = netlink.deleteRoute(gone); rc != 0 && rc != ESRCH) {
      hvx_syslog("[info ][routes]delete %s/%d failed:%s", have.destination.c_str(), have.prefix,
                 strerror(rc));
    }
  }
  for (const HVNetlinkRoute& w : wanted) {
    bool present = false;
    // Any route in the table counts here, tagged or not, so a matching route of another protocol
    // keeps the want from being added.
    for (const HVNetlinkRoute& have : snap.routes) present = present || SameRoute(have, w);
    if (present) continue;
    if (int rc = netlink.addRoute(w); rc != 0) {
      hvx_syslog("[info ][routes]add %s/%d on %s failed:%s", w.destination.c_str(), w.prefix,
                 snap.nameOf(w.oif).c_str(), strerror(rc));
    }
  }
  // Failed additions are only logged: the result is non-zero only when the snapshot cannot be
  // read.
  return 0;
}

int hvx_sweep_routes(HVNetlink& netlink) {
  std::vector<HVNetlinkRoute> routes;
  // A failed dump returns 0, the same as finding nothing to delete.
  if (netlink.dumpRoutes(AF_UNSPEC, &routes) != 0) return 0;
  int deleted = 0;
  for (HVNetlinkRoute r : routes) {
    if (r.protocol != kHVRouteProtocol) continue;
    r.scope = RT_SCOPE_NOWHERE;
    if (netlink.deleteRoute(r) == 0) ++deleted;
  }
  return deleted;
}

int hvx_sweep_routes_of(HVNetlink& netlink, const std::vector<std::string>& devices,
                        const std::vector<HVXRouteWant>& mine,
                        const std::vector<HVXRouteWant>& others) {
  HVXNetSnapshot snap;
  if (snap.load(netlink) != 0) return 0;
  const std::vector<HVNetlinkRoute> asked = Resolve(snap, mine);
  const std::vector<HVNetlinkRoute> kept = Resolve(snap, others);
  int deleted = 0;
  for (HVNetlinkRoute r : snap.routes) {
    // The other entries' wants come first: a route asked for by both mine and others stays.
    if (r.protocol != kHVRouteProtocol || AnySame(kept, r)) continue;
    bool of_mine = AnySame(asked, r);
    // A tagged route on one of the account's devices goes even when no entry asks for it.
    for (const std::string& d : devices) of_mine = of_mine || snap.nameOf(r.oif) == d;
    if (!of_mine) continue;
    r.scope = RT_SCOPE_NOWHERE;
    if (netlink.deleteRoute(r) == 0) ++deleted;
  }
  return deleted;
}
