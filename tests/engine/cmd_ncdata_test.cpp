// "session_set_ncdata": the tunnel's DNS servers in the filter tables and the DNS list, the
// split-DNS decision and the DNS gateway's public resolvers.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/hv_oem.h"
#include "core/engine/session/hv_session.h"
#include "core/runtime/hv_settings.h"
#include "tests/engine/cmd_test_util.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/hv_test_process.h"
#include "tests/engine/fake_dns.h"

namespace {

using hvtest::CmdReply;
using hvtest::RunCmd;

// Each test gets a fresh session with user data. TearDown resets the public resolver setting and
// both OEM switches, because they are process-wide and would otherwise carry over into later
// tests.
class CmdNcData : public ::testing::Test {
 protected:
  void SetUp() override {
    hv_session_create();
    RunCmd("session_set_userdata", HVJSON{{"uid", 3}, {"ticket", std::string(64, 'd')}});
  }
  void TearDown() override {
    hv_session_destroy();
    HVSettings::Remove(kHVSettingPublicResolver);
    g_hv_oem.dns_gateway.store(false);
    g_hv_oem.no_tun_filter.store(false);
  }
  static HVSessionNC& NC() { return g_hv_session->NC(); }
  static std::vector<std::string> Cidr4() {
    std::vector<std::string> out;
    // Copies the session's IPv4 filter table and lists it as CIDR texts.
    HVIPv4Table table = NC().State()->filter.v4;
    table.ToCIDRList(out);
    return out;
  }
  static std::vector<std::string> Cidr6() {
    std::vector<std::string> out;
    HVIPv6Table table = NC().State()->filter.v6;
    table.ToCIDRList(out);
    return out;
  }
  static CmdReply Up(HVJSON params) {
    // Default tunnel data: an address, a gateway host and filtering on. Keys in params override
    // these or are added to them.
    HVJSON data = {{"utun_ipv4", "10.8.0.2"}, {"vpn_host", "gw.test"}, {"filter_enable", "1"}};
    for (auto& [key, value] : params.items()) data[key] = value;
    return RunCmd("session_set_ncdata", data);
  }
};

TEST_F(CmdNcData, DnsServersEnterTheFiltersOnce) {
  hvtest::FakeDns dns;
  dns.Answer("dns.name.test", "10.8.0.54");
  const CmdReply r = Up({{"dns", HVJSON::array({"10.8.0.53", "fd00::53", "10.8.0.53", 7,
                                                "dns.name.test", "gone.name.test"})}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.OwnKeys(), 0u);
  // Off the core thread a name is looked up; one that resolves to nothing is still listed.
  EXPECT_EQ(Cidr4(), (std::vector<std::string>{"10.8.0.53/32", "10.8.0.54/32"}));
  EXPECT_EQ(Cidr6(), std::vector<std::string>{"fd00::53/128"});
  EXPECT_EQ(NC().State()->dns,
            (std::vector<std::string>{"10.8.0.53", "fd00::53", "dns.name.test", "gone.name.test"}));
  EXPECT_EQ(NC().State()->utun4_text, "10.8.0.2");
  // The resolvable name is looked up exactly once.
  EXPECT_EQ(dns.Calls("dns.name.test"), 1);
}

TEST_F(CmdNcData, OnTheCoreThreadADnsServerNameJoinsTheFiltersOnceResolved) {
  hvtest::FakeDns dns;
  const char* name = "dns.slow.test";
  dns.Answer(name, "10.8.0.54");
  // The lookup is held, so a command that waited for it on the core thread would block.
  hvtest::CoreLoop loop;
  dns.Hold(name);
  std::atomic<bool> returned{false};
  std::atomic<bool> forced{false};
  // After 5000 ms without a return the backstop releases the lookups, so a blocking command fails
  // the test instead of hanging it.
  std::thread backstop([&] {
    if (!hvtest::WaitFor([&] { return returned.load(); }, 5000)) {
      forced = true;
      dns.Release("");
    }
  });
  const CmdReply r = Up({{"dns", HVJSON::array({"10.8.0.53", name})}});
  returned = true;
  backstop.join();
  EXPECT_FALSE(forced.load()) << "the core thread waited for the lookup";
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(NC().State()->dns, (std::vector<std::string>{"10.8.0.53", name}));
  // Right after the command returns, only the literal address is filtered.
  EXPECT_EQ(Cidr4(), std::vector<std::string>{"10.8.0.53/32"});
  EXPECT_TRUE(dns.WaitInFlight(name));
  dns.Release(name);
  // Once released, the answer is applied through the loop and the resolved address joins the
  // filter.
  EXPECT_TRUE(loop.RunUntil([&] { return Cidr4().size() == 2; }));
  EXPECT_EQ(Cidr4(), (std::vector<std::string>{"10.8.0.53/32", "10.8.0.54/32"}));
}

TEST_F(CmdNcData, WithoutAnAddressOnlyTheDnsListEmpties) {
  Up({{"dns", HVJSON::array({"10.8.0.53"})}});
  // Clears the tunnel address, so the following invalid address text leaves the session with none.
  NC().SetUtunAddress(nullptr, nullptr);
  const CmdReply r = RunCmd("session_set_ncdata", HVJSON{{"utun_ipv4", "not an address"},
                                                         {"dns", HVJSON::array({"10.9.9.9"})},
                                                         {"match_domains", HVJSON::array()}});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(NC().State()->dns.empty());
  EXPECT_EQ(Cidr4(), std::vector<std::string>{"10.8.0.53/32"});  // kept
  EXPECT_FALSE(g_hv_session->PolicyHosts().Active());
}

TEST_F(CmdNcData, SplitDnsAndPublicResolvers) {
  struct Case {
    const char* name;
    HVJSON params;
    bool oem_dns_gateway;
    bool active;
    std::vector<std::string> resolvers;
  };
  const std::vector<std::string> kDefault = {"223.5.5.5"};
  // An empty match_domains, dns_gateway as the text "1" or the OEM switch turns split DNS on,
  // while the integer 2 does not. When the tunnel's DNS is the default resolver, no public
  // resolver is left.
  const Case cases[] = {
      {"nothing", HVJSON::object(), false, false, kDefault},
      {"empty match_domains", {{"match_domains", HVJSON::array()}}, false, true, kDefault},
      {"dns_gateway text", {{"dns_gateway", "1"}}, false, true, kDefault},
      {"dns_gateway 2", {{"dns_gateway", 2}}, false, false, kDefault},
      {"oem switch", HVJSON::object(), true, true, kDefault},
      {"tunnel dns is the default", {{"dns", HVJSON::array({"223.5.5.5"})}}, false, false, {}},
  };
  for (const Case& c : cases) {
    g_hv_oem.dns_gateway.store(c.oem_dns_gateway);
    Up(c.params);
    EXPECT_EQ(g_hv_session->PolicyHosts().Active(), c.active) << c.name;
    EXPECT_EQ(NC().State()->public_resolvers, c.resolvers) << c.name;
  }
  // Turns the switch back off so the policy check below is not influenced by it.
  g_hv_oem.dns_gateway.store(false);

  // The policy's public servers come first while it is active; tunnel servers never.
  g_hv_session->SetPolicy(HVJSON{
      {"dns_split", {{"enable", 1}, {"public_servers", HVJSON::array({"9.9.9.9", "10.8.0.53"})}}}});
  HVSettings::SetString(kHVSettingPublicResolver, "127.0.0.53");
  Up({{"dns", HVJSON::array({"10.8.0.53"})},
      {"match_domains", HVJSON::array({"corp.test", "*.corp.test"})}});
  EXPECT_TRUE(g_hv_session->PolicyHosts().Active());
  EXPECT_EQ(NC().State()->public_resolvers, (std::vector<std::string>{"9.9.9.9", "127.0.0.53"}));
  // Both the bare domain and a subdomain matched by the wildcard go to the tunnel.
  EXPECT_EQ(g_hv_session->PolicyHosts().MatchHost("corp.test", nullptr), HV_POLICY_MATCH_TUNNEL);
  EXPECT_EQ(g_hv_session->PolicyHosts().MatchHost("a.corp.test", nullptr), HV_POLICY_MATCH_TUNNEL);
}

TEST_F(CmdNcData, TunnelFilterFollowsTheOemSwitch) {
  g_hv_oem.no_tun_filter.store(true);
  // Each ncdata call copies the current switch into the session flags.
  Up({});
  EXPECT_NE(g_hv_session->Flags() & HV_SESSION_FLAG_NO_TUN_FILTER, 0);
  g_hv_oem.no_tun_filter.store(false);
  Up({});
  EXPECT_EQ(g_hv_session->Flags() & HV_SESSION_FLAG_NO_TUN_FILTER, 0);
}

}  // namespace
