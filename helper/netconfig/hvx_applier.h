#pragma once
// Makes the system follow the services we keep in the store: each service's IPv4 and IPv6
// entities install "AdditionalRoutes" on their "InterfaceName" and "ExcludedRoutes" through the
// router of their own "InterfaceName"; a rewrite replaces the set, a removal deletes it. Every
// route we add carries kHVRouteProtocol, and only routes with that tag are ever deleted. The
// services' DNS servers and the servers appended to a system service become a DNS plan.

#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "helper/netconfig/hvx_dns_backend.h"

class HVNetlink;

struct HVXRouteWant {
  int family = 0;
  std::string destination;  // canonical network text (host bits cleared)
  int prefix = 0;
  std::string ifname;
  bool via_router = false;  // an excluded route: through the interface's router
  bool operator==(const HVXRouteWant& other) const = default;
};

// The routes the stored keys ask for; entries that fail the checks are left out (logged).
std::vector<HVXRouteWant> hvx_wanted_routes(const HVJSON& keys);
// The DNS plan of the stored keys and appended servers (state of HVXStoreFile); servers and
// domains that fail the checks are left out (logged).
HVXDNSPlan hvx_wanted_dns(const HVJSON& state);
// Brings the kernel's tagged routes in line with want: tagged routes not wanted are deleted,
// wanted ones that the table lacks are added. 0 or the first errno of the dumps.
int hvx_apply_routes(HVNetlink& netlink, const std::vector<HVXRouteWant>& want);
// Deletes every tagged route of both families; the number deleted.
int hvx_sweep_routes(HVNetlink& netlink);
// Deletes the tagged routes of one account's entries: those on one of its devices and those its
// entries ask for (mine), except the routes that the other entries ask for (others). The number
// deleted.
int hvx_sweep_routes_of(HVNetlink& netlink, const std::vector<std::string>& devices,
                        const std::vector<HVXRouteWant>& mine,
                        const std::vector<HVXRouteWant>& others);
