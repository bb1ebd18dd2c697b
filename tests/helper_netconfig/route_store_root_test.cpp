// The route watchdog's tools over the Linux store, in namespaces made for the test (see
// root_fixture.h): a deleted include or a rewritten include list is noticed and reset, and a
// full tunnel's pruning of new physical routes is undone by teardown, by the clean-up without a
// record and by the keeper of a killed helper, each route with its own protocol.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/netconfig/hvx_linux_store.h"
#include "helper/netconfig/hvx_route_config.h"
#include "helper/netconfig/hvx_store_file.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "tests/helper_netconfig/root_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RouteStoreRoot : public hvtest::LinuxStoreRoot {
 protected:
  static std::string IPv4Key() {
    return std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID + "/IPv4";
  }

  // The route of the main table with that destination on en0; null when none.
  static json OnEn0(const std::string& dst) {
    for (const json& r : hvtest::IpJson({"route", "show", "table", "main", "dev", "en0"})) {
      if (r.value("dst", "") == dst) return r;
    }
    return nullptr;
  }

  // Two routes of the user's that appear on en0 after the tunnel came up (beside the tunnel's
  // include of the same network).
  static void AddUserRoutes() {
    ASSERT_EQ(hvtest::Run({"ip", "route", "add", "198.51.100.0/24", "dev", "en0", "metric", "20"}),
              0);
    ASSERT_EQ(hvtest::Run({"ip", "route", "add", "203.0.113.0/24", "via", "192.0.2.1", "dev", "en0",
                           "metric", "50", "proto", "static"}),
              0);
  }

  static void ExpectUserRoutesBack() {
    const json boot = OnEn0("198.51.100.0/24");
    ASSERT_FALSE(boot.is_null());
    EXPECT_EQ(boot.value("protocol", "boot"), "boot");
    EXPECT_EQ(boot.value("metric", 0), 20);
    const json fixed = OnEn0("203.0.113.0/24");
    ASSERT_FALSE(fixed.is_null());
    EXPECT_EQ(fixed.value("protocol", ""), "static");
    EXPECT_EQ(fixed.value("metric", 0), 50);
    EXPECT_EQ(fixed.value("gateway", ""), "192.0.2.1");
  }

  // Full tunnel: the first pass's snapshot, then the user's routes, then a later pass.
  void PruneAfterSnapshot() {
    ASSERT_TRUE(HVXUTUNShell::isSetInetBlockingRouteWithOptions(
        hvtest::TunnelOptions({"0.0.0.0/1", "128.0.0.0/1"})));
    const auto snapshot = HVXRouteConfig::getRoutesOfNetifName(std::string("en")).value();
    AddUserRoutes();
    ASSERT_TRUE(HVXUTUNShell::pruneEnRoutesNotInSnapshot(snapshot));
    EXPECT_TRUE(OnEn0("198.51.100.0/24").is_null());
    EXPECT_TRUE(OnEn0("203.0.113.0/24").is_null());
    EXPECT_FALSE(OnEn0("198.51.100.128/25").is_null()) << "our excluded route is no user's";
    EXPECT_EQ(store_->copyValue(HVX_PRUNED_ROUTES_KEY).value_or(HVJSON()).size(), 2u);
  }
};

TEST_F(RouteStoreRoot, ADeletedIncludeIsNoticedAndTheResetPutsItBack) {
  Publish();
  EXPECT_FALSE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
  ASSERT_EQ(hvtest::Run({"ip", "route", "del", "198.51.100.0/24", "dev", "utun1"}), 0);
  EXPECT_TRUE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
  HVXUTUNShell::resetRoutesWithVPNOptionsIpv4Ipv6Underlying(
      "utun1", hvtest::TunnelOptions(hvtest::kIncludes4), "203.0.113.2", "2001:db8:1::2",
      HVXUTUNShell::getUnderlying());
  EXPECT_EQ(TaggedRoutes(4).count("198.51.100.0/24 utun1"), 1u);
  EXPECT_FALSE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
  // The hand-made additions half a second later find nothing missing.
  queue_->runFor(700ms);
  EXPECT_EQ(TaggedRoutes(4).size(), 3u);
  HVXUTUNShell::restoreGlobalDNS();
}

TEST_F(RouteStoreRoot, ARewrittenIncludeListIsResetToOurs) {
  Publish();
  HVJSON entity = store_->copyValue(IPv4Key()).value();
  entity["AdditionalRoutes"] = {
      {{"DestinationAddress", "192.0.2.128"}, {"SubnetMask", "255.255.255.192"}}};
  ASSERT_TRUE(store_->setValue(IPv4Key(), entity));
  EXPECT_EQ(TaggedRoutes(4).count("192.0.2.128/26 utun1"), 1u) << "the other writer's list";
  EXPECT_TRUE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
  HVXUTUNShell::resetRoutesWithVPNOptionsIpv4Ipv6Underlying(
      "utun1", hvtest::TunnelOptions(hvtest::kIncludes4), "203.0.113.2", "2001:db8:1::2", nullptr);
  EXPECT_FALSE(HVXUTUNShell::checkRoutesChangedOfUtunName("utun1"));
  EXPECT_EQ(TaggedRoutes(4), (std::set<std::string>{"198.51.100.0/24 utun1", "203.0.113.0/25 utun1",
                                                    "198.51.100.128/25 en0 via 192.0.2.1"}));
  queue_->runFor(700ms);
  HVXUTUNShell::restoreGlobalDNS();
}

TEST_F(RouteStoreRoot, TeardownPutsPrunedRoutesBackWithTheirOwnProtocol) {
  const HVJSON record = Publish({"0.0.0.0/1", "128.0.0.0/1"});
  PruneAfterSnapshot();
  EXPECT_EQ(HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
                "", {{"cleanup", "1"}, {"dns_global_appends", record}}, "", "", nullptr),
            HVJSON::object());
  ExpectUserRoutesBack();
  EXPECT_TRUE(TaggedRoutes().empty());
  EXPECT_EQ(HVXStoreFile(options_.folder).read(), HVXStoreFile::emptyState());
  // Later sweeps by our tag leave the user's routes alone.
  HVXUTUNShell::restoreGlobalDNS();
  ExpectUserRoutesBack();
}

TEST_F(RouteStoreRoot, TheCleanUpWithoutARecordPutsPrunedRoutesBack) {
  Publish({"0.0.0.0/1", "128.0.0.0/1"});
  PruneAfterSnapshot();
  HVXUTUNShell::restoreGlobalDNS();
  ExpectUserRoutesBack();
  EXPECT_TRUE(TaggedRoutes().empty());
  EXPECT_EQ(HVXStoreFile(options_.folder).read(), HVXStoreFile::emptyState());
  // The sweep alone (what the keeper runs) does it too.
  Publish({"0.0.0.0/1", "128.0.0.0/1"});
  ASSERT_EQ(hvtest::Run({"ip", "route", "del", "198.51.100.0/24", "dev", "en0"}), 0);
  ASSERT_EQ(hvtest::Run({"ip", "route", "del", "203.0.113.0/24", "dev", "en0"}), 0);
  PruneAfterSnapshot();
  const HVXStoreKeys removed = HVXLinuxStore::sweepSystem(options_);
  EXPECT_NE(std::find(removed.begin(), removed.end(), HVX_PRUNED_ROUTES_KEY), removed.end());
  ExpectUserRoutesBack();
  EXPECT_TRUE(TaggedRoutes().empty());
}

TEST_F(RouteStoreRoot, TheKeeperOfAKilledHelperPutsPrunedRoutesBack) {
  HelperChild child = StartHelperChild();
  ASSERT_GT(child.pid, 0);
  ASSERT_GT(child.keeper, 0);
  // The helper's pass prunes through the same store folder.
  PruneAfterSnapshot();
  EndHelperChild(child, "kill");
  EXPECT_TRUE(hvtest::WaitFor([&] { return KeeperGone(child.keeper); }, 5000));
  ExpectUserRoutesBack();
  EXPECT_TRUE(TaggedRoutes().empty());
  EXPECT_EQ(store_->copyValue(HVX_PRUNED_ROUTES_KEY), std::nullopt);
}

}  // namespace
