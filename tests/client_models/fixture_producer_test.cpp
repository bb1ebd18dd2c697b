// The fixtures come from a real producer: the gateway library's reply parsers, fed by the test
// gateway over TLS with the scripted replies of fixtures/gateway_replies.json. This test checks
// that the committed fixtures are still what the producer builds; with
// HV_MODELS_WRITE_FIXTURES=1 it writes them instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/engine/msg/hv_vpn_msg_modules.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/security/hv_ssl_context.h"
#include "tests/client_models/model_fixtures.h"
#include "tests/gateway/hv_gateway_driver.h"
#include "tests/gateway/hv_test_gateway.h"

namespace {

// "login_json" carries the request, which names the run's gateway port: the fixture holds a
// fixed stand-in.
constexpr const char* kLoginJsonStandIn = "eyJyZXF1ZXN0IjogImZpeHR1cmUifQ==";

class ModelFixturesIntegration : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    hv_ssl_init();
    gateway_ = std::make_unique<HVTestGateway>();
    ASSERT_TRUE(gateway_->Start()) << gateway_->Error();
    const std::string fp = HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
    // 59 characters is a SHA-1 fingerprint written as 20 hex pairs joined by 19 colons.
    ASSERT_EQ(fp.size(), 59u);
    ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", gateway_->Port(), fp.c_str(), "sha1"), nullptr);
  }
  static void TearDownTestSuite() {
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    gateway_.reset();
  }
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    // Each test clears the message modules and selects English error texts, so replies do not
    // depend on settings left by an earlier test.
    hv_vpn_msg_set_modules(nullptr);
    HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
  }

  // The "data" of one message's reply.
  static HVJSON Data(const char* name, const std::string& members, int want_code = 0) {
    // The connection members point the driver at the suite's gateway, and the caller's members are
    // appended after them. The reply must be sent and carry want_code. The envelope's data member
    // is returned.
    HVTestTapCtx ctx;
    const HVDriverReply reply = hv_gateway_driver_send(
        ctx, name,
        R"({"vpn_host": "127.0.0.1", "vpn_sni": "gateway.test", "vpn_timeout_data": 5, "vpn_port": )" +
            std::to_string(gateway_->Port()) + (members.empty() ? "" : ", " + members) + "}");
    EXPECT_TRUE(reply.sent) << name;
    EXPECT_EQ(reply.code, want_code) << name << ": " << reply.envelope;
    HVJSON data = hvmodels::Parse(reply.envelope)["data"];
    // Replies whose data is not an object, or has no login_json, are returned unchanged.
    if (data.is_object() && data.contains("login_json")) data["login_json"] = kLoginJsonStandIn;
    return data;
  }

  static std::unique_ptr<HVTestGateway> gateway_;
};

// The gateway lives from SetUpTestSuite to TearDownTestSuite.
std::unique_ptr<HVTestGateway> ModelFixturesIntegration::gateway_;

TEST_F(ModelFixturesIntegration, CommittedFixturesAreWhatTheGatewayLibraryBuilds) {
  // The script is loaded and sessions reset before any message is sent. The two sac_auth calls
  // send the same login but expect different codes, so the script's replies depend on the order of
  // the calls.
  gateway_->SetScript(hvtest::ReadFile(hvmodels::FixturePath("gateway_replies.json")));
  gateway_->ResetSessions();
  const std::string login =
      R"("auth_id": 1, "auth_sub_id": 11, "auth_sub_type": 0, "username": "alice", "password": "Secret-1")";
  const std::pair<const char*, HVJSON> produced[] = {
      {"portal.json", Data("sac_get_portal", R"("client_version": "2.6.3")")},
      {"auth_next.json", Data("sac_auth", login)},
      {"auth_failed.json", Data("sac_auth", login, 0x020004C8)},
      {"auth_last.json",
       Data("sac_auth_sub", R"("auth_id": 3, "auth_sub_id": 31, "auth_sub_type": 9, )"
                            R"("username": "alice", "verify_code": "246810")")},
      {"userdata.json", Data("sac_get_userdata", R"("hostbinds": "AA-BB-CC-DD-EE-FF")")},
  };
  // Only the variable's presence is checked, so any value, even an empty one, switches to writing.
  const bool write = std::getenv("HV_MODELS_WRITE_FIXTURES") != nullptr;
  for (const auto& [name, data] : produced) {
    ASSERT_TRUE(data.is_object()) << name;
    if (write) {
      ASSERT_TRUE(
          hvtest::WriteFile(hvmodels::FixturePath(name),
                            data.dump(2, ' ', false, HVJSON::error_handler_t::replace) + "\n"));
      // In write mode nothing is compared.
      continue;
    }
    EXPECT_EQ(hvmodels::LoadFixture(name), data)
        << name << " differs from what the gateway library builds now; rerun with "
        << "HV_MODELS_WRITE_FIXTURES=1 and review the change";
  }
}

}  // namespace
