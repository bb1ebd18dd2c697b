// A login with a password, an SMS code, a carried password, the session ticket and an access
// token against the test gateway, a web page's JSON-RPC call with a PIN, a one-time code and a
// TOTP seed, and a TOTP from that seed: afterwards "vpncore.log" holds none of these values, nor
// any 8-character piece of one.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/msg/hv_vpn_msg_modules.h"
#include "core/login/hv_orvkey_module.h"
#include "core/net/hv_jsonrpc_server.h"
#include "core/runtime/hv_log.h"
#include "core/security/hv_ssl_context.h"
#include "tests/gateway/hv_gateway_driver.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/gateway/module_test_util.h"
#include "tests/net/http_test_peer.h"

namespace {

// Every 8-character piece of text (the whole text when it is shorter).
std::vector<std::string> Pieces(const std::string& text) {
  // Returns the text whole when it has 8 characters or fewer. Otherwise it slides an 8-wide window
  // one character at a time, giving size minus 7 pieces. For example, the 9-digit code "975318642"
  // yields "97531864" and "75318642", while the 6-digit otp yields only itself.
  if (text.size() <= 8) return {text};
  std::vector<std::string> pieces;
  // The bound is written as i + 8 <= size rather than i <= size - 8, which also keeps the
  // arithmetic from going below zero on unsigned sizes.
  for (size_t i = 0; i + 8 <= text.size(); ++i) pieces.push_back(text.substr(i, 8));
  return pieces;
}

// Each test gets its own temporary directory, its own log file in it and its own gateway, so the
// log read at the end holds only that test's lines.
class LogSecretsIntegration : public testing::Test {
 protected:
  void SetUp() override {
    hv_ssl_init();
    hv_vpn_msg_set_modules(nullptr);
    char tmpl[] = "/tmp/hv_log_secrets.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The logger is cleared and reset before being pointed at this test's "vpncore.log", so lines
    // from earlier setup never count as part of this test's log.
    HVLogging::Init(nullptr);
    HVLogging::Instance()->ResetForTesting();
    HVLogging::Init((dir_ + "/vpncore.log").c_str());
    gateway_ = std::make_unique<HVTestGateway>();
    ASSERT_TRUE(gateway_->Start()) << gateway_->Error();
    const std::string fp = HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
    ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", gateway_->Port(), fp.c_str(), "sha1"), nullptr);
  }
  void TearDown() override {
    // Replaces the pin with empty values before the gateway is destroyed and its log directory is
    // removed.
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    gateway_.reset();
    HVLogging::Instance()->ResetForTesting();
    hvtest::RunQuiet({"rm", "-rf", dir_});
  }
  // Wraps members in an object after the gateway's host, SNI, data timeout and port. Members must
  // be JSON members without braces and without a leading comma. For example, "auth_id": 1 becomes
  // {..., "vpn_port": <port>, "auth_id": 1}.
  HVDriverReply Send(const char* name, const std::string& members) {
    HVTestTapCtx t;
    return hv_gateway_driver_send(
        t, name,
        R"({"vpn_host": "127.0.0.1", "vpn_sni": "gateway.test", "vpn_timeout_data": 5, "vpn_port": )" +
            std::to_string(gateway_->Port()) + ", " + members + "}");
  }

  std::string dir_;
  std::unique_ptr<HVTestGateway> gateway_;
};

TEST_F(LogSecretsIntegration, NoSecretReachesTheLogFile) {
  const std::string password = "Pw-Log-Secret-4711";
  const std::string code = "975318642";
  const std::string carried = "Carried-Log-Secret-8";
  const std::string token = "AccTok-" + std::string("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  // The scripted reply chains a second factor and carries a password, a user name and the access
  // token, so these values pass through the client's reply parsing and its log lines.
  gateway_->SetScript(
      R"({"replies": {"0x02000203": {"result": 0, "json": {"UserID": 1001, )"
      R"("ThisUserName": "alice", "AuthNextFlag": 1, "AuthID": 3, "SubAuthID": 31, )"
      R"("SubAuthType": 9, "SMSAuthFlag": 1, "AuthTransFlag": 2, )"
      R"("TransUserName": "alice", "TransPassword": ")" +
      carried + R"(", "access_token": ")" + token + R"("}}}})");

  HVDriverReply auth = Send("sac_auth", R"("auth_id": 1, "auth_sub_id": 11, "auth_sub_type": 0, )"
                                        R"("username": "alice", "password": ")" +
                                            password + "\"");
  ASSERT_EQ(auth.code, 0) << auth.envelope;
  HVJSON data = hv_test_parse(auth.envelope)["data"];
  const std::string ticket = hv_json_get_str(data, "ticket");
  // The ticket is itself treated as a secret below, and its 64 characters give 57 pieces to look
  // for.
  ASSERT_EQ(ticket.size(), 64u);
  EXPECT_EQ(hv_json_get_str(data["extra"], "access_token"), token);
  const std::string login_json = hv_json_get_str(data, "login_json");
  ASSERT_FALSE(login_json.empty());
  HVDriverReply sub = Send("sac_auth_sub", R"("auth_id": 3, "auth_sub_id": 31, )"
                                           R"("auth_sub_type": 9, "username": "alice", )"
                                           R"("verify_code": ")" +
                                               code + R"(", "ticket": ")" + ticket + "\"");
  ASSERT_EQ(sub.code, 0) << sub.envelope;

  // A web page logs in through the local service with the other factors.
  const std::string pin = "86420135";
  const std::string otp = "314159";
  const std::string seed = "JBSWY3DPEHPK3PXPJBSWY3DP";
  // The handler answers every method with 0, since only what the server logs on receiving the call
  // matters here.
  HVJsonRpcServer server("/api/v1/vpnservice", 0, 0, 0);
  server.method_handler = [](const std::string&, const HVJSON&, HVJSONObject&, HVJSONObject&) {
    return 0;
  };
  server.Start();
  // Connecting before the server reports a nonzero port and a running state would race its start.
  ASSERT_TRUE(hvtest::WaitFor([&] { return server.port != 0 && server.IsRunning(); }));
  // Every secret, including the ticket, token and login_json from the gateway exchange, is placed
  // in the params of one call, so the server's receive log line would contain all of them if it
  // logged params as they arrive.
  const std::string call =
      R"({"jsonrpc": "2.0", "method": "login", "id": 1, "params": {"user": "alice", "pwd": ")" +
      password + R"(", "pin": ")" + pin + R"(", "otp": ")" + otp +
      R"(", "otp_uri": "otpauth://totp/corp:alice?secret=)" + seed + R"(", "ticket": ")" + ticket +
      R"(", "token": ")" + token + R"(", "login_json": ")" + login_json + "\"}}";
  const std::string reply = hvtest::Exchange(
      server.port,
      "POST /api/v1/vpnservice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Length: " +
          std::to_string(call.size()) + "\r\n\r\n" + call);
  // rfind with position 0 matches only at the start, so this checks that the reply begins with the
  // 200 status line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  server.Stop();

  HVOrvKeyModule module(nullptr);
  HVJSONObject totp;
  EXPECT_EQ(module.ExecuteNamed(
                "token_generate_totp",
                hv_test_parse(R"({"otp_uri": "otpauth://totp/x?secret=)" + seed + "\"}"), totp),
            0);

  // Flushes before reading so that buffered lines are in the file.
  HVLogging::Flush(0);
  const std::string log = hvtest::ReadFile(dir_ + "/vpncore.log");
  // These two lines must be present, so an empty or missing log cannot pass the secret checks that
  // follow.
  ASSERT_NE(log.find("[jsonrpc] Received calling"), std::string::npos);
  ASSERT_NE(log.find("Parsing auth-server"), std::string::npos);
  // Checking every 8-character piece also catches a secret that was logged only partly, such as a
  // cut-off prefix or suffix.
  for (const std::string& secret :
       {password, code, carried, token, ticket, pin, otp, seed, login_json}) {
    for (const std::string& piece : Pieces(secret)) {
      EXPECT_EQ(log.find(piece), std::string::npos) << "'" << piece << "' of " << secret;
    }
  }
}

}  // namespace
