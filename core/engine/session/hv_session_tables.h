#pragma once
// An IPv4 and an IPv6 address table that the session publishes together, as ranges were added
// (what the proxy script, the dump and the tunnel routes show), plus merged copies that
// answer "is this address inside" by binary search. Header-only: the gateway codec reads and
// publishes these tables and links without the engine.

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/net/hv_ip_table.h"
#include "core/net/hv_net_addr.h"

struct HV_SESSION_TABLES {
  HVIPv4Table v4;
  HVIPv6Table v6;

  // Rebuilds the merged copies from v4 and v6; every publisher calls it after changing them.
  void Seal() {
    sorted4_ = v4;
    sorted4_.Normalize();
    sorted6_ = v6;
    sorted6_.Normalize();
  }
  // Whether the address lies in one of the ranges (as of the last Seal); no allocation.
  bool Contains(const HV_IP_ADDR& ip) const {
    if (ip.family == AF_INET6) {
      const auto& r = sorted6_.Ranges();
      auto it = std::upper_bound(r.begin(), r.end(), ip.addr.ipv6,
                                 [](const uint8_t* a, const HV_IP_RANGE6& range) {
                                   return std::memcmp(a, range.start, 16) < 0;
                                 });
      return it != r.begin() && std::memcmp(ip.addr.ipv6, (it - 1)->end, 16) <= 0;
    }
    const auto& r = sorted4_.Ranges();
    auto it =
        std::upper_bound(r.begin(), r.end(), ip.addr.ipv4,
                         [](uint32_t a, const HV_IP_RANGE4& range) { return a < range.start; });
    return it != r.begin() && ip.addr.ipv4 <= (it - 1)->end;
  }

 private:
  HVIPv4Table sorted4_;
  HVIPv6Table sorted6_;
};
using HVSessionTablesPtr = std::shared_ptr<const HV_SESSION_TABLES>;
