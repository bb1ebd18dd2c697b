/*
 * googletest printers for the two route types, so failing expectations show each record's
 * description, with IPv6 items marked.
 */
#pragma once
// Readable route records in test failures.

#include <ostream>

#include "helper/netconfig/hvx_route_items.h"

inline void PrintTo(const HVXRouteConfigRouteItem& item, std::ostream* os) {
  *os << item.description() << (item.isIpv6 ? " ipv6" : "");
}

inline void PrintTo(const HVXRouteConfigRoute& row, std::ostream* os) {
  *os << row.description();
}
