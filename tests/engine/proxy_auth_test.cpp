// The local proxies' policy and edge cases with raw clients and real destinations, byte for
// byte: SOCKS5 and HTTP proxy authentication, the reverse proxy's login, the SOCKS forms that
// are not SOCKS or arrive in pieces, the SOCKS4A reply, and the listener mappings and
// host-address query of the session's services.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hub/hv_tap_hub_mapping.h"
#include "core/engine/tunnel/hv_tap_udp_gateway.h"
#include "core/engine/session/hv_session.h"
#include "tests/engine/proxy_fixture.h"
#include "tests/engine/proxy_peers.h"

namespace {

using hvtest::Bytes;
using hvtest::HttpPeer;
using hvtest::kPeerName;
using hvtest::kSocks5Success;
using hvtest::LocalClient;
using hvtest::PortBytes;

// A SOCKS5 connect request for 127.0.0.1:port.
std::string Socks5Connect(uint16_t port) {
  return Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(port);
}

// RFC 1929: version 1, user, password.
std::string Socks5Auth(const std::string& user, const std::string& pass) {
  // Each length is one byte, so user and password are each limited to 255 bytes.
  return Bytes({1, int(user.size())}) + user + Bytes({int(pass.size())}) + pass;
}

class ProxyAuthIntegration : public hvtest::ProxyCore {
 protected:
  // The peer's answer to a GET sent on an open tunnel, up to the close.
  static std::string Fetch(LocalClient& client, const std::string& path) {
    // Reads until the connection closes or 10 s pass, and returns whatever arrived either way.
    client.Send("GET " + path + " HTTP/1.0\r\n\r\n");
    std::string answer;
    client.WaitClosed(10000, &answer);
    return answer;
  }
};

TEST_F(ProxyAuthIntegration, Socks5UserAndPasswordFollowTheSessionsOptions) {
  HttpPeer peer;
  struct Case {
    const char* name;
    uint8_t options;
    std::string pass;
    std::string answer;
    bool served;
    const char* via;
  } cases[] = {
      {"right password", HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS, "pass", Bytes({1, 0}), true,
       "(vpn)"},
      {"wrong password with no bypass", HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS, "wrongpw",
       Bytes({1, 0xFF}), false, nullptr},
      {"wrong password goes direct", HV_PROXY_OPT_AUTH, "wrongpw", Bytes({1, 0}), true, "(bypass)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes online with its own proxy options before connecting.
    GoOnline(c.options);
    LocalClient client(port_);
    // The greeting offers only method 2 (user and password), and the proxy selects it.
    ASSERT_TRUE(client.Send(Bytes({5, 1, 2})));
    EXPECT_EQ(client.Read(2), Bytes({5, 2}));
    // Nothing is taken until user and password are both there.
    const std::string auth = Socks5Auth("user", c.pass);
    // Four bytes are the version, the user length and part of the user, so no status may come
    // within 200 ms.
    ASSERT_TRUE(client.Send(auth.substr(0, 4)));
    EXPECT_EQ(client.Read(1, 200), "");
    ASSERT_TRUE(client.Send(auth.substr(4)));
    // Status 0 is success and 0xFF is failure. Without NO_BYPASS a wrong password still gets 0 and
    // the connection goes direct.
    EXPECT_EQ(client.Read(2), c.answer);
    if (c.served) {
      ASSERT_TRUE(client.Send(Socks5Connect(peer.Port())));
      EXPECT_EQ(client.Read(10), kSocks5Success);
      EXPECT_NE(Fetch(client, "/s").find("hello GET /s"), std::string::npos);
      // The log names the route taken: through the tunnel or bypassing it.
      EXPECT_TRUE(Log().Contains(std::string("SOCKSv5 ") + c.via + " proxy connection"));
    } else {
      // A refused login ends with the connection closed.
      EXPECT_TRUE(client.WaitClosed(8000));
    }
  }
  // The refused password is never written, not even in part.
  EXPECT_TRUE(Log().Contains("authentication failed: user='user', pass='***'"));
  EXPECT_FALSE(Log().Contains("wrongpw"));
}

TEST_F(ProxyAuthIntegration, HttpProxyAuthorizationIsAskedForOrRefused) {
  HttpPeer peer;
  // An absolute-form request line, as a client sends to an HTTP proxy.
  const std::string line = "GET http://" + std::string(kPeerName) + ":" +
                           std::to_string(peer.Port()) + "/h HTTP/1.0\r\n";
  struct Case {
    const char* name;
    uint8_t options;
    std::string header;
    std::string want;
  } cases[] = {
      {"missing", HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS, "",
       "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
       "realm=\"Access to the internal site\"\r\nServer: LibHalvaron\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"wrong", HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS, "Proxy-Authorization: Basic eDp5\r\n",
       "HTTP/1.0 401 Unauthorized\r\nServer: LibHalvaron\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"right", HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS,
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n", "hello GET /h"},
      {"missing, without no-bypass: served directly", HV_PROXY_OPT_AUTH, "", "hello GET /h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GoOnline(c.options);
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(line + c.header + "\r\n"));
    // Refusals begin with "HTTP/" and are compared byte for byte. Served cases look for the peer's
    // text in what arrived before the close.
    if (c.want.rfind("HTTP/", 0) == 0) {
      // The refusal; the connection ends 5 s later.
      EXPECT_EQ(client.Read(c.want.size()), c.want);
    } else {
      std::string answer;
      EXPECT_TRUE(client.WaitClosed(8000, &answer));
      EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
    }
  }
  // The destination saw two requests, neither with the proxy's header.
  const auto records = peer.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    bool present = true;
    // Header sets present to false when the header is absent.
    HttpPeer::Header(record, "Proxy-Authorization", &present);
    EXPECT_FALSE(present);
  }
}

TEST_F(ProxyAuthIntegration, AFailedReverseProxyLoginNeverTrustsTheConnection) {
  HttpPeer peer;
  // The login JSON travels hex-encoded in the path after /_proxy/.
  auto request = [&](const std::string& pass) {
    const std::string json = "{\"password\": \"" + pass +
                             "\", \"url\": \"http://127.0.0.1:" + std::to_string(peer.Port()) +
                             "/r\", \"username\": \"user\"}";
    return "GET /_proxy/" + hvtest::HexText(json) + " HTTP/1.0\r\n\r\n";
  };
  struct Case {
    const char* name;
    uint8_t options;
    const char* pass;
    bool served;
    bool asks_proxy_auth;
  } cases[] = {
      {"right login", HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS, "pass", true, false},
      {"wrong login with no bypass", HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_BYPASS, "nope", false,
       false},
      {"wrong login: the proxy's own check still applies", HV_PROXY_OPT_AUTH, "nope", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GoOnline(c.options);
    // The log accumulates across cases, so the count before the request is kept.
    const size_t asked_before = Log().Lines("perform Proxy-Authorization failed").size();
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(request(c.pass)));
    std::string answer;
    EXPECT_TRUE(client.WaitClosed(8000, &answer));
    EXPECT_EQ(answer.find("hello GET /r") != std::string::npos, c.served) << answer;
    // Only the wrong login without NO_BYPASS falls through to the proxy's own authentication,
    // which logs its failure.
    EXPECT_EQ(Log().Lines("perform Proxy-Authorization failed").size() > asked_before,
              c.asks_proxy_auth);
  }
  // Neither the plain refused password nor its hex form appears in the log.
  EXPECT_FALSE(Log().Contains("nope"));
  EXPECT_FALSE(Log().Contains(hvtest::HexText("nope")));
}

TEST_F(ProxyAuthIntegration, SocksBeginningsThatAreNotWholeRequests) {
  HttpPeer peer;
  // A greeting with the request behind it in one read is not a SOCKS greeting: nothing
  // answers, and the connection ends by the 5-second timer.
  {
    LocalClient client(port_);
    // Greeting and request arrive in one read.
    ASSERT_TRUE(client.Send(Bytes({5, 1, 0}) + Socks5Connect(peer.Port())));
    std::string answer;
    EXPECT_TRUE(client.WaitClosed(8000, &answer));
    EXPECT_EQ(answer, "");
    EXPECT_TRUE(Log().Contains("Detected the incoming message type failed"));
  }
  // SOCKS4A: a name after the user id; the reply carries the request's port and address.
  {
    LocalClient client(port_);
    const std::string request = Bytes({4, 1}) + PortBytes(peer.Port()) + Bytes({0, 0, 0, 1}) +
                                "someone" + Bytes({0}) + kPeerName + Bytes({0});
    // Twelve bytes are the 8-byte header plus "some", so the user id has not ended.
    ASSERT_TRUE(client.Send(request.substr(0, 12)));  // the user id has not ended yet
    ASSERT_TRUE(client.Send(request.substr(12)));
    // 0x5A grants the request; the port and address are echoed from the request.
    EXPECT_EQ(client.Read(8), Bytes({0, 0x5A}) + PortBytes(peer.Port()) + Bytes({0, 0, 0, 1}));
    EXPECT_NE(Fetch(client, "/4a").find("hello GET /4a"), std::string::npos);
  }
  // SOCKS5 requests in pieces, and one the front refuses.
  {
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(Bytes({5, 1, 0})));
    EXPECT_EQ(client.Read(2), Bytes({5, 0}));
    // Address type 3 is a domain name preceded by its length byte.
    const std::string connect =
        Bytes({5, 1, 0, 3, int(strlen(kPeerName))}) + kPeerName + PortBytes(peer.Port());
    // Seven bytes are the five-byte header and two bytes of the name, so nothing is answered yet.
    ASSERT_TRUE(client.Send(connect.substr(0, 7)));
    EXPECT_EQ(client.Read(1, 200), "");
    ASSERT_TRUE(client.Send(connect.substr(7)));
    EXPECT_EQ(client.Read(10), kSocks5Success);
    EXPECT_NE(Fetch(client, "/5").find("hello GET /5"), std::string::npos);
  }
  {
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(Bytes({5, 1, 0})));
    EXPECT_EQ(client.Read(2), Bytes({5, 0}));
    // Command 2 (BIND) is not served. The front closes the connection and logs the reason.
    ASSERT_TRUE(client.Send(Bytes({5, 2, 0, 1, 127, 0, 0, 1}) + PortBytes(peer.Port())));
    EXPECT_TRUE(client.WaitClosed(5000));
    EXPECT_TRUE(Log().Contains("reason=error SOCKS5 cmmand"));
  }
}

// A session online with one proxy service for svc.corp.test (10.20.0.0/24, any port).
class ProxyMappingIntegration : public hvtest::ProxyCore {
 protected:
  void GoOnlineWithService() {
    GoOnline(0);
    hvtest::SetProxyService(session_);
  }
  // The mapping component is looked up in the dock's mapping slot.
  static HVTapHubProxyMapping* Mapping() { return Get<HVTapHubProxyMapping>(HVDockSlot::kMapping); }
};

TEST_F(ProxyMappingIntegration, MappingsExistOnlyForServicesAndTheOldestOfThirtyThreeGoes) {
  // Offline, or for a host of no service: no port, nothing created.
  EXPECT_EQ(HVTapDock::GetLocalPort("svc.corp.test", 80, 0), 0);
  GoOnlineWithService();
  // Online, but this host belongs to no service, so no mapping is prepared.
  EXPECT_EQ(HVTapDock::GetLocalPort("elsewhere.test", 80, 0), 0);
  EXPECT_FALSE(Log().Contains("Prepare a lisntener mapping"));

  // From this thread: the core creates it; asked again, the same port.
  const uint16_t first = HVTapDock::GetLocalPort("svc.corp.test", 80, 0);
  ASSERT_NE(first, 0);
  // The host name is matched regardless of case, and the existing mapping is reused rather than
  // prepared again.
  EXPECT_EQ(HVTapDock::GetLocalPort("SVC.corp.test", 80, 0), first);
  EXPECT_EQ(Log().Lines("Prepare a lisntener mapping").size(), 1u);

  HVTapHubProxyMapping* mapping = Mapping();
  ASSERT_NE(mapping, nullptr);
  std::vector<uint16_t> ports;
  OnCore([&] {
    for (int i = 1; i <= 32; ++i) {
      HV_PEER_ADDR endpoint{};
      endpoint.port = 443;
      endpoint.ip.family = AF_INET;
      endpoint.ip.addr.ipv4 = 0x0A140000u + uint32_t(i);
      ports.push_back(mapping->CreateMapping(7, endpoint, "svc.corp.test", 0, "127.0.0.1"));
    }
  });
  size_t active = 0;
  uint16_t kept_first = 0;
  HV_PEER_ADDR first_endpoint{};
  first_endpoint.port = 80;
  first_endpoint.ip.family = AF_INET;
  first_endpoint.ip.addr.ipv4 = 0x0A140000u;
  OnCore([&] {
    active = mapping->ActiveCount();
    kept_first = mapping->FindByAddress(first_endpoint);
  });
  // The count stays at kMaxActive, and the mapping dropped is the first one created.
  EXPECT_EQ(active, HVTapHubProxyMapping::kMaxActive);
  EXPECT_EQ(kept_first, 0);  // the first one went
  // The first mapping's port no longer accepts connections.
  LocalClient closed(first);
  EXPECT_FALSE(closed.connected());
  LocalClient newest(ports.back());
  EXPECT_TRUE(newest.connected());
}

TEST_F(ProxyMappingIntegration, AMappingListensOnlyWhileTheTunnelIsEnabled) {
  GoOnlineWithService();
  const uint16_t port = HVTapDock::GetLocalPort("svc.corp.test", 8080, 0);
  ASSERT_NE(port, 0);
  // With the tunnel flag cleared the listener still accepts, then closes each connection and logs
  // why.
  session_->ClearFlags(HV_SESSION_FLAG_TUNNEL);
  {
    LocalClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.WaitClosed(5000));
    EXPECT_TRUE(Log().Contains("mapping-incmoning accepts failed: the proxy tunnel is disabled"));
  }
  // Logging out closes every mapping.
  session_->SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_TRUE(hvtest::WaitFor([&] {
    LocalClient client(port);
    return !client.connected();
  }));
}

TEST_F(ProxyMappingIntegration, HostAddressesComeFromThePairsOfAnEnabledTunnel) {
  // Forty bytes hold a sockaddr_in6 with room left over.
  uint8_t out[40];
  EXPECT_EQ(hv_tap_query_host_address("pair.corp.test", 53, out, sizeof(out)), 0);  // offline
  GoOnlineWithService();
  session_->PutIPHostPair("10.20.0.9", "pair.corp.test");
  session_->PutIPHostPair("fd00::9", "six.corp.test");
  struct Case {
    const char* name;
    const char* host;
    size_t outlen;
    int want;
  } cases[] = {
      {"IPv4 pair", "pair.corp.test", sizeof(out), int(sizeof(sockaddr_in))},
      {"IPv6 pair", "six.corp.test", sizeof(out), int(sizeof(sockaddr_in6))},
      {"IPv6 pair, room for IPv4 only", "six.corp.test", sizeof(sockaddr_in), 0},
      {"an address literal", "10.20.0.9", sizeof(out), 0},
      {"no pair", "other.corp.test", sizeof(out), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled with 0xAA so that the zeroing of unused bytes can be checked.
    std::memset(out, 0xAA, sizeof(out));
    EXPECT_EQ(hv_tap_query_host_address(c.host, 53, out, c.outlen), c.want);
  }
  ASSERT_EQ(hv_tap_query_host_address("pair.corp.test", 53, out, sizeof(out)),
            int(sizeof(sockaddr_in)));
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(out);
  EXPECT_EQ(v4->sin_family, AF_INET);
  EXPECT_EQ(ntohs(v4->sin_port), 53);
  EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0x0A140009u);
  // The byte past the sockaddr_in was 0xAA before the call and is now zero.
  EXPECT_EQ(out[sizeof(out) - 1], 0);  // the rest is zeroed
  session_->ClearFlags(HV_SESSION_FLAG_TUNNEL);
  // Clearing the tunnel flag makes the same lookup return 0.
  EXPECT_EQ(hv_tap_query_host_address("pair.corp.test", 53, out, sizeof(out)), 0);
}

}  // namespace
