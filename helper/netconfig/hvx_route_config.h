#pragma once
// The helper's process-wide route configuration: the route digest recorded for each tunnel
// interface at publication, and the saved-routes table (the excluded routes of the published
// entities). Both live as long as the process and are created by their first write. It also
// reads the main routing table into route items (hvx_route_items.h), builds their index maps,
// and fronts the route-table analyzer (hvx_route_analyzer.h).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "helper/netconfig/hvx_route_items.h"

class HVXNetifDetector;

class HVXRouteConfig {
 public:
  // Keys of the saved-routes table under which the publication keeps the excluded routes.
  static constexpr const char* kExcludes4Key = "HVX_UTUN_SET_EXCLUES4_INFO";
  static constexpr const char* kExcludes6Key = "HVX_UTUN_SET_EXCLUES6_INFO";

  // The one instance, created on the first call (safe from any thread).
  static HVXRouteConfig& getInstance();

  // Records the digest (nil: the empty text) under the interface name; nothing for a nil name.
  void setUtunNameIncludesSha1(const std::optional<std::string>& name,
                               const std::optional<std::string>& sha1);
  // The digest recorded for the name: "" for a nil name or when no digest was ever recorded;
  // nil when digests exist but none for this name.
  std::optional<std::string> getRoutes4Sha1WithUtunName(const std::optional<std::string>& name);

  // Stores the value under the key (nil removes the key); nothing for a nil key.
  void saveRoutesForKey(const std::optional<HVJSON>& value, const std::optional<std::string>& key);
  void saveRoutesInfoForKey(const std::optional<HVJSON>& value,
                            const std::optional<std::string>& key) {
    saveRoutesForKey(value, key);
  }
  // The stored value; nil for a nil key, a missing table or a missing key.
  std::optional<HVJSON> getRoutesWithKey(const std::optional<std::string>& key);
  std::optional<HVJSON> getRoutesInfoWithKey(const std::optional<std::string>& key) {
    return getRoutesWithKey(key);
  }

  // Forgets both tables (tests; the process never needs it).
  void reset();

  // ---- the routing table (stateless; any thread) ----

  // The route items of the interfaces the filter selects ("" every utunN and physical
  // interface, "en" the physical ones, else that interface exactly), in table order; none for
  // a nil filter, an empty list when the table cannot be read.
  static std::optional<std::vector<HVXRouteConfigRouteItem>> getRoutesOfNetifName(
      const std::optional<std::string>& filter);
  // "10" -> "10.0.0.0"; "192.168.1" -> "192.168.1.0".
  static std::string fullNetworkAddress(const std::string& network);
  // The same, with the mask of the parts given ("192.168.1" -> "255.255.255.0").
  static std::string fullNetworkAddressFillMaskAddress(const std::string& network,
                                                       std::string& mask);
  // The index maps of items (positions counted from 0 across the list).
  static void generateNetworkDictMaskDictRoutes(HVXRouteNetworkMap& networks,
                                                HVXRouteMaskMap& masks,
                                                const std::vector<HVXRouteConfigRouteItem>& routes);
  // The same, and the items' interfaces appended to interfaces in order.
  static void generateNetworkDictMaskDictUnderlyArrRoutes(
      HVXRouteNetworkMap& networks, HVXRouteMaskMap& masks, std::vector<std::string>& interfaces,
      const std::vector<HVXRouteConfigRouteItem>& routes);
  static bool findNetworkMaskNetworkDictMaskDict(const std::string& network,
                                                 const std::string& mask,
                                                 const HVXRouteNetworkMap& networks,
                                                 const HVXRouteMaskMap& masks);
  static bool findNetworkMaskInRoutes(const std::string& network, const std::string& mask,
                                      const std::vector<HVXRouteConfigRouteItem>& routes);
  static bool findNetworkPrefixLengthInRoutes(const std::string& network,
                                              const std::string& prefix_length,
                                              const std::vector<HVXRouteConfigRouteItem>& routes);
  // SHA-1 of the destinations of the interface's rows; "" for a nil name.
  static std::string generateRoutesSha1OfUtunName(const std::optional<std::string>& name);

  // ---- the interface-change detector (main thread) ----

  // Creates and starts a detector unless one is held.
  void startNetifDetect();
  // Stops the held detector and keeps it.
  void stopNetifDetect();
  // Has no effect.
  void probeNetifChanged() {}
  // The held detector's services; none without a detector.
  std::optional<std::vector<std::string>> allNetworkService() const;

  // ---- the route-table analyzer ----

  // Loads the analyzer from the table on the global pool.
  void probeRouteTables();
  // The interface whose routes contain the address; "" when none, before the first load, or
  // while a load runs.
  std::string findNetifNameWhichRoutesContainIP(const std::string& address);
  // The tunnel interface that routes the whole address space; "" when none.
  std::string findSetFullRouteUtun();

  // Not used.
  const std::string& routesHash() const { return routes_hash_; }
  void setRoutesHash(const std::string& hash) { routes_hash_ = hash; }

 private:
  HVXRouteConfig() = default;

  std::string routes_hash_;
  // Main thread only, like the detector itself.
  std::unique_ptr<HVXNetifDetector> detector_;
  std::mutex mu_;
  // Both tables start absent: "never recorded" and "recorded for another name" differ.
  std::optional<std::map<std::string, std::string>> utun_sha1_;  // guarded by mu_
  std::optional<std::map<std::string, HVJSON>> saved_routes_;    // guarded by mu_
};
