// The identity application's messages against the independent test gateway: what the gateway
// decodes from our requests and what we make of its replies; the certificate login with a
// PKCS#12 file and with the test token, against a gateway that requires a client certificate.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/login/hv_orvkey_module.h"
#include "core/runtime/hv_codec.h"
#include "core/security/hv_ssl_context.h"
#include "tests/gateway/hv_gateway_driver.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/support/hv_test_process.h"

#include "tests/security/smart_key_fixture.h"

namespace {

// Encodes raw file bytes, such as the PKCS#12 file, for the JSON requests.
std::string Base64(const std::string& bytes) {
  HVByteBuffer out;
  hv_base64_encode(out, bytes.data(), bytes.size());
  return std::string(out.CStr(), out.Length());
}

// One test gateway per client-certificate mode, its certificate pinned.
std::unique_ptr<HVTestGateway> StartGateway(const char* client_cert) {
  // Initialises the SSL library before any context is made. If the gateway fails to start, a
  // non-fatal failure is recorded and nullptr is returned, and the fixtures' SetUp then stops on
  // that.
  hv_ssl_init();
  auto gw = std::make_unique<HVTestGateway>(client_cert);
  if (!gw->Start()) {
    ADD_FAILURE() << gw->Error();
    return nullptr;
  }
  std::string fp = HVTestGateway::OpensslFingerprint(gw->CertPath("server.pem"));
  EXPECT_NE(hv_ssl_fingerprint_put("127.0.0.1", gw->Port(), fp.c_str(), "sha1"), nullptr);
  return gw;
}

// Builds a request with fixed host, SNI and 5-second data timeout, and the gateway's port. When
// more is given, it is appended after a comma, e.g. `"username": "bob"` ends up as the last
// member.
std::string Target(const HVTestGateway& gw, const std::string& more) {
  return R"({"vpn_host": "127.0.0.1", "vpn_sni": "gateway.test", "vpn_timeout_data": 5, "vpn_port": )" +
         std::to_string(gw.Port()) + (more.empty() ? "" : ", " + more) + "}";
}

// Returns the envelope's "data" member, or a null JSON when there is none, so lookups on it just
// miss.
HVJSON Data(const HVDriverReply& r) {
  HVJSON env = hv_test_parse(r.envelope);
  const HVJSON* data = hv_json_find(env, "data");
  return data != nullptr ? *data : HVJSON();
}

// The JSON body of the last frame the gateway decoded.
HVJSON LastRequest(const HVTestGateway& gw) {
  // The gateway's records of the frames it decoded. Only the newest one's "json" is used.
  auto frames = gw.Records("frame");
  if (frames.empty()) return HVJSON();
  const HVJSON* json = hv_json_find(frames.back(), "json");
  return json != nullptr ? *json : HVJSON();
}

// All tests here share one gateway that asks for no client certificate. SetUp resets its script to
// "{}" and drops sessions, so each test starts from the defaults.
class OrvKeyGatewayIntegration : public testing::Test {
 protected:
  static void SetUpTestSuite() { gateway_ = StartGateway("none"); }
  static void TearDownTestSuite() { gateway_.reset(); }
  void SetUp() override {
    ASSERT_NE(gateway_, nullptr);
    gateway_->SetScript("{}");
    gateway_->ResetSessions();
  }
  static std::unique_ptr<HVTestGateway> gateway_;
};
std::unique_ptr<HVTestGateway> OrvKeyGatewayIntegration::gateway_;

TEST_F(OrvKeyGatewayIntegration, EveryMessageBothWays) {
  struct Case {
    const char* name;
    const char* request;
    const char* sent_key;  // a gateway key the gateway must have decoded, and its JSON
    const char* sent;
    const char* data_key;  // a client key of the parsed reply, and its JSON
    const char* data;
  };
  // Several request fields go out under other names or forms: req_code 2 becomes login_step "2",
  // dev_feature becomes dev_attr, app_code becomes d, access_token becomes ticket, and
  // password_new becomes new_pass.
  const Case cases[] = {
      {"orvkey_login", R"("username": "bob", "password": "pw", "req_code": 2)", "login_step",
       R"("2")", "uid", R"("4242")"},
      {"sectoken_login", R"("username": "bob")", "dev_os", R"("macOS")", "otp_algo", R"("sha256")"},
      {"orvkey_get_userdata", R"("dev_feature": {"cpu": 4})", "dev_attr", R"({"cpu": 4})",
       "app_list",
       R"([{"app_android_pkgname": "", "app_android_sighash": "", "app_icon": "", "app_id": "A1", "app_ios_bundleid": "", "app_ios_scheme": "", "app_title": "Mail", "app_web_url": "https://mail.test"}])"},
      {"orvkey_get_appinfo", R"("app_code": "X9")", "d", R"("X9")", "bind_uname", R"("bob")"},
      {"orvkey_auth_app", R"("app_id": "A1", "refuse": 1)", "auth_status", "1", "verify_token",
       R"("vt")"},
      {"orvkey_backup_upload", R"("backup_data": "QUJD")", "backup_data", R"("QUJD")", "status",
       R"("0")"},
      {"orvkey_backup_download", R"("access_token": "at")", "ticket", R"("at")", "backup_data",
       R"("QkFDS1VQ")"},
      {"orvkey_refresh_token", R"("refresh_token": "r1")", "refresh_token", R"("r1")",
       "access_token", R"("access-2")"},
      {"orvkey_logout", R"("dev_id": "D7")", "dev_id", R"("D7")", "version", R"("1")"},
      {"orvkey_reset_password", R"("password_new": "n")", "new_pass", R"("n")", "message",
       R"("changed")"},
      {"orvkey_request_auth_code", R"("app_id": "A1")", "app_id", R"("A1")", "auth_code",
       R"("C-77")"},
      {"orvkey_uniq_regist", R"("app.pkgname": "pk")", "version", R"("201709")", "encrypt_key",
       R"("[base64]kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk")"},
      {"orvkey_push_respond", R"("push_id": "p1", "allows": 1)", "response", "0", "status",
       R"("0")"},
      {"orvkey_unbind_device", R"("dev_id_target": "T")", "version", R"("201803")", "message",
       R"("")"},
  };
  for (const Case& c : cases) {
    HVTestTapCtx t;
    HVDriverReply r = hv_gateway_driver_send(t, c.name, Target(*gateway_, c.request));
    ASSERT_TRUE(r.sent) << c.name;
    EXPECT_EQ(r.code, 0) << c.name << " " << r.envelope;
    HVJSON sent = LastRequest(*gateway_);
    const HVJSON* v = hv_json_find(sent, c.sent_key);
    // Values are compared as JSON dumps. "(missing)" makes an absent key show up in the failure.
    EXPECT_EQ(v != nullptr ? hv_json_dump(*v) : "(missing)", c.sent) << c.name;
    HVJSON data = Data(r);
    v = hv_json_find(data, c.data_key);
    EXPECT_EQ(v != nullptr ? hv_json_dump(*v) : "(missing)", c.data) << c.name;
  }
}

// A second gateway, this one requiring a client certificate. The smart-key fixture supplies the
// token and library setup.
class OrvKeyCertificateIntegration : public hv_smart_key_test::SmartKeyFixture {
 protected:
  static void SetUpTestSuite() { gateway_ = StartGateway("required"); }
  static void TearDownTestSuite() { gateway_.reset(); }
  void SetUp() override {
    SmartKeyFixture::SetUp();
    ASSERT_NE(gateway_, nullptr);
    gateway_->SetScript("{}");
    gateway_->ResetSessions();
  }
  static std::unique_ptr<HVTestGateway> gateway_;
};
std::unique_ptr<HVTestGateway> OrvKeyCertificateIntegration::gateway_;

TEST_F(OrvKeyCertificateIntegration, Pkcs12LoginPresentsTheCertificate) {
  const std::string p12 = Base64(hvtest::ReadFile(gateway_->CertPath("client.p12")));
  ASSERT_GT(p12.size(), 128u);

  // A wrong pass phrase stops the login before anything is sent.
  HVTestTapCtx bad;
  HVDriverReply r = hv_gateway_driver_send(
      bad, "orvkey_login",
      Target(
          *gateway_,
          R"("auth_cert_type": "p12", "auth_cert_pass": "nope", "auth_cert_sign": "twoway=yes", "auth_cert_base64": ")" +
              p12 + "\""));
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.code, HV_ERR_ORVKEY_CERTIFICATE);

  HVTestTapCtx t;
  // The short names cert_type, cert_pass, cert_sign and cert_base64 and the type "pfx" work too.
  r = hv_gateway_driver_send(
      t, "orvkey_login",
      Target(
          *gateway_,
          R"("cert_type": "pfx", "cert_pass": "test", "cert_sign": "alg=rsa&sign=yes&twoway=yes", "cert_base64": ")" +
              p12 + "\""));
  ASSERT_TRUE(r.sent);
  EXPECT_EQ(r.code, 0) << r.envelope;
  auto tls = gateway_->Records("tls");
  ASSERT_FALSE(tls.empty());
  // The gateway saw the file's certificate on the TLS connection itself.
  EXPECT_EQ(hv_json_get_str(tls.back(), "client_cert"), "hv-test-user");
  EXPECT_TRUE(hv_json_get_bool(tls.back(), "marker"));
  HVJSON sent = LastRequest(*gateway_);
  // The sign text goes out upper-cased, in both auth_cert_type and auth_cert_sign, and no password
  // is sent.
  EXPECT_EQ(hv_json_get_str(sent, "auth_cert_type"), "ALG=RSA&SIGN=YES&TWOWAY=YES");
  EXPECT_EQ(hv_json_get_str(sent, "auth_cert_base64"), p12);
  EXPECT_EQ(hv_json_get_str(sent, "auth_cert_sign"), "ALG=RSA&SIGN=YES&TWOWAY=YES");
  EXPECT_EQ(hv_json_find(sent, "password"), nullptr);
  EXPECT_EQ(hv_json_get_str(Data(r), "uid"), "4242");
}

TEST_F(OrvKeyCertificateIntegration, TokenLoginSendsTheTokensCertificateAndSignature) {
  namespace fx = hv_smart_key_test;
  // The mock SKF library must already be built. MakeKey("sm2") creates the key whose certificate
  // the token holds.
  ASSERT_TRUE(std::filesystem::exists(fx::kSkfLib)) << "build the target hv_mock_skf first";
  ASSERT_TRUE(fx::MakeKey("sm2"));
  Token();
  Libraries({{fx::kSkfLib, "0"}});
  // The gateway wants a client certificate on the TLS connection itself.
  HVSSLCtxPtr ctx = hv_ssl_client_ctx(0);
  ASSERT_TRUE(ctx);
  ASSERT_EQ(hv_ssl_ctx_use_pkcs12_file(ctx.get(), gateway_->CertPath("client.p12").c_str(), "test"),
            0);

  HVTestTapCtx t;
  HVDriverReply r = hv_gateway_driver_send(
      t, "sectoken_login",
      Target(
          *gateway_,
          std::string(
              R"("auth_cert_type": "token", "auth_cert_sign": "SIGN=YES&TWOWAY=YES", "auth_cert_pass": ")") +
              fx::kPin + "\""));
  ASSERT_TRUE(r.sent) << r.envelope;
  EXPECT_EQ(r.code, 0) << r.envelope;
  EXPECT_EQ(hv_json_get_str(gateway_->Records("tls").back(), "client_cert"), "hv-test-user");

  HVJSON sent = LastRequest(*gateway_);
  // ALG=SM2 comes from the token's key and is placed before the given sign text.
  EXPECT_EQ(hv_json_get_str(sent, "auth_cert_type"), "ALG=SM2&SIGN=YES&TWOWAY=YES");
  const std::string sign = hv_json_get_str(sent, "auth_cert_sign");
  EXPECT_FALSE(sign.empty());
  // The signature goes out as lowercase hex.
  EXPECT_EQ(sign.find_first_not_of("0123456789abcdef"), std::string::npos) << sign;
  // The certificate we sent is the token's: openssl gives both the same fingerprint.
  HVByteBuffer cert;
  const std::string cert64 = hv_json_get_str(sent, "auth_cert_base64");
  hv_base64_decode(cert, cert64.c_str(), cert64.size());
  // The decoded certificate is PEM text, while the token's file is DER. openssl reads each in its
  // own format and compares the fingerprints.
  hvtest::WriteFile("sent.pem", std::string(cert.CStr(), cert.Length()));
  std::string sent_fp;
  std::string token_fp;
  ASSERT_EQ(hvtest::Run({"openssl", "x509", "-in", "sent.pem", "-noout", "-fingerprint", "-sha1"},
                        &sent_fp, hvtest::Stderr::kDiscard),
            0);
  ASSERT_EQ(hvtest::Run({"openssl", "x509", "-inform", "DER", "-in", "sm2_cert.der", "-noout",
                         "-fingerprint", "-sha1"},
                        &token_fp, hvtest::Stderr::kDiscard),
            0);
  EXPECT_EQ(sent_fp, token_fp);

  // A wrong PIN is the token's error, and nothing goes out.
  HVSmartKey::ReleaseForTesting();
  HVTestTapCtx wrong;
  r = hv_gateway_driver_send(
      wrong, "sectoken_login",
      Target(
          *gateway_,
          R"("auth_cert_type": "token", "auth_cert_sign": "TWOWAY=YES", "auth_cert_pass": "000000")"));
  EXPECT_FALSE(r.sent);
  // The token's PIN error comes back, and nothing is sent.
  EXPECT_EQ(r.code, HV_SMART_KEY_ERR_PIN);
}

}  // namespace
