// Split-DNS policy hosts: the gateway's policy, internal and external lists, their order and
// the lookup that the full tunnel asks per DNS query.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/engine/session/hv_session.h"
#include "core/engine/session/hv_vpn_policy_hosts.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_string.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/hv_test_process.h"

namespace {

// Keeps list order, so the sorted order can be compared directly.
std::vector<std::string> Names(const std::vector<HV_POLICY_HOST>& list) {
  std::vector<std::string> out;
  for (const HV_POLICY_HOST& e : list) out.push_back(e.name);
  return out;
}

// sa is zeroed by callers, so an untouched family renders as "" (no answer written).
std::string Answer(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, text, sizeof(text));
  } else if (sa.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr, text, sizeof(text));
  }
  return text;
}

TEST(PolicyHosts, GatewayPolicyFillsTheListsAndTheLookupPrefersExactNamesAndIPv4) {
  hvtest::LogCapture log;
  HVPolicyHostList p;
  // The policy mixes a duplicate server, a server that is a name, mixed and padded case, a
  // pattern, a name also excluded, a bad second address, a non-string value and an address literal
  // as a name.
  p.SetPolicyJson(HVJSON::parse(R"({
      "enable": "1",
      "public_servers": ["9.9.9.9", "resolver.test", "2001:db8::53", "9.9.9.9"],
      "include_hosts": {"Mail.CORP.test": "10.1.1.1;fd00::1", "*.corp.test": "10.9.9.9",
                        "both.test": "10.2.2.2", "v6only.test": "fd00::6,not-an-ip",
                        "dup.test": 5, "10.3.3.3": "10.3.3.3", "  Spaced.test ": ""},
      "exclude_hosts": ["both.test", "*.ext.test", "GW.test"]})"));
  // "enable" given as the text "1" still counts as on.
  EXPECT_EQ(p.active, 1);
  EXPECT_EQ(p.enable, 1);
  EXPECT_EQ(p.public_servers, (std::vector<std::string>{"9.9.9.9", "2001:db8::53", "9.9.9.9"}));
  EXPECT_TRUE(log.Contains("public_server resolver.test is not a validated IP address"));
  // Sort puts exact names first in byte order, then patterns. The address-literal name is absent,
  // and both.test left the internal list because it is excluded.
  p.Sort();
  EXPECT_EQ(Names(p.Internal()),
            (std::vector<std::string>{"dup.test", "mail.corp.test", "spaced.test", "v6only.test",
                                      "*.corp.test"}));
  EXPECT_EQ(Names(p.External()), (std::vector<std::string>{"both.test", "gw.test", "*.ext.test"}));
  EXPECT_TRUE(log.Contains("remove both.test from internal hosts"));

  // Results seen here: 3 comes with an address in sa, 1 is a match without one, and 0 is no match.
  struct Case {
    const char* name;
    int result;
    const char* answer;
  } cases[] = {
      {"mail.corp.test", 3, "10.1.1.1"},  // exact beats the pattern; IPv4 wins
      {"www.corp.test", 1, ""},           // pattern
      {"corp.test", 0, ""},               // the bare domain
      {"v6only.test", 3, "fd00::6"},
      {"dup.test", 1, ""},  // no answer
      {"spaced.test", 1, ""},
      {"both.test", 0, ""},
      {"10.3.3.3", 0, ""},
  };
  for (const Case& c : cases) {
    // Zeroed per case so that Answer reads "" whenever MatchHost writes nothing.
    sockaddr_storage sa{};
    EXPECT_EQ(p.MatchHost(c.name, reinterpret_cast<sockaddr*>(&sa)), c.result) << c.name;
    EXPECT_EQ(Answer(sa), c.answer) << c.name;
  }
  EXPECT_TRUE(p.MatchExternal("both.test"));
  EXPECT_TRUE(p.MatchExternal("a.ext.test"));
  // "*.ext.test" needs the dot before "ext", so the bare domain is not matched.
  EXPECT_FALSE(p.MatchExternal("ext.test"));

  // Enable values other than 1 switch split DNS off; Clear keeps the enable flag.
  for (const char* policy : {R"({"enable": 2})", R"({"enable": "yes"})", R"({})"}) {
    // Any enable other than 1, including a missing one, leaves both active and enable at 0.
    p.SetPolicyJson(HVJSON::parse(policy));
    EXPECT_EQ(p.active + p.enable, 0) << policy;
  }
  // A boolean true enables, as the check after Clear shows.
  p.SetPolicyJson(HVJSON::parse(R"({"enable": true})"));
  p.Clear();
  EXPECT_EQ(p.active, 0);
  EXPECT_EQ(p.enable, 1);
  EXPECT_TRUE(p.Internal().empty() && p.External().empty() && p.public_servers.empty());
}

TEST(PolicyHosts, EntriesStayUniqueAndAnswersAccumulatePerFamily) {
  HVPolicyHostList p;
  p.AddInternalHost("Host.test", "10.0.0.1");
  p.AddInternalHost("host.test", "10.0.0.2,fd00::2");
  p.AddInternalHost("HOST.test ", "fd00::3");
  // A pattern stores no address; its flags are PATTERN only.
  p.AddInternalHost("*.test", "10.0.0.9");  // patterns carry no answer
  // An empty name, a null name and an address-literal name add nothing.
  p.AddInternalHost("", "10.0.0.1");
  p.AddInternalHost(nullptr, nullptr);
  p.AddInternalHost("fd00::1", nullptr);
  // Together the two long names leave one entry named by 127 'x'. No stored name here exceeds 127
  // characters.
  p.AddInternalHost(std::string(200, 'x').c_str(), nullptr);
  p.AddInternalHost((std::string(127, 'x') + "yz").c_str(), nullptr);
  p.AddExternalHost("out.test");
  p.AddExternalHost("OUT.test");
  // Three entries remain: host.test, the pattern, and the long name, in insertion order.
  ASSERT_EQ(p.Internal().size(), 3u);
  const HV_POLICY_HOST& e = p.Internal()[0];
  EXPECT_EQ(e.flags, uint32_t(HV_POLICY_HOST_IPV4 | HV_POLICY_HOST_IPV6));
  EXPECT_EQ(e.ipv4, htonl(0x0A000002));
  char v6[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, e.ipv6, v6, sizeof(v6)), "fd00::3");
  EXPECT_EQ(p.Internal()[1].flags, uint32_t(HV_POLICY_HOST_PATTERN));
  EXPECT_EQ(std::string(p.Internal()[2].name), std::string(127, 'x'));
  EXPECT_EQ(p.External().size(), 1u);

  // Without a sort, the first entry in list order decides, and a pattern before an exact name
  // wins over it.
  HVPolicyHostList q;
  q.AddInternalHost("*.a.test", nullptr);
  q.AddInternalHost("x.a.test", "10.0.0.1");
  // The pattern comes first in the list and matches, giving 1 without looking at the exact entry.
  EXPECT_EQ(q.MatchHost("x.a.test", nullptr), 1);
  q.Sort();
  // After Sort the exact entry comes first and wins with 3.
  EXPECT_EQ(q.MatchHost("x.a.test", nullptr), 3);
}

TEST(PolicyHosts, OrderPutsExactNamesFirstThenBytes) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"*.a", "b", 1}, {"b", "*.a", -1},    {"a", "b", -1},
               {"?x", "*y", 1}, {"same", "same", 0}, {"B", "a", -1}};
  // For example, "?x" sorts after "*y" because '?' has a higher byte value than '*'. "B" sorts
  // before "a" since capitals come first in byte order.
  for (const Case& c : cases) {
    const int r = hv_compare_pattern(c.a, c.b);
    // Only the sign is compared, since either function may return any magnitude.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    // The session's comparator must give the same order as the string helper.
    const int s = HVVpnPolicyHosts::ComparePatternEx(c.a, c.b);
    EXPECT_EQ((s > 0) - (s < 0), c.sign) << c.a << " " << c.b;
  }
}

// The pattern rule ('*' any run, '?' one character, case-sensitive) against python3's fnmatch.
TEST(PolicyHosts, PatternMatchingAgreesWithPythonFnmatch) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*.corp.test", "a.corp.test"},
      {"*.corp.test", "corp.test"},
      {"*.corp.test", ".corp.test"},
      {"*.corp.test", "a.b.corp.test"},
      {"?.corp.test", "ab.corp.test"},
      {"?.corp.test", "a.corp.test"},
      {"a*b*c", "abc"},
      {"a*b*c", "aXbYc"},
      {"a*b*c", "acb"},
      {"*", ""},
      {"?", ""},
      {"**x", "x"},
      {"*a?", "bab"},
      {"*a?", "ba"},
      {"host*", "host"},
      {"*.Test", "a.test"},
      {"mail.*.test", "mail.x.y.test"},
      {"*x*x*x*", "xxxx"},
      {"*x*x*x*", "xx"},
      {"a.b", "aXb"},
  };
  std::ostringstream input;
  // One tab-separated pattern and name per line; no case contains a tab.
  for (const auto& [pattern, name] : cases) input << pattern << "\t" << name << "\n";
  const char* oracle =
      "import sys, fnmatch\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    p, n = line.split('\\t')\n"
      "    print(1 if fnmatch.fnmatchcase(n, p) else 0)\n";
  // The oracle prints 1 or 0 per line, in the order of cases.
  hvtest::ProcessResult r = hvtest::RunProcess({"python3", "-c", oracle}, input.str());
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  for (const auto& [pattern, name] : cases) {
    int expected = -1;
    // Lines are read in step with the cases, so a skipped case still consumes its line.
    lines >> expected;
    HVPolicyHostList p;
    p.AddInternalHost(pattern.c_str(), nullptr);
    // Lists are stored lower-case; compare with the pattern as stored.
    const bool stored_same =
        std::string(p.Internal().empty() ? "" : p.Internal()[0].name) == pattern;
    if (!stored_same) continue;
    // With no output address, a pattern match returns 1.
    EXPECT_EQ(p.MatchHost(name.c_str(), nullptr) == 1, expected == 1) << pattern << " ~ " << name;
    // The helper takes the name first and the pattern second.
    EXPECT_EQ(hv_str_wildcard_match(name.c_str(), pattern.c_str()), expected == 1)
        << pattern << " ~ " << name;
  }
}

TEST(PolicyHosts, SessionPolicyAddsTheGatewayAsExternalAndFeedsTheResolvers) {
  HVSession session;
  // The gateway host in mixed case and its SNI name both become external hosts.
  session.SetVpnServer("VPN.gw.test", 443, "sni.gw.test");
  // This pair maps an address to the gateway's own name; the gateway still lands in the external
  // list.
  session.PutIPHostPair("10.5.5.5", "vpn.gw.test");  // a service on the gateway's own name
  session.SetPolicy(HVJSON::parse(
      R"({"dns_split": {"enable": 1, "public_servers": ["8.8.4.4"],
                        "include_hosts": {"in.test": "10.1.1.1"}}})"));
  const HVPolicyHostsPtr p = session.PolicyHosts().Snapshot();
  // Lower-cased and sorted in byte order, so the SNI name comes before the VPN name.
  EXPECT_EQ(Names(p->External()), (std::vector<std::string>{"sni.gw.test", "vpn.gw.test"}));
  EXPECT_EQ(Names(p->Internal()), (std::vector<std::string>{"in.test"}));
  EXPECT_TRUE(session.PolicyHosts().Active());
  // The policy's public servers become the session's resolvers.
  EXPECT_EQ(session.Resolvers(), (std::vector<std::string>{"8.8.4.4"}));

  // A user data without "dns_split" keeps the enable flag.
  session.SetPolicy(HVJSON::parse(R"({"endpoint": {}})"));
  // A policy without "dns_split" leaves Enabled set.
  EXPECT_TRUE(session.PolicyHosts().Enabled());
}

TEST(PolicyHosts, SplitDnsCustomersByOemNameOrDeploymentSettings) {
  // OEM names are matched case-sensitively.
  EXPECT_TRUE(hv_is_split_dns_customer("qrwn", "", nullptr));
  EXPECT_FALSE(hv_is_split_dns_customer("QRWN", "", nullptr));
  // A listed OEM name matches at the start of the given name, not when it only ends it.
  EXPECT_TRUE(hv_is_split_dns_customer("dravelmo-x", nullptr, nullptr));
  EXPECT_FALSE(hv_is_split_dns_customer("xdravelmo", "gw.example.test", nullptr));
  // The suffix list is comma-separated with spaces allowed. The second argument is matched by
  // suffix, the third against the host list.
  HVSettings::SetString("split_dns_customer_suffixes", ".gov.test, .corp.test");
  HVSettings::SetString("split_dns_customer_hosts", "192.0.2.7");
  EXPECT_TRUE(hv_is_split_dns_customer("", "vpn.gov.test", nullptr));
  EXPECT_TRUE(hv_is_split_dns_customer("", nullptr, "192.0.2.7"));
  // Neither the name's ending nor the address is listed.
  EXPECT_FALSE(hv_is_split_dns_customer("", "gov.test.example", "192.0.2.8"));
  // Removed so later tests in the process do not see these settings.
  HVSettings::Remove("split_dns_customer_suffixes");
  HVSettings::Remove("split_dns_customer_hosts");
}

}  // namespace
