// The tunnel handshake against the independent test gateway, with python3's ipaddress module as
// the judge of the routes we compute; truncated frames and absurd counts end cleanly.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/engine/session/hv_session.h"
#include "core/login/hv_vpn_msg_nctunnel.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/gateway/hv_gateway_driver.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/support/hv_test_process.h"

namespace {

// Reads the tunnel JSON and the inputs we gave, and prints what ipaddress makes of them.
const char* kRouteOracle = R"PY(
import ipaddress, json, sys
d = json.load(sys.stdin)
def prefix(mask):
    try:
        return ipaddress.IPv4Network("0.0.0.0/" + mask).prefixlen
    except ValueError:
        return 0
assign = ["%s/%d" % (a, prefix(m)) for a, m in d["routes"] if ":" not in a]
routed = [ipaddress.ip_network(c) for c in d["filter4"]]
routed += [ipaddress.ip_network(x + "/32") for x in d["dns4"]]
includes = list(ipaddress.collapse_addresses(routed))
ranges = []
for item in d["bypass"].split(","):
    a, _, b = item.strip().partition("-")
    if ":" not in a:
        ranges.append((a, b or a))
ranges += [(a, b) for a, b in d["excluded4"]]
excluded = []
for a, b in ranges:
    excluded += ipaddress.summarize_address_range(ipaddress.IPv4Address(a), ipaddress.IPv4Address(b))
inside = []
for e in excluded:
    for r in includes:
        if e.overlaps(r):
            inside.append(e if e.subnet_of(r) else r)
print(json.dumps({"assign4": assign, "includes4": [str(n) for n in includes],
                  "excludes4": [str(n) for n in ipaddress.collapse_addresses(inside)]}))
)PY";

// Collects only the string elements of the array under key, in order, so a non-string entry in
// either the handshake data or the oracle's output cannot make two lists compare equal by
// accident.
std::vector<std::string> StringItems(const HVJSON& data, const char* key) {
  std::vector<std::string> out;
  for (const HVJSON& v : hv_json_get_arr(data, key)) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string MaskText(int prefix) {
  uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  // in_addr holds the address in network byte order, so the host-order mask is converted before
  // inet_ntop prints it.
  in_addr a{htonl(mask)};
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof(buf));
}

class TunnelIntegration : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    hv_ssl_init();
    gateway_ = std::make_unique<HVTestGateway>();
    ASSERT_TRUE(gateway_->Start()) << gateway_->Error();
    std::string fp = HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
    ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", gateway_->Port(), fp.c_str(), "sha1"), nullptr);
  }
  static void TearDownTestSuite() { gateway_.reset(); }

  // Each test starts from an empty reply script and no recorded sessions, and the global session
  // points at this fixture's session until TearDown clears it.
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    gateway_->SetScript("{}");
    gateway_->ResetSessions();
    session_.SetVpnServer("127.0.0.1", gateway_->Port(), "gateway.test");
    session_.SetUid(7);
    g_hv_session = &session_;
  }
  void TearDown() override {
    g_hv_session = nullptr;
    // Also drops any bypass setting a test wrote, so the next test does not inherit it.
    HVSettings::Remove(kHVSettingTunnelBypass);
  }

  // One handshake as the full-tunnel handler runs it; the context records the connected gateway.
  HVJSON Handshake(HVDriverReply* reply_out = nullptr) {
    HVTestTapCtx t(HV_MSG_NC_TUNNEL);
    t->vpn_peer.v4.sin_family = AF_INET;
    t->vpn_peer.v4.sin_port = htons(gateway_->Port());
    t->vpn_peer.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HVDriverReply r =
        hv_gateway_driver_send(t, nullptr,
                               R"({"ticket": ")" + std::string(64, 'c') +
                                   R"(", "username": "bob", "version": 1, "utun_ip": ""})");
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(r.code, 0) << r.envelope;
    // The raw reply is copied out only on request; callers here mostly need just the parsed "data"
    // member.
    if (reply_out != nullptr) *reply_out = r;
    HVJSON env = hv_test_parse(r.envelope);
    const HVJSON* data = hv_json_find(env, "data");
    // A reply without "data" yields an empty HVJSON, and every lookup on it then misses.
    return data != nullptr ? *data : HVJSON();
  }

  static std::unique_ptr<HVTestGateway> gateway_;
  HVSession session_;
};

std::unique_ptr<HVTestGateway> TunnelIntegration::gateway_;

TEST_F(TunnelIntegration, RequestDecodesInTheGateway) {
  Handshake();
  auto frames = gateway_->Records("frame");
  // Exactly one frame is expected because SetUp cleared the gateway's sessions and Handshake sends
  // a single request.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(hv_json_get_str(frames[0], "tag"), "0x01000002");
  EXPECT_EQ(hv_json_get_str(frames[0], "kind"), "binary");
  EXPECT_EQ(hv_json_get_str(frames[0], "ticket_hex"), std::string(64, 'c'));
  // ticket, "bob", version 1, 0, empty tunnel address.
  EXPECT_EQ(hv_json_get_str(frames[0], "body_hex"),
            std::string(64, 'c') + "00000003626f6200" + "00000001" + "00000000" + "00000000");
}

TEST_F(TunnelIntegration, RoutesAgreeWithPythonIpaddress) {
  // A fixed seed keeps the 20 random routes the same on every run, so a mismatch can be
  // reproduced.
  std::mt19937 rng(4242);
  std::vector<std::pair<std::string, std::string>> routes = {{"10.0.0.0", "255.0.0.0"},
                                                             {"10.0.0.0", ""},
                                                             {"172.16.0.0", "255.240.0.0"},
                                                             {"192.168.1.0", "255.255.255.0"},
                                                             {"1.2.3.4", "255.255.255.255"},
                                                             {"0.0.0.0", "0.0.0.0"},
                                                             {"fd00::", "8"}};
  for (int i = 0; i < 20; ++i) {
    in_addr a{htonl(static_cast<uint32_t>(rng()))};
    char buf[INET_ADDRSTRLEN];
    routes.emplace_back(inet_ntop(AF_INET, &a, buf, sizeof(buf)),
                        MaskText(static_cast<int>(rng() % 33)));
  }
  // The scripted reply lists the tunnel address, then a resolver list with two IPv4 entries (the
  // oracle's dns4) and one IPv6 entry, then an empty list, then the route count (7 + 20 = 27) with
  // its address and mask pairs, then the trailing fields.
  HVJSON items = HVJSON::array();
  items.push_back({{"str", "10.200.0.7"}});
  items.push_back(
      {{"list",
        HVJSON::array({{{"str", "10.1.1.1"}}, {{"str", "198.18.0.53"}}, {{"str", "fd00::53"}}})}});
  items.push_back({{"list", HVJSON::array()}});
  items.push_back({{"u32", routes.size()}});
  for (const auto& r : routes) {
    items.push_back({{"str", r.first}});
    items.push_back({{"str", r.second}});
  }
  for (HVJSON v : {HVJSON{{"u32", 3}}, HVJSON{{"u32", 0}}, HVJSON{{"str", ""}}, HVJSON{{"str", ""}},
                   HVJSON{{"str", "fd00::7"}}}) {
    items.push_back(v);
  }
  gateway_->SetScript(
      hv_json_dump(HVJSON{{"replies", {{"0x01000002", {{"result", 0}, {"tlv", items}}}}}}));

  // Routed addresses that overlap the fixed bypass list partly, and resolvers and a bypass
  // table both inside and outside them.
  const std::vector<std::string> filter4 = {"10.0.0.0/8", "16.0.0.0/7",  "127.0.0.0/16",
                                            "8.8.0.0/16", "224.0.0.0/3", "100.64.0.0/10"};
  // Each CIDR is split at its slash, so the session's filter and the oracle's filter4 come from
  // the same strings.
  auto filter = std::make_shared<HV_SESSION_TABLES>();
  for (const auto& c : filter4) {
    const size_t slash = c.find('/');
    filter->v4.AddPrefixText(c.substr(0, slash).c_str(), std::stoi(c.substr(slash + 1)));
  }
  session_.NC().SetFilter(filter);
  session_.SetResolvers({"10.2.2.2", "192.0.2.53", "fd00::2"});
  auto bypass = std::make_shared<HV_SESSION_TABLES>();
  bypass->v4.AddRangeText("100.64.8.0", "100.64.9.255");
  bypass->v4.AddRangeText("203.0.113.0", "203.0.113.255");
  session_.SetBypass(bypass);

  HVJSON d = Handshake();
  // Everything that must bypass the tunnel besides the fixed list: the gateway, the system's
  // resolvers that are literals, and the session's bypass table.
  HVJSON excluded = HVJSON::array(
      {HVJSON::array({"127.0.0.1", "127.0.0.1"}), HVJSON::array({"10.2.2.2", "10.2.2.2"}),
       HVJSON::array({"192.0.2.53", "192.0.2.53"}), HVJSON::array({"100.64.8.0", "100.64.9.255"}),
       HVJSON::array({"203.0.113.0", "203.0.113.255"})});
  // The default bypass list is passed as text; the oracle splits it on commas and "a-b", and skips
  // entries that contain ':'.
  HVJSON oracle_in = {{"routes", routes},
                      {"filter4", filter4},
                      {"dns4", {"10.1.1.1", "198.18.0.53"}},
                      {"bypass", kHVTunnelBypassDefault},
                      {"excluded4", excluded}};
  std::string py_out;
  // Python's standard error is discarded, so when parsing fails the line after this call shows its
  // standard output instead.
  ASSERT_EQ(hvtest::Run({"python3", "-c", kRouteOracle}, &py_out, hvtest::Stderr::kDiscard,
                        hv_json_dump(oracle_in)),
            0);
  HVJSON expected = hv_test_parse(py_out);
  ASSERT_TRUE(expected.is_object()) << py_out;
  EXPECT_EQ(StringItems(d, "route_assign4"), StringItems(expected, "assign4"));
  EXPECT_EQ(StringItems(d, "route_assign6"), std::vector<std::string>{"fd00::/8"});
  EXPECT_EQ(StringItems(d, "route_includes4"), StringItems(expected, "includes4"));
  EXPECT_EQ(StringItems(d, "route_excludes4"), StringItems(expected, "excludes4"));
  // Without this check, two empty lists would pass the comparison above.
  EXPECT_FALSE(StringItems(d, "route_excludes4").empty());
  EXPECT_EQ(hv_json_get_str(d, "vpn_ip4"), "127.0.0.1");
  EXPECT_EQ(hv_json_get_str(d, "vpn_port"), std::to_string(gateway_->Port()));
}

TEST_F(TunnelIntegration, ShortFramesAndAbsurdCountsEndCleanly) {
  struct Case {
    const char* reply;
    const char* ip;
    std::vector<std::string> dns;
    std::vector<std::string> routes4;
    const char* route_opt;
    const char* route_auto;
  };
  const Case cases[] = {
      {"tunnel_address_only", "10.200.0.8", {}, {}, "0", "0"},
      {"tunnel_huge_count", "10.200.0.9", {"10.1.1.1", "10.1.1.3"}, {}, "0", "0"},
      {"tunnel_truncated", "10.200.0.10", {}, {"10.0.0.0/0"}, "0", "0"},
      {"tunnel_route_auto", "10.200.0.7", {"10.1.1.1", "fd00::53"}, {}, "4294967295", "1"},
      {"tunnel_split",
       "10.200.0.7",
       {"10.1.1.1", "fd00::53"},
       {"10.0.0.0/8", "172.16.0.0/12"},
       "0",
       "0"},
  };
  for (const Case& c : cases) {
    // Here each case names a canned reply in the gateway rather than spelling out its TLV items.
    gateway_->SetScript(std::string(R"({"replies": {"0x01000002": ")") + c.reply + "\"}}");
    HVJSON d = Handshake();
    EXPECT_EQ(hv_json_get_str(d, "ip"), c.ip) << c.reply;
    EXPECT_EQ(StringItems(d, "dns"), c.dns) << c.reply;
    EXPECT_EQ(StringItems(d, "route_assign4"), c.routes4) << c.reply;
    EXPECT_EQ(hv_json_get_str(d, "route_opt"), c.route_opt) << c.reply;
    EXPECT_EQ(hv_json_get_str(d, "route_auto"), c.route_auto) << c.reply;
  }
  // A gateway error is reported before any body is read.
  gateway_->SetScript(R"({"replies": {"0x01000002": {"result": 33555460}}})");
  // A fresh context without a peer and a request without a ticket are enough, because the error
  // code is checked before any body is read.
  HVTestTapCtx t(HV_MSG_NC_TUNNEL);
  HVDriverReply r = hv_gateway_driver_send(t, nullptr, R"({"username": "bob"})");
  EXPECT_EQ(r.code, 33555460);
  // The envelope must still carry "data", as an empty object; a missing member would dereference
  // null.
  EXPECT_EQ(hv_json_dump(*hv_json_find(hv_test_parse(r.envelope), "data")), "{}");
}

}  // namespace
