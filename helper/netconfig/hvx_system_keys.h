#pragma once
// The system's keys of the store on Linux, computed on read from netlink dumps and the resolver:
//   "State:/Network/Global/IPv4|IPv6"  the lowest-metric default route of the family
//       {"PrimaryInterface", "PrimaryService" (both the interface name), "Router"};
//   "State:/Network/Interface/<if>/IPv4|IPv6"  {"Addresses"};
//   "State:/Network/Service/<if>/IPv4|IPv6"  {"Addresses", "InterfaceName", "Router"};
//   "State:/Network/Service/<primary>/DNS" and "State:/Network/Global/DNS"  {"ServerAddresses"}.
// A service of the system is its interface, so its ID is the interface name.

#include <map>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "platform/netlink/hv_netlink.h"

struct HVXNetSnapshot {
  std::vector<HVNetlinkLink> links;
  std::vector<HVNetlinkAddress> addresses;
  std::vector<HVNetlinkRoute> routes;

  // Dumps all three; 0 or the first errno.
  int load(HVNetlink& netlink);
  std::string nameOf(int index) const;
  int indexOf(const std::string& name) const;
  // The lowest-metric unicast default route of the family that is not ours; null when none.
  const HVNetlinkRoute* primaryDefault(int family) const;
  // The router of the lowest-metric default route through the interface; "" when none.
  std::string routerOn(int family, int index) const;
};

// The interface of the primary IPv4 default route ("" when none).
std::string hvx_primary_interface(const HVXNetSnapshot& snapshot);
// Every key the snapshot gives, except the DNS keys.
std::map<std::string, HVJSON> hvx_system_net_keys(const HVXNetSnapshot& snapshot);
// The DNS keys: the primary service's list and each listed service's (the system's servers
// followed by the servers appended to it), and the global list (the system's servers followed
// by every installed server of ours).
std::map<std::string, HVJSON> hvx_system_dns_keys(
    const std::string& primary, const std::vector<std::string>& system,
    const std::vector<std::string>& installed,
    const std::map<std::string, std::vector<std::string>>& appends);
