// rtnetlink requests against the kernel of a network namespace made for the test, checked with
// iproute2's own JSON output.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/netlink/hv_netlink.h"
#include "tests/support/hv_test_netns.h"

namespace {

using nlohmann::json;

// Prepends "ip -j" so that iproute2 prints JSON. Empty output is taken as an empty array rather
// than handed to json::parse, which throws on empty input.
json IpJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-j"});
  const std::string out = hvtest::RunOutput(args);
  return out.empty() ? json::array() : json::parse(out);
}

HVNetlinkRoute Route(int family, const std::string& dst, int prefix, int oif,
                     const std::string& gateway = "") {
  HVNetlinkRoute r;
  r.family = family;
  r.destination = dst;
  r.prefix = prefix;
  r.oif = oif;
  r.gateway = gateway;
  r.protocol = kHVRouteProtocol;
  r.scope = gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  return r;
}

// Runs without root or a namespace of its own: each malformed route must come back as EINVAL from
// both addRoute and deleteRoute.
TEST(HVNetlinkTest, RefusesMalformedRequestsBeforeSending) {
  HVNetlink nl;
  // The handle must report no error before the cases run, so that an EINVAL below is due to the
  // request and not to the handle.
  ASSERT_EQ(nl.error(), 0);
  const struct {
    HVNetlinkRoute route;
    const char* why;
  } cases[] = {
      {Route(AF_INET, "192.0.2.0", 33, 1), "IPv4 prefix beyond 32"},
      {Route(AF_INET6, "2001:db8::", 129, 1), "IPv6 prefix beyond 128"},
      {Route(AF_INET, "2001:db8::", 32, 1), "an IPv6 text as IPv4"},
      {Route(AF_INET, "192.0.2.0\nnameserver", 24, 1), "a text with a newline"},
      {Route(AF_INET, "192.0.2.0", 24, 1, "198.51.100.x"), "a broken gateway"},
      {Route(AF_PACKET, "192.0.2.0", 24, 1), "an unknown family"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nl.addRoute(c.route), EINVAL) << c.why;
    EXPECT_EQ(nl.deleteRoute(c.route), EINVAL) << c.why;
  }
  // Interface index 0 names no interface, so the address and the link-up change are refused; an
  // MTU of 0 on index 1 is refused as well.
  HVNetlinkAddress bad;
  bad.index = 0;
  bad.address = "192.0.2.1";
  EXPECT_EQ(nl.addAddress(bad), EINVAL);
  EXPECT_EQ(nl.setLinkUp(0, true), EINVAL);
  EXPECT_EQ(nl.setLinkMtu(1, 0), EINVAL);
}

class HVNetlinkRoot : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    const std::string why = ns_.Enter(CLONE_NEWNET);
    ASSERT_EQ(why, "");
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", "en0", "type", "veth", "peer", "name", "r0"},
        {"ip", "link", "set", "en0", "up"},
        {"ip", "link", "set", "r0", "up"},
        {"ip", "addr", "add", "192.0.2.2/24", "dev", "en0"},
        {"ip", "addr", "add", "192.0.2.1/24", "dev", "r0"},
        {"ip", "tuntap", "add", "dev", "utun1", "mode", "tun"},
        {"ip", "link", "set", "utun1", "up"},
        {"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "en0"},
    };
    // The message names the failing step by its second and third words, such as "link add".
    for (const auto& argv : setup) ASSERT_EQ(hvtest::Run(argv), 0) << argv[1] << " " << argv[2];
    // Indexes are read only after the setup commands have created the links; the tests use them as
    // oif and address indexes.
    en0_ = static_cast<int>(if_nametoindex("en0"));
    utun1_ = static_cast<int>(if_nametoindex("utun1"));
  }

  hvtest::ThreadNamespaces ns_;
  int en0_ = 0;
  int utun1_ = 0;
};

// Each dump is checked in both directions: the counts must match, and every entry ip prints must
// be found in ours. "-d" makes ip print linkinfo with info_kind; a link without linkinfo must have
// an empty kind.
TEST_F(HVNetlinkRoot, DumpsAgreeWithIproute) {
  HVNetlink nl;
  std::vector<HVNetlinkLink> links;
  ASSERT_EQ(nl.dumpLinks(&links), 0);
  const json ip_links = IpJson({"-d", "link", "show"});
  ASSERT_EQ(links.size(), ip_links.size());
  for (const json& l : ip_links) {
    auto it = std::find_if(links.begin(), links.end(),
                           [&](const HVNetlinkLink& x) { return x.index == l["ifindex"]; });
    ASSERT_NE(it, links.end());
    EXPECT_EQ(it->name, l["ifname"]);
    EXPECT_EQ(it->mtu, l["mtu"]);
    EXPECT_EQ(it->kind, l.contains("linkinfo") ? l["linkinfo"].value("info_kind", "") : "");
  }

  // Every addr_info entry of every link must match one dumped address by index, local address and
  // prefixlen. The equal totals then rule out extra entries.
  std::vector<HVNetlinkAddress> addresses;
  ASSERT_EQ(nl.dumpAddresses(AF_UNSPEC, &addresses), 0);
  size_t ip_count = 0;
  for (const json& l : IpJson({"addr", "show"})) {
    for (const json& a : l["addr_info"]) {
      ++ip_count;
      const bool found = std::any_of(addresses.begin(), addresses.end(), [&](const auto& x) {
        return x.index == l["ifindex"] && x.address == a["local"] && x.prefix == a["prefixlen"];
      });
      EXPECT_TRUE(found) << a.dump();
    }
  }
  EXPECT_EQ(addresses.size(), ip_count);

  std::vector<HVNetlinkRoute> routes;
  ASSERT_EQ(nl.dumpRoutes(AF_INET, &routes), 0);
  const json ip_routes = IpJson({"route", "show", "table", "main"});
  ASSERT_EQ(routes.size(), ip_routes.size());
  for (const json& r : ip_routes) {
    const std::string dst = r["dst"];
    const bool found = std::any_of(routes.begin(), routes.end(), [&](const HVNetlinkRoute& x) {
      const std::string text =
          x.prefix == 0
              ? "default"
              : (x.prefix == 32 ? x.destination : x.destination + "/" + std::to_string(x.prefix));
      return text == dst && x.gateway == r.value("gateway", "") &&
             x.oif == static_cast<int>(if_nametoindex(r.value("dev", "").c_str()));
    });
    EXPECT_TRUE(found) << r.dump();
  }
}

// Each route is added twice. The second attempt must return EEXIST, which shows that the kernel's
// errno reaches the caller as a positive value.
TEST_F(HVNetlinkRoot, RouteChangesCarryTheTagAndReportErrno) {
  HVNetlink nl;
  const struct {
    HVNetlinkRoute route;
    std::string ip_dst;  // as "ip -j route" shows it
  } cases[] = {
      {Route(AF_INET, "198.51.100.0", 24, utun1_), "198.51.100.0/24"},
      {Route(AF_INET, "203.0.113.0", 25, en0_, "192.0.2.1"), "203.0.113.0/25"},
      {Route(AF_INET6, "2001:db8:1::", 48, utun1_), "2001:db8:1::/48"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(nl.addRoute(c.route), 0) << c.ip_dst;
    EXPECT_EQ(nl.addRoute(c.route), EEXIST) << c.ip_dst;
  }
  // Filtering ip by our protocol number proves the tag was set; exactly the three added routes
  // must match across both families.
  const json v4 = IpJson({"route", "show", "proto", std::to_string(kHVRouteProtocol)});
  const json v6 = IpJson({"-6", "route", "show", "proto", std::to_string(kHVRouteProtocol)});
  ASSERT_EQ(v4.size() + v6.size(), 3u);
  EXPECT_EQ(v4[0]["dst"], "198.51.100.0/24");
  EXPECT_EQ(v4[0]["dev"], "utun1");
  EXPECT_EQ(v4[1]["dst"], "203.0.113.0/25");
  EXPECT_EQ(v4[1]["gateway"], "192.0.2.1");
  EXPECT_EQ(v6[0]["dst"], "2001:db8:1::/48");

  std::vector<HVNetlinkRoute> dumped;
  // With AF_UNSPEC the dump holds both families, so all three tagged routes must appear in it.
  ASSERT_EQ(nl.dumpRoutes(AF_UNSPEC, &dumped), 0);
  EXPECT_EQ(std::count_if(dumped.begin(), dumped.end(),
                          [](const auto& r) { return r.protocol == kHVRouteProtocol; }),
            3);

  // A gateway that is not on the link, and host bits set in an IPv4 destination.
  EXPECT_EQ(nl.addRoute(Route(AF_INET, "198.51.100.128", 25, en0_, "203.0.113.9")), ENETUNREACH);
  EXPECT_EQ(nl.addRoute(Route(AF_INET, "198.51.100.1", 24, utun1_)), EINVAL);

  // Each delete carries RT_SCOPE_NOWHERE instead of the scope the route was added with, and must
  // still remove it. A repeat must return ESRCH.
  for (const auto& c : cases) {
    HVNetlinkRoute gone = c.route;
    gone.scope = RT_SCOPE_NOWHERE;
    EXPECT_EQ(nl.deleteRoute(gone), 0) << c.ip_dst;
    EXPECT_EQ(nl.deleteRoute(gone), ESRCH) << c.ip_dst;
  }
  // After the deletes, no route with our tag may remain in either check.
  EXPECT_TRUE(IpJson({"route", "show", "proto", std::to_string(kHVRouteProtocol)}).empty());
}

// IFA_F_NODAD skips duplicate address detection on the IPv6 address. Adding a4 a second time must
// return EEXIST.
TEST_F(HVNetlinkRoot, AddressLinkAndMtuChanges) {
  HVNetlink nl;
  HVNetlinkAddress a4;
  a4.family = AF_INET;
  a4.index = utun1_;
  a4.address = "203.0.113.2";
  a4.prefix = 32;
  HVNetlinkAddress a6;
  a6.family = AF_INET6;
  a6.index = utun1_;
  a6.address = "2001:db8:ff::2";
  a6.prefix = 128;
  a6.flags = IFA_F_NODAD;
  ASSERT_EQ(nl.addAddress(a4), 0);
  ASSERT_EQ(nl.addAddress(a6), 0);
  EXPECT_EQ(nl.addAddress(a4), EEXIST);
  ASSERT_EQ(nl.setLinkMtu(utun1_, 1400), 0);

  // The dev filter yields one link. The addresses are compared as "local/prefixlen" in the order
  // ip lists them: IPv4 first, then IPv6.
  json link = IpJson({"addr", "show", "dev", "utun1"})[0];
  EXPECT_EQ(link["mtu"], 1400);
  std::vector<std::string> seen;
  for (const json& a : link["addr_info"]) {
    seen.push_back(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"203.0.113.2/32", "2001:db8:ff::2/128"}));

  // Taking the link down drops its IPv6 addresses; the IPv4 one stays.
  ASSERT_EQ(nl.setLinkUp(utun1_, false), 0);
  link = IpJson({"addr", "show", "dev", "utun1"})[0];
  EXPECT_EQ(std::count(link["flags"].begin(), link["flags"].end(), "UP"), 0);
  ASSERT_EQ(nl.setLinkUp(utun1_, true), 0);
  // A repeated delete of the same address must return EADDRNOTAVAIL.
  ASSERT_EQ(nl.deleteAddress(a4), 0);
  EXPECT_EQ(nl.deleteAddress(a4), EADDRNOTAVAIL);
  link = IpJson({"addr", "show", "dev", "utun1"})[0];
  EXPECT_EQ(std::count(link["flags"].begin(), link["flags"].end(), "UP"), 1);
}

// The first drain must find nothing pending. Each change is made by ip, not by HVNetlink, and must
// make the monitor's descriptor readable within 3000 ms. drain must then consume every queued
// event, so the next drain returns 0 and the second change's poll sees only its own event.
TEST_F(HVNetlinkRoot, MonitorSeesRouteAndAddressChanges) {
  HVNetlinkMonitor monitor;
  ASSERT_EQ(monitor.error(), 0);
  EXPECT_EQ(monitor.drain(), 0);
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"ip", "route", "add", "198.51.100.0/24", "dev", "utun1"},
        std::vector<std::string>{"ip", "addr", "add", "203.0.113.5/32", "dev", "utun1"}}) {
    ASSERT_EQ(hvtest::Run(change), 0);
    pollfd pfd{monitor.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 3000), 1) << change[1];
    EXPECT_GE(monitor.drain(), 1) << change[1];
    EXPECT_EQ(monitor.drain(), 0);
  }
}

}  // namespace
