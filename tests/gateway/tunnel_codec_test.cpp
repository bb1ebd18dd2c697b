// The tunnel handshake: the request body, the reply read into the tunnel JSON, and the routes
// that an online session adds (includes, excludes, the bypass setting).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_vpn_msg_cert.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "core/login/hv_vpn_msg_nctunnel.h"
#include "core/runtime/hv_settings.h"
#include "tests/gateway/hv_gateway_test_util.h"

namespace {

// TLV bytes written by hand, apart from the codec.
struct Tlv {
  // Bytes of a TLV body, with every number written big-endian.
  std::string bytes;
  // Most significant byte first: 0x01020304 is written as 01 02 03 04.
  Tlv& U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<char>((v >> s) & 0xFF));
    return *this;
  }
  Tlv& Text(const std::string& t) {
    U32(static_cast<uint32_t>(t.size()));
    bytes += t;
    bytes.append((4 - t.size() % 4) % 4, '\0');
    return *this;
  }
  // A 4-byte count followed by each item as Text.
  Tlv& List(const std::vector<std::string>& items) {
    U32(static_cast<uint32_t>(items.size()));
    for (const auto& i : items) Text(i);
    return *this;
  }
};

// A whole handshake reply body.
Tlv Reply(const std::string& ip, const std::vector<std::string>& dns,
          const std::vector<std::pair<std::string, std::string>>& routes, uint32_t mode = 0,
          const std::string& ipv6 = "") {
  Tlv t;
  // The field order is: address, DNS list, WINS list, route count with address and mask pairs,
  // route_opt (7 here), route mode, DNS suffix, a reserved text, then the IPv6 address.
  t.Text(ip).List(dns).List({"10.9.0.1"}).U32(static_cast<uint32_t>(routes.size()));
  for (const auto& r : routes) t.Text(r.first).Text(r.second);
  t.U32(7).U32(mode).Text("corp.test").Text("reserved").Text(ipv6);
  return t;
}

// Collects the string array under key; every element must be a string.
std::vector<std::string> Strings(const HVJSON& data, const char* key) {
  std::vector<std::string> out;
  for (const HVJSON& v : hv_json_get_arr(data, key)) out.push_back(v.get<std::string>());
  return out;
}

class TunnelCodecTest : public testing::Test {
 protected:
  // The global pointer is cleared before the fixture destroys session_, so it never points at a
  // freed session. The bypass setting is removed, so the next test sees the default list.
  void TearDown() override {
    g_hv_session = nullptr;
    HVSettings::Remove(kHVSettingTunnelBypass);
  }

  HVJSON Parse(const std::string& body) {
    // Reads the body under the tunnel tag and returns "data", which the caller requires to be
    // present.
    HVTLVMsgPacket packet(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    HVVPNModule module(ctx_.get());
    HVJSONObject out;
    module.ParseResponseTLV(HV_MSG_NC_TUNNEL, packet, out);
    HVJSON env(out);
    return *hv_json_find(env, "data");
  }

  // An online session whose gateway is gw at 203.0.113.9 and whose routed addresses are filter.
  void Online(const char* filter4, uint16_t flags = 0) {
    // A nonzero uid makes the session count as online. The offline test sets it to 0 to see route
    // keys disappear.
    session_ = std::make_unique<HVSession>();
    session_->SetUid(5);
    session_->SetVpnServer("gw.test", 8443, "");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "203.0.113.9", &sa.sin_addr);
    session_->UpdateVpnPeerIP(reinterpret_cast<sockaddr*>(&sa));
    auto tables = std::make_shared<HV_SESSION_TABLES>();
    if (filter4 != nullptr) tables->v4.AddPrefixText(filter4, 8);
    session_->NC().SetFilter(tables);
    session_->SetFlags(flags);
    g_hv_session = session_.get();
  }

  // The context is created for the tunnel tag under test.
  HVTestTapCtx ctx_{HV_MSG_NC_TUNNEL};
  std::unique_ptr<HVSession> session_;
};

TEST_F(TunnelCodecTest, RequestBody) {
  struct Case {
    const char* request;
    std::string body;
  };
  // Body layout: username text, version (default 1), a zero word, then utun_ip as text. With
  // version 0 the address is empty even when given, and Text("") is a single zero word. Version -3
  // is written as the two's complement 0xFFFFFFFD.
  const Case cases[] = {
      {R"({"username": "bob", "utun_ip": "10.0.0.7"})",
       Tlv().Text("bob").U32(1).U32(0).Text("10.0.0.7").bytes},
      {R"({"username": "bob", "version": 2})", Tlv().Text("bob").U32(2).U32(0).Text("").bytes},
      {R"({"username": "bob", "version": 0, "utun_ip": "x"})",
       Tlv().Text("bob").U32(0).U32(0).U32(0).bytes},
      {R"({"version": -3})", Tlv().Text("").U32(0xFFFFFFFD).U32(0).U32(0).bytes},
  };
  for (const Case& c : cases) {
    // timeout_data is set to 30 before each build so the check can see the build reset it to 0.
    ctx_->timeout_data = 30;
    HVTLVMsgPacket packet(256);
    HVVPNModule module(ctx_.get());
    EXPECT_EQ(module.BuildRequestTLV(HV_MSG_NC_TUNNEL, hv_test_parse(c.request), packet), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.Data()), packet.Written()), c.body)
        << c.request;
    EXPECT_EQ(ctx_->timeout_data, 0) << c.request;
  }
  // The certificate tags and the unknown 0x0100000A are not built here. Each returns
  // HV_ERR_NETWORK and writes nothing.
  for (uint32_t tag :
       std::vector<uint32_t>{HV_MSG_SAC_CODE_VERIFY, HV_MSG_SAC_CERT_APPLY, HV_MSG_SAC_CERT_GET_URL,
                             HV_MSG_SAC_CERT_STATE, 0x0100000Au}) {
    HVTLVMsgPacket packet(256);
    HVVPNModule module(ctx_.get());
    EXPECT_EQ(module.BuildRequestTLV(tag, hv_test_parse(R"({"username": "x"})"), packet),
              static_cast<int>(HV_ERR_NETWORK));
    EXPECT_EQ(packet.Written(), 0u);
  }
}

TEST_F(TunnelCodecTest, ReplyWithOnlyTheAddress) {
  // With only the address, every other key gets its empty default, the address is repeated as
  // "ipv4" and the mask is a single host.
  EXPECT_EQ(hv_json_dump(Parse(Tlv().Text("10.0.0.7").bytes)),
            R"({"dns": [], "dns4": [], "dns6": [], "dns_suffix": [], "ip": "10.0.0.7", )"
            R"("ipv4": "10.0.0.7", "ipv6": "", "mask": "255.255.255.255", "route_assign4": [], )"
            R"("route_assign6": [], "route_auto": "0", "route_opt": "0", "wins": []})");
  // No body at all, and a body for another tag.
  EXPECT_EQ(hv_json_get_str(Parse(""), "ip"), "");
  // Five bytes under a certificate tag produce an empty "data" object.
  HVTLVMsgPacket packet(reinterpret_cast<const uint8_t*>("\0\0\0\1x"), 5);
  HVVPNModule module(ctx_.get());
  HVJSONObject out;
  module.ParseResponseTLV(HV_MSG_SAC_CERT_STATE, packet, out);
  EXPECT_EQ(hv_json_dump(HVJSON(out)), R"({"data": {}})");
}

TEST_F(TunnelCodecTest, FullReply) {
  HVJSON d = Parse(Reply("10.0.0.7", {"10.1.1.1", "fd00::53"},
                         {{"10.0.0.0", "255.0.0.0"},
                          {"10.0.0.0", ""},
                          {"172.16.4.0", "255.255.255.0"},
                          {"192.168.0.0", "not a mask"},
                          {"fd00::", "8"}},
                         0, "fd00::7")
                       .bytes);
  EXPECT_EQ(Strings(d, "dns"), (std::vector<std::string>{"10.1.1.1", "fd00::53"}));
  EXPECT_EQ(Strings(d, "dns4"), (std::vector<std::string>{"10.1.1.1"}));
  EXPECT_EQ(Strings(d, "dns6"), (std::vector<std::string>{"fd00::53"}));
  EXPECT_EQ(Strings(d, "wins"), (std::vector<std::string>{"10.9.0.1"}));
  EXPECT_EQ(
      Strings(d, "route_assign4"),
      (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/0", "172.16.4.0/24", "192.168.0.0/0"}));
  EXPECT_EQ(Strings(d, "route_assign6"), (std::vector<std::string>{"fd00::/8"}));
  EXPECT_EQ(hv_json_get_str(d, "route_opt"), "7");
  EXPECT_EQ(Strings(d, "dns_suffix"), (std::vector<std::string>{"corp.test"}));
  EXPECT_EQ(hv_json_get_str(d, "ipv6"), "fd00::7");
  EXPECT_EQ(hv_json_find(d, "vpn_host"), nullptr);  // no session: no route keys

  // Route mode 1 drops the gateway's routes; numbers keep their signedness.
  d = Parse(Reply("10.0.0.7", {}, {{"10.0.0.0", "255.0.0.0"}, {"fd00::", "8"}}, 1).bytes);
  EXPECT_TRUE(Strings(d, "route_assign4").empty());
  EXPECT_TRUE(Strings(d, "route_assign6").empty());
  // Both final words are 0xFFFFFFFF: route_opt reads unsigned as 4294967295, while route_auto, the
  // mode, reads signed as -1.
  std::string body = Tlv().Text("a").U32(0).U32(0).U32(0).U32(0xFFFFFFFF).U32(0xFFFFFFFF).bytes;
  d = Parse(body);
  EXPECT_EQ(hv_json_get_str(d, "route_opt"), "4294967295");
  EXPECT_EQ(hv_json_get_str(d, "route_auto"), "-1");
}

TEST_F(TunnelCodecTest, LongTextsAreCutAndShortFramesEndCleanly) {
  // Texts are cut to fixed maximums: the 40-character address keeps 32 characters and the
  // 300-character DNS entry keeps 256.
  HVJSON d = Parse(Tlv().Text(std::string(40, '1')).List({std::string(300, 'd')}).bytes);
  EXPECT_EQ(hv_json_get_str(d, "ip"), std::string(32, '1'));
  EXPECT_EQ(Strings(d, "dns"), std::vector<std::string>{std::string(256, 'd')});

  // Counts far beyond the frame: reading stops at its end, quickly.
  const auto start = std::chrono::steady_clock::now();
  // The DNS count claims 0xFFFFFFFF but only two texts follow. Both are read, reading stops at the
  // end of the frame, and WINS stays empty.
  d = Parse(Tlv().Text("10.0.0.7").U32(0xFFFFFFFF).Text("10.1.1.1").Text("10.1.1.2").bytes);
  EXPECT_EQ(Strings(d, "dns"), (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
  EXPECT_TRUE(Strings(d, "wins").empty());
  // A route count of 0x7FFFFFFF with one address and no mask yields that single route with prefix
  // /0.
  d = Parse(Tlv().Text("10.0.0.7").U32(0).U32(0).U32(0x7FFFFFFF).Text("10.0.0.0").bytes);
  EXPECT_EQ(Strings(d, "route_assign4"), std::vector<std::string>{"10.0.0.0/0"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A text whose length runs past the end reads as empty, and nothing after it is invented.
  std::string overrun = Tlv().Text("10.0.0.7").U32(1).U32(500).bytes + "abcd";
  d = Parse(overrun);
  EXPECT_EQ(Strings(d, "dns"), std::vector<std::string>{""});
  EXPECT_EQ(hv_json_get_str(d, "ipv6"), "");
}

TEST_F(TunnelCodecTest, OnlineSessionRoutesWithoutInetBlocking) {
  Online("10.0.0.0");
  // The session resolvers mix an address inside 10/8, one outside it, a hostname and an IPv6
  // address. The bypass table holds a /24 range and a single outside host.
  session_->SetResolvers({"10.2.2.2", "192.0.2.53", "dns.test", "fd00::2"});
  auto bypass = std::make_shared<HV_SESSION_TABLES>();
  bypass->v4.AddRangeText("10.9.9.0", "10.9.9.255");
  bypass->v4.AddRangeText("198.51.100.1", nullptr);
  session_->SetBypass(bypass);
  const std::string helper = R"({"system_dns": "10.1.1.1;10.3.3.3|192.0.2.1,,fd00::99"})";
  // The helper text's system_dns list uses ";", "|" and "," as separators, including an empty
  // item.
  hv_tap_ctx_set_text(ctx_.get(), helper.size(), helper.data());

  HVJSON d = Parse(Reply("10.0.0.7", {"10.1.1.1", "192.168.5.5"}, {}, 0, "fd00::7").bytes);
  EXPECT_EQ(hv_json_get_str(d, "vpn_host"), "gw.test");
  EXPECT_EQ(hv_json_get_str(d, "vpn_port"), "8443");
  EXPECT_EQ(hv_json_get_str(d, "vpn_ip"), "203.0.113.9");
  EXPECT_EQ(hv_json_get_str(d, "vpn_ip4"), "203.0.113.9");
  EXPECT_EQ(hv_json_get_str(d, "inet_blocking"), "0");
  // The tunnel's resolvers join the routed addresses.
  EXPECT_EQ(Strings(d, "route_includes4"),
            (std::vector<std::string>{"10.0.0.0/8", "192.168.5.5/32"}));
  EXPECT_TRUE(Strings(d, "route_includes6").empty());
  // Only exclusions inside the routed addresses stay; the tunnel's own resolver is not excluded.
  EXPECT_EQ(Strings(d, "route_excludes4"),
            (std::vector<std::string>{"10.2.2.2/32", "10.3.3.3/32", "10.9.9.0/24"}));
  EXPECT_TRUE(Strings(d, "route_excludes6").empty());

  HV_IP_ADDR v4{};
  HV_IP_ADDR v6{};
  session_->NC().GetUtunAddress(&v4, &v6);
  EXPECT_EQ(v4.family, AF_INET);
  EXPECT_EQ(v4.addr.ipv4, 0x0A000007u);
  EXPECT_EQ(v6.family, AF_INET6);
  // The session filter itself gains the resolver /32, so later traffic to it follows the tunnel.
  HVIPv4Table filter = session_->NC().Filter()->v4;
  std::vector<std::string> blocks;
  filter.ToCIDRList(blocks);
  EXPECT_EQ(blocks, (std::vector<std::string>{"10.0.0.0/8", "192.168.5.5/32"}));
}

TEST_F(TunnelCodecTest, OnlineSessionRoutesWithInetBlocking) {
  // With internet blocking, includes are the two halves of each address space. Excludes combine
  // the default list, the session's blocking excludes and the gateway's own /32. The
  // fd00::1:0–fd00::1:ffff range becomes a /112.
  Online(nullptr, HV_SESSION_FLAG_INET_BLOCKING);
  auto blocking = std::make_shared<HV_SESSION_TABLES>();
  blocking->v4.AddRangeText("100.64.1.0", "100.64.1.255");
  blocking->v6.AddRangeText("fd00::1:0", "fd00::1:ffff");
  session_->SetBlockingExcludes(blocking);

  HVJSON d = Parse(Reply("10.0.0.7", {}, {}).bytes);
  EXPECT_EQ(hv_json_get_str(d, "inet_blocking"), "1");
  EXPECT_EQ(Strings(d, "route_includes4"), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(Strings(d, "route_includes6"), (std::vector<std::string>{"::/1", "8000::/1"}));
  // The default bypass list: operator network, loopback, public resolvers, multicast.
  EXPECT_EQ(
      Strings(d, "route_excludes4"),
      (std::vector<std::string>{"1.0.0.1/32", "1.1.1.1/32", "8.8.4.4/32", "8.8.8.8/32",
                                "17.0.0.0/8", "100.64.1.0/24", "114.114.114.114/32", "127.0.0.0/8",
                                "203.0.113.9/32", "223.5.5.5/32", "223.6.6.6/32", "224.0.0.0/4"}));
  EXPECT_EQ(Strings(d, "route_excludes6"), std::vector<std::string>{"fd00::1:0/112"});

  // The fixed list is a setting.
  HVSettings::SetString(kHVSettingTunnelBypass,
                        "192.0.2.0-192.0.2.127, fe80::1 ,junk,10.0.0.1-fe80::2");
  d = Parse(Reply("10.0.0.7", {}, {}).bytes);
  EXPECT_EQ(Strings(d, "route_excludes4"),
            (std::vector<std::string>{"100.64.1.0/24", "192.0.2.0/25", "203.0.113.9/32"}));
  EXPECT_EQ(Strings(d, "route_excludes6"),
            (std::vector<std::string>{"fd00::1:0/112", "fe80::1/128"}));
}

TEST_F(TunnelCodecTest, GatewayPeerAndOfflineSession) {
  // The connected gateway address (IPv4 only) becomes the session's; its text is then used.
  Online(nullptr);
  // The context's connected IPv4 peer takes priority over the session's earlier 203.0.113.9.
  ctx_->vpn_peer.v4.sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.20", &ctx_->vpn_peer.v4.sin_addr);
  HVJSON d = Parse(Reply("10.0.0.7", {}, {}).bytes);
  EXPECT_EQ(hv_json_get_str(d, "vpn_ip4"), "198.51.100.20");

  // An IPv6 gateway reached earlier stays as it was, under its own key.
  sockaddr_in6 sa6{};
  sa6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::9", &sa6.sin6_addr);
  session_->UpdateVpnPeerIP(reinterpret_cast<sockaddr*>(&sa6));
  // The context peer is cleared so that only its IPv6 part is set for this parse.
  ctx_->vpn_peer = {};
  ctx_->vpn_peer.v6 = sa6;
  d = Parse(Reply("10.0.0.7", {}, {}).bytes);
  EXPECT_EQ(hv_json_get_str(d, "vpn_ip6"), "2001:db8::9");
  EXPECT_EQ(hv_json_find(d, "vpn_ip4"), nullptr);
  EXPECT_EQ(hv_json_get_str(d, "vpn_ip"), "2001:db8::9");

  // Offline: nothing of the session changes and no route keys appear.
  session_->SetUid(0);
  HVJSON before = Parse(Reply("10.0.0.8", {"10.1.1.1"}, {}).bytes);
  EXPECT_EQ(hv_json_find(before, "route_includes4"), nullptr);
  EXPECT_TRUE(session_->NC().Filter()->v4.Empty());
  HV_IP_ADDR v4{};
  session_->NC().GetUtunAddress(&v4, nullptr);
  EXPECT_EQ(v4.addr.ipv4, 0x0A000007u);  // from the online handshake above
}

TEST_F(TunnelCodecTest, CertificateApplicationCodecs) {
  HVTLVMsgPacket apply(512);
  // The apply body is nine texts in fixed order: country first, name sixth, data ninth. Missing
  // fields are empty, and the numeric data 5 is sent as "5".
  HVVPNMsgCert::BuildApply(hv_test_parse(R"({"country": "CN", "name": "bob", "data": 5})"), apply);
  Tlv expect;
  expect.Text("CN").Text("").Text("").Text("").Text("").Text("bob").Text("").Text("").Text("5");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(apply.Data()), apply.Written()),
            expect.bytes);

  HVTLVMsgPacket state(128);
  // A license array is written as a count followed by texts. A non-array writes only a zero count,
  // which is 4 bytes.
  HVVPNMsgCert::BuildState(hv_test_parse(R"({"license": ["a", "bc"]})"), state);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(state.Data()), state.Written()),
            Tlv().U32(2).Text("a").Text("bc").bytes);
  HVTLVMsgPacket none(16);
  HVVPNMsgCert::BuildState(hv_test_parse(R"({"license": "a"})"), none);
  EXPECT_EQ(none.Written(), 4u);

  // The count claims 1000 but only two entries follow. L1 has state 3, and L2's missing state
  // reads as "0".
  std::string body = Tlv().U32(1000).Text("L1").U32(3).Text("L2").bytes;
  HVTLVMsgPacket reply(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  HVJSONObject out;
  HVVPNMsgCert::ParseState(reply, out);
  EXPECT_EQ(hv_json_dump(HVJSON(out)),
            R"({"licenses": [{"license": "L1", "state": "3"}, {"license": "L2", "state": "0"}]})");

  // The first text becomes "url_gbk" and the second becomes "url".
  body = Tlv().Text("gbk").Text("https://x").bytes;
  HVTLVMsgPacket urls(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  out.clear();
  HVVPNMsgCert::ParseGetUrl(urls, out);
  EXPECT_EQ(hv_json_dump(HVJSON(out)), R"({"url": "https://x", "url_gbk": "gbk"})");
}

}  // namespace
