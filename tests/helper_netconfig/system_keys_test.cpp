// The system's keys from fixed netlink rows.
#include <gtest/gtest.h>

#include <net/if.h>

#include "helper/netconfig/hvx_system_keys.h"

namespace {

HVNetlinkRoute Default(int family, int oif, const std::string& gw, uint32_t metric,
                       uint8_t protocol = RTPROT_DHCP) {
  HVNetlinkRoute r;
  r.family = family;
  r.destination = family == AF_INET ? "0.0.0.0" : "::";
  r.oif = oif;
  r.gateway = gw;
  r.priority = metric;
  r.protocol = protocol;
  return r;
}

HVXNetSnapshot Snapshot() {
  HVXNetSnapshot s;
  // The loopback, with its host-scope address, and the link-scope fe80 addresses appear in no key.
  s.links = {{1, "lo", IFF_LOOPBACK | IFF_UP, 65536, ""},
             {2, "en0", IFF_UP, 1500, "veth"},
             {3, "wl0", IFF_UP, 1500, ""},
             {4, "utun1", IFF_UP, 1400, "tun"}};
  s.addresses = {
      {AF_INET, 1, "127.0.0.1", 8, 0, RT_SCOPE_HOST}, {AF_INET, 2, "192.0.2.2", 24, 0, 0},
      {AF_INET6, 2, "fe80::2", 64, 0, RT_SCOPE_LINK}, {AF_INET6, 2, "2001:db8::2", 64, 0, 0},
      {AF_INET, 3, "198.51.100.2", 24, 0, 0},         {AF_INET, 4, "203.0.113.2", 32, 0, 0},
      {AF_INET6, 4, "fe80::9", 64, 0, RT_SCOPE_LINK}};
  // en0's metric 100 beats wl0's 600. The utun1 route carries kHVRouteProtocol and the lowest
  // metric, 1, yet the expected keys still name en0 as primary.
  s.routes = {Default(AF_INET, 3, "198.51.100.1", 600), Default(AF_INET, 2, "192.0.2.1", 100),
              Default(AF_INET, 4, "", 1, kHVRouteProtocol),  // ours: never the primary
              Default(AF_INET6, 2, "fe80::1", 1024)};
  return s;
}

TEST(SystemKeysTest, KeysFromLinksAddressesAndDefaultRoutes) {
  const auto keys = hvx_system_net_keys(Snapshot());
  // Each non-loopback link with a usable address gets interface and service keys. A service gets a
  // Router only from its own default route with a gateway, so utun1's service key has none.
  const std::map<std::string, HVJSON> want = {
      {"State:/Network/Global/IPv4",
       {{"PrimaryInterface", "en0"}, {"PrimaryService", "en0"}, {"Router", "192.0.2.1"}}},
      {"State:/Network/Global/IPv6",
       {{"PrimaryInterface", "en0"}, {"PrimaryService", "en0"}, {"Router", "fe80::1"}}},
      {"State:/Network/Interface/en0/IPv4", {{"Addresses", {"192.0.2.2"}}}},
      {"State:/Network/Interface/en0/IPv6", {{"Addresses", {"2001:db8::2"}}}},
      {"State:/Network/Interface/wl0/IPv4", {{"Addresses", {"198.51.100.2"}}}},
      {"State:/Network/Interface/utun1/IPv4", {{"Addresses", {"203.0.113.2"}}}},
      {"State:/Network/Service/en0/IPv4",
       {{"Addresses", {"192.0.2.2"}}, {"InterfaceName", "en0"}, {"Router", "192.0.2.1"}}},
      {"State:/Network/Service/en0/IPv6",
       {{"Addresses", {"2001:db8::2"}}, {"InterfaceName", "en0"}, {"Router", "fe80::1"}}},
      {"State:/Network/Service/wl0/IPv4",
       {{"Addresses", {"198.51.100.2"}}, {"InterfaceName", "wl0"}, {"Router", "198.51.100.1"}}},
      {"State:/Network/Service/utun1/IPv4",
       {{"Addresses", {"203.0.113.2"}}, {"InterfaceName", "utun1"}}},
  };
  EXPECT_EQ(keys, want);
  EXPECT_EQ(hvx_primary_interface(Snapshot()), "en0");
}

TEST(SystemKeysTest, NoDefaultRouteNoGlobalKey) {
  HVXNetSnapshot s = Snapshot();
  // With no routes there is no primary, no global key and no Router in any service key.
  s.routes.clear();
  const auto keys = hvx_system_net_keys(s);
  EXPECT_EQ(keys.count("State:/Network/Global/IPv4"), 0u);
  EXPECT_EQ(keys.count("State:/Network/Global/IPv6"), 0u);
  EXPECT_EQ(keys.at("State:/Network/Service/en0/IPv4").count("Router"), 0u);
  EXPECT_EQ(hvx_primary_interface(s), "");
}

TEST(SystemKeysTest, DNSKeys) {
  const auto keys =
      hvx_system_dns_keys("en0", {"192.0.2.53"}, {"198.51.100.53", "198.51.100.54"},
                          {{"en0", {"198.51.100.54"}}, {"wl0", {"198.51.100.9"}}, {"en9", {}}});
  const std::map<std::string, HVJSON> want = {
      {"State:/Network/Service/en0/DNS", {{"ServerAddresses", {"192.0.2.53", "198.51.100.54"}}}},
      {"State:/Network/Service/wl0/DNS", {{"ServerAddresses", {"192.0.2.53", "198.51.100.9"}}}},
      {"State:/Network/Global/DNS",
       {{"ServerAddresses", {"192.0.2.53", "198.51.100.53", "198.51.100.54"}}}},
  };
  EXPECT_EQ(keys, want);
  // Without a primary or any server: no keys.
  EXPECT_TRUE(hvx_system_dns_keys("", {}, {}, {}).empty());
}

}  // namespace
