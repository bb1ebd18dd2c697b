// What the stored services ask of the system: routes and a DNS plan, every text checked.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "helper/netconfig/hvx_applier.h"
#include "helper/netconfig/hvx_net_checks.h"
#include "tests/helper_netconfig/netconfig_fixture.h"

namespace {

// The tunnel service's key prefix; its IPv4, IPv6 and DNS entities below are all keyed under it,
// so they count as one service.
const std::string kSvc = "State:/Network/Service/MRVBMRVB-VPNB-MRVB-MRVB-MRVBMRVBMRVB";

// Builds one IPv4 route entry with no InterfaceName of its own, so the entity's "utun1" is the
// interface the expected routes carry.
HVJSON Include4(const char* dst, const char* mask) {
  return {{"DestinationAddress", dst}, {"SubnetMask", mask}};
}

// Of the seven IPv4 includes, only two survive. The duplicate, the gapped mask, the text with a
// newline, the IPv6 destination under a dotted mask and the entry with no SubnetMask are all
// refused. For IPv6, only the integer prefix 48 passes: 129 is out of range and the string "48" is
// not a number. The excluded entry on "en0 up" falls to the interface-name check.
TEST(ApplierTest, RoutesWantedByTheEntities) {
  // Collects log lines during the test so the refusal of the newline text can be checked below.
  hvtest::LogCapture log;
  const HVJSON keys = {
      {kSvc + "/IPv4",
       {{"InterfaceName", "utun1"},
        {"AdditionalRoutes",
         {Include4("198.51.100.0", "255.255.255.0"),
          Include4("203.0.113.77", "255.255.255.128"),  // host bits cleared
          Include4("198.51.100.0", "255.255.255.0"),    // once only
          Include4("198.51.100.0", "255.0.255.0"),      // not a contiguous mask
          Include4("198.51.100.0\nnameserver 6.6.6.6", "255.255.255.0"),
          Include4("2001:db8::", "255.255.255.0"),
          {{"DestinationAddress", "192.0.2.0"}}}},
        {"ExcludedRoutes",
         {{{"DestinationAddress", "192.0.2.0"},
           {"SubnetMask", "255.255.255.240"},
           {"InterfaceName", "en0"}},
          {{"DestinationAddress", "192.0.2.64"},
           {"SubnetMask", "255.255.255.240"},
           {"InterfaceName", "en0 up"}}}}}},
      {kSvc + "/IPv6",
       {{"InterfaceName", "utun1"},
        {"AdditionalRoutes",
         {{{"DestinationAddress", "2001:db8:100::"}, {"PrefixLength", 48}},
          {{"DestinationAddress", "2001:db8:100::"}, {"PrefixLength", 129}},
          {{"DestinationAddress", "2001:db8:100::"}, {"PrefixLength", "48"}}}},
        {"ExcludedRoutes",
         {{{"DestinationAddress", "2001:db8:200::1"},
           {"PrefixLength", 56},
           {"InterfaceName", "en0"}}}}}},
      {kSvc + "/DNS", {{"ServerAddresses", {"198.51.100.53"}}}},
      {"Setup:/Network/Service/X/IPv4",
       {{"InterfaceName", "en0"}, {"AdditionalRoutes", {Include4("10.0.0.0", "255.0.0.0")}}}},
  };
  const std::vector<HVXRouteWant> want = {
      {AF_INET, "198.51.100.0", 24, "utun1", false},
      {AF_INET, "203.0.113.0", 25, "utun1", false},
      {AF_INET, "192.0.2.0", 28, "en0", true},
      {AF_INET6, "2001:db8:100::", 48, "utun1", false},
      {AF_INET6, "2001:db8:200::", 56, "en0", true},
  };
  // Whole-vector equality, so count and order both matter: IPv4 includes, IPv4 excludes, then IPv6
  // in the same order.
  EXPECT_EQ(hvx_wanted_routes(keys), want);
  EXPECT_TRUE(log.contains("nameserver 6.6.6.6")) << "refusals are logged";
  // An empty key set yields no routes rather than an error.
  EXPECT_TRUE(hvx_wanted_routes(HVJSON::array()).empty());
}

TEST(ApplierTest, DNSPlanOfTheServicesAndAppendedServers) {
  hvtest::LogCapture log;
  const HVJSON state = {
      {"keys",
       {{kSvc + "/DNS",
         {{"ServerAddresses", {"198.51.100.53", "bad\nnameserver 6.6.6.6", 5, "2001:db8::53"}},
          {"SupplementalMatchDomains", {"", "corp.example", "evil domain", "a..b"}}}},
        {kSvc + "/IPv4", {{"InterfaceName", "utun1"}}}}},
      {"dns_appends", {{"en0", {"198.51.100.53", "198.51.100.54", "x;y"}}}},
  };
  const HVXDNSPlan plan = hvx_wanted_dns(state);
  // The link is the InterfaceName of the same service's IPv4 entity.
  EXPECT_EQ(plan.link, "utun1");
  EXPECT_EQ(plan.servers,
            (std::vector<std::string>{"198.51.100.53", "2001:db8::53", "198.51.100.54"}));
  EXPECT_EQ(plan.domains, std::vector<std::string>{"corp.example"});
  EXPECT_TRUE(log.contains("evil domain"));

  // Appended servers without a tunnel service: a plan without a link.
  const HVXDNSPlan alone = hvx_wanted_dns({{"dns_appends", {{"en0", {"198.51.100.54"}}}}});
  EXPECT_EQ(alone.link, "");
  EXPECT_EQ(alone.servers, std::vector<std::string>{"198.51.100.54"});
}

TEST(ApplierTest, Checks) {
  const struct {
    const char* name;
    bool ok;
  } names[] = {{"en0", true},
               {"utun10", true},
               {"veth-a.1_b", true},
               {"", false},
               {"-en0", false},
               {".", false},
               {"..", false},
               {"a b", false},
               {"a/b", false},
               {"a\n", false},
               {"abcdefghijklmnop", false}};
  // A 16-character name is refused. So are a leading dash, names of only dots, and spaces, slashes
  // or a newline. Dashes, dots and underscores inside a name pass.
  for (const auto& n : names) EXPECT_EQ(hvx_valid_ifname(n.name), n.ok) << n.name;
  EXPECT_EQ(hvx_mask_prefix("255.255.255.0"), 24);
  EXPECT_EQ(hvx_mask_prefix("0.0.0.0"), 0);
  EXPECT_EQ(hvx_mask_prefix("255.255.255.255"), 32);
  // A zero gap between one bits, or a bare prefix length, gives -1.
  EXPECT_EQ(hvx_mask_prefix("255.0.255.0"), -1);
  EXPECT_EQ(hvx_mask_prefix("24"), -1);
  EXPECT_EQ(hvx_ip_family("192.0.2.1"), AF_INET);
  EXPECT_EQ(hvx_ip_family("2001:db8::1"), AF_INET6);
  // The 11-byte string holds a NUL then "x". Any bytes past the address, including a trailing
  // space, make the family 0.
  EXPECT_EQ(hvx_ip_family(std::string("192.0.2.1\0x", 11)), 0);
  EXPECT_EQ(hvx_ip_family("192.0.2.1 "), 0);
  // A prefix of 33 keeps 2001:0db8 plus the top bit of 0x00ff, which is 0, so the network is
  // 2001:db8::. For IPv4, 33 exceeds 32 and gives the empty string.
  EXPECT_EQ(hvx_network_text(AF_INET6, "2001:db8:ff::1", 33), "2001:db8::");
  EXPECT_EQ(hvx_network_text(AF_INET, "192.0.2.1", 33), "");
  // A trailing dot is accepted; a leading dot or a tilde is refused.
  EXPECT_TRUE(hvx_valid_domain("corp.example."));
  EXPECT_FALSE(hvx_valid_domain(".corp"));
  EXPECT_FALSE(hvx_valid_domain("~corp"));
}

}  // namespace
