// Our codec against the independent test gateway over TLS: frames we write decode there, frames
// it writes decode here, for every fault it injects; its session ticket; the local fingerprint
// check against the openssl command line; the session renew.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/gateway/hv_gateway_driver.h"
#include "tests/gateway/hv_test_gateway.h"

namespace {

// One gateway process serves the whole suite; each test rewrites its script and clears records and
// sessions in SetUp, so results depend only on that test's requests.
class GatewayIntegration : public testing::Test {
 protected:
  // TLS set-up comes first, then the gateway, whose certificate folder must exist before the
  // fingerprint can be read.
  static void SetUpTestSuite() {
    hv_ssl_init();
    gateway_ = std::make_unique<HVTestGateway>();
    ASSERT_TRUE(gateway_->Start()) << gateway_->Error();
    // The gateway's certificate is pinned, as a user pins a gateway outside the system CAs.
    fingerprint_ = HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
    // openssl prints SHA-1 as 20 bytes of two hex digits joined by 19 colons: 40 + 19 = 59
    // characters.
    ASSERT_EQ(fingerprint_.size(), 59u);
    // The pin is stored for this host and port; a null return fails the suite set-up.
    ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", gateway_->Port(), fingerprint_.c_str(), "sha1"),
              nullptr);
  }
  // Destroying the gateway stops its process and removes its run folder.
  static void TearDownTestSuite() {
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    gateway_.reset();
  }
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    // Error texts below are compared in English.
    HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
    // Writing a script also truncates the records, so Records sees only this test's frames.
    gateway_->SetScript("{}");
    gateway_->ResetSessions();  // every test starts without sessions on the gateway
  }
  // Tests point g_hv_session at a session on their own stack; clearing it keeps later tests from
  // reaching a destroyed object.
  void TearDown() override { g_hv_session = nullptr; }

  // Transport members that point a request at the test gateway.
  static std::string Target(const std::string& more = "") {
    // Members from more come after these, so a test that repeats one (vpn_timeout_data, vpn_sni)
    // relies on the later duplicate being read.
    return R"("vpn_host": "127.0.0.1", "vpn_sni": "gateway.test", "vpn_timeout_data": 5, "vpn_port": )" +
           std::to_string(gateway_->Port()) + (more.empty() ? "" : ", " + more);
  }
  // Without t a local context is used and freed on return; the reply holds its own copies of
  // envelope and frame.
  static HVDriverReply Send(const char* name, const std::string& members,
                            HVTestTapCtx* t = nullptr) {
    HVTestTapCtx local;
    return hv_gateway_driver_send(t != nullptr ? *t : local, name, "{" + Target(members) + "}");
  }
  // An envelope without "data" gives a default HVJSON, not an empty object.
  static HVJSON Data(const HVDriverReply& r) {
    HVJSON env = hv_test_parse(r.envelope);
    const HVJSON* data = hv_json_find(env, "data");
    return data != nullptr ? *data : HVJSON();
  }

  static std::unique_ptr<HVTestGateway> gateway_;
  static std::string fingerprint_;
  // Per test: installs the pass-through modules before the body and removes them after.
  HVTestModulesScope modules_;
};

std::unique_ptr<HVTestGateway> GatewayIntegration::gateway_;
std::string GatewayIntegration::fingerprint_;

// One request per encoding path: JSON with non-ASCII text and escaped quotes, a 100000-byte orvkey
// JSON, a binary single-login and an NC tunnel TLV.
TEST_F(GatewayIntegration, OurFramesDecodeInTheGateway) {
  const std::string ticket(64, 'a');
  const std::string big(100000, 'b');
  ASSERT_TRUE(Send("sac_get_portal", R"("Lang": "zh", "Text": "中文 \"quoted\"")").sent);
  ASSERT_TRUE(Send("orvkey_backup_upload", R"("Blob": ")" + big + "\"").sent);
  HVSession session;
  session.SetVpnServer("127.0.0.1", gateway_->Port(), "gateway.test");
  g_hv_session = &session;  // binary requests go to the session's gateway
  // The pass-through builder drops "ticket" from JSON, yet frame 2 is binary with the ticket as
  // its body hex.
  ASSERT_TRUE(Send("sac_single_login", R"("ticket": ")" + ticket + "\"").sent);
  HVTestTapCtx nc(HV_MSG_NC_TUNNEL);
  // A null name keeps the constructor's tag; with no vpn_ members the request reaches the
  // session's gateway.
  hv_gateway_driver_send(nc, nullptr, R"({"username": "bob", "ticket": ")" + ticket + "\"}");

  auto frames = gateway_->Records("frame");
  // Exactly four: records were cleared in SetUp and each request sends one frame.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(hv_json_get_str(frames[0], "tag"), "0x02000202");
  EXPECT_EQ(hv_json_get_str(frames[0], "kind"), "json");
  EXPECT_EQ(hv_json_dump(*hv_json_find(frames[0], "json")),
            R"({"Lang": "zh", "Text": "中文 \"quoted\""})");
  EXPECT_TRUE(hv_json_get_bool(frames[0], "pad_ok"));
  EXPECT_EQ(hv_json_get_int(frames[0], "trailing", -1), 0);

  EXPECT_EQ(hv_json_get_str(frames[1], "tag"), "0x11000005");
  EXPECT_EQ(hv_json_get_str(*hv_json_find(frames[1], "json"), "Blob"), big);
  EXPECT_TRUE(hv_json_get_bool(frames[1], "pad_ok"));

  EXPECT_EQ(hv_json_get_str(frames[2], "kind"), "binary");
  EXPECT_EQ(hv_json_get_str(frames[2], "body_hex"), std::string(64, 'a'));

  EXPECT_EQ(hv_json_get_str(frames[3], "tag"), "0x01000002");
  // ticket, then the text "bob" and the number 1 that the stand-in module puts.
  EXPECT_EQ(hv_json_get_str(frames[3], "body_hex"), ticket + "00000003626f620000000001");

  auto tls = gateway_->Records("tls");
  ASSERT_FALSE(tls.empty());
  EXPECT_EQ(hv_json_get_str(tls[0], "sni"), "gateway.test");
  EXPECT_EQ(hv_json_get_str(tls[0], "version"), "TLSv1.2");
}

// The reverse path: the script makes the gateway answer userdata with JSON and the NC tunnel with
// TLV, and the parse must turn each into data.
TEST_F(GatewayIntegration, GatewayFramesDecodeInOurs) {
  gateway_->SetScript(R"({"replies": {
      "0x02000205": {"result": 0, "json": {"Name": "用户", "List": [1, "two"]}},
      "0x01000002": {"result": 0, "tlv": [{"str": "10.9.8.7"}, {"u32": 4294967295}]}}})");
  HVDriverReply r = Send("sac_get_userdata", "");
  EXPECT_EQ(r.code, 0);
  // The expected text has keys sorted, unlike the script, so the dump orders members by key.
  EXPECT_EQ(hv_json_dump(Data(r)), R"({"List": [1, "two"], "Name": "用户"})");
  HVJSON env = hv_test_parse(r.envelope);
  // The envelope echoes the target stored by SetTarget, with the port as a decimal string.
  EXPECT_EQ(hv_json_get_str(env, "vpn_port"), std::to_string(gateway_->Port()));
  EXPECT_EQ(hv_json_get_str(env, "vpn_sni"), "gateway.test");
  EXPECT_EQ(hv_json_get_str(env, "vpn_host"), "127.0.0.1");
  EXPECT_EQ(hv_json_find(env, "vpn_ip"), nullptr);  // a literal is never in the cache

  HVSession session;
  session.SetVpnServer("127.0.0.1", gateway_->Port(), "gateway.test");
  g_hv_session = &session;
  HVTestTapCtx nc(HV_MSG_NC_TUNNEL);
  // No Target() here, so the data timeout is set on the context directly.
  nc->timeout_data = 5;
  r = hv_gateway_driver_send(nc, nullptr, "{}");
  EXPECT_EQ(r.code, 0);
  // 4294967295, the largest 32-bit unsigned value, must come back unchanged, not as -1.
  EXPECT_EQ(hv_json_dump(Data(r)), R"({"number": 4294967295, "text": "10.9.8.7"})");
}

// Each injected fault with the code and data the envelope must still carry.
TEST_F(GatewayIntegration, FaultsBecomeEnvelopes) {
  struct Case {
    const char* fault;
    int code;
    const char* data;
  } cases[] = {
      {"bit31", 0, R"({"K": 1})"},
      {"wrong_tag", 0x0F000010, "{}"},
      {"mlen3", 0x0FFFFFFF, "{}"},
      {"mlen_big", 0x0FFFFFFF, "{}"},
      {"short12", 0, "{}"},
      {"text_overrun", 0, "{}"},
      {"not_json", 0, "{}"},
      {"not_utf8", 0, "{\"Msg\": \"\xff\xfe\xc3\"}"},
      {"split", 0, R"({"K": 1})"},
      {"close", 0x0FFFFFFF, "{}"},
      {"close_mid", 0x0FFFFFFF, "{}"},
  };
  // Each SetScript clears the records, so iterations do not see each other's frames.
  for (const auto& c : cases) {
    gateway_->SetScript(std::string(R"({"replies": {"0x02000202": {"result": 0, "json": {"K": 1},
        "pieces": 5, "pause_ms": 10, "fault": ")") +
                        c.fault + "\"}}}");
    HVDriverReply r = Send("sac_get_portal", "");
    EXPECT_EQ(r.code, c.code) << c.fault;
    HVJSON env = hv_test_parse(r.envelope);
    // errcode is the decimal form of the code, e.g. 0x0FFFFFFF gives 268435455.
    EXPECT_EQ(hv_json_get_str(env, "errcode"), std::to_string(c.code)) << c.fault;
    EXPECT_EQ(hv_json_dump(Data(r)), c.data) << c.fault;
  }
  // A gateway that stalls runs into the data time-out.
  gateway_->SetScript(R"({"replies": {"0x02000202": {"fault": "stall", "stall_ms": 10000}}})");
  // With a 1-second receive limit the read comes back short, and ReadReply returns the local
  // network-error frame.
  HVDriverReply r = Send("sac_get_portal", R"("vpn_timeout_data": 1)");
  EXPECT_EQ(r.code, 0x0FFFFFFF);
  EXPECT_EQ(hv_json_get_str(hv_test_parse(r.envelope), "errmsg"), "Network Error");
}

// After sac_auth issues a ticket, the gateway refuses requests without it, accepts them with it,
// and refuses them again once the script expires the session.
TEST_F(GatewayIntegration, SessionTicketIsRequiredOnceIssuedAndExpires) {
  gateway_->SetScript(R"({"replies": {"0x02000203": {"result": 0, "json": {"UserID": 9}}}})");
  HVDriverReply auth = Send("sac_auth", R"("UserName": "u")");
  ASSERT_EQ(auth.code, 0);
  const std::string ticket = hv_json_get_str(Data(auth), "Ticket");
  ASSERT_EQ(ticket.size(), 64u);

  HVDriverReply r = Send("sac_get_userdata", "");
  EXPECT_EQ(r.code, 0x02000404);
  EXPECT_EQ(hv_json_get_str(hv_test_parse(r.envelope), "errmsg"),
            "Invalid user (User Not Exist or Session Invalid)");
  r = Send("sac_get_userdata", R"("ticket": ")" + ticket + "\"");
  EXPECT_EQ(r.code, 0);
  gateway_->SetScript(R"({"session": {"expired": true}})");
  r = Send("sac_get_userdata", R"("ticket": ")" + ticket + "\"");
  EXPECT_EQ(r.code, 0x02000404);

  // The renew goes to the session's gateway as "sac_auth" with the kept text, whatever the
  // request names, and its reply is read as a "sac_auth" reply.
  gateway_->SetScript("{}");
  HVSession session;
  session.SetVpnServer("127.0.0.1", gateway_->Port(), "gateway.test");
  // 9 is the UserID of the earlier sac_auth reply.
  session.SetUid(9);
  session.SetRenewText(R"({"AuthID": 1, "Renew": 1, "Ticket": ")" + ticket +
                       R"(", "proto_version": "2"})");
  g_hv_session = &session;
  HVTestTapCtx t;
  // The named address and port are ignored: code 0 below shows the connection went to the
  // session's gateway.
  r = hv_gateway_driver_send(t, "hv_vpn_session_renew",
                             R"({"vpn_host": "192.0.2.1", "vpn_port": 1})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(hv_json_get_str(Data(r), "Ticket").size(), 64u);
  auto frames = gateway_->Records("frame");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(hv_json_get_str(frames[0], "tag"), "0x02000203");
  EXPECT_EQ(hv_json_get_int(*hv_json_find(frames[0], "json"), "Renew"), 1);
}

// The pin check runs in the driver against the live peer certificate and sends no frame.
TEST_F(GatewayIntegration, FingerprintCheckAgainstTheOpensslCommandLine) {
  const std::string alt = HVTestGateway::OpensslFingerprint(gateway_->CertPath("alt.pem"));
  ASSERT_EQ(alt.size(), 59u);
  // Equal fingerprints would make the mismatch case prove nothing.
  ASSERT_NE(alt, fingerprint_);
  HVDriverReply r = Send("hv_ssl_fingerprint_check", R"("fingerprint": ")" + fingerprint_ + "\"");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(hv_json_get_str(hv_test_parse(r.envelope), "errcode"), "0");
  r = Send("hv_ssl_fingerprint_check", R"("fingerprint": ")" + alt + "\"");
  EXPECT_EQ(r.code, 0x0FFFFFFF);
  EXPECT_EQ(hv_json_get_str(hv_test_parse(r.envelope), "errmsg"), "Network Error");
  EXPECT_TRUE(gateway_->Records("frame").empty());  // nothing is sent to the gateway

  // The second certificate does not pass the pin: the connection is refused.
  HVTestTapCtx t;
  // vpn_sni repeated after Target() selects the second certificate, which fails the pin stored for
  // this host and port.
  r = hv_gateway_driver_send(t, "sac_get_portal",
                             "{" + Target() + R"(, "vpn_sni": "alt.gateway.test"})");
  // The link never opened, so the fixed network-error envelope came back without a parse.
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.code, 0x0FFFFFFF);
}

}  // namespace
