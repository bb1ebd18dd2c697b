#pragma once
// The includes that the hand-made additions after a route reset would add.

#include <string>
#include <vector>

#include "core/runtime/hv_json.h"
#include "helper/netconfig/hvx_route_items.h"

struct HVXManualRoute {
  std::string network;  // as the include writes it
  std::string mask;     // the form tried first: the prefix length or the dotted mask
  bool inet6 = false;
  // A host include (/32, /128): the "-host" form when the first one fails.
  bool host_retry = false;
  bool operator==(const HVXManualRoute& other) const = default;
};

// The entries of options "route_includes4" and then "route_includes6" that parse and that the
// index maps (of the interface's items) lack, in list order.
std::vector<HVXManualRoute> hvx_manual_routes_plan(const HVJSON& options,
                                                   const HVXRouteNetworkMap& networks,
                                                   const HVXRouteMaskMap& masks);
// The network text under which the table shows network/prefix: host bits cleared, in the
// kernel's form; the text itself when it is no address of the family or the prefix is unknown.
std::string hvx_route_table_network(int family, const std::string& network, int prefix);
