// The routing table as the route code reads it: which rows count, what items they make, the
// index maps, the four-part network texts, the full-tunnel test and the hand-made additions'
// choice of includes.
#include <gtest/gtest.h>

#include "helper/netconfig/hvx_route_analyzer.h"
#include "helper/netconfig/hvx_route_config.h"
#include "tests/helper_netconfig/route_fixture.h"
#include "helper/netconfig/hvx_tunnel_routes.h"
#include "helper/netconfig/hvx_utun_shell.h"

namespace {

using Item = HVXRouteConfigRouteItem;

HVNetlinkRoute Row(int family, const std::string& dst, int prefix, int oif,
                   uint8_t type = RTN_UNICAST) {
  HVNetlinkRoute r;
  r.family = family;
  r.destination = dst;
  r.prefix = prefix;
  r.oif = oif;
  r.type = type;
  return r;
}

// Each link row gives an index, a name, a flags word (zero here), a size and a link kind; the
// routes in kTable point at links through that index, so index 3 is utun3 and index 6 is utun10.
const std::vector<HVNetlinkLink> kLinks = {
    {1, "lo", 0, 65536, ""},      {2, "en0", 0, 1500, "veth"}, {3, "utun3", 0, 1400, "tun"},
    {4, "utun0", 0, 1400, "tun"}, {5, "virbr7", 0, 1500, ""},  {6, "utun10", 0, 1400, "tun"},
    {7, "eth1", 0, 1500, ""},     {8, "wlp2s0", 0, 1500, ""},
};

const std::vector<HVNetlinkRoute> kTable = {
    Row(AF_INET, "0.0.0.0", 0, 2),                        // default
    Row(AF_INET, "192.0.2.0", 24, 2),                     // en0
    Row(AF_INET, "10.127.0.0", 16, 3),                    // not loopback
    Row(AF_INET, "127.0.0.0", 8, 3),                      // loopback
    Row(AF_INET, "255.255.255.255", 32, 2),               // broadcast
    Row(AF_INET, "198.51.100.7", 32, 3),                  // host
    Row(AF_INET, "10.1.0.0", 16, 4),                      // utun0
    Row(AF_INET, "172.31.0.0", 16, 5),                    // a bridge
    Row(AF_INET, "203.0.113.0", 24, 2, RTN_UNREACHABLE),  // "!"
    Row(AF_INET, "203.0.113.128", 25, 2, RTN_BLACKHOLE),  // "!"
    Row(AF_INET, "198.51.100.0", 24, 6),                  // utun10
    Row(AF_INET, "100.64.0.0", 10, 7),                    // eth1
    Row(AF_INET, "192.168.7.0", 24, 8),                   // wlp2s0
    Row(AF_INET, "10.9.0.0", 16, 1),                      // lo
    Row(AF_INET6, "2001:db8::", 64, 2),                   // en0
    Row(AF_INET6, "fe80::", 64, 3),                       // link-local
    Row(AF_INET6, "ff00::", 8, 3),                        // multicast
    Row(AF_INET6, "2001:db8:1::2", 128, 3),               // IPv6 host
    Row(AF_INET6, "fd00::", 8, 6),                        // utun10
    Row(AF_INET6, "2001:db8:2::", 48, 3, RTN_PROHIBIT),   // "!"
};

// Keeps, in table order, the item of each row whose interface the filter accepts, so the expected
// vectors below can index into one list of all items.
std::vector<Item> Items(const std::vector<HVXRouteRow>& rows, const std::string& filter) {
  std::vector<Item> out;
  for (const HVXRouteRow& row : rows) {
    if (hvx_route_netif_matches(filter, row.netif)) out.push_back(row.item());
  }
  return out;
}

TEST(RouteTable, RowsOfTunnelsAndPhysicalInterfacesBecomeItems) {
  // The false flag leaves out IPv6 host rows; the same table read with true further down keeps
  // utun3's 2001:db8:1::2.
  const std::vector<HVXRouteRow> rows = hvx_route_rows(kTable, kLinks, false);
  const std::vector<Item> all = {
      {"192.0.2.0", "255.255.255.0", "en0", false},
      {"10.127.0.0", "255.255.0.0", "utun3", false},
      {"198.51.100.7", "255.255.255.255", "utun3", false},
      {"198.51.100.0", "255.255.255.0", "utun10", false},
      {"100.64.0.0", "255.192.0.0", "eth1", false},
      {"192.168.7.0", "255.255.255.0", "wlp2s0", false},
      {"2001:db8::", "64", "en0", true},
      {"fd00::", "8", "utun10", true},
  };
  EXPECT_EQ(Items(rows, ""), all);
  // The "en" filter keeps en0, eth1 and wlp2s0, which are all[0], all[4], all[5] and all[6]. It
  // picks physical interfaces, not names beginning with "en".
  EXPECT_EQ(Items(rows, "en"), (std::vector<Item>{all[0], all[4], all[5], all[6]}));
  // Names match exactly: utun1 is not a prefix of utun10's rows, utun3 has its own.
  EXPECT_EQ(Items(rows, "utun1"), std::vector<Item>{});
  EXPECT_EQ(Items(rows, "utun10"), (std::vector<Item>{all[3], all[7]}));
  EXPECT_EQ(Items(rows, "utun3"), (std::vector<Item>{all[1], all[2]}));

  // The analyzer keeps IPv6 host rows, written as the address alone.
  std::vector<std::string> destinations;
  for (const HVXRouteRow& row : hvx_route_rows(kTable, kLinks, true)) {
    if (row.netif == "utun3") destinations.push_back(row.destination());
  }
  EXPECT_EQ(destinations,
            (std::vector<std::string>{"10.127.0.0/16", "198.51.100.7", "2001:db8:1::2"}));
  // The first probed route is en0's network as "address/prefix", with an empty third field and
  // false.
  const std::vector<HVXRouteConfigRoute> probed = hvx_route_probe_rows(rows);
  ASSERT_FALSE(probed.empty());
  EXPECT_EQ(probed[0], (HVXRouteConfigRoute{"en0", "192.0.2.0/24", "", false}));
}

TEST(RouteTable, PhysicalInterfacesAndFilters) {
  const struct {
    const char* name;
    bool physical;
  } cases[] = {{"en0", true},     {"enp3s0", true},  {"eth1", true},     {"wlan0", true},
               {"utun1", false},  {"virbr0", false}, {"docker0", false}, {"lo", false},
               {"../en0", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(hvx_route_is_physical(c.name), c.physical) << c.name;
  // The empty filter matches any interface. "en" accepts eth0 but not utun7, and utun1 does not
  // match utun10 by prefix.
  EXPECT_TRUE(hvx_route_netif_matches("", "utun7"));
  EXPECT_TRUE(hvx_route_netif_matches("en", "eth0"));
  EXPECT_FALSE(hvx_route_netif_matches("en", "utun7"));
  EXPECT_FALSE(hvx_route_netif_matches("utun1", "utun10"));
}

TEST(RouteTable, FullNetworkAddressWidensToFourParts) {
  const struct {
    std::string text;
    std::string network;
    const char* mask;
  } cases[] = {
      {"10", "10.0.0.0", "255.0.0.0"},
      {"192.168.1", "192.168.1.0", "255.255.255.0"},
      {"192.168.1.7", "192.168.1.7", "255.255.255.255"},
      {"10..1", "10.1.0.0", "255.255.0.0"},
      {"1.2.3.4.5", "1.2.3.4", "255.255.255.255"},
      {"", "0.0.0.0", "0.0.0.0"},
      {std::string(126, '1') + ".2", std::string(126, '1') + ".0.0.0", "255.0.0.0"},
  };
  for (const auto& c : cases) {
    std::string mask = "unset";
    EXPECT_EQ(HVXRouteConfig::fullNetworkAddressFillMaskAddress(c.text, mask), c.network) << c.text;
    EXPECT_EQ(mask, c.mask) << c.text;
    // The one-output form must widen exactly as the two-output form does.
    EXPECT_EQ(HVXRouteConfig::fullNetworkAddress(c.text), c.network) << c.text;
  }
}

TEST(RouteTable, IndexMapsKeepEveryMaskOfANetwork) {
  // Two masks of one network, plus an IPv6 row whose mask is the prefix text "8".
  const std::vector<Item> items = {
      {"10.0.0.0", "255.0.0.0", "en0", false},
      {"10.0.0.0", "255.255.0.0", "utun3", false},
      {"fd00::", "8", "utun3", true},
  };
  HVXRouteNetworkMap networks;
  HVXRouteMaskMap masks;
  std::vector<std::string> interfaces = {};
  HVXRouteConfig::generateNetworkDictMaskDictUnderlyArrRoutes(networks, masks, interfaces, items);
  // The network map holds each matching item's position as text, here "0" and "1", and the
  // interface list gets every item's interface appended in item order.
  EXPECT_EQ(networks["10.0.0.0"], (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(interfaces, (std::vector<std::string>{"en0", "utun3", "utun3"}));
  const struct {
    const char* network;
    const char* mask;
    bool found;
  } cases[] = {{"10.0.0.0", "255.0.0.0", true},
               {"10.0.0.0", "255.255.0.0", true},
               {"10.0.0.0", "255.255.255.0", false},
               {"fd00::", "8", true},
               {"fd00::", "16", false},
               {"", "255.0.0.0", false},
               {"10.0.0.0", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(
        HVXRouteConfig::findNetworkMaskNetworkDictMaskDict(c.network, c.mask, networks, masks),
        c.found)
        << c.network << " " << c.mask;
    EXPECT_EQ(HVXRouteConfig::findNetworkMaskInRoutes(c.network, c.mask, items), c.found)
        << c.network << " " << c.mask;
  }
  // The IPv6 lookup compares the prefix text "8" the same way the IPv4 lookups compare a mask.
  EXPECT_TRUE(HVXRouteConfig::findNetworkPrefixLengthInRoutes("fd00::", "8", items));
  EXPECT_TRUE(
      hvx_route_index_has_on(networks, masks, interfaces, "10.0.0.0", "255.255.0.0", "utun3"));
  EXPECT_FALSE(
      hvx_route_index_has_on(networks, masks, interfaces, "10.0.0.0", "255.255.0.0", "en0"));
  // With an empty interface list, the matched index has no entry and the lookup answers false.
  EXPECT_FALSE(hvx_route_index_has_on(networks, masks, {}, "10.0.0.0", "255.0.0.0", "en0"))
      << "an index beyond the interface list";
}

TEST(RouteTable, FullTunnelNeedsBothHalvesWrittenInFull) {
  const struct {
    HVJSON includes;
    bool full;
  } cases[] = {
      {{"0.0.0.0/1", "128.0.0.0/1"}, true},
      {{"0.0.0.0/128.0.0.0", "128.0.0.0/128.0.0.0"}, true},
      {{"0.0.0.0/0.0.0.0"}, true},
      {{"128.0.0.0/1", "10.0.0.0/8", "0.0.0.0/1"}, true},
      {{7, "0.0.0.0/1", nullptr, "128.0.0.0/1"}, true},
      {{"0/1", "128/1"}, false},
      {{"0.0.0.0/1"}, false},
      {{"0.0.0.0/0"}, false},
      {{"0.0.0.0/1", "128.0.0.0/2"}, false},
      {{"128.0.0.0/1", "128.0.0.0/1"}, false},
      {HVJSON::array(), false},
      {"0.0.0.0/1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HVXUTUNShell::isSetInetBlockingRouteWithOptions({{"route_includes4", c.includes}}),
              c.full)
        << hv_json_dump(c.includes);
  }
  // An empty object, or null, has no includes and so is never a full tunnel.
  EXPECT_FALSE(HVXUTUNShell::isSetInetBlockingRouteWithOptions(HVJSON::object()));
  EXPECT_FALSE(HVXUTUNShell::isSetInetBlockingRouteWithOptions(nullptr));
}

TEST(RouteTable, ManualAdditionsTakeTheIncludesTheTableLacks) {
  const std::vector<Item> table = {
      {"192.0.2.0", "255.255.255.0", "utun1", false},
      {"10.2.0.0", "255.255.0.0", "utun1", false},
      {"10.3.0.0", "255.255.255.0", "utun1", false},
      {"fd00::", "8", "utun1", true},
  };
  HVXRouteNetworkMap networks;
  HVXRouteMaskMap masks;
  HVXRouteConfig::generateNetworkDictMaskDictRoutes(networks, masks, table);
  const HVJSON options = {
      {"route_includes4",
       {"10.1.0.0/16", "198.51.100.7/32", "203.0.113.0/255.255.255.128", "0.0.0.0/0", "bare", "/24",
        "192.0.2.0/24", "10.2.3.4/16", "10.3.0.0/16", 42, "198.51.100.9/40"}},
      {"route_includes6", {"fd00::/8", "2001:db8::1/128", "fd01::/0", "2001:db8:5::/48x"}},
  };
  const std::vector<HVXManualRoute> expected = {
      {"10.1.0.0", "16", false, false},
      {"198.51.100.7", "32", false, true},
      {"203.0.113.0", "255.255.255.128", false, false},
      // Same network, another mask: still missing.
      {"10.3.0.0", "16", false, false},
      {"198.51.100.9", "40", false, true},
      {"2001:db8::1", "128", true, true},
      {"2001:db8:5::", "48", true, false},
  };
  EXPECT_EQ(hvx_manual_routes_plan(options, networks, masks), expected);
  // Options without include lists plan nothing.
  EXPECT_TRUE(hvx_manual_routes_plan(HVJSON::object(), networks, masks).empty());
  EXPECT_EQ(hvx_route_table_network(AF_INET, "10.2.3.4", 16), "10.2.0.0");
  EXPECT_EQ(hvx_route_table_network(AF_INET6, "2001:DB8:0::1", 48), "2001:db8::");
  EXPECT_EQ(hvx_route_table_network(AF_INET, "10.1", 16), "10.1");
}

}  // namespace
