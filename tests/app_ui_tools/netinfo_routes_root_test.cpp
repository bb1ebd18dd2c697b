// The route table read over netlink in a network namespace of the test's own, with a tunnel
// interface "utun3" carrying routes, checked against iproute2's own listing.
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ui/tools/hvx_netinfo.h"
#include "tests/support/hv_test_netns.h"
#include "tests/support/hv_test_process.h"

namespace {

using json = nlohmann::json;
using Row = std::tuple<std::string, std::string, std::string>;  // destination, gateway, interface

class NetinfoRoutesRoot : public testing::Test {
 protected:
  void SetUp() override {
    // Skipped unless the effective user is root, because creating a network namespace and adding
    // links needs it; a skip happens before any ip command runs, so the host's own tables are
    // never touched.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // Every later ip command runs inside this fresh network namespace, so both route listings see
    // only the routes built below.
    ASSERT_EQ(ns_.Enter(CLONE_NEWNET), "");
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", "en0", "type", "veth", "peer", "name", "r0"},
        {"ip", "link", "set", "en0", "up"},
        {"ip", "link", "set", "r0", "up"},
        {"ip", "addr", "add", "192.0.2.2/24", "dev", "en0"},
        {"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "en0"},
        {"ip", "tuntap", "add", "dev", "utun3", "mode", "tun"},
        {"ip", "link", "set", "utun3", "up"},
        {"ip", "addr", "add", "10.8.0.2/32", "dev", "utun3"},
        {"ip", "route", "add", "10.0.0.0/8", "dev", "utun3"},
        {"ip", "route", "add", "198.51.100.7", "dev", "utun3"},
        {"ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.1", "dev", "en0"},
        {"ip", "-6", "route", "add", "2001:db8::/32", "dev", "utun3"},
    };
    for (const auto& argv : setup) {
      // On failure this names the first words of the command, e.g. "link add en0".
      ASSERT_EQ(hvtest::Run(argv), 0) << argv[1] << " " << argv[2] << " " << argv[3];
    }
  }

  // iproute2's main table of one family as rows.
  static std::multiset<Row> IpRows(const char* family) {
    std::multiset<Row> out;
    // Parsing without exceptions turns unreadable output into a discarded value, which is not an
    // array, so this returns an empty set and the comparison fails instead of the test throwing.
    const json routes = json::parse(
        hvtest::RunOutput({"ip", "-j", family, "route", "show", "table", "main"}), nullptr, false);
    if (!routes.is_array()) return out;
    for (const json& r : routes) {
      const std::string dev = r.value("dev", "");
      out.insert({r.value("dst", ""), r.value("gateway", dev), dev});
    }
    return out;
  }

  hvtest::ThreadNamespaces ns_;
};

TEST_F(NetinfoRoutesRoot, TheTableMatchesIprouteAndTheTunnelsRoutesAreMarked) {
  const std::vector<HVXRouteLine> lines = hvx_netinfo::readRouteLines();
  // A multiset compares the two listings without regard to order while still counting duplicates.
  std::multiset<Row> ours;
  for (const HVXRouteLine& line : lines)
    ours.insert({line.destination, line.gateway, line.interface});
  std::multiset<Row> theirs = IpRows("-4");
  // IPv4 and IPv6 rows go into one set because readRouteLines returns both families.
  for (const Row& row : IpRows("-6")) theirs.insert(row);
  EXPECT_EQ(ours, theirs);
  // These four must each appear exactly once, so two equally empty or equally incomplete listings
  // cannot pass the equality check alone.
  for (const Row& row :
       {Row{"default", "192.0.2.1", "en0"}, Row{"10.0.0.0/8", "utun3", "utun3"},
        Row{"198.51.100.7", "utun3", "utun3"}, Row{"2001:db8::/32", "utun3", "utun3"}}) {
    EXPECT_EQ(ours.count(row), 1u) << std::get<0>(row);
  }

  struct Case {
    const char* what;
    std::string ip;
    std::string ifname;
    bool marks;
  } cases[] = {
      {"the tunnel by name", "10.8.0.2", "utun3", true},
      {"the tunnel without a name", "10.8.0.2", "", true},
      {"no tunnel address", "", "utun3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // routesFromLines maps the lines one for one and in order, which lets index i of the result be
    // checked against line i.
    const auto routes = hvx_netinfo::routesFromLines(lines, c.ip, c.ifname);
    ASSERT_EQ(routes.size(), lines.size());
    for (size_t i = 0; i < routes.size(); ++i) {
      // A route is marked only if it is on utun3 and the tunnel address is given; the address
      // alone also marks it, while the interface name without an address marks nothing.
      EXPECT_EQ(routes[i].utun, c.marks && lines[i].interface == "utun3")
          << lines[i].destination << " on " << lines[i].interface;
    }
  }
}

}  // namespace
