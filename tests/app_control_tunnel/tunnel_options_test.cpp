// The "utun_start" options built from the session's user data.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/tunnel/hvx_vpn_tun_controller.h"
#include "client/kits/hv_ip_kit.h"
#include "client/models/hv_user_data.h"

namespace {

// Each access value becomes one service, and the port is always 10443, so a case varies only the
// address, the host and the services.
std::shared_ptr<HVUserData> UserData(const std::optional<std::string>& vpn_ip,
                                     const std::string& host, std::vector<int64_t> accesses) {
  auto userdata = std::make_shared<HVUserData>();
  userdata->vpn_ip = vpn_ip;
  userdata->vpn_host = host;
  userdata->vpn_port = 10443;
  userdata->username = "bob";
  for (int64_t access : accesses) {
    auto service = std::make_shared<HVServiceInfo>();
    service->access = access;
    userdata->services.push_back(service);
  }
  return userdata;
}

TEST(TunnelOptions, GatewayAddress) {
  struct Case {
    std::optional<std::string> vpn_ip;
    const char* host;
    const char* expected;
  } cases[] = {
      {"192.0.2.7", "gw.example", "192.0.2.7"},      // the user data's own address
      {"2001:db8::7", "gw.example", "2001:db8::7"},  // an IPv6 one too
      {"not an address", "127.0.0.1", "127.0.0.1"},  // else the host's address literal
      {std::nullopt, "localhost", "127.0.0.1"},      // or what its name resolves to
      {"", "::1", "0.0.0.0"},                        // no IPv4 address at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto options = HVXVPNTunController::tunnelOptionsForUserData(*UserData(c.vpn_ip, c.host, {1}));
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(hv_json_get_str(*options, "vpn_ip"), c.expected);
    EXPECT_EQ(hv_json_get_str(*options, "vpn_host"), c.host);
  }
}

// An access of 1 brings a tunnel, and other accesses beside it turn on the proxy: {1, 0, -1} gives
// "YES", while {0, -1} or no services give no options at all.
TEST(TunnelOptions, ServicesDecideTunnelAndProxy) {
  struct Case {
    std::vector<int64_t> accesses;
    bool tunnel;
    const char* proxy;
  } cases[] = {
      {{1}, true, "NO"},
      {{1, 0, -1}, true, "YES"},
      {{0, -1}, false, ""},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    auto options = HVXVPNTunController::tunnelOptionsForUserData(
        *UserData(std::nullopt, "127.0.0.1", c.accesses));
    ASSERT_EQ(options.has_value(), c.tunnel);
    // proxy_enabled is read only when options exist, since dereferencing an empty optional is
    // undefined.
    if (c.tunnel) EXPECT_EQ(hv_json_get_str(*options, "proxy_enabled"), c.proxy);
  }
}

// system_dns is filled from the machine's own resolvers at run time, so the expected table matches
// on any host; the port goes out as the string "10443".
TEST(TunnelOptions, WholeTable) {
  auto options =
      HVXVPNTunController::tunnelOptionsForUserData(*UserData("10.9.8.7", "gw.example", {1}));
  ASSERT_TRUE(options.has_value());
  HVJSONArray dns;
  for (const std::string& server : HVIPKit::systemResolvers()) dns.push_back(server);
  HVJSON expected = HVJSON::parse(R"({
      "vpn_ip": "10.9.8.7", "vpn_host": "gw.example", "vpn_port": "10443",
      "vpn_username": "bob", "matchDomains": [""], "matchDomainsNoSearch": "0",
      "proxy_enabled": "NO", "dns_global_enable": "1", "oem_name": "velmora",
      "route_includes": [], "route_excludes": []})");
  expected["system_dns"] = dns;
  EXPECT_EQ(*options, expected);
}

TEST(TunnelOptions, NoSessionCompletesAtOnceWithNothing) {
  HVXVPNTunController::setUserDataSource(nullptr);
  bool called = false;
  // With no user-data source, the callback runs before makeTunnelOptions returns, which is why
  // checking called right after the call is enough.
  HVXVPNTunController::makeTunnelOptions([&](std::optional<HVJSON> options) {
    called = true;
    EXPECT_FALSE(options.has_value());
  });
  EXPECT_TRUE(called);
}

}  // namespace
