// The service table and the destination queries of the core thread: service identifiers by
// address, host name and destination, bypass and blocking, IP-host pairs and the
// proxy-authorization request.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/runtime/hv_endian.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/fake_dns.h"

namespace {

const std::string kTableTicket(64, 'b');

class ServiceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_.SetVpnServer("gw.test", 443, "gw.test");
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_port = htons(443);
    gw.sin_addr.s_addr = htonl(0xC6336401);  // 198.51.100.1
    session_.UpdateVpnPeerIP(reinterpret_cast<sockaddr*>(&gw));
    session_.SetOnlineUserInfo(42, 0, "", "alice", kTableTicket.c_str(), 1, nullptr);
  }
  void Load(const char* services, uint32_t eid = 0) {
    session_.SetServiceList(HVJSON::parse(services).get<HVJSONArray>(), eid);
  }
  uint32_t ByAddress(const char* ip, uint16_t port) {
    return session_.QueryServiceIdByAddress(hvtest::PeerAddr(ip, port));
  }
  HVSession session_;
};

const char* kServices = R"([
  {"id": 11, "orig_servername": "web.corp.test", "orig_serverip": "10.0.0.0-10.0.0.255",
   "orig_typeport": "80", "type": 1},
  {"id": 12, "orig_servername": "*.wild.test", "orig_serverip": "10.0.0.0/16",
   "orig_typeport": "80-90;443", "hostname_includes": "a.inc.test|any;b.inc.test"},
  {"id": 13, "orig_servername": "v6.corp.test", "orig_serverip": "fd00::10-fd00::20",
   "orig_typeport": "22", "type": 9},
  {"id": 14, "orig_servername": "ssh.corp.test", "orig_serverip": "10.2.0.1",
   "orig_typeport": "22", "hostname_includes": ["X.inc.test", 5, "y.inc.test"],
   "hostname_excludes": "skip.test,,also.test"},
  {"id": 0, "orig_serverip": "10.3.0.1", "orig_typeport": "80"},
  {"id": 15, "access": 257, "orig_servername": "nc.corp.test", "orig_serverip": "10.4.0.0/24"},
  {"id": 16, "orig_servername": "only6.corp.test", "orig_serverip": "fd00::99",
   "orig_typeport": "8080"}
])";

TEST_F(ServiceTableTest, AddressQueriesTakeTheFirstServiceWithAddressAndPort) {
  Load(kServices);
  struct Case {
    const char* ip;
    uint16_t port;
    uint32_t svcid;
  } cases[] = {
      {"10.0.0.7", 80, 11},       {"10.0.0.7", 81, 12},  // the /16 of the second service
      {"10.0.0.7", 444, 0},       {"10.0.1.7", 443, 12}, {"10.0.1.7", 80, 12},
      {"fd00::15", 22, 13},       {"fd00::15", 23, 13},                        // type 9: every port
      {"fd00::21", 22, 0},        {"10.2.0.1", 22, 14},  {"10.3.0.1", 80, 0},  // id 0 never
      {"10.4.0.5", 80, 0},         // full tunnel: no proxy service
      {"::ffff:10.0.0.7", 80, 0},  // an IPv6 address is never compared with IPv4 ranges
      {"198.51.100.1", 443, 0},    // the gateway itself
      {"198.51.100.1", 80, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ByAddress(c.ip, c.port), c.svcid) << c.ip << ":" << c.port;

  // The same with internet blocking: unserved addresses are blocked unless they are the
  // tunnel's own address, its DNS server (filter table) or excluded.
  session_.SetFlags(HV_SESSION_FLAG_INET_BLOCKING);
  session_.NC().SetUtunAddress("172.16.0.5", "fd99::5");
  auto filter = std::make_shared<HV_SESSION_TABLES>(*session_.NC().Filter());
  filter->v4.AddRangeText("172.16.0.53", nullptr);
  filter->v4.ToCIDR(0);
  session_.NC().SetFilter(filter);
  session_.SetBlockingExcludes("192.0.2.0/24|2001:db8::/32");
  const Case blocking[] = {
      {"10.0.0.7", 80, 11},
      {"10.0.0.7", 444, HV_SVCID_BLOCKED},
      {"172.16.0.5", 1, 0},
      {"fd99::5", 1, 0},
      {"172.16.0.53", 53, 0},
      {"10.4.0.5", 80, 0},  // full-tunnel ranges are in the filter
      {"192.0.2.9", 80, 0},
      {"2001:db8::1", 80, 0},
      {"203.0.113.1", 80, HV_SVCID_BLOCKED},
      {"198.51.100.1", 443, 0},
      {"198.51.100.1", 8443, HV_SVCID_BLOCKED},
      {"127.0.0.5", 80, 0},
  };
  for (const Case& c : blocking) {
    EXPECT_EQ(ByAddress(c.ip, c.port), c.svcid) << "blocking " << c.ip << ":" << c.port;
  }

  // Offline or with the tunnel switched off every query answers 0.
  session_.ClearFlags(HV_SESSION_FLAG_TUNNEL);
  EXPECT_EQ(ByAddress("10.0.0.7", 80), 0u);
  EXPECT_EQ(session_.QueryServiceIdByHostname("web.corp.test", 80, nullptr), 0u);
  EXPECT_EQ(session_.QueryServiceIdByDest("web.corp.test", 80, nullptr), 0u);
}

TEST_F(ServiceTableTest, ServiceLogLinesShowNamesButNoLaunchParameters) {
  hvtest::LogCapture log;
  Load(R"([{"id": 21, "orig_servername": "app.corp.test", "orig_serverip": "10.9.0.1",
             "orig_typeport": "443", "param": "user=alice&pass=Wh1teRabbit"}])");
  EXPECT_TRUE(log.Contains("app.corp.test"));
  EXPECT_FALSE(log.Contains("Wh1teRabbit"));
  EXPECT_FALSE(log.Contains("user=alice"));
}

TEST_F(ServiceTableTest, BypassCoversGatewayLoopbackMulticastAndTheBypassTables) {
  session_.AddBypassAddresses("100.64.0.0/10;2001:db8:1::/48");
  session_.AddBypassAddresses("203.0.113.9");
  struct Case {
    const char* ip;
    uint16_t port;
    bool bypass;
  } cases[] = {
      {"198.51.100.1", 443, true},
      {"198.51.100.1", 8443, false},
      {"127.0.0.5", 80, true},
      {"0.0.0.1", 80, true},
      {"0.0.0.2", 80, false},
      {"239.1.1.1", 80, true},
      {"::1", 80, true},
      {"::ffff:127.0.0.1", 80, true},
      {"::ffff:198.51.100.1", 443, true},
      {"100.100.1.1", 1, true},
      {"100.128.0.0", 1, false},
      {"2001:db8:1::7", 1, true},
      {"2001:db8:2::7", 1, false},
      {"203.0.113.9", 1, true},
      {"10.0.0.1", 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_.IsBypassAddress(hvtest::PeerAddr(c.ip, c.port)), c.bypass)
        << c.ip << ":" << c.port;
  }
  HV_PEER_ADDR none{};
  EXPECT_FALSE(session_.IsBypassAddress(none));
  // The bypass tables survive a logout; an empty list empties them.
  session_.SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_TRUE(session_.IsBypassAddress(hvtest::PeerAddr("203.0.113.9", 1)));
  session_.AddBypassAddresses("");
  EXPECT_FALSE(session_.IsBypassAddress(hvtest::PeerAddr("203.0.113.9", 1)));
}

TEST_F(ServiceTableTest, NameQueriesMatchNamesPatternsAndIncludesWithPorts) {
  hvtest::FakeDns dns;
  dns.Answer("*", "no address");  // the resolver knows no such name: the name walk answers
  Load(kServices);
  struct Case {
    const char* host;
    uint16_t port;
    uint32_t svcid;
    const char* ip;  // address left in the result
  } cases[] = {
      {"WEB.corp.test", 80, 11, "10.0.0.0"},  // a pair: answered through the address
      {"x.wild.test", 85, 12, "10.0.0.0"},    // pattern name, first IPv4 range start
      {"x.wild.test", 22, 0, "10.0.0.0"},     // the pattern pair gives the address
      {"wild.test", 80, 0, ""},
      {"*", 443, 12, "10.0.0.0"},  // "a|any;b" became the single entry "*"
      {"a.inc.test", 443, 0, ""},
      {"x.INC.test", 22, 14, "10.2.0.1"},  // include entries compare ignoring case
      {"y.inc.test", 22, 14, "10.2.0.1"},
      {"10.2.0.1", 22, 14, "10.2.0.1"},  // a literal is its own address
      {"fd00::15", 22, 13, "fd00::15"},
      {"unknown.test", 80, 0, ""},
  };
  for (const Case& c : cases) {
    HV_PEER_ADDR out{};
    EXPECT_EQ(session_.QueryServiceIdByHostname(c.host, c.port, &out), c.svcid) << c.host;
    EXPECT_EQ(hv_ip_addr_text(out.ip), c.ip) << c.host;
    EXPECT_EQ(out.port, c.port) << c.host;
  }
  // A name the DNS cache holds is answered through its address, without a lookup; off the
  // core thread one it lacks is looked up.
  dns.Answer("cached.test", "10.0.0.9");
  HV_IP_ADDR ip{};
  ASSERT_EQ(HVNetDNS::GetHostIPByName(&ip, "cached.test", 80, nullptr, 0, SOCK_STREAM), 1);
  EXPECT_EQ(session_.QueryServiceIdByHostname("cached.test", 80, nullptr), 11u);
  EXPECT_EQ(dns.Calls("cached.test"), 1);
  dns.Answer("uncached.test", "10.0.0.9");
  EXPECT_EQ(session_.QueryServiceIdByHostname("uncached.test", 80, nullptr), 11u);
  EXPECT_EQ(dns.Calls("uncached.test"), 1);

  // By destination: a non-zero address is queried as such; 0.0.0.0 walks the names.
  struct Dest {
    const char* host;
    const char* ip;
    uint16_t port;
    uint32_t svcid;
    const char* left;
  } dests[] = {
      {"ignored.test", "10.0.0.7", 80, 11, "10.0.0.7"},
      {"x.wild.test", "0.0.0.0", 443, 12, "10.0.0.0"},
      {"web.corp.test", "0.0.0.0", 80, 11, "10.0.0.0"},
      {"only6.corp.test", "0.0.0.0", 8080, 16, "0.0.0.0"},  // no IPv4 range: 0.0.0.0
      {"web.corp.test", "0.0.0.0", 81, 0, "0.0.0.0"},
      {"web.corp.test", "::", 80, 11, "10.0.0.0"},
      {"fd00::15", "fd00::15", 22, 13, "fd00::15"},
  };
  for (const Dest& d : dests) {
    HV_PEER_ADDR dst = hvtest::PeerAddr(d.ip, d.port);
    EXPECT_EQ(session_.QueryServiceIdByDest(d.host, d.port, &dst), d.svcid) << d.host;
    EXPECT_EQ(hv_ip_addr_text(dst.ip), d.left) << d.host;
  }
}

TEST_F(ServiceTableTest, RecordsKeepTheirLimitsFlagsAndPairs) {
  session_.SetFlags(HV_SESSION_FLAG_TLV_HEAD);
  std::string many_ips;
  for (int i = 0; i < 20; ++i) many_ips += "10.9." + std::to_string(i * 2) + ".1,";
  std::string many_hosts;
  for (int i = 0; i < 20; ++i) many_hosts += "h" + std::to_string(i) + ".test;";
  const std::string services =
      R"([{"id": 21, "orig_servername": "big.test", "orig_serverip": ")" + many_ips +
      R"(", "orig_typeport": "1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31,33,35", "flag": 5,
          "type": 30, "hostname_excludes": ")" +
      many_hosts + R"("},
          {"id": 22, "type": 3, "orig_servername": "x.test", "orig_typeport": "80", "flag": 4,
           "access_agent": 1, "agent_host": "agent.test", "agent_port": 7000},
          {"id": 23, "type": 14, "orig_serverip": "10.8.0.1"},
          {"id": 24, "type": 17, "orig_serverip": "10.8.0.2"}])";
  Load(services.c_str(), 7);
  auto big = session_.FindService(21);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->ipv4.count, 16u);
  EXPECT_EQ(big->ports.count, 16u);
  EXPECT_EQ(big->excludes.size(), 16u);
  EXPECT_EQ(big->flags, 5u - 4u + 8u);  // TLV head on: bit 2 clear; type 30: bit 3
  auto agent = session_.FindService(22);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->access, HV_SERVICE_ACCESS_AGENT);
  EXPECT_EQ(agent->agent_host, "agent.test");
  EXPECT_EQ(agent->agent_port, 7000);
  for (uint32_t id : {22u, 23u, 24u}) {
    auto s = session_.FindService(id);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->ports.count, 1u) << id;
    EXPECT_EQ(s->ports.ranges[0].from, 1) << id;
    EXPECT_EQ(s->ports.ranges[0].to, 65535) << id;
  }
  EXPECT_EQ(session_.GetServiceAt(1)->id, 22u);
  EXPECT_EQ(session_.GetServiceAt(4), nullptr);
  EXPECT_EQ(session_.FindService(99), nullptr);

  // Without eid the agent bit is not set; without the TLV head the record says so.
  session_.ClearFlags(HV_SESSION_FLAG_TLV_HEAD);
  Load(services.c_str(), 0);
  EXPECT_EQ(session_.FindService(22)->access, 0);
  EXPECT_EQ(session_.FindService(22)->flags, 4u);

  // One service added on its own keeps the others.
  auto added = session_.AddService(30, 1, 0, "added.test", "10.7.0.1", "8080");
  EXPECT_EQ(added->name, "added.test");
  EXPECT_EQ(session_.Services()->Count(), 5u);
  EXPECT_EQ(ByAddress("10.7.0.1", 8080), 30u);
}

TEST_F(ServiceTableTest, PairsComeFromServiceNamesHostsAndFullTunnelServices) {
  Load(kServices);
  session_.PutIPHostPair("10.6.0.1", "*.pat.test");
  session_.PutIPHostPair("10.6.0.2", "ex*act.test");
  session_.PutIPHostPair("10.6.0.3", "web.corp.test");  // the same host: first pair stays
  session_.PutIPHostPair("bad", "bad.test");            // stored with family 0
  session_.PutIPHostPair("10.6.0.4", "10.6.0.4");       // an address is no host
  session_.PutIPHostPair("", "noaddr.test");            // internal host only
  std::vector<HVJSON> pairs;
  session_.GetIPHostPairs(pairs);
  std::vector<std::string> texts;
  for (const HVJSON& p : pairs) texts.push_back(hv_json_dump(p));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"hostname": "web.corp.test", "ip": "10.0.0.0"})",
                       R"({"hostname": "*.wild.test", "ip": "10.0.0.0"})",
                       R"({"hostname": "v6.corp.test", "ip": "fd00::10"})",
                       R"({"hostname": "ssh.corp.test", "ip": "10.2.0.1"})",
                       R"({"hostname": "nc.corp.test", "ip": "10.4.0.0"})",
                       R"({"hostname": "only6.corp.test", "ip": "fd00::99"})",
                       R"({"hostname": "*.pat.test", "ip": "10.6.0.1"})",
                       R"({"hostname": "ex*act.test", "ip": "10.6.0.2"})",
                       R"({"hostname": "bad.test", "ip": ""})",
                   }));
  struct Case {
    const char* host;
    bool found;
    const char* text;
  } cases[] = {
      {"WEB.CORP.TEST", true, "10.0.0.0"},
      {"a.pat.test", true, "10.6.0.1"},
      {"exXact.test", false, ""},
      {"ex*act.test", true, "10.6.0.2"},
      {"bad.test", true, ""},
      {"noaddr.test", false, ""},
  };
  for (const Case& c : cases) {
    HV_IP_ADDR out{};
    char text[64] = "unchanged";
    EXPECT_EQ(session_.LookupIPHostPair(out, c.host, text, sizeof(text)), c.found) << c.host;
    if (c.found) {
      EXPECT_STREQ(text, c.text) << c.host;
    }
  }
  // Every named service host is an internal split-DNS host.
  const HVPolicyHostsPtr policy = session_.PolicyHosts().Snapshot();
  EXPECT_EQ(policy->MatchHost("nc.corp.test", nullptr), 3);
  EXPECT_EQ(policy->MatchHost("noaddr.test", nullptr), 1);
  // Full-tunnel ranges are in the filter tables as CIDR blocks.
  ASSERT_EQ(session_.NC().Filter()->v4.Count(), 1u);
  EXPECT_EQ(session_.NC().Filter()->v4.Ranges()[0].prefix, 24);

  session_.PutIPHostPair("", "");  // both empty: the pairs go
  pairs.clear();
  session_.GetIPHostPairs(pairs);
  EXPECT_TRUE(pairs.empty());
}

TEST_F(ServiceTableTest, ProxyAuthorizationRequestsForProxyAndAgentServices) {
  session_.SetOnlineUserInfo(42, 9, "", "alice", kTableTicket.c_str(), 1, nullptr);
  Load(R"([{"id": 31, "orig_servername": "app.test", "orig_serverip": "10.0.0.1",
            "orig_typeport": "80", "flag": 2},
           {"id": 32, "orig_servername": "agent.test", "orig_serverip": "10.0.0.2",
            "orig_typeport": "80", "access_agent": 1, "agent_host": "a", "agent_port": 1}])",
       9);
  HVTLVMsgPacket packet(1024);
  EXPECT_FALSE(
      session_.BuildProxyAuthRequest(packet, 99, hvtest::PeerAddr("10.0.0.1", 80), nullptr));
  EXPECT_EQ(packet.Written(), 0u);

  ASSERT_TRUE(
      session_.BuildProxyAuthRequest(packet, 31, hvtest::PeerAddr("10.0.0.1", 80), "Host.test"));
  std::vector<uint8_t> expect;
  auto u32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) expect.push_back(static_cast<uint8_t>(v >> s));
  };
  auto str = [&](const std::string& t) {
    u32(static_cast<uint32_t>(t.size()));
    expect.insert(expect.end(), t.begin(), t.end());
    while (expect.size() % 4 != 0) expect.push_back(0);
  };
  u32(0x01000001);
  u32(0);  // body length, patched below
  for (int i = 0; i < 32; ++i) expect.push_back(0xBB);
  str("alice");
  u32(0);
  u32(0);
  u32(31);
  str("Host.test");
  str("10.0.0.1");
  str("T:80");
  u32(2 | HV_SERVICE_FLAG_NO_TLV_HEAD);
  u32(0);
  const uint32_t body = static_cast<uint32_t>(expect.size() - 8);
  for (int s = 0; s < 4; ++s) expect[4 + s] = static_cast<uint8_t>(body >> (24 - 8 * s));
  EXPECT_EQ(std::vector<uint8_t>(packet.Head(), packet.Head() + packet.Written()), expect);

  // An address as host name gives the service's name; the agent form carries eid and flags.
  HVTLVMsgPacket agent(1024);
  ASSERT_TRUE(
      session_.BuildProxyAuthRequest(agent, 32, hvtest::PeerAddr("fd00::2", 443), "10.0.0.2"));
  expect.clear();
  u32(0x11000003);
  u32(0);
  for (int i = 0; i < 32; ++i) expect.push_back(0xBB);
  u32(32);
  str("fd00::2");
  u32(443);
  u32(9);
  u32(HV_SERVICE_FLAG_NO_TLV_HEAD);
  const uint32_t agent_body = static_cast<uint32_t>(expect.size() - 8);
  for (int s = 0; s < 4; ++s) expect[4 + s] = static_cast<uint8_t>(agent_body >> (24 - 8 * s));
  EXPECT_EQ(std::vector<uint8_t>(agent.Head(), agent.Head() + agent.Written()), expect);

  HVTLVMsgPacket named(1024);
  ASSERT_TRUE(
      session_.BuildProxyAuthRequest(named, 31, hvtest::PeerAddr("10.0.0.1", 80), "10.0.0.1"));
  const std::string frame(reinterpret_cast<const char*>(named.Head()), named.Written());
  EXPECT_NE(frame.find("app.test"), std::string::npos);

  // No ticket, no ticket bytes; a small buffer leaves out what does not fit.
  session_.SetTicket("");
  HVTLVMsgPacket small(24);
  ASSERT_TRUE(session_.BuildProxyAuthRequest(small, 31, hvtest::PeerAddr("10.0.0.1", 80), "h"));
  EXPECT_EQ(hv_be32_get(small.Head()), 0x01000001u);
  EXPECT_EQ(hv_be32_get(small.Head() + 4), small.Written() - 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.Head()) + 12, 5), "alice");
}

}  // namespace
