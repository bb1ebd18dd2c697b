#pragma once
// The tunnel as a network service of the dynamic store: its publication and removal, the
// builders of its IPv4 and IPv6 entities, the system's primary ("underlying") network, the check
// that the tunnel interface still has addresses, and the tunnel's servers appended to the
// primary service's DNS list and taken out again. A toolbox without state: each call opens a
// store session of its own unless one is passed in.
//
// Values are JSON: options and records are objects (null stands for nil); the DNS alteration
// record is {"serviceid": text, "servers": [texts]}; the underlying-network record is
// {"IPv4": {"ifname", "serviceid", "gateway"}, "IPv6": {...}}.

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "helper/netconfig/hvx_route_command.h"
#include "helper/netconfig/hvx_route_items.h"

class HVXUTUNSCUtil;

// The tunnel service's identifier: the same in every run, so that a service left behind by an
// earlier run is overwritten or removed by the next.
inline constexpr const char* HVX_UTUN_SERVICE_ID = "MRVBMRVB-VPNB-MRVB-MRVB-MRVBMRVBMRVB";

class HVXUTUNShell {
 public:
  // ---- publication ----

  // Publishes the tunnel (options with keys and no "cleanup") or removes it (null options,
  // options without keys, or options holding "cleanup"). Publication answers the DNS alteration
  // record when servers were appended to the primary service, else an empty object; removal
  // always answers an empty object.
  static HVJSON buildVPNOptionsIpv4Ipv6Underlying(const std::string& name, const HVJSON& options,
                                                  const std::string& ipv4, const std::string& ipv6,
                                                  const HVJSON& underlying);
  // Fills settings with the IPv4 entity and saves its excluded routes in the route
  // configuration. underlying: the primary IPv4 interface (none: "en0").
  static void buildIPv4SettingsIfnameOptionsUnderlying(
      HVJSON& settings, const std::optional<std::string>& ifname, const HVJSON& options,
      const std::optional<std::string>& underlying);
  static void buildIPv6SettingsIfnameOptionsUnderlying(
      HVJSON& settings, const std::optional<std::string>& ifname, const HVJSON& options,
      const std::optional<std::string>& underlying);
  // The system's primary network per family.
  static HVJSON getUnderlying();
  // The underlying-network record's family "ifname"; none when the record gives no name at all.
  static std::optional<std::string> underlyingName(const HVJSON& underlying, const char* family);
  // Whether the interface has IPv4 or IPv6 addresses.
  static bool checkUTUN(const std::string& name);
  // Has no effect.
  static void flushDNS();
  // The "ServiceOrder" arrays of the IPv4 and then the IPv6 setup, concatenated.
  static HVJSON getSetupServiceIDs();

  // ---- global DNS ----

  // Adds (add) the input's "servers" to the DNS list of its "serviceid" (none: the primary
  // service) and answers the record of what was appended; or removes the servers of a record
  // (answers an empty object).
  static HVJSON alterGlobalDNSAddtoStore(const HVJSON& input, bool add, HVXUTUNSCUtil& store);
  // Appends the servers again when one of them is missing from the primary service's list;
  // the record of that re-addition, else an empty object.
  static HVJSON checkAndAlterGlobalDNS(const HVJSON& servers);
  // Resets the global DNS list to the primary service's list and removes the primary service's
  // "Setup:" DNS entity.
  static void restoreGlobalDNSWithScutil(HVXUTUNSCUtil& store);
  // The "restoresysdns" mode: removes the tunnel service, restores the global DNS, then takes
  // back whatever of ours the system still holds.
  static void restoreGlobalDNS();
  // The "setncdns" mode: does nothing.
  static void setNCDNS();
  // The record a device keeps after a re-addition: for the same service, the held record with
  // the re-added servers it lacks appended, so that every server still in the system is
  // removed at teardown; for another service (or an empty held record), the new record.
  static HVJSON mergeDNSRecord(const HVJSON& held, const HVJSON& added);

  // ---- routes (hvx_route_command.h gives the destination forms) ----

  // Runs "add" or "delete" for the destination on the interface.
  static HVXRouteOutput routeCommandNetworkMaskIsInet6Interface(const std::string& command,
                                                                const std::string& network,
                                                                const std::string& mask, bool inet6,
                                                                const std::string& ifname);
  // True when the kernel added (removed) the route; any error is a failure.
  static bool addRouteWithNetworkMaskIsInet6Interface(const std::string& network,
                                                      const std::string& mask, bool inet6,
                                                      const std::string& ifname);
  static bool removeRouteWithNetworkMaskIsInet6Interface(const std::string& network,
                                                         const std::string& mask, bool inet6,
                                                         const std::string& ifname);
  // "add" or "delete" of an IPv4 destination through a router (no host form); the outcome is
  // only logged.
  static void routeCommandNetworkMaskGateway(const std::string& command, const std::string& network,
                                             const std::string& mask, const std::string& gateway);
  // The command for each pair network, mask of the list (a last odd element is ignored).
  static void addRoutesGateway(const std::vector<std::string>& routes, const std::string& gateway);
  static void deleteRoutesGateway(const std::vector<std::string>& routes,
                                  const std::string& gateway);

  // Whether options "route_includes4" cover both halves of the IPv4 space (0.0.0.0/1 with
  // 128.0.0.0/1, or 0.0.0.0/0.0.0.0): a full tunnel.
  static bool isSetInetBlockingRouteWithOptions(const HVJSON& options);
  // Whether the tunnel's published IPv4 routes were rewritten by another writer or one of them
  // is missing from the interface's routes.
  static bool checkRoutesChangedOfUtunName(const std::string& name);
  // Publishes the service's IPv4 and IPv6 entities again (removes them for options without keys
  // or with "cleanup") and, 500 ms later on the main queue, adds the still missing includes.
  static void resetRoutesWithVPNOptionsIpv4Ipv6Underlying(const std::string& name,
                                                          const HVJSON& options,
                                                          const std::string& ipv4,
                                                          const std::string& ipv6,
                                                          const HVJSON& underlying);
  // Adds the includes of options that the interface's routes lack.
  static void manuallySetRoutesWithIfNameOptions(const std::string& name, const HVJSON& options);
  // Full tunnel: deletes every route of a physical interface whose network and mask are not in
  // snapshot (the physical routes at bring-up), each by its own prefix and interface, after
  // recording it under HVX_PRUNED_ROUTES_KEY. True when one was deleted.
  static bool pruneEnRoutesNotInSnapshot(const std::vector<HVXRouteConfigRouteItem>& snapshot);
  // Deletes the saved excluded routes on their interfaces and forgets them.
  static void removeSetExcludes();
  // Deletes the saved excluded routes of non-physical interfaces that a physical interface
  // routes too, on that interface.
  static void removeEnUtunConflictExcludes();
};
