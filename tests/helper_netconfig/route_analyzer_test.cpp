// The route-table analyzer over fixed rows: which interface routes an address, which tunnel
// carries the whole address space, and what a query answers while a load runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "helper/netconfig/hvx_route_analyzer.h"
#include "helper/netconfig/hvx_route_config.h"
#include "tests/helper_netconfig/route_fixture.h"

namespace {

using Rows = std::vector<HVXRouteConfigRoute>;

// Rows are brace-initialised in field order: interface, destination text, an empty third string
// and a last flag, which V6 sets to true.
HVXRouteConfigRoute V4(const char* netif, const char* destination) {
  return {netif, destination, "", false};
}

HVXRouteConfigRoute V6(const char* netif, const char* destination) {
  return {netif, destination, "", true};
}

// Parses the text with hv_ip_pton and records a non-fatal failure when it returns zero; the query
// still runs, then with the zero-initialised address.
std::string Find(HVXRouteAnalyzer& analyzer, const char* address) {
  HV_IP_ADDR ip{};
  EXPECT_NE(hv_ip_pton(address, &ip), 0) << address;
  return analyzer.FindNetifContainingIP(ip);
}

TEST(RouteAnalyzer, AnswersTheInterfaceWhoseRoutesContainTheAddress) {
  HVXRouteAnalyzer analyzer;
  analyzer.Load({V4("en0", "10/8"), V4("utun3", "10.1/16"), V4("utun3", "198.51.100.7"),
                 V4("utun3", "default"), V4("utun3", "127.0.0.1"), V4("utun3", "127"),
                 V4("utun3", "10.0.0.0/abc"), V4("en0", "192.0.2.0/255.255.255.0"),
                 V6("utun3", "fd00::/8"), V6("utun5", "2001:db8::1"),
                 V6("utun5", "fe80::%utun5/64"), V6("en0", "2001:db8::/32"), V6("utun5", "::"),
                 V6("utun5", "default")});
  const struct {
    const char* address;
    const char* netif;
  } cases[] = {
      {"10.1.2.3", "utun3"},  // the tunnels are asked before the physical interfaces
      {"10.9.9.9", "en0"},       {"198.51.100.7", "utun3"}, {"198.51.100.8", ""},
      {"192.0.2.200", "en0"},    {"127.0.0.1", ""},         {"203.0.113.1", ""},
      {"fd12:3456::1", "utun3"},  // inside the range, not its start
      {"fd00::", "utun3"},       {"fe00::1", ""},           {"2001:db8::1", "utun5"},
      {"2001:db8::2", "en0"},    {"fe80::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(analyzer, c.address), c.netif) << c.address;
  HV_IP_ADDR none{};
  EXPECT_EQ(analyzer.FindNetifContainingIP(none), "");
}

// A tunnel is full when its rows cover both halves of one family's space (0/1 and 128.0/1 in
// either mask notation, or ::/1 and 8000::/1) or the whole space as 0/0. One half, halves on two
// tunnels, halves on en0, a host row in place of a half and a /2 in place of a /1 answer nothing;
// with both families full on different tunnels, the IPv4 tunnel answers.
TEST(RouteAnalyzer, FullTunnelIsBothHalvesOnOneTunnel) {
  const struct {
    Rows rows;
    const char* utun;
  } cases[] = {
      {{V4("utun3", "0/1"), V4("utun3", "128.0/1")}, "utun3"},
      {{V4("utun3", "0.0.0.0/128.0.0.0"), V4("utun3", "128.0.0.0/128.0.0.0")}, "utun3"},
      {{V4("utun4", "0/0")}, "utun4"},
      {{V4("utun3", "0/1")}, ""},
      {{V4("utun3", "0/1"), V4("utun5", "128.0/1")}, ""},
      {{V4("en0", "0/1"), V4("en0", "128.0/1")}, ""},
      {{V4("utun3", "0.0.0.0"), V4("utun3", "128.0/1")}, ""},
      {{V4("utun2", "10/8"), V4("utun6", "0/1"), V4("utun6", "128.0/1")}, "utun6"},
      {{V6("utun7", "::/1"), V6("utun7", "8000::/1")}, "utun7"},
      {{V6("utun7", "::/1"), V6("utun7", "8000::/2")}, ""},
      {{V4("utun3", "0/1"), V4("utun3", "128.0/1"), V6("utun7", "::/1"), V6("utun7", "8000::/1")},
       "utun3"},
  };
  for (const auto& c : cases) {
    HVXRouteAnalyzer analyzer;
    analyzer.Load(c.rows);
    EXPECT_EQ(analyzer.FindFullRouteUtun(), c.utun) << c.rows.front().description();
  }
}

// Holding g_hvx_route_mutex on this thread stands in for a load in progress. Both queries come
// back empty instead of waiting; a query that waited on the lock here would never return, since
// this thread owns it.
TEST(RouteAnalyzer, AQueryWhileALoadHoldsTheLockAnswersNothing) {
  HVXRouteAnalyzer analyzer;
  analyzer.Load({V4("utun3", "0/1"), V4("utun3", "128.0/1")});
  {
    std::lock_guard<std::mutex> load(g_hvx_route_mutex);
    EXPECT_EQ(Find(analyzer, "10.1.2.3"), "");
    EXPECT_EQ(analyzer.FindFullRouteUtun(), "");
  }
  EXPECT_EQ(Find(analyzer, "10.1.2.3"), "utun3");
  EXPECT_EQ(analyzer.FindFullRouteUtun(), "utun3");
}

// hvx_route_analyzer_create gives the same analyzer on each call and hvx_route_analyzer its
// address; the configuration singleton answers from it. The last Load({}) empties that shared
// analyzer so later tests start without these rows.
TEST(RouteAnalyzer, ConfigurationFrontsTheOneAnalyzer) {
  hvx_route_analyzer_create().Load({V4("utun3", "10.1/16")});
  HVXRouteConfig& config = HVXRouteConfig::getInstance();
  EXPECT_EQ(hvx_route_analyzer(), &hvx_route_analyzer_create());
  EXPECT_EQ(config.findNetifNameWhichRoutesContainIP("10.1.2.3"), "utun3");
  EXPECT_EQ(config.findNetifNameWhichRoutesContainIP("not an address"), "");
  EXPECT_EQ(config.findSetFullRouteUtun(), "");
  hvx_route_analyzer_create().Load({});
}

TEST(RouteAnalyzer, AddressHelpers) {
  EXPECT_EQ(hvx_route_fill_ipv4_network("128.0"), "128.0.0.0");
  // Read up to 128 characters (the route configuration's form stops at 127).
  EXPECT_EQ(hvx_route_fill_ipv4_network(std::string(126, '7') + ".1"),
            std::string(126, '7') + ".1.0.0");
  const uint8_t low[16] = {0x20, 0x01};
  const uint8_t high[16] = {0x20, 0x02};
  EXPECT_EQ(hvx_route_compare_addr16(low, high), 1);
  EXPECT_EQ(hvx_route_compare_addr16(high, low), -1);
  EXPECT_EQ(hvx_route_compare_addr16(low, low), 0);
}

// Loads on one thread, queries on another (run under ThreadSanitizer): a query answers a
// whole load's result or nothing.
TEST(RouteAnalyzerThreads, LoadsAndQueriesOnTwoThreads) {
  HVXRouteAnalyzer analyzer;
  const Rows first = {V4("utun3", "10.1/16"), V4("utun3", "0/1"), V4("utun3", "128.0/1")};
  const Rows second = {V4("utun5", "10/8"), V4("en0", "10.1/16"), V6("utun5", "fd00::/8")};
  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 300; ++i) analyzer.Load(i % 2 == 0 ? first : second);
    done = true;
  });
  HV_IP_ADDR ip{};
  hv_ip_pton("10.1.2.3", &ip);
  while (!done) {
    const std::string netif = analyzer.FindNetifContainingIP(ip);
    const std::string full = analyzer.FindFullRouteUtun();
    EXPECT_TRUE(netif.empty() || netif == "utun3" || netif == "utun5") << netif;
    EXPECT_TRUE(full.empty() || full == "utun3") << full;
  }
  // The last load is i = 299, odd, so second stays loaded and the final query answers utun5.
  loader.join();
  EXPECT_EQ(analyzer.FindNetifContainingIP(ip), "utun5");
}

}  // namespace
