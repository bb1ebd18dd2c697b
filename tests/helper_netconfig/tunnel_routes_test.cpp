// The route watchdog's tools over the memory store: what the route check reads from the store
// before the table, what a reset writes, and where the pruned routes' record goes at removal.
#include <gtest/gtest.h>

#include "helper/netconfig/hvx_route_command.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "tests/helper_netconfig/netconfig_fixture.h"

namespace {

using hvtest::MemoryStoreTest;
using Op = HVXMemoryStore::Op;

// The service's state key; every entity these tests check is a child of it ("/IPv4", "/IPv6",
// "/VPN", ...), so the expected operation lists are built from it.
const std::string kRoot = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID;

// Tunnel options with an IPv4 address, one included and one excluded route, so a publication from
// them has routes to record and compare.
HVJSON Options() {
  return {{"ipv4", "203.0.113.2"},
          {"vpn_host", "gw.example"},
          {"route_includes4", {"198.51.100.0/24"}},
          {"route_excludes4", {"192.0.2.128/25"}}};
}

// Flattens recorded store operations to "op key" strings, such as "remove " + kRoot + "/IPv4", so
// a whole sequence and its order compare in one EXPECT_EQ; values are checked separately where
// they matter.
std::vector<std::string> OpKeys(const std::vector<Op>& ops) {
  std::vector<std::string> out;
  for (const Op& op : ops) out.push_back(op.op + " " + op.key);
  return out;
}

TEST_F(MemoryStoreTest, RouteCheckComparesTheDigestBeforeTheTable) {
  // Nothing published and nothing recorded: nothing to compare.
  EXPECT_FALSE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("utun1", Options(), "203.0.113.2", "",
                                                  hvtest::UnderlyingIPv4Only());
  // value() throws when the entity is absent, so this also asserts that the publication wrote the
  // IPv4 entity.
  HVJSON entity = store_->copyValue(kRoot + "/IPv4").value();
  entity.erase("AdditionalRoutes");
  // The entity is changed in the store alone, so only a check that reads the store can tell that
  // it no longer matches what was published.
  store_->seed(kRoot + "/IPv4", entity);
  EXPECT_TRUE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"))
      << "the routes we published are gone from the entity";
  // A publication without IPv4 records the empty digest, which an entity without routes has.
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("utun1", Options(), "", "",
                                                  hvtest::UnderlyingIPv4Only());
  EXPECT_FALSE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
}

TEST_F(MemoryStoreTest, ResetRewritesOrRemovesTheAddressEntitiesOnly) {
  // With full options, a reset writes the two address entities, IPv4 then IPv6, and no other key;
  // IPv6 is set to an empty object because no IPv6 address is given.
  HVXUTUNShell::resetRoutesWithVPNOptionsIpv4Ipv6Underlying("utun1", Options(), "203.0.113.2", "",
                                                            hvtest::UnderlyingIPv4Only());
  std::vector<Op> ops = store_->ops();
  ASSERT_EQ(OpKeys(ops),
            (std::vector<std::string>{"set " + kRoot + "/IPv4", "set " + kRoot + "/IPv6"}));
  // The excluded route names the underlying interface the fixture supplies.
  EXPECT_EQ(ops[0].value["ExcludedRoutes"][0]["InterfaceName"], "en0");
  EXPECT_EQ(ops[1].value, HVJSON::object());
  // Drops the first reset's operations so the next check sees only the loop's resets.
  store_->clearOps();
  // Null, empty and cleanup options are each expected to remove both address entities instead of
  // rewriting them: two removes per reset, six in all, nothing set.
  for (const HVJSON& options : {HVJSON(nullptr), HVJSON::object(), HVJSON{{"cleanup", "1"}}}) {
    HVXUTUNShell::resetRoutesWithVPNOptionsIpv4Ipv6Underlying("utun1", options, "203.0.113.2", "",
                                                              hvtest::UnderlyingIPv4Only());
  }
  const std::vector<std::string> removes = {"remove " + kRoot + "/IPv4",
                                            "remove " + kRoot + "/IPv6"};
  std::vector<std::string> expected;
  // One pair of removes per option set, in the loop's order.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), removes.begin(), removes.end());
  EXPECT_EQ(OpKeys(store_->ops()), expected);
  // The hand-made additions of these resets have nothing to add.
  queue_->runFor(std::chrono::milliseconds(600));
}

TEST_F(MemoryStoreTest, RemovalTakesThePrunedRoutesRecordLast) {
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("utun1", Options(), "203.0.113.2", "",
                                                  hvtest::UnderlyingIPv4Only());
  // One route entry in the shape the pruned-routes key holds; the test only needs some value
  // present there to see when it is removed.
  const HVJSON record = {{{"family", 4},
                          {"destination", "198.51.100.0"},
                          {"prefix", 24},
                          {"ifname", "en0"},
                          {"protocol", 3},
                          {"scope", 253},
                          {"type", 1}}};
  store_->seed(HVX_PRUNED_ROUTES_KEY, record);
  // Clears the publication's and the seed's own operations, so only the cleanup's are compared.
  store_->clearOps();
  // Cleanup with no interface name and no underlying data still removes each child entity, then
  // the service root, then the pruned record.
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("", {{"cleanup", "1"}}, "", "", nullptr);
  const std::vector<std::string> expected = {"remove " + kRoot + "/VPN",
                                             "remove " + kRoot + "/Proxies",
                                             "remove " + kRoot + "/IPv4",
                                             "remove " + kRoot + "/IPv6",
                                             "remove " + kRoot + "/DNS",
                                             "remove " + kRoot,
                                             std::string("remove ") + HVX_PRUNED_ROUTES_KEY};
  EXPECT_EQ(OpKeys(store_->ops()), expected);
  // Confirms the record is gone from the store, not just that a remove was recorded.
  EXPECT_EQ(store_->copyValue(HVX_PRUNED_ROUTES_KEY), std::nullopt);
}

}  // namespace
