/*
 * Publishes and removes the tunnel as a service of the dynamic store.
 * buildVPNOptionsIpv4Ipv6Underlying opens one session and runs either Remove or Publish. Publish
 * builds the DNS entity, may append the tunnel's servers to the primary service, fills the IPv4
 * and IPv6 entities through BuildEntity, writes the six service keys and records a digest of the
 * IPv4 includes for the route watchdog. BuildEntity also saves each family's excluded routes in
 * the route configuration, which the exclusion cleaners later read back. The other public methods
 * each open and close a session of their own to read one part of the store.
 */
#include "helper/netconfig/hvx_utun_shell.h"

#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_string_kit.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_route_entry.h"
#include "helper/netconfig/hvx_utun_sc_util.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// The six keys under the tunnel service's root; Publish writes all of them and Remove deletes all
// of them.
struct ServiceKeys {
  std::string root;
  std::string dns;
  std::string ipv4;
  std::string ipv6;
  std::string proxies;
  std::string vpn;
};

ServiceKeys TunnelKeys() {
  const std::string root = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID;
  return {root, root + "/DNS", root + "/IPv4", root + "/IPv6", root + "/Proxies", root + "/VPN"};
}

// The option's text; def when it is missing or not a text.
std::string OptionText(const HVJSON& options, const char* key, const std::string& def) {
  const HVJSON* v = hv_json_find(options, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : def;
}

// The route entries of options[key] that parse; entries that are not texts are skipped.
std::vector<HVXRouteEntry> Entries(const HVJSON& options, const char* key, bool ipv6) {
  std::vector<HVXRouteEntry> out;
  for (const HVJSON& item : hv_json_get_arr(options, key)) {
    if (!item.is_string()) continue;
    if (auto entry = hvx_route_entry_parse(item.get<std::string>(), ipv6)) out.push_back(*entry);
  }
  return out;
}

// What differs between the IPv4 and the IPv6 entity.
struct EntityFamily {
  bool ipv6;
  const char* includes;  // option keys of the route lists
  const char* excludes;
  const char* address;         // option key of the tunnel's address
  const char* default_name;    // "InterfaceName" when no interface name is given
  const char* saved_excludes;  // saved-routes key of the excluded routes
};

// IPv6 routes carry the prefix as an integer and IPv4 routes the dotted mask; the entity and the
// saved excludes both use these forms. An IPv6 entry with prefix 64 gives {"DestinationAddress":
// network, "PrefixLength": 64}.
HVJSON RouteOf(const HVXRouteEntry& e, bool ipv6) {
  HVJSON route = {{"DestinationAddress", e.network}};
  if (ipv6) {
    route["PrefixLength"] = e.prefix;
  } else {
    route["SubnetMask"] = e.mask;
  }
  return route;
}

// Keys of settings other than the ones set here survive; a settings value that is not an object is
// first replaced by an empty object.
void BuildEntity(HVJSON& settings, const std::optional<std::string>& ifname, const HVJSON& options,
                 const std::optional<std::string>& underlying, const EntityFamily& f) {
  HVJSON includes = HVJSON::array();
  for (const HVXRouteEntry& e : Entries(options, f.includes, f.ipv6)) {
    includes.push_back(RouteOf(e, f.ipv6));
  }
  HVJSON excludes = HVJSON::array();
  for (const HVXRouteEntry& e : Entries(options, f.excludes, f.ipv6)) {
    HVJSON route = RouteOf(e, f.ipv6);
    // Each exclude is pinned to the underlying interface, or to "en0" when none is known. A record
    // from getUnderlying always gives a text, possibly empty, because FamilyTriple starts from
    // empty strings, so the fallback applies only to records without an ifname.
    route["InterfaceName"] = underlying.value_or("en0");
    excludes.push_back(std::move(route));
  }
  const std::string address = OptionText(options, f.address, "");
  if (!settings.is_object()) settings = HVJSON::object();
  settings["AdditionalRoutes"] = includes;
  settings["ExcludedRoutes"] = excludes;
  settings["InterfaceName"] = ifname.value_or(f.default_name);
  // The one option address serves as the entity's sole address and as its router; a missing option
  // gives an empty text in both places.
  settings["Addresses"] = HVJSON::array({address});
  settings["Router"] = address;
  // The IPv6 entity's prefix is fixed at 128 for its single address.
  if (f.ipv6) settings["PrefixLength"] = HVJSON::array({128});
  settings["ServerAddress"] = OptionText(options, "vpn_host", "");
  // An empty exclude list is saved as none, so excludes saved by an earlier publication are
  // dropped rather than left for the cleaners.
  HVXRouteConfig::getInstance().saveRoutesForKey(
      excludes.empty() ? std::nullopt : std::optional<HVJSON>(excludes),
      std::string(f.saved_excludes));
}

// Each field falls back to an empty text when the store has no Global entity for the family, or
// when the entity lacks that key.
HVJSON FamilyTriple(HVXUTUNSCUtil& store, const char* family) {
  HVJSON triple = {{"ifname", ""}, {"serviceid", ""}, {"gateway", ""}};
  std::optional<HVJSON> global = store.getStoreKey(std::string("State:/Network/Global/") + family);
  if (global && global->is_object()) {
    triple["ifname"] = OptionText(*global, "PrimaryInterface", "");
    triple["serviceid"] = OptionText(*global, "PrimaryService", "");
    triple["gateway"] = OptionText(*global, "Router", "");
  }
  return triple;
}

HVJSON Publish(HVXUTUNSCUtil& store, const ServiceKeys& keys, const std::string& name,
               const HVJSON& options, const std::string& ipv4, const std::string& ipv6,
               HVJSON underlying) {
  HVJSON result = HVJSON::object();
  HVJSON dns = {{"ConfirmedServiceID", HVX_UTUN_SERVICE_ID}};
  const HVJSON& servers = hv_json_get_arr(options, "dns");
  // With no servers, the DNS entity keeps only its ConfirmedServiceID.
  if (!servers.empty()) {
    dns["SupplementalMatchDomains"] = HVJSON::array({""});
    dns["ServerAddresses"] = servers;
    // The global list is altered only when the value is the integer 1, and the alteration record
    // then becomes the answer.
    if (HVDictionaryKit::dictionaryIntegerForKeyWithDefault(options, "dns_global_enable", 0) == 1) {
      result = HVXUTUNShell::alterGlobalDNSAddtoStore({{"servers", servers}}, true, store);
    }
  }
  // underlying is taken by value so that a missing record can be replaced here by a fresh read.
  if (!underlying.is_object()) underlying = HVXUTUNShell::getUnderlying();
  HVJSON ipv4_entity = HVJSON::object();
  if (!ipv4.empty()) {
    HVXUTUNShell::buildIPv4SettingsIfnameOptionsUnderlying(
        ipv4_entity, name, options, HVXUTUNShell::underlyingName(underlying, "IPv4"));
  }
  HVJSON ipv6_entity = HVJSON::object();
  if (!ipv6.empty()) {
    HVXUTUNShell::buildIPv6SettingsIfnameOptionsUnderlying(
        ipv6_entity, name, options, HVXUTUNShell::underlyingName(underlying, "IPv6"));
  }
  // All six keys are written on each publication, the IPv4 and IPv6 entities even when empty, so
  // each key left by an earlier run is overwritten.
  store.setStoreKeyValue(keys.root, HVJSON{{"PrimaryRank", "Never"}, {"ServiceIndex", 100}});
  store.setStoreKeyValue(keys.dns, dns);
  store.setStoreKeyValue(keys.ipv4, ipv4_entity);
  store.setStoreKeyValue(keys.ipv6, ipv6_entity);
  store.setStoreKeyValue(keys.proxies, HVJSON{{"FTPPassive", 1}});
  store.setStoreKeyValue(keys.vpn, HVJSON{{"Status", 7}});
  // The route watchdog compares this digest with the one of the entity read back.
  const HVJSON* routes = hv_json_find(ipv4_entity, "AdditionalRoutes");
  // AdditionalRoutes is present whenever the IPv4 entity was built, because BuildEntity always
  // sets it. An empty ipv4 argument leaves the entity empty, and the recorded digest is then set
  // to none, which makes the watchdog skip its digest test.
  if (routes != nullptr) {
    HVXRouteConfig::getInstance().setUtunNameIncludesSha1(
        name, HVStringKit::sha1String(hv_json_dump(*routes)));
  } else {
    HVXRouteConfig::getInstance().setUtunNameIncludesSha1(name, std::nullopt);
  }
  return result;
}

void Remove(HVXUTUNSCUtil& store, const ServiceKeys& keys, const HVJSON& options) {
  // The global DNS is put back only when the options carry the alteration record. The service keys
  // are then removed in the reverse of their publication order, with the root last.
  const HVJSON* record = hv_json_find(options, "dns_global_appends");
  if (record != nullptr) HVXUTUNShell::alterGlobalDNSAddtoStore(*record, false, store);
  for (const std::string* key :
       {&keys.vpn, &keys.proxies, &keys.ipv4, &keys.ipv6, &keys.dns, &keys.root}) {
    store.removeStoreKey(*key);
  }
  // The system routes a full tunnel pruned come back with their record's removal.
  if (store.getStoreKey(HVX_PRUNED_ROUTES_KEY)) store.removeStoreKey(HVX_PRUNED_ROUTES_KEY);
}

}  // namespace

HVJSON HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(const std::string& name,
                                                       const HVJSON& options,
                                                       const std::string& ipv4,
                                                       const std::string& ipv6,
                                                       const HVJSON& underlying) {
  const ServiceKeys keys = TunnelKeys();
  HVXUTUNSCUtil store;
  store.openStore();
  // Null, non-object or empty options, or any "cleanup" key, mean removal; Remove then reads the
  // DNS record from those same options.
  const bool removal = !options.is_object() || options.empty() || options.contains("cleanup");
  HVJSON result = HVJSON::object();
  if (removal) {
    Remove(store, keys, options);
  } else {
    result = Publish(store, keys, name, options, ipv4, ipv6, underlying);
  }
  store.closeStore();
  return result;
}

void HVXUTUNShell::buildIPv4SettingsIfnameOptionsUnderlying(
    HVJSON& settings, const std::optional<std::string>& ifname, const HVJSON& options,
    const std::optional<std::string>& underlying) {
  BuildEntity(
      settings, ifname, options, underlying,
      {false, "route_includes4", "route_excludes4", "ipv4", "en0", HVXRouteConfig::kExcludes4Key});
}

void HVXUTUNShell::buildIPv6SettingsIfnameOptionsUnderlying(
    HVJSON& settings, const std::optional<std::string>& ifname, const HVJSON& options,
    const std::optional<std::string>& underlying) {
  BuildEntity(
      settings, ifname, options, underlying,
      {true, "route_includes6", "route_excludes6", "ipv6", "", HVXRouteConfig::kExcludes6Key});
}

HVJSON HVXUTUNShell::getUnderlying() {
  HVXUTUNSCUtil store;
  store.openStore();
  // Each family is read independently; a family with no primary network gives empty texts, not a
  // missing entry.
  HVJSON record = {{"IPv4", FamilyTriple(store, "IPv4")}, {"IPv6", FamilyTriple(store, "IPv6")}};
  store.closeStore();
  return record;
}

bool HVXUTUNShell::checkUTUN(const std::string& name) {
  HVXUTUNSCUtil store;
  store.openStore();
  bool found = false;
  // IPv4 is checked first, and the search stops at the first entity with an Addresses key,
  // whatever that key holds.
  for (const char* family : {"IPv4", "IPv6"}) {
    std::optional<HVJSON> entity =
        store.getStoreKey("State:/Network/Interface/" + name + "/" + family);
    if (entity && hv_json_find(*entity, "Addresses") != nullptr) {
      found = true;
      break;
    }
  }
  store.closeStore();
  return found;
}

void HVXUTUNShell::flushDNS() {
  HVDispatch::async([] {});
}

HVJSON HVXUTUNShell::getSetupServiceIDs() {
  HVXUTUNSCUtil store;
  store.openStore();
  HVJSON ids = HVJSON::array();
  for (const char* family : {"IPv4", "IPv6"}) {
    std::optional<HVJSON> setup = store.getStoreKey(std::string("Setup:/Network/Global/") + family);
    // A family without a setup entity is skipped; identifiers listed for both families appear
    // twice.
    if (!setup) continue;
    for (const HVJSON& id : hv_json_get_arr(*setup, "ServiceOrder")) ids.push_back(id);
  }
  store.closeStore();
  return ids;
}

std::optional<std::string> HVXUTUNShell::underlyingName(const HVJSON& underlying,
                                                        const char* family) {
  // A missing family or a non-text ifname gives none; an empty text is answered as it is.
  const HVJSON* name = hv_json_find(hv_json_get_obj(underlying, family), "ifname");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}
