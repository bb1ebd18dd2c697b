#include "tests/engine/gateway_fixture.h"

#include <gtest/gtest.h>

#include "core/gateway/hv_sslvpn_error.h"
#include "core/security/hv_ssl_context.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {

std::unique_ptr<HVTestGateway> GatewayCore::gateway_;

HVJSON Parse(const std::string& text) {
  HVJSON out;
  std::string error;
  // The error text is ignored; the caller gets whatever out holds after the attempt.
  hv_json_parse_text(out, text, error);
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, so byte 0xAB becomes "ab".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

HVJSON FirstFrame(const HVJSON& report) {
  const HVJSON& frames = hv_json_get_arr(report, "frames");
  if (frames.empty() || !frames[0].is_string()) return HVJSON();
  return Parse(frames[0].get_ref<const std::string&>());
}

void GatewayCore::SetUpTestSuite() {
  hv_ssl_init();
  gateway_ = std::make_unique<HVTestGateway>();
  ASSERT_TRUE(gateway_->Start()) << gateway_->Error();
  Pin();
}

void GatewayCore::TearDownTestSuite() {
  hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
  gateway_.reset();
}

void GatewayCore::Pin() {
  const std::string fingerprint =
      HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
  ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", gateway_->Port(), fingerprint.c_str(), "sha1"),
            nullptr);
}

void GatewayCore::SetUp() {
  ASSERT_NE(gateway_, nullptr);
  HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
  gateway_->SetScript("{}");
  // The gateway is reset before CoreThread::SetUp, so the core starts against an empty script.
  gateway_->ResetSessions();
  CoreThread::SetUp();
}

std::string GatewayCore::Target(const std::string& more) {
  return R"("vpn_host": "127.0.0.1", "vpn_sni": "gateway.test", "vpn_timeout_data": 5, )"
         R"("vpn_port": )" +
         std::to_string(gateway_->Port()) + (more.empty() ? "" : ", " + more);
}

HVJSON GatewayCore::Ask(const std::string& plan_members) {
  // Everything up to and including the first '{' is replaced by a prefix holding the port, so
  // {"a": 1} becomes {"port": P, "a": 1}.
  const std::string plan = "{\"port\": " + std::to_string(port_) + ", " +
                           plan_members.substr(plan_members.find('{') + 1);
  const ProcessResult run =
      RunProcess({"python3", std::string(HV_SOURCE_DIR) + "/tests/engine/clients/core_client.py"},
                 plan, Stderr::kCapture);
  // A failing client is reported without stopping the test, and its output is still parsed.
  EXPECT_EQ(run.status, 0) << run.err;
  return Parse(run.out);
}

HVJSON GatewayCore::AskPmsg(const std::string& name, const std::string& json, int pieces) {
  HVJSONObject plan;
  HVJSONArray pmsg{HVJSON(name), HVJSON(json)};
  HVJSONObject step;
  step["pmsg"] = pmsg;
  plan["send"] = HVJSONArray{HVJSON(step)};
  plan["pieces"] = pieces;
  plan["frames"] = 1;
  plan["timeout_ms"] = 8000;
  return Ask(hv_json_dump(HVJSON(plan)));
}

}  // namespace hvtest
