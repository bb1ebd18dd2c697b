#pragma once
// Route commands over rtnetlink in the route tool's destination forms, and the record of the
// system routes that full-tunnel pruning deleted, which teardown, the "restoresysdns" clean-up
// and the keeper put back.
//
// Destination forms (network, mask): "0.0.0.0" with "0.0.0.0" is the default route; an empty
// mask a host route (/32 or /128); a mask without '.' a prefix length; a dotted mask a contiguous
// IPv4 netmask (anything else fails). Adds carry kHVRouteProtocol; deletes match any route of
// that prefix on that interface.

#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

class HVNetlink;
struct HVNetlinkRoute;

// What a route command did: 0 or the kernel's errno (EEXIST: the route exists; ESRCH: not in
// the table; EINVAL: a destination the kernel or the forms refuse; ENODEV: no such interface),
// and the command with its outcome as text for the log.
struct HVXRouteOutput {
  int error = 0;
  std::string text;
};

// Our store key of the pruned routes: an array of routes in the form of
// hvx_pruned_route_record. Removing the key puts them back.
inline constexpr const char* HVX_PRUNED_ROUTES_KEY = "State:/Network/Halvlink/PrunedRoutes";

// A dumped route as a record: every field of the dump, the interface by name.
HVJSON hvx_pruned_route_record(const HVNetlinkRoute& route, const std::string& ifname);
// Adds the recorded routes back with their own protocol; records that fail the checks are
// skipped (logged). The number put back (EEXIST counts: it is there).
int hvx_restore_pruned_routes(HVNetlink& netlink, const HVJSON& records);
