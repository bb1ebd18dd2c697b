// Route commands, the table reader, the hand-made additions, the exclusion cleaners, the
// full-tunnel pruning and the analyzer's load against the kernel of a network namespace made
// for the test (a veth "en0" to a router namespace, tun devices utun1 and utun10), checked with
// iproute2's JSON output.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "client/kits/hv_string_kit.h"
#include "helper/netconfig/hvx_net_checks.h"
#include "helper/netconfig/hvx_route_analyzer.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "platform/netlink/hv_netlink.h"
#include "tests/helper_netconfig/netconfig_fixture.h"
#include "tests/helper_netconfig/root_fixture.h"
#include "tests/helper_netconfig/route_fixture.h"

namespace {

using nlohmann::json;

// Runs "ip -j [extra] route show table main" and parses its JSON; extra words such as -6 go before
// "route", where ip reads its options. Empty output becomes an empty array, so callers loop over
// nothing.
json IpRoutes(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"ip", "-j"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const char* word : {"route", "show", "table", "main"}) argv.push_back(word);
  const std::string out = hvtest::RunOutput(argv);
  return out.empty() ? json::array() : json::parse(out);
}

json Ip6Routes() {
  return IpRoutes({"-6"});
}

// The route of the main table with that destination on that device; null when none.
json FindRoute(const std::string& dst, const std::string& dev, bool ipv6 = false) {
  // Matches dst and dev as ip prints them: a host route without /32 or /128, the whole IPv4 space
  // as "default". nullptr gives a null json, which callers test with is_null().
  for (const json& r : ipv6 ? Ip6Routes() : IpRoutes()) {
    if (r.value("dst", "") == dst && r.value("dev", "") == dev) return r;
  }
  return nullptr;
}

// The namespaces of the Linux store's root tests with a second tunnel, utun10; the store the
// code sees is a memory store, so that the tests watch what is written rather than its effect.
class RouteRoot : public hvtest::LinuxStoreRoot {
 protected:
  // The base namespaces come first, and nothing more is set up after a skip or fatal failure.
  // utun10 is created as a tun device and brought up, a fresh memory store replaces the shared
  // backend so writes land where the test can read them, and the configuration singleton is reset
  // so no saved routes carry over between tests.
  void SetUp() override {
    LinuxStoreRoot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Ip({"tuntap", "add", "dev", "utun10", "mode", "tun"});
    Ip({"link", "set", "utun10", "up"});
    memory_ = std::make_shared<HVXMemoryStore>();
    HVXStoreBackend::setShared(memory_);
    HVXRouteConfig::getInstance().reset();
  }

  // Fails the test unless ip exits with 0, running it again to print its output. The ASSERT
  // returns only from Ip, so the calling test goes on after a failure.
  static void Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(hvtest::Run(argv), 0) << hvtest::RunOutput(argv);
  }

  // Kept so tests can read the store's values and its record of writes.
  std::shared_ptr<HVXMemoryStore> memory_;
  hvtest::LogCapture log_;
};

TEST_F(RouteRoot, FourDestinationFormsAreAddedWithOurTagAndDeleted) {
  Ip({"route", "del", "default"});
  const struct {
    const char* network;
    const char* mask;
    bool inet6;
    const char* ifname;
    const char* dst;  // as ip shows it
  } cases[] = {
      {"198.51.100.7", "", false, "utun1", "198.51.100.7"},
      {"198.51.100.0", "24", false, "utun1", "198.51.100.0/24"},
      {"203.0.113.0", "255.255.255.128", false, "utun10", "203.0.113.0/25"},
      {"0.0.0.0", "0.0.0.0", false, "utun1", "default"},
      {"2001:db8:100::", "48", true, "utun1", "2001:db8:100::/48"},
      {"2001:db8:100::5", "", true, "utun10", "2001:db8:100::5"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        HVXUTUNShell::addRouteWithNetworkMaskIsInet6Interface(c.network, c.mask, c.inet6, c.ifname))
        << c.dst;
    const json route = FindRoute(c.dst, c.ifname, c.inet6);
    ASSERT_FALSE(route.is_null()) << c.dst;
    EXPECT_EQ(route.value("protocol", ""), std::to_string(kHVRouteProtocol)) << c.dst;
    if (!c.inet6) {
      EXPECT_EQ(route.value("scope", ""), "link") << c.dst;
    }
    EXPECT_TRUE(HVXUTUNShell::removeRouteWithNetworkMaskIsInet6Interface(c.network, c.mask, c.inet6,
                                                                         c.ifname))
        << c.dst;
    EXPECT_TRUE(FindRoute(c.dst, c.ifname, c.inet6).is_null()) << c.dst;
  }
}

// The error is the kernel's errno, and the text names the command, route and interface: a second
// add of one route gives EEXIST with "File exists", and the boolean wrapper turns it into false.
TEST_F(RouteRoot, FailuresComeFromTheKernelAndEveryOneIsAFailure) {
  using S = HVXUTUNShell;
  ASSERT_EQ(
      S::routeCommandNetworkMaskIsInet6Interface("add", "198.51.100.0", "24", false, "utun1").error,
      0);
  const HVXRouteOutput again =
      S::routeCommandNetworkMaskIsInet6Interface("add", "198.51.100.0", "24", false, "utun1");
  EXPECT_EQ(again.error, EEXIST);
  EXPECT_EQ(again.text, "route add 198.51.100.0/24 -interface utun1: File exists");
  EXPECT_FALSE(S::addRouteWithNetworkMaskIsInet6Interface("198.51.100.0", "24", false, "utun1"));

  // ESRCH for deletes of a route absent by prefix, device or family; EINVAL for host bits, a
  // non-contiguous mask, a shortened network, a prefix over 32, a non-numeric prefix, a family
  // mismatch and an unknown command; ENODEV for an unknown or dash-led interface.
  const struct {
    const char* command;
    const char* network;
    const char* mask;
    bool inet6;
    const char* ifname;
    int error;
  } cases[] = {
      {"delete", "198.51.100.0", "25", false, "utun1", ESRCH},
      {"delete", "198.51.100.0", "24", false, "utun10", ESRCH},
      {"delete", "2001:db8:7::", "64", true, "utun1", ESRCH},
      {"add", "198.51.100.77", "24", false, "utun1", EINVAL},  // host bits set
      {"add", "10.0.0.0", "255.0.255.0", false, "utun1", EINVAL},
      {"add", "10.1", "16", false, "utun1", EINVAL},
      {"add", "10.0.0.0", "33", false, "utun1", EINVAL},
      {"add", "10.0.0.0", "8x", false, "utun1", EINVAL},
      {"add", "fd00::", "255.0.0.0", true, "utun1", EINVAL},
      {"add", "10.0.0.0", "8", true, "utun1", EINVAL},
      {"add", "10.0.0.0", "8", false, "utun99", ENODEV},
      {"add", "10.0.0.0", "8", false, "-utun1", ENODEV},
      {"flush", "10.0.0.0", "8", false, "utun1", EINVAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        S::routeCommandNetworkMaskIsInet6Interface(c.command, c.network, c.mask, c.inet6, c.ifname)
            .error,
        c.error)
        << c.command << " " << c.network << "/" << c.mask << " " << c.ifname;
  }
  // A refused first form is a failure, so the caller's second form runs.
  EXPECT_FALSE(S::addRouteWithNetworkMaskIsInet6Interface("198.51.100.77", "24", false, "utun1"));
  EXPECT_TRUE(S::addRouteWithNetworkMaskIsInet6Interface("198.51.100.77", "", false, "utun1"));
  EXPECT_FALSE(FindRoute("198.51.100.77", "utun1").is_null());
  // The /24 added at the start is still there, so the first delete succeeds and the second finds
  // nothing to delete.
  EXPECT_TRUE(S::removeRouteWithNetworkMaskIsInet6Interface("198.51.100.0", "24", false, "utun1"));
  EXPECT_FALSE(S::removeRouteWithNetworkMaskIsInet6Interface("198.51.100.0", "24", false, "utun1"));
}

// Destinations come as a flat list of network and mask pairs, routed through the gateway on en0;
// the trailing unpaired "odd" adds nothing, as the row count below shows.
TEST_F(RouteRoot, RoutesThroughARouterInPairs) {
  HVXUTUNShell::addRoutesGateway({"198.51.100.0", "24", "203.0.113.0", "255.255.255.0", "odd"},
                                 "192.0.2.1");
  for (const char* dst : {"198.51.100.0/24", "203.0.113.0/24"}) {
    const json route = FindRoute(dst, "en0");
    ASSERT_FALSE(route.is_null()) << dst;
    EXPECT_EQ(route.value("gateway", ""), "192.0.2.1");
    EXPECT_EQ(route.value("protocol", ""), std::to_string(kHVRouteProtocol));
  }
  // Neither the host destination on the link itself nor the unparsable gateway leaves a route, so
  // the table still holds four rows.
  HVXUTUNShell::routeCommandNetworkMaskGateway("add", "192.0.2.0", "", "192.0.2.1");
  HVXUTUNShell::routeCommandNetworkMaskGateway("add", "10.0.0.0", "8", "not a router");
  EXPECT_EQ(IpRoutes().size(), 4u) << "the two pairs, the default and the link's own route";
  HVXUTUNShell::deleteRoutesGateway({"198.51.100.0", "24", "203.0.113.0", "255.255.255.0"},
                                    "192.0.2.1");
  EXPECT_TRUE(FindRoute("198.51.100.0/24", "en0").is_null());
  EXPECT_TRUE(FindRoute("203.0.113.0/24", "en0").is_null());
}

// Besides the device routes, an unreachable and a blackhole route are added; neither appears among
// the reader's items, and neither does the main table's default. en0's link routes come from the
// namespace setup.
TEST_F(RouteRoot, ReaderRowsAgreeWithIproute) {
  Ip({"route", "add", "10.127.0.0/16", "dev", "utun1"});
  Ip({"route", "add", "10.1.0.0/16", "dev", "utun1"});
  Ip({"route", "add", "198.51.100.7", "dev", "utun1"});
  Ip({"route", "add", "10.2.0.0/16", "dev", "utun10"});
  Ip({"route", "add", "unreachable", "203.0.113.0/24"});
  Ip({"route", "add", "blackhole", "203.0.113.128/25"});
  Ip({"-6", "route", "add", "2001:db8:5::/64", "dev", "utun1"});

  using Item = HVXRouteConfigRouteItem;
  // IPv4 masks come dotted and IPv6 masks as prefix-length text; sorting by family and then
  // network string puts "10.127" before "10.2".
  const std::vector<Item> expected = {
      {"10.1.0.0", "255.255.0.0", "utun1", false},
      {"10.127.0.0", "255.255.0.0", "utun1", false},
      {"10.2.0.0", "255.255.0.0", "utun10", false},
      {"192.0.2.0", "255.255.255.0", "en0", false},
      {"198.51.100.7", "255.255.255.255", "utun1", false},
      {"2001:db8:5::", "64", "utun1", true},
      {"2001:db8::", "64", "en0", true},
  };
  // An empty name asks for the routes of every interface.
  std::vector<Item> all = HVXRouteConfig::getRoutesOfNetifName(std::string()).value();
  std::vector<Item> sorted = all;
  std::sort(sorted.begin(), sorted.end(), [](const Item& a, const Item& b) {
    return std::tie(a.isIpv6, a.network) < std::tie(b.isIpv6, b.network);
  });
  EXPECT_EQ(sorted, expected);
  // Every item is a row of iproute2's table, in its order.
  std::vector<std::string> ip_order;
  for (const json& r : IpRoutes())
    ip_order.push_back(r.value("dst", "") + " " + r.value("dev", ""));
  for (const json& r : Ip6Routes())
    ip_order.push_back(r.value("dst", "") + " " + r.value("dev", ""));
  // Each item is rebuilt as ip prints it (prefix from the mask, no suffix for a /32 or /128) and
  // searched for after the previous match, so the items must keep ip's relative order, IPv4 before
  // IPv6.
  size_t at = 0;
  for (const Item& item : all) {
    const int prefix = item.isIpv6 ? std::stoi(item.mask) : hvx_mask_prefix(item.mask);
    const bool host = prefix == (item.isIpv6 ? 128 : 32);
    const std::string row =
        item.network + (host ? "" : "/" + std::to_string(prefix)) + " " + item.underlying;
    auto it = std::find(ip_order.begin() + static_cast<long>(at), ip_order.end(), row);
    ASSERT_NE(it, ip_order.end()) << row;
    at = static_cast<size_t>(it - ip_order.begin()) + 1;
  }

  // No name answers nullopt rather than an empty list; the name "en" selects en0's two link
  // routes.
  EXPECT_EQ(HVXRouteConfig::getRoutesOfNetifName(std::nullopt), std::nullopt);
  const std::vector<Item> utun1 =
      HVXRouteConfig::getRoutesOfNetifName(std::string("utun1")).value();
  EXPECT_EQ(utun1.size(), 4u);
  // The lookup matches network and mask only within the list it is given.
  EXPECT_FALSE(HVXRouteConfig::findNetworkMaskInRoutes("10.2.0.0", "255.255.0.0", utun1))
      << "a route on utun10 is not utun1's";
  EXPECT_TRUE(HVXRouteConfig::findNetworkMaskInRoutes("10.127.0.0", "255.255.0.0", utun1));
  const std::vector<Item> en = HVXRouteConfig::getRoutesOfNetifName(std::string("en")).value();
  EXPECT_EQ(en, (std::vector<Item>{expected[3], expected[6]}));

  // The digest covers utun1's destinations in table order, IPv6 host routes left out.
  std::string destinations;
  // utun1's IPv4 destinations, then its IPv6 network destinations other than link-local ones,
  // joined with no separator; the SHA-1 of this text must equal the digest.
  for (const json& r : IpRoutes({"-4"})) {
    if (r.value("dev", "") == "utun1") destinations += r.value("dst", "");
  }
  for (const json& r : Ip6Routes()) {
    const std::string dst = r.value("dst", "");
    if (r.value("dev", "") == "utun1" && dst.rfind("fe80:", 0) != 0 &&
        dst.find('/') != std::string::npos) {
      destinations += dst;
    }
  }
  EXPECT_EQ(destinations, "10.1.0.0/1610.127.0.0/16198.51.100.72001:db8:5::/64");
  EXPECT_EQ(HVXRouteConfig::generateRoutesSha1OfUtunName(std::string("utun1")),
            HVStringKit::sha1String(destinations));
  // No name gives an empty digest.
  EXPECT_EQ(HVXRouteConfig::generateRoutesSha1OfUtunName(std::nullopt), "");
}

TEST_F(RouteRoot, HandMadeAdditionsAddTheMissingIncludesWithTheirOwnPrefix) {
  Ip({"route", "add", "203.0.113.0/25", "dev", "utun1"});
  Ip({"route", "add", "10.2.0.0/16", "dev", "utun10", "metric", "5"});
  const HVJSON options = {
      {"route_includes4", {"10.1.0.0/16", "198.51.100.7/32", "203.0.113.0/25", "10.2.0.0/16"}},
      {"route_includes6", {"2001:db8:100::/48", "2001:db8:100::9/128"}},
  };
  HVXUTUNShell::manuallySetRoutesWithIfNameOptions("utun1", options);
  for (const char* dst : {"10.1.0.0/16", "198.51.100.7", "203.0.113.0/25", "10.2.0.0/16"}) {
    EXPECT_FALSE(FindRoute(dst, "utun1").is_null()) << dst;
  }
  EXPECT_TRUE(FindRoute("10.1.0.0", "utun1").is_null()) << "never the host form of a network";
  EXPECT_FALSE(FindRoute("2001:db8:100::/48", "utun1", true).is_null());
  EXPECT_FALSE(FindRoute("2001:db8:100::9", "utun1", true).is_null());
  EXPECT_FALSE(FindRoute("10.2.0.0/16", "utun10").is_null());
  // Cleared so the second run's lines are checked alone: each must name 2001:db8:100::9, the only
  // include tried again.
  log_.clear();
  HVXUTUNShell::manuallySetRoutesWithIfNameOptions("utun1", options);
  // IPv6 host routes are no route items, so a /128 include is always tried again.
  for (const std::string& line : log_.lines()) {
    if (line.find("2001:db8:100::9") == std::string::npos) ADD_FAILURE() << "added again: " << line;
  }
}

// IPv4 exclude entries carry a dotted SubnetMask and IPv6 ones a PrefixLength. removeSetExcludes
// deletes each listed route and both saved keys, which afterwards read as nullopt.
TEST_F(RouteRoot, ExclusionCleanersDeleteTheSavedExcludes) {
  Ip({"route", "add", "198.51.100.128/25", "via", "192.0.2.1", "dev", "en0"});
  Ip({"route", "add", "198.51.100.5", "via", "192.0.2.1", "dev", "en0"});
  Ip({"-6", "route", "add", "2001:db8:200::/56", "dev", "en0"});
  HVXRouteConfig& config = HVXRouteConfig::getInstance();
  config.saveRoutesForKey(HVJSON{{{"DestinationAddress", "198.51.100.128"},
                                  {"SubnetMask", "255.255.255.128"},
                                  {"InterfaceName", "en0"}},
                                 {{"DestinationAddress", "198.51.100.5"},
                                  {"SubnetMask", "255.255.255.255"},
                                  {"InterfaceName", "en0"}}},
                          std::string(HVXRouteConfig::kExcludes4Key));
  config.saveRoutesForKey(HVJSON{{{"DestinationAddress", "2001:db8:200::"},
                                  {"PrefixLength", 56},
                                  {"InterfaceName", "en0"}}},
                          std::string(HVXRouteConfig::kExcludes6Key));
  HVXUTUNShell::removeSetExcludes();
  EXPECT_TRUE(FindRoute("198.51.100.128/25", "en0").is_null());
  EXPECT_TRUE(FindRoute("198.51.100.5", "en0").is_null());
  EXPECT_TRUE(FindRoute("2001:db8:200::/56", "en0", true).is_null());
  EXPECT_EQ(config.getRoutesWithKey(std::string(HVXRouteConfig::kExcludes4Key)), std::nullopt);
  EXPECT_EQ(config.getRoutesWithKey(std::string(HVXRouteConfig::kExcludes6Key)), std::nullopt);

  // An exclude saved for a tunnel interface that a physical interface routes as well goes from
  // the physical one; an exclude of a physical interface stays.
  Ip({"route", "add", "10.9.0.0/16", "dev", "en0"});
  Ip({"route", "add", "10.8.0.0/16", "dev", "en0"});
  config.saveRoutesForKey(HVJSON{{{"DestinationAddress", "10.9.0.0"},
                                  {"SubnetMask", "255.255.0.0"},
                                  {"InterfaceName", "utun1"}},
                                 {{"DestinationAddress", "10.8.0.0"},
                                  {"SubnetMask", "255.255.0.0"},
                                  {"InterfaceName", "en0"}}},
                          std::string(HVXRouteConfig::kExcludes4Key));
  // 10.9/16 is saved under utun1 but routed by en0, so it goes; 10.8/16 is saved under en0 and
  // stays.
  HVXUTUNShell::removeEnUtunConflictExcludes();
  EXPECT_TRUE(FindRoute("10.9.0.0/16", "en0").is_null());
  EXPECT_FALSE(FindRoute("10.8.0.0/16", "en0").is_null());
}

TEST_F(RouteRoot, PruningDeletesNewPhysicalRoutesExactlyAndRecordsThem) {
  Ip({"route", "add", "198.51.100.0/32", "dev", "en0"});
  const std::vector<HVXRouteConfigRouteItem> snapshot =
      HVXRouteConfig::getRoutesOfNetifName(std::string("en")).value();
  EXPECT_FALSE(HVXUTUNShell::pruneEnRoutesNotInSnapshot(snapshot)) << "nothing new yet";
  // New since the snapshot: the same network as a /24, a static gateway route with metric 50, and
  // a tunnel route.
  Ip({"route", "add", "198.51.100.0/24", "dev", "en0"});
  Ip({"route", "add", "203.0.113.0/24", "via", "192.0.2.1", "dev", "en0", "metric", "50", "proto",
      "static"});
  Ip({"route", "add", "10.4.0.0/16", "dev", "utun1"});
  // The match includes the prefix: the /24 goes while the host route with the same network stays,
  // and a second pass finds nothing new to delete.
  EXPECT_TRUE(HVXUTUNShell::pruneEnRoutesNotInSnapshot(snapshot));
  EXPECT_TRUE(FindRoute("198.51.100.0/24", "en0").is_null());
  EXPECT_TRUE(FindRoute("203.0.113.0/24", "en0").is_null());
  EXPECT_FALSE(FindRoute("198.51.100.0", "en0").is_null()) << "the snapshot's host route stays";
  EXPECT_FALSE(FindRoute("10.4.0.0/16", "utun1").is_null()) << "tunnels are not pruned";
  EXPECT_FALSE(HVXUTUNShell::pruneEnRoutesNotInSnapshot(snapshot));

  // Each deleted route is recorded under HVX_PRUNED_ROUTES_KEY with destination, prefix, gateway,
  // metric as priority and protocol: RTPROT_BOOT for ip's plain add, RTPROT_STATIC for the proto
  // static one.
  const HVJSON record = memory_->copyValue(HVX_PRUNED_ROUTES_KEY).value_or(HVJSON());
  ASSERT_TRUE(record.is_array());
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0]["destination"], "198.51.100.0");
  EXPECT_EQ(record[0]["prefix"], 24);
  EXPECT_EQ(record[0]["protocol"], RTPROT_BOOT);
  EXPECT_EQ(record[1]["gateway"], "192.0.2.1");
  EXPECT_EQ(record[1]["priority"], 50);
  EXPECT_EQ(record[1]["protocol"], RTPROT_STATIC);

  // Put back as they were, with their own protocol; a second time they are simply there.
  HVNetlink netlink;
  // Two records that cannot be put back are appended, a destination with a trailing newline and an
  // interface that does not exist; the count of 2 covers only the good records.
  HVJSON with_bad = record;
  with_bad.push_back({{"family", 4},
                      {"destination", "10.0.0.0\n"},
                      {"prefix", 8},
                      {"ifname", "en0"},
                      {"protocol", 3},
                      {"scope", 0},
                      {"type", 1}});
  with_bad.push_back({{"family", 4},
                      {"destination", "10.0.0.0"},
                      {"prefix", 8},
                      {"ifname", "gone0"},
                      {"protocol", 3},
                      {"scope", 0},
                      {"type", 1}});
  EXPECT_EQ(hvx_restore_pruned_routes(netlink, with_bad), 2);
  const json boot = FindRoute("198.51.100.0/24", "en0");
  ASSERT_FALSE(boot.is_null());
  EXPECT_EQ(boot.value("protocol", "boot"), "boot") << "ip leaves out the protocol boot";
  const json fixed = FindRoute("203.0.113.0/24", "en0");
  ASSERT_FALSE(fixed.is_null());
  EXPECT_EQ(fixed.value("protocol", ""), "static");
  EXPECT_EQ(fixed.value("metric", 0), 50);
  EXPECT_EQ(fixed.value("gateway", ""), "192.0.2.1");
  // Restoring again while the routes are there still counts both.
  EXPECT_EQ(hvx_restore_pruned_routes(netlink, record), 2);
}

TEST_F(RouteRoot, AnalyzerLoadsTheTable) {
  Ip({"route", "add", "10.1.0.0/16", "dev", "utun1"});
  Ip({"route", "add", "10.0.0.0/8", "dev", "en0"});
  Ip({"route", "add", "0.0.0.0/1", "dev", "utun10"});
  Ip({"route", "add", "128.0.0.0/1", "dev", "utun10"});
  hvx_route_probe_block();
  HVXRouteConfig& config = HVXRouteConfig::getInstance();
  EXPECT_EQ(config.findNetifNameWhichRoutesContainIP("10.1.2.3"), "utun1");
  EXPECT_EQ(config.findNetifNameWhichRoutesContainIP("10.9.2.3"), "utun10");
  EXPECT_EQ(config.findNetifNameWhichRoutesContainIP("2001:db8:1::2"), "utun1");
  EXPECT_EQ(config.findNetifNameWhichRoutesContainIP("2001:db8::77"), "en0");
  EXPECT_EQ(config.findSetFullRouteUtun(), "utun10");
  // Empties the shared analyzer for later tests.
  hvx_route_analyzer_create().Load({});
}

// Options of a split tunnel: the tunnel's IPv4 address, a server name, two IPv4 includes and one
// IPv4 exclude.
HVJSON SplitTunnel() {
  return {{"ipv4", "203.0.113.2"},
          {"vpn_host", "gw.example"},
          {"route_includes4", {"198.51.100.0/24", "10.127.0.0/16"}},
          {"route_excludes4", {"192.0.2.128/25"}}};
}

// The check answers yes while an include is missing from utun1, no once both are there, and yes
// again when one is only on utun10.
TEST_F(RouteRoot, CheckNoticesAMissingIncludeAndTheResetAddsItHalfASecondLater) {
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("utun1", SplitTunnel(), "203.0.113.2", "",
                                                  hvtest::UnderlyingIPv4Only());
  EXPECT_TRUE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1")) << "nothing in the table yet";
  Ip({"route", "add", "198.51.100.0/24", "dev", "utun1"});
  Ip({"route", "add", "10.127.0.0/16", "dev", "utun1"});
  EXPECT_FALSE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
  Ip({"route", "add", "198.51.100.0/24", "dev", "utun10", "metric", "5"});
  Ip({"route", "del", "198.51.100.0/24", "dev", "utun1"});
  EXPECT_TRUE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"))
      << "utun10's route does not stand in for utun1's";

  // With the op log cleared, the reset writes exactly two entities: IPv4 with both includes as
  // AdditionalRoutes and an empty IPv6 object, as the underlying network has IPv4 only. queue_
  // then runs the delayed work until the route appears, giving up after five seconds.
  memory_->clearOps();
  HVXUTUNShell::resetRoutesWithVPNOptionsIpv4Ipv6Underlying("utun1", SplitTunnel(), "203.0.113.2",
                                                            "", hvtest::UnderlyingIPv4Only());
  const std::string root = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID;
  const std::vector<HVXMemoryStore::Op> ops = memory_->ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].key, root + "/IPv4");
  EXPECT_EQ(ops[0].value["AdditionalRoutes"].size(), 2u);
  EXPECT_EQ(ops[1].key, root + "/IPv6");
  EXPECT_EQ(ops[1].value, HVJSON::object());
  EXPECT_TRUE(FindRoute("198.51.100.0/24", "utun1").is_null()) << "not before 500 ms";
  ASSERT_TRUE(queue_->runUntil([] { return !FindRoute("198.51.100.0/24", "utun1").is_null(); },
                               std::chrono::seconds(5)));
  EXPECT_EQ(FindRoute("198.51.100.0/24", "utun1").value("protocol", ""),
            std::to_string(kHVRouteProtocol));
  EXPECT_FALSE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
}

TEST_F(RouteRoot, ARewrittenIncludeListMakesTheCheckAnswerYesUntilReset) {
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("utun1", SplitTunnel(), "203.0.113.2", "",
                                                  hvtest::UnderlyingIPv4Only());
  Ip({"route", "add", "198.51.100.0/24", "dev", "utun1"});
  Ip({"route", "add", "10.127.0.0/16", "dev", "utun1"});
  const std::string key = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID + "/IPv4";
  HVJSON entity = memory_->copyValue(key).value();
  // Both routes stay in the table, so the yes below can only come from the stored list differing
  // from the one the options give.
  entity["AdditionalRoutes"] = {
      {{"DestinationAddress", "198.51.100.0"}, {"SubnetMask", "255.255.255.0"}}};
  memory_->seed(key, entity);
  EXPECT_TRUE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"))
      << "every listed route is there, but the list is not ours";
  HVXUTUNShell::resetRoutesWithVPNOptionsIpv4Ipv6Underlying("utun1", SplitTunnel(), "203.0.113.2",
                                                            "", hvtest::UnderlyingIPv4Only());
  EXPECT_FALSE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
  // Options that end the tunnel take its entities away.
  HVXUTUNShell::resetRoutesWithVPNOptionsIpv4Ipv6Underlying("utun1", {{"cleanup", "1"}}, "", "",
                                                            nullptr);
  EXPECT_EQ(memory_->copyValue(key), std::nullopt);
  // Lets the delayed route work queued by the resets run before the test ends.
  queue_->runFor(std::chrono::milliseconds(600));
}

}  // namespace
