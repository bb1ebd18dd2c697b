// The Linux store against the kernel and the resolver file of namespaces made for the test: a
// veth "en0" to a router namespace, a tun "utun1", a plain file mounted over /etc/resolv.conf,
// documentation addresses only. Checked with ip -j, getent and dig.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "helper/netconfig/hvx_keeper.h"
#include "helper/netconfig/hvx_linux_store.h"
#include "helper/netconfig/hvx_netif_detector.h"
#include "helper/netconfig/hvx_store_file.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "client/kits/hv_notification_center.h"
#include "client/kits/hv_string_kit.h"
#include "helper/netconfig/hvx_route_config.h"
#include "platform/netlink/hv_netlink.h"
#include "tests/helper_netconfig/netconfig_fixture.h"
#include "tests/helper_netconfig/root_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hvtest::kSystemResolv;
using hvtest::LinuxStoreRoot;
using nlohmann::json;

// The Global/IPv4 key is built from the kernel's default route. The primary service is the
// interface name itself, as the en0 serviceid elsewhere shows.
TEST_F(LinuxStoreRoot, SystemKeysAgreeWithIproute) {
  const json route = hvtest::IpJson({"route", "show", "default"})[0];
  EXPECT_EQ(store_->copyValue("State:/Network/Global/IPv4"),
            (HVJSON{{"PrimaryInterface", route["dev"]},
                    {"PrimaryService", route["dev"]},
                    {"Router", route["gateway"]}}));
  EXPECT_EQ(store_->copyValue("State:/Network/Global/IPv6").value()["Router"], "2001:db8::1");
  // Each interface's address key lists the addresses ip reports for that family, in the same
  // order.
  for (const char* family : {"inet", "inet6"}) {
    HVJSON addresses = HVJSON::array();
    const json link = hvtest::IpJson({"-f", family, "addr", "show", "dev", "utun1"});
    for (const json& a : link[0]["addr_info"]) {
      addresses.push_back(a["local"]);
    }
    const std::string key = std::string("State:/Network/Interface/utun1/") +
                            (std::string(family) == "inet" ? "IPv4" : "IPv6");
    EXPECT_EQ(store_->copyValue(key), (HVJSON{{"Addresses", addresses}})) << family;
  }
  // utun1 exists as a tun device; en7 does not exist here.
  EXPECT_TRUE(HVXUTUNShell::checkUTUN("utun1"));
  EXPECT_FALSE(HVXUTUNShell::checkUTUN("en7"));
  EXPECT_EQ(HVXUTUNShell::getUnderlying()["IPv4"],
            (HVJSON{{"ifname", "en0"}, {"serviceid", "en0"}, {"gateway", "192.0.2.1"}}));
  EXPECT_EQ(store_->copyValue("State:/Network/Service/en0/DNS"),
            (HVJSON{{"ServerAddresses", {"192.0.2.1"}}}));
  EXPECT_EQ(store_->copyValue("State:/Network/Global/DNS"),
            (HVJSON{{"ServerAddresses", {"192.0.2.1"}}}));
  std::set<std::string> services;
  // copyMultiple matches keys against regular expressions; only interfaces with IPv4 addresses
  // appear as services.
  for (const auto& [key, value] : store_->copyMultiple({}, {"State:/Network/Service/.*/IPv4"})) {
    services.insert(key);
  }
  EXPECT_EQ(services, (std::set<std::string>{"State:/Network/Service/en0/IPv4",
                                             "State:/Network/Service/utun1/IPv4"}));
  // The system's keys are the system's.
  EXPECT_FALSE(store_->setValue("State:/Network/Global/IPv4", {{"PrimaryService", "x"}}));
  EXPECT_FALSE(store_->removeValue("State:/Network/Interface/en0/IPv4"));
}

// Publication tags every route it installs. Includes go on utun1, and excludes for both families
// go via en0's gateway. The resolver gets a marked block appended after the system's text, and
// en0's DNS list grows by the tunnel server.
TEST_F(LinuxStoreRoot, PublicationInstallsRoutesAndDNSAndRemovalPutsEverythingBack) {
  const HVJSON record = Publish();
  EXPECT_EQ(record, (HVJSON{{"serviceid", "en0"}, {"servers", {"198.51.100.53"}}}));
  EXPECT_EQ(TaggedRoutes(),
            (std::set<std::string>{"198.51.100.0/24 utun1", "203.0.113.0/25 utun1",
                                   "198.51.100.128/25 en0 via 192.0.2.1", "2001:db8:100::/48 utun1",
                                   "2001:db8:200::/56 en0 via 2001:db8::1"}));
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"),
            kSystemResolv + "# halvlink begin\nnameserver 198.51.100.53\n# halvlink end\n");
  EXPECT_EQ(store_->copyValue("State:/Network/Service/en0/DNS").value()["ServerAddresses"],
            HVJSON({"192.0.2.1", "198.51.100.53"}));
  // The routes read back from the store give the digest recorded at publication.
  const HVJSON ipv4 =
      store_->copyValue(std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID + "/IPv4")
          .value();
  // The SHA-1 of the stored AdditionalRoutes dump equals the digest HVXRouteConfig recorded for
  // utun1, so the store returns the routes exactly as published.
  EXPECT_EQ(HVStringKit::sha1String(hv_json_dump(ipv4["AdditionalRoutes"])),
            HVXRouteConfig::getInstance().getRoutes4Sha1WithUtunName(std::string("utun1")));

  // The system's resolver and a plain DNS client both reach the tunnel's server.
  std::string out;
  // getent goes through the C library's resolver; dig reads the nameservers from resolv.conf on
  // its own, so both paths are checked.
  EXPECT_EQ(hvtest::Run({"getent", "ahostsv4", "intranet.example"}, &out), 0);
  EXPECT_EQ(out.substr(0, out.find(' ')), "203.0.113.80");
  hvtest::Run({"dig", "+short", "+tries=1", "intranet.example"}, &out, hvtest::Stderr::kDiscard);
  EXPECT_NE(out.find("203.0.113.80"), std::string::npos) << out;

  // Cleanup with the publication's record answers an empty object. It removes every tagged route,
  // the marked resolver block and all state in the store file.
  EXPECT_EQ(HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
                "", {{"cleanup", "1"}, {"dns_global_appends", record}}, "", "", nullptr),
            HVJSON::object());
  EXPECT_TRUE(TaggedRoutes().empty());
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kSystemResolv);
  EXPECT_EQ(HVXStoreFile(options_.folder).read(), HVXStoreFile::emptyState());
}

TEST_F(LinuxStoreRoot, RestoreWithoutRecordSweepsAndTouchesNothingElse) {
  // The user's own route, and a record forged to name the system's own server.
  ASSERT_EQ(hvtest::Run({"ip", "route", "add", "198.51.100.64/26", "dev", "en0"}), 0);
  const HVJSON forged = {{"serviceid", "en0"}, {"servers", {"192.0.2.1", "198.51.100.53"}}};
  Publish();
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
      "", {{"cleanup", "1"}, {"dns_global_appends", forged}}, "", "", nullptr);
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kSystemResolv);
  EXPECT_TRUE(TaggedRoutes().empty());

  Publish();
  HVXUTUNShell::restoreGlobalDNS();
  EXPECT_TRUE(TaggedRoutes().empty());
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kSystemResolv);
  EXPECT_EQ(HVXStoreFile(options_.folder).read(), HVXStoreFile::emptyState());
  EXPECT_EQ(hvtest::IpJson({"route", "show", "198.51.100.64/26"}).size(), 1u);
}

TEST_F(LinuxStoreRoot, ARewriteReplacesTheRouteSetAgainstTheKernel) {
  Publish({"198.51.100.0/24"});
  Publish({"203.0.113.0/25"});
  EXPECT_EQ(TaggedRoutes(4),
            (std::set<std::string>{"203.0.113.0/25 utun1", "198.51.100.128/25 en0 via 192.0.2.1"}));
  // Someone deletes an include; the next write of the entity puts it back.
  ASSERT_EQ(hvtest::Run({"ip", "route", "del", "203.0.113.0/25", "dev", "utun1"}), 0);
  // Writing the entity again compares against the kernel, not the last write, so the deleted route
  // is installed again.
  Publish({"203.0.113.0/25"});
  EXPECT_EQ(TaggedRoutes(4).count("203.0.113.0/25 utun1"), 1u);
  // Restores so the next test starts with no tagged routes.
  HVXUTUNShell::restoreGlobalDNS();
}

TEST_F(LinuxStoreRoot, ChangesOfSystemKeysAreAnnouncedOnTheMainQueue) {
  std::set<std::string> heard;
  // The watch callback must run on the main thread. runUntil drives the main queue until the
  // predicate holds or three seconds pass.
  const uint64_t token = store_->addWatch({}, {".*/IPv4"}, [&](const HVXStoreKeys& keys) {
    EXPECT_TRUE(HVDispatch::isMainThread());
    heard.insert(keys.begin(), keys.end());
  });
  ASSERT_EQ(hvtest::Run({"ip", "addr", "add", "203.0.113.9/32", "dev", "utun1"}), 0);
  EXPECT_TRUE(
      queue_->runUntil([&] { return heard.count("State:/Network/Service/utun1/IPv4") > 0; }, 3s));
  // One address change reports both the service key and the interface key.
  EXPECT_EQ(heard.count("State:/Network/Interface/utun1/IPv4"), 1u);

  // The detector over this store: a new interface with an address is a new service.
  int posted = 0;
  const uint64_t observer = HVNotificationCenter::defaultCenter().addObserver(
      HVXNetifDetector::kChangedNotification, [&](const HVNotification&) { ++posted; });
  {
    HVXNetifDetector detector;
    detector.startDetect();
    const auto services = detector.allNetworkService();
    EXPECT_NE(std::find(services.begin(), services.end(), "en0"), services.end());
    EXPECT_NE(std::find(services.begin(), services.end(), "utun1"), services.end());
    posted = 0;
    ASSERT_EQ(hvtest::Run({"ip", "tuntap", "add", "dev", "utun2", "mode", "tun"}), 0);
    ASSERT_EQ(hvtest::Run({"ip", "addr", "add", "203.0.113.10/32", "dev", "utun2"}), 0);
    // A new tun device with an address posts exactly one change notification.
    EXPECT_TRUE(queue_->runUntil([&] { return posted == 1; }, 3s));
    EXPECT_TRUE(detector.isChangedNetif());
  }
  HVNotificationCenter::defaultCenter().removeObserver(observer);
  store_->removeWatch(token);
}

TEST_F(LinuxStoreRoot, TheResolvedFormSetsTheTunnelLinkOnly) {
  // With resolvectl, DNS is set on the tunnel link only. The newline server and the bad and empty
  // domains are refused, and the match domain gets a "~" prefix. Cleanup reverts utun1.
  UseFakeResolvectl();
  const HVJSON record = Publish();
  EXPECT_EQ(record, (HVJSON{{"serviceid", "en0"}, {"servers", {"198.51.100.53"}}}));
  const std::string dns_key = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID + "/DNS";
  store_->setValue(dns_key, {{"ServerAddresses", {"198.51.100.53", "198.51.100.54\n"}},
                             {"SupplementalMatchDomains", {"", "corp.example", "bad domain"}}});
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
      "", {{"cleanup", "1"}, {"dns_global_appends", record}}, "", "", nullptr);
  EXPECT_EQ(ResolvectlChanges(),
            (std::vector<std::string>{"dns utun1 198.51.100.53", "domain utun1 ~corp.example",
                                      "revert utun1"}));
  // The tunnel's link is the only one that ever changed, and the file was left alone.
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kSystemResolv);
  Publish();
  HVXUTUNShell::restoreGlobalDNS();
  // Restore without a record also reverts the tunnel link.
  EXPECT_EQ(ResolvectlChanges().back(), "revert utun1");
  EXPECT_TRUE(TaggedRoutes().empty());
}

// The keeper sweeps when the helper dies by SIGKILL or SIGTERM. After "done" it leaves the five
// routes and the resolver block in place, and restoreGlobalDNS cleans up each round.
TEST_F(LinuxStoreRoot, TheKeeperTakesBackWhatADeadHelperLeft) {
  const struct {
    const char* how;
    bool swept;
  } cases[] = {{"kill", true}, {"term", true}, {"done", false}};
  for (const auto& c : cases) {
    HelperChild child = StartHelperChild();
    ASSERT_GT(child.pid, 0) << c.how;
    ASSERT_GT(child.keeper, 0) << c.how;
    EXPECT_EQ(TaggedRoutes().size(), 5u) << c.how;
    EXPECT_NE(hvtest::ReadFile("/etc/resolv.conf"), kSystemResolv) << c.how;
    EndHelperChild(child, c.how);
    // The keeper must exit on its own in every case, swept or not.
    EXPECT_TRUE(hvtest::WaitFor([&] { return KeeperGone(child.keeper); }, 5000)) << c.how;
    EXPECT_EQ(TaggedRoutes().empty(), c.swept) << c.how;
    EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf") == kSystemResolv, c.swept) << c.how;
    HVXUTUNShell::restoreGlobalDNS();
    EXPECT_TRUE(TaggedRoutes().empty()) << c.how;
  }
}

// Two accounts over one store: each changes, sweeps and takes back only its own entries.
TEST_F(LinuxStoreRoot, AnAccountTouchesOnlyItsOwnEntries) {
  constexpr uid_t kOwner = 60001;
  constexpr uid_t kOther = 60002;
  // Install re-creates the store as kOwner, so the entries published next are recorded as that
  // account's.
  options_.caller = kOwner;
  Install();
  Publish();
  const std::set<std::string> routes = TaggedRoutes();
  const std::string resolv = hvtest::ReadFile("/etc/resolv.conf");
  ASSERT_EQ(routes.size(), 5u);
  ASSERT_NE(resolv, kSystemResolv);
  const std::string ipv4 = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID + "/IPv4";
  const HVJSON state = HVXStoreFile(options_.folder).read();
  // The store file records an owner for each key and each appended DNS service.
  EXPECT_EQ(hvx_store_owner(state, HVX_STORE_KEYS, ipv4), kOwner);
  EXPECT_EQ(hvx_store_owner(state, HVX_STORE_DNS_APPENDS, "en0"), kOwner);
  EXPECT_TRUE(store_->mayTakeBackLink("utun1"));

  HVXLinuxStoreOptions other = options_;
  other.caller = kOther;
  HVXLinuxStore others(other);
  // Another account may neither change nor remove the owner's entries, nor take back the owner's
  // tunnel link.
  EXPECT_FALSE(others.setValue(ipv4, HVJSON::object()));
  EXPECT_FALSE(others.removeValue(ipv4));
  EXPECT_FALSE(others.removeValue("State:/Network/Service/en0/DNS"));
  EXPECT_FALSE(others.mayTakeBackLink("utun1"));
  // Its global DNS write and its sweep keep the owner's appended server and routes.
  HVJSON global = others.copyValue("State:/Network/Global/DNS").value_or(HVJSON::object());
  global["ServerAddresses"] = HVJSON::array({"192.0.2.1"});
  others.setValue("State:/Network/Global/DNS", global);
  HVXLinuxStore::sweepSystem(other);
  EXPECT_EQ(TaggedRoutes(), routes);
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), resolv);
  EXPECT_TRUE(store_->copyValue(ipv4).has_value());

  // The owner's sweep (and root's, for anyone) takes it all back.
  HVXLinuxStore::sweepSystem(options_);
  EXPECT_TRUE(TaggedRoutes().empty());
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kSystemResolv);
  EXPECT_EQ(HVXStoreFile(options_.folder).read(), HVXStoreFile::emptyState());
}

}  // namespace
