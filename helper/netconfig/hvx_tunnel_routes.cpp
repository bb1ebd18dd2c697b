// The tunnel's routes kept in force: the full-tunnel test, the check of the published includes
// against the table, the reset with its hand-made additions, and the exclusion cleaners.
#include "helper/netconfig/hvx_tunnel_routes.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "client/kits/hv_string_kit.h"
#include "helper/netconfig/hvx_net_checks.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_route_entry.h"
#include "helper/netconfig/hvx_utun_sc_util.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// The wait between republishing the entities and the hand-made additions, which make their plan
// from the table as it stands after it.
constexpr std::chrono::milliseconds kManualDelay{500};

// The dynamic-store key of the tunnel service's IPv4 entity; IPv6Key differs only in its last
// part. Both must equal the keys that publication writes, or the reset and the watchdog would read
// and write a different entity.
std::string IPv4Key() {
  return std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID + "/IPv4";
}

std::string IPv6Key() {
  return std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID + "/IPv6";
}

// The two lookup indexes built from one interface's table routes, which hvx_route_index_has
// consults together.
struct Maps {
  HVXRouteNetworkMap networks;
  HVXRouteMaskMap masks;
};

// Indexes the table routes of the interfaces matching filter. When they cannot be read the maps
// stay empty, so every include looks missing to the plan and every published route looks missing
// to the watchdog.
Maps MapsOf(const std::string& filter) {
  Maps maps;
  HVXRouteConfig::generateNetworkDictMaskDictRoutes(
      maps.networks, maps.masks,
      HVXRouteConfig::getRoutesOfNetifName(filter).value_or(
          std::vector<HVXRouteConfigRouteItem>()));
  return maps;
}

// The saved excluded route's second mask: the dotted mask, or the prefix length as text.
std::string SavedMask(const HVJSON& entry, bool inet6) {
  // IPv4 entries hold the dotted mask under SubnetMask. An IPv6 entry's integer PrefixLength
  // becomes text (64 gives "64"), and a missing or non-integer one gives the empty text that the
  // host form uses elsewhere here.
  if (!inet6) return hv_json_get_string(entry, "SubnetMask");
  const HVJSON* length = hv_json_find(entry, "PrefixLength");
  return length != nullptr && length->is_number_integer() ? std::to_string(length->get<int64_t>())
                                                          : std::string();
}

// Calls visit(entry, inet6) for each saved excluded route, IPv4 first.
void ForEachSavedExclude(const std::function<void(const HVJSON& entry, bool inet6)>& visit) {
  for (const auto& [key, inet6] :
       {std::pair{HVXRouteConfig::kExcludes4Key, false}, {HVXRouteConfig::kExcludes6Key, true}}) {
    const std::optional<HVJSON> saved = HVXRouteConfig::getInstance().getRoutesWithKey(key);
    // A key never saved, or saved as anything but an array, is passed over, so the callers need no
    // checks of their own.
    if (!saved || !saved->is_array()) continue;
    for (const HVJSON& entry : *saved) visit(entry, inet6);
  }
}

// The hand-made additions, 500 ms after a reset; they hold the name and the options until then.
HVTask hvx_manual_routes_block(const std::string& name, const HVJSON& options) {
  // The lambda keeps copies of the name and the options because the task runs after the calling
  // reset has returned, when its reference parameters may no longer be valid.
  return [name, options] { HVXUTUNShell::manuallySetRoutesWithIfNameOptions(name, options); };
}

}  // namespace

std::string hvx_route_table_network(int family, const std::string& network, int prefix) {
  const std::string canonical = hvx_network_text(family, network, prefix);
  // hvx_network_text answers an empty text when it cannot canonicalise (not an address of the
  // family, or an unknown prefix); the include's own text is then looked up unchanged.
  return canonical.empty() ? network : canonical;
}

// Walks the IPv4 includes, then the IPv6 ones. An include is kept only when the index lacks its
// canonical network with the mask in the index's form: the dotted mask for IPv4, or the prefix
// length as text for IPv6, so an IPv6 /64 looks up "64".
std::vector<HVXManualRoute> hvx_manual_routes_plan(const HVJSON& options,
                                                   const HVXRouteNetworkMap& networks,
                                                   const HVXRouteMaskMap& masks) {
  std::vector<HVXManualRoute> plan;
  for (const auto& [key, inet6] :
       {std::pair{"route_includes4", false}, {"route_includes6", true}}) {
    for (const HVJSON& text : hv_json_get_arr(options, key)) {
      if (!text.is_string()) continue;
      std::optional<HVXRouteEntry> e = hvx_route_entry_parse(text.get<std::string>(), inet6);
      if (!e) continue;
      const int family = inet6 ? AF_INET6 : AF_INET;
      // IPv4 entries carry a dotted mask, so their prefix is derived from it for canonicalising;
      // IPv6 entries carry the prefix directly.
      const int prefix = inet6 ? e->prefix : hvx_mask_prefix(e->mask);
      const std::string lookup_mask = inet6 ? std::to_string(e->prefix) : e->mask;
      if (hvx_route_index_has(networks, masks, hvx_route_table_network(family, e->network, prefix),
                              lookup_mask)) {
        continue;
      }
      HVXManualRoute route;
      route.network = e->network;
      // A negative prefix marks an entry whose prefix was not read; its suffix text is then passed
      // on as written.
      route.mask = e->prefix < 0 ? e->suffix : std::to_string(e->prefix);
      route.inet6 = inet6;
      route.host_retry = inet6 ? e->prefix >= 128 : e->mask == "255.255.255.255";
      plan.push_back(route);
    }
  }
  return plan;
}

bool HVXUTUNShell::isSetInetBlockingRouteWithOptions(const HVJSON& options) {
  bool low = false;
  bool high = false;
  for (const HVJSON& text : hv_json_get_arr(options, "route_includes4")) {
    if (!text.is_string()) continue;
    std::optional<HVXRouteEntry> e = hvx_route_entry_parse(text.get<std::string>(), false);
    if (!e) continue;
    // The texts compare as written: "0/1" is not "0.0.0.0".
    if (e->network == "0.0.0.0" && e->mask == "0.0.0.0") low = high = true;
    if (e->mask == "128.0.0.0" && e->network == "0.0.0.0") low = true;
    if (e->mask == "128.0.0.0" && e->network == "128.0.0.0") high = true;
    if (low && high) return true;
  }
  return false;
}

// Runs two tests in turn: the digest of the published AdditionalRoutes against the one recorded at
// publication, then each published route against the interface's table.
bool HVXUTUNShell::checkRoutesChangedOfUtunName(const std::string& name) {
  const Maps maps = MapsOf(name);
  HVXUTUNSCUtil store;
  store.openStore();
  // The session is closed right after the read. An absent entity reads as an empty object, which
  // has no routes.
  const HVJSON entity = store.getStoreKey(IPv4Key()).value_or(HVJSON::object());
  store.closeStore();
  const HVJSON* routes = hv_json_find(entity, "AdditionalRoutes");
  // The digest is taken of the same dumped JSON form that publication hashed, so an untouched
  // entity yields the recorded value. With no routes array the digest is an empty text.
  const std::string digest = routes != nullptr && routes->is_array()
                                 ? HVStringKit::sha1String(hv_json_dump(*routes))
                                 : std::string();
  const std::optional<std::string> recorded =
      HVXRouteConfig::getInstance().getRoutes4Sha1WithUtunName(name);
  // Another writer replaced what we published.
  if (recorded && *recorded != digest) return true;
  // With no recorded digest the first test is skipped. With no routes array there is nothing to
  // compare with the table, and that counts as unchanged.
  if (routes == nullptr || !routes->is_array()) return false;
  for (const HVJSON& entry : *routes) {
    const HVJSON* destination = hv_json_find(entry, "DestinationAddress");
    const HVJSON* mask = hv_json_find(entry, "SubnetMask");
    // Routes missing either field are passed over rather than counted as changed.
    if (destination == nullptr || mask == nullptr) continue;
    const std::string network =
        hvx_route_table_network(AF_INET, hv_json_get_string(entry, "DestinationAddress"),
                                hvx_mask_prefix(hv_json_get_string(entry, "SubnetMask")));
    if (!hvx_route_index_has(maps.networks, maps.masks, network,
                             hv_json_get_string(entry, "SubnetMask"))) {
      return true;
    }
  }
  return false;
}

void HVXUTUNShell::resetRoutesWithVPNOptionsIpv4Ipv6Underlying(const std::string& name,
                                                               const HVJSON& options,
                                                               const std::string& ipv4,
                                                               const std::string& ipv6,
                                                               const HVJSON& underlying) {
  HVXUTUNSCUtil store;
  store.openStore();
  // The same removal test as buildVPNOptionsIpv4Ipv6Underlying: null or empty options, or a
  // "cleanup" key. Only the IPv4 and IPv6 entities are rewritten or removed; the service's other
  // keys are left as they are.
  if (options.is_object() && !options.empty() && !options.contains("cleanup")) {
    // Without a passed underlying-network record, the primary network is read afresh through a
    // session of its own.
    const HVJSON record = underlying.is_object() ? underlying : getUnderlying();
    HVJSON ipv4_entity = HVJSON::object();
    if (!ipv4.empty()) {
      buildIPv4SettingsIfnameOptionsUnderlying(ipv4_entity, name, options,
                                               HVXUTUNShell::underlyingName(record, "IPv4"));
    }
    HVJSON ipv6_entity = HVJSON::object();
    if (!ipv6.empty()) {
      buildIPv6SettingsIfnameOptionsUnderlying(ipv6_entity, name, options,
                                               HVXUTUNShell::underlyingName(record, "IPv6"));
    }
    // When its address argument is empty, a family's entity is still written, as an empty object.
    store.setStoreKeyValue(IPv4Key(), ipv4_entity);
    store.setStoreKeyValue(IPv6Key(), ipv6_entity);
  } else {
    store.removeStoreKey(IPv4Key());
    store.removeStoreKey(IPv6Key());
  }
  // The additions are scheduled in both branches; they plan from whatever includes the options
  // hold.
  store.closeStore();
  // On the main queue, so that the additions never run beside the next watchdog pass.
  HVDispatch::main()->postAfter(kManualDelay, hvx_manual_routes_block(name, options));
}

void HVXUTUNShell::manuallySetRoutesWithIfNameOptions(const std::string& name,
                                                      const HVJSON& options) {
  const Maps maps = MapsOf(name);
  // The plan is made when the task runs, from the interface's table at that moment, so includes
  // the republished entity already put in place are skipped.
  for (const HVXManualRoute& r : hvx_manual_routes_plan(options, maps.networks, maps.masks)) {
    // Linux takes "-host" for any network (10.1.0.0/16 would come back as 10.1.0.0/32), so the
    // include's own prefix comes first and "-host" only for host includes.
    if (!addRouteWithNetworkMaskIsInet6Interface(r.network, r.mask, r.inet6, name) &&
        r.host_retry) {
      // An empty mask asks for the host form.
      addRouteWithNetworkMaskIsInet6Interface(r.network, "", r.inet6, name);
    }
  }
}

void HVXUTUNShell::removeSetExcludes() {
  // Each saved exclude is deleted in the host form first and, when that fails, with its saved mask
  // (dotted, or the prefix as text).
  ForEachSavedExclude([](const HVJSON& entry, bool inet6) {
    const std::string destination = hv_json_get_string(entry, "DestinationAddress");
    const std::string ifname = hv_json_get_string(entry, "InterfaceName");
    if (!removeRouteWithNetworkMaskIsInet6Interface(destination, "", inet6, ifname)) {
      removeRouteWithNetworkMaskIsInet6Interface(destination, SavedMask(entry, inet6), inet6,
                                                 ifname);
    }
  });
  // Both saved lists are cleared whether or not their deletions succeeded, so a later call does
  // not try a failed deletion again.
  HVXRouteConfig& config = HVXRouteConfig::getInstance();
  config.saveRoutesForKey(std::nullopt, std::string(HVXRouteConfig::kExcludes4Key));
  config.saveRoutesForKey(std::nullopt, std::string(HVXRouteConfig::kExcludes6Key));
}

void HVXUTUNShell::removeEnUtunConflictExcludes() {
  HVXRouteNetworkMap networks;
  HVXRouteMaskMap masks;
  std::vector<std::string> interfaces;
  // The "en" filter indexes the physical interfaces' routes and collects their interface names.
  HVXRouteConfig::generateNetworkDictMaskDictUnderlyArrRoutes(
      networks, masks, interfaces,
      HVXRouteConfig::getRoutesOfNetifName("en").value_or(std::vector<HVXRouteConfigRouteItem>()));
  // The distinct interface names in first-seen order, so each physical interface is tried once per
  // exclude.
  std::vector<std::string> physical;
  for (const std::string& name : interfaces) {
    if (std::find(physical.begin(), physical.end(), name) == physical.end()) {
      physical.push_back(name);
    }
  }
  ForEachSavedExclude([&](const HVJSON& entry, bool inet6) {
    // Excludes already saved on a physical interface are left alone; only those on other
    // interfaces are checked for a conflict.
    if (hvx_route_is_physical(hv_json_get_string(entry, "InterfaceName"))) return;
    const std::string destination = hv_json_get_string(entry, "DestinationAddress");
    const std::string mask = SavedMask(entry, inet6);
    for (const std::string& name : physical) {
      // The saved destination and mask are looked up as stored, without canonicalising. On a match
      // the route is deleted on that physical interface, and the result is not examined.
      if (hvx_route_index_has_on(networks, masks, interfaces, destination, mask, name)) {
        removeRouteWithNetworkMaskIsInet6Interface(destination, mask, inet6, name);
      }
    }
  });
}
