// The tunnel service in the store: what is written, in which order, and what is taken away.
#include <gtest/gtest.h>

#include "client/kits/hv_string_kit.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "tests/helper_netconfig/netconfig_fixture.h"

namespace {

using hvtest::MemoryStoreTest;
using Op = HVXMemoryStore::Op;

const std::string kRoot = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID;

HVJSON Options() {
  return {
      {"utun_cmd", "utun_start"},
      {"dns", {"198.51.100.53", "198.51.100.54"}},
      {"dns_global_enable", "1"},
      {"ipv4", "203.0.113.2"},
      {"ipv6", "2001:db8:1::2"},
      {"vpn_host", "gw.example"},
      {"route_includes4", {"198.51.100.0/24", "203.0.113.0/255.255.255.128"}},
      {"route_excludes4", {"192.0.2.0/28"}},
      {"route_includes6", {"2001:db8:100::/48"}},
      {"route_excludes6", {"2001:db8:200::/56"}},
  };
}

HVJSON Underlying(const std::string& ifname4 = "en0") {
  return {{"IPv4", {{"ifname", ifname4}, {"serviceid", ifname4}, {"gateway", "192.0.2.1"}}},
          {"IPv6", {{"ifname", "en0"}, {"serviceid", "en0"}, {"gateway", "fe80::1"}}}};
}

HVJSON ExpectedIPv4() {
  return {{"AdditionalRoutes",
           {{{"DestinationAddress", "198.51.100.0"}, {"SubnetMask", "255.255.255.0"}},
            {{"DestinationAddress", "203.0.113.0"}, {"SubnetMask", "255.255.255.128"}}}},
          {"ExcludedRoutes",
           {{{"DestinationAddress", "192.0.2.0"},
             {"SubnetMask", "255.255.255.240"},
             {"InterfaceName", "en0"}}}},
          {"InterfaceName", "utun1"},
          {"Addresses", {"203.0.113.2"}},
          {"Router", "203.0.113.2"},
          {"ServerAddress", "gw.example"}};
}

HVJSON ExpectedIPv6() {
  return {{"AdditionalRoutes", {{{"DestinationAddress", "2001:db8:100::"}, {"PrefixLength", 48}}}},
          {"ExcludedRoutes",
           {{{"DestinationAddress", "2001:db8:200::"},
             {"PrefixLength", 56},
             {"InterfaceName", "en0"}}}},
          {"InterfaceName", "utun1"},
          {"Addresses", {"2001:db8:1::2"}},
          {"Router", "2001:db8:1::2"},
          {"PrefixLength", {128}},
          {"ServerAddress", "gw.example"}};
}

std::vector<std::string> OpKeys(const std::vector<Op>& ops) {
  std::vector<std::string> out;
  for (const Op& op : ops) out.push_back(op.op + " " + op.key);
  return out;
}

TEST_F(MemoryStoreTest, PublicationExtendsThePrimaryDNSFirstThenWritesTheService) {
  SeedPrimary({"192.0.2.53"});
  const HVJSON record = HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
      "utun1", Options(), "203.0.113.2", "2001:db8:1::2", Underlying());
  EXPECT_EQ(record,
            (HVJSON{{"serviceid", "en0"}, {"servers", {"198.51.100.53", "198.51.100.54"}}}));
  const std::vector<Op> expected = {
      {"set",
       "State:/Network/Service/en0/DNS",
       {{"ServerAddresses", {"192.0.2.53", "198.51.100.53", "198.51.100.54"}}}},
      {"set", kRoot, {{"PrimaryRank", "Never"}, {"ServiceIndex", 100}}},
      {"set",
       kRoot + "/DNS",
       {{"ConfirmedServiceID", HVX_UTUN_SERVICE_ID},
        {"SupplementalMatchDomains", {""}},
        {"ServerAddresses", {"198.51.100.53", "198.51.100.54"}}}},
      {"set", kRoot + "/IPv4", ExpectedIPv4()},
      {"set", kRoot + "/IPv6", ExpectedIPv6()},
      {"set", kRoot + "/Proxies", {{"FTPPassive", 1}}},
      {"set", kRoot + "/VPN", {{"Status", 7}}},
  };
  EXPECT_EQ(store_->ops(), expected);

  // The digest is of the routes' text as written, so the same text read back compares equal.
  HVXRouteConfig& config = HVXRouteConfig::getInstance();
  EXPECT_EQ(config.getRoutes4Sha1WithUtunName(std::string("utun1")),
            HVStringKit::sha1String(hv_json_dump(ExpectedIPv4()["AdditionalRoutes"])));
  EXPECT_EQ(config.getRoutesWithKey(std::string(HVXRouteConfig::kExcludes4Key)),
            ExpectedIPv4()["ExcludedRoutes"]);
  EXPECT_EQ(config.getRoutesWithKey(std::string(HVXRouteConfig::kExcludes6Key)),
            ExpectedIPv6()["ExcludedRoutes"]);
}

TEST_F(MemoryStoreTest, RemovalTakesTheRecordedServersOutThenTheKeysInOrder) {
  SeedPrimary({"192.0.2.53"});
  const HVJSON record = HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
      "utun1", Options(), "203.0.113.2", "", Underlying());
  store_->clearOps();
  const HVJSON result = HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
      "", {{"cleanup", "1"}, {"dns_global_appends", record}}, "", "", nullptr);
  EXPECT_EQ(result, HVJSON::object());
  EXPECT_EQ(OpKeys(store_->ops()),
            (std::vector<std::string>{"set State:/Network/Service/en0/DNS",
                                      "remove " + kRoot + "/VPN", "remove " + kRoot + "/Proxies",
                                      "remove " + kRoot + "/IPv4", "remove " + kRoot + "/IPv6",
                                      "remove " + kRoot + "/DNS", "remove " + kRoot}));
  EXPECT_EQ(PrimaryList(), HVJSON({"192.0.2.53"}));
  for (const auto& [key, value] : store_->values())
    EXPECT_EQ(key.find(HVX_UTUN_SERVICE_ID), std::string::npos);
}

TEST_F(MemoryStoreTest, PublicationEdgeCases) {
  auto without = [](std::initializer_list<const char*> keys) {
    HVJSON o = Options();
    for (const char* k : keys) o.erase(k);
    return o;
  };
  auto with = [](const char* key, HVJSON value) {
    HVJSON o = Options();
    o[key] = std::move(value);
    return o;
  };
  const struct {
    const char* what;
    HVJSON options;
    std::string ipv4, ipv6;
    bool primary_changed;  // the primary service's DNS list was extended
    bool dns_servers;      // the tunnel's DNS entity lists servers
    bool ipv4_entity, ipv6_entity;
  } cases[] = {
      {"empty dns", with("dns", HVJSON::array()), "203.0.113.2", "", false, false, true, false},
      {"dns not an array", with("dns", "198.51.100.53"), "203.0.113.2", "", false, false, true,
       false},
      {"global enable 0", with("dns_global_enable", "0"), "203.0.113.2", "", false, true, true,
       false},
      {"global enable an array", with("dns_global_enable", HVJSON::array({"1"})), "203.0.113.2", "",
       false, true, true, false},
      {"global enable the number 1", with("dns_global_enable", 1), "203.0.113.2", "", true, true,
       true, false},
      {"no global enable", without({"dns_global_enable"}), "203.0.113.2", "", false, true, true,
       false},
      {"IPv4 only", Options(), "203.0.113.2", "", true, true, true, false},
      {"IPv6 only", Options(), "", "2001:db8:1::2", true, true, false, true},
  };
  for (const auto& c : cases) {
    store_->unseed(kRoot + "/IPv4");
    SeedPrimary({"192.0.2.53"});
    store_->clearOps();
    HVXRouteConfig::getInstance().reset();
    const HVJSON record = HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying(
        "utun1", c.options, c.ipv4, c.ipv6, Underlying());
    EXPECT_EQ(!record.empty(), c.primary_changed) << c.what;
    EXPECT_EQ(PrimaryList().size(), c.primary_changed ? 3u : 1u) << c.what;
    const HVJSON dns = store_->copyValue(kRoot + "/DNS").value();
    EXPECT_EQ(dns.contains("ServerAddresses"), c.dns_servers) << c.what;
    EXPECT_EQ(dns.contains("SupplementalMatchDomains"), c.dns_servers) << c.what;
    EXPECT_EQ(dns["ConfirmedServiceID"], HVX_UTUN_SERVICE_ID) << c.what;
    EXPECT_EQ(!store_->copyValue(kRoot + "/IPv4").value().empty(), c.ipv4_entity) << c.what;
    EXPECT_EQ(!store_->copyValue(kRoot + "/IPv6").value().empty(), c.ipv6_entity) << c.what;
    // Without IPv4 routes the digest recorded for the interface is the empty text.
    const auto digest =
        HVXRouteConfig::getInstance().getRoutes4Sha1WithUtunName(std::string("utun1"));
    EXPECT_EQ(digest.value_or("?").empty(), !c.ipv4_entity) << c.what;
  }
}

TEST_F(MemoryStoreTest, RemovalWithoutRecordLeavesTheDNSAlone) {
  SeedPrimary({"192.0.2.53", "198.51.100.53"});
  for (const HVJSON& options : {HVJSON(nullptr), HVJSON::object(), HVJSON{{"cleanup", "1"}},
                                HVJSON{{"cleanup", 0}, {"dns", {"198.51.100.53"}}}}) {
    store_->clearOps();
    EXPECT_EQ(HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("", options, "", "", nullptr),
              HVJSON::object());
    const auto ops = store_->ops();
    ASSERT_EQ(ops.size(), 6u) << options.dump();
    for (const Op& op : ops) EXPECT_EQ(op.op, "remove") << options.dump();
    EXPECT_EQ(PrimaryList(), HVJSON({"192.0.2.53", "198.51.100.53"}));
  }
}

TEST_F(MemoryStoreTest, RouteEntryForms) {
  const struct {
    const char* entry;
    HVJSON want;  // the route built, or null for none
  } v4[] = {
      {"10.0.0.0/8", {{"DestinationAddress", "10.0.0.0"}, {"SubnetMask", "255.0.0.0"}}},
      {"10.0.0.0/255.0.0.0", {{"DestinationAddress", "10.0.0.0"}, {"SubnetMask", "255.0.0.0"}}},
      {"10.1.0.0/16abc", {{"DestinationAddress", "10.1.0.0"}, {"SubnetMask", "255.255.0.0"}}},
      {"10.1.2.3/40", {{"DestinationAddress", "10.1.2.3"}, {"SubnetMask", "255.255.255.255"}}},
      {"0.0.0.0/0", nullptr},
      {"10.0.0.0/-8", nullptr},
      {"/24", nullptr},
      {"10.0.0.0", nullptr},
      {"10.0.0.0/", nullptr},
  };
  for (const auto& c : v4) {
    HVJSON options = {{"ipv4", "203.0.113.2"}, {"route_includes4", {c.entry, 42}}};
    HVJSON settings;
    HVXUTUNShell::buildIPv4SettingsIfnameOptionsUnderlying(settings, std::string("utun1"), options,
                                                           std::string("en0"));
    const HVJSON& routes = settings["AdditionalRoutes"];
    if (c.want.is_null()) {
      EXPECT_TRUE(routes.empty()) << c.entry;
    } else {
      EXPECT_EQ(routes, HVJSON::array({c.want})) << c.entry;
    }
  }
  const struct {
    const char* entry;
    HVJSON want;
  } v6[] = {
      {"fd00::/8", {{"DestinationAddress", "fd00::"}, {"PrefixLength", 8}}},
      {"2001:db8::/32x", {{"DestinationAddress", "2001:db8::"}, {"PrefixLength", 32}}},
      {"fd00::/0", nullptr},
      {"fd00::", nullptr},
  };
  for (const auto& c : v6) {
    HVJSON settings;
    HVXUTUNShell::buildIPv6SettingsIfnameOptionsUnderlying(
        settings, std::nullopt, {{"ipv6", "2001:db8:1::2"}, {"route_includes6", {c.entry}}},
        std::nullopt);
    EXPECT_EQ(settings["InterfaceName"], "") << "IPv6 has no default name";
    if (c.want.is_null()) {
      EXPECT_TRUE(settings["AdditionalRoutes"].empty()) << c.entry;
    } else {
      EXPECT_EQ(settings["AdditionalRoutes"], HVJSON::array({c.want})) << c.entry;
    }
  }
}

TEST_F(MemoryStoreTest, ExcludedRoutesNameTheUnderlyingInterface) {
  const HVJSON options = {{"ipv4", "203.0.113.2"}, {"route_excludes4", {"192.0.2.0/24"}}};
  const struct {
    std::optional<std::string> utun, underlying;
    const char* interface;   // of the tunnel entity
    const char* exclude_if;  // of the excluded route
  } cases[] = {
      {std::string("utun1"), std::string("en7"), "utun1", "en7"},
      {std::string("utun1"), std::string(""), "utun1", ""},
      {std::nullopt, std::nullopt, "en0", "en0"},
  };
  for (const auto& c : cases) {
    HVJSON settings;
    HVXUTUNShell::buildIPv4SettingsIfnameOptionsUnderlying(settings, c.utun, options, c.underlying);
    EXPECT_EQ(settings["InterfaceName"], c.interface);
    EXPECT_EQ(settings["ExcludedRoutes"][0]["InterfaceName"], c.exclude_if);
  }
  // A record without any IPv4 name gives "en0"; one whose name is empty gives "".
  SeedPrimary({"192.0.2.53"});
  HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("utun1", options, "203.0.113.2", "",
                                                  {{"IPv4", HVJSON::object()}});
  EXPECT_EQ(store_->copyValue(kRoot + "/IPv4").value()["ExcludedRoutes"][0]["InterfaceName"],
            "en0");
  // No excluded routes: the saved entry goes.
  HVJSON settings;
  HVXUTUNShell::buildIPv4SettingsIfnameOptionsUnderlying(settings, std::string("utun1"),
                                                         {{"ipv4", "203.0.113.2"}}, std::nullopt);
  EXPECT_EQ(
      HVXRouteConfig::getInstance().getRoutesWithKey(std::string(HVXRouteConfig::kExcludes4Key)),
      std::nullopt);
}

TEST_F(MemoryStoreTest, UnderlyingNetworkAndInterfaceChecks) {
  EXPECT_EQ(HVXUTUNShell::getUnderlying(),
            (HVJSON{{"IPv4", {{"ifname", ""}, {"serviceid", ""}, {"gateway", ""}}},
                    {"IPv6", {{"ifname", ""}, {"serviceid", ""}, {"gateway", ""}}}}));
  SeedPrimary(HVJSON::array());
  store_->seed("State:/Network/Global/IPv6", {{"PrimaryInterface", "en0"}, {"PrimaryService", 5}});
  EXPECT_EQ(HVXUTUNShell::getUnderlying(),
            (HVJSON{{"IPv4", {{"ifname", "en0"}, {"serviceid", "en0"}, {"gateway", "192.0.2.1"}}},
                    {"IPv6", {{"ifname", "en0"}, {"serviceid", ""}, {"gateway", ""}}}}));

  store_->seed("State:/Network/Interface/utun1/IPv6", {{"Addresses", {"2001:db8:1::2"}}});
  store_->seed("State:/Network/Interface/utun2/IPv4", {{"Router", "203.0.113.1"}});
  EXPECT_TRUE(HVXUTUNShell::checkUTUN("utun1")) << "IPv6 addresses alone count";
  EXPECT_FALSE(HVXUTUNShell::checkUTUN("utun2")) << "an entity without addresses";
  EXPECT_FALSE(HVXUTUNShell::checkUTUN("utun3"));

  store_->seed("Setup:/Network/Global/IPv4", {{"ServiceOrder", {"A", "B"}}});
  store_->seed("Setup:/Network/Global/IPv6", {{"ServiceOrder", {"B"}}});
  EXPECT_EQ(HVXUTUNShell::getSetupServiceIDs(), HVJSON({"A", "B", "B"}));
}

TEST_F(MemoryStoreTest, RouteDigestsAndSavedRoutes) {
  HVXRouteConfig& config = HVXRouteConfig::getInstance();
  EXPECT_EQ(config.getRoutes4Sha1WithUtunName(std::string("utun3")), "") << "never recorded";
  EXPECT_EQ(config.getRoutes4Sha1WithUtunName(std::nullopt), "");
  config.setUtunNameIncludesSha1(std::nullopt, std::string("ignored"));
  EXPECT_EQ(config.getRoutes4Sha1WithUtunName(std::string("utun3")), "");
  config.setUtunNameIncludesSha1(std::string("utun3"), std::string("ABC"));
  EXPECT_EQ(config.getRoutes4Sha1WithUtunName(std::string("utun3")), "ABC");
  EXPECT_EQ(config.getRoutes4Sha1WithUtunName(std::string("utun4")), std::nullopt);
  config.setUtunNameIncludesSha1(std::string("utun3"), std::nullopt);
  EXPECT_EQ(config.getRoutes4Sha1WithUtunName(std::string("utun3")), "");

  EXPECT_EQ(config.getRoutesInfoWithKey(std::string("k")), std::nullopt);
  config.saveRoutesInfoForKey(HVJSON::array({1}), std::string("k"));
  config.saveRoutesForKey(HVJSON::array({2}), std::nullopt);
  EXPECT_EQ(config.getRoutesWithKey(std::string("k")), HVJSON::array({1}));
  EXPECT_EQ(config.getRoutesWithKey(std::nullopt), std::nullopt);
  config.saveRoutesForKey(std::nullopt, std::string("k"));
  EXPECT_EQ(config.getRoutesInfoWithKey(std::string("k")), std::nullopt);
}

}  // namespace
