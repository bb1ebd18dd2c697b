// The identity-application codec: requests in the gateway's vocabulary, replies in the client's,
// and the certificate part of a login.
#include <gtest/gtest.h>

#include <string>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_orvkey_module.h"
#include "core/security/hv_smart_key.h"
#include "tests/gateway/hv_gateway_test_util.h"

namespace {

// Returns a fixed millisecond count so built requests carry a predictable time; the expected
// "timestamp" of "1700000000" shows that the 123 leftover milliseconds are dropped and whole
// seconds are sent.
uint64_t FixedClock() {
  return 1700000000123ull;
}

// Each helper builds a fresh HVOrvKeyModule over the one shared tap context, so anything written
// into ctx_ (such as flags) carries from call to call within a test, while module objects do not.
class OrvKeyModuleTest : public testing::Test {
 protected:
  // The fixed clock is installed before every test and TearDown puts back the default with
  // nullptr; gtest runs TearDown even after a failed expectation, so the stub cannot reach later
  // suites.
  void SetUp() override { HVOrvKeyModule::SetClockForTesting(FixedClock); }
  void TearDown() override { HVOrvKeyModule::SetClockForTesting(nullptr); }

  // Parses the request text, builds one request for the tag and returns the produced object; the
  // return code is handed back only when rc is given, so callers that expect success can ignore
  // it.
  HVJSON Build(uint32_t tag, const std::string& request, int* rc = nullptr) {
    HVOrvKeyModule module(ctx_.get());
    HVJSONObject out;
    int code = module.BuildRequest(tag, hv_test_parse(request), out);
    if (rc != nullptr) *rc = code;
    return HVJSON(out);
  }
  // Returns only the "data" member of the parsed reply envelope, or a null HVJSON when it is
  // missing; the return code of ParseResponse is not looked at here.
  HVJSON Parse(uint32_t tag, const std::string& body) {
    HVOrvKeyModule module(ctx_.get());
    HVJSONObject out;
    module.ParseResponse(tag, hv_test_parse(body), out);
    HVJSON env(out);
    const HVJSON* data = hv_json_find(env, "data");
    return data != nullptr ? *data : HVJSON();
  }

  // Shared tap context; the certificate tests set its flags before a build and read them
  // afterwards to see the two-way decision.
  HVTestTapCtx ctx_;
};

TEST_F(OrvKeyModuleTest, EveryRequestCarriesTheCommonFieldsAndItsVersion) {
  struct Case {
    uint32_t tag;
    const char* version;
  };
  // Only two tags differ in version: UNIQ_REGIST sends "201709" and UNBIND_DEVICE sends "201803".
  // A table lets each mismatch be reported with its tag in hex.
  const Case cases[] = {
      {HV_MSG_ORVKEY_LOGIN, "201710"},           {HV_MSG_ORVKEY_GET_APPINFO, "201710"},
      {HV_MSG_ORVKEY_AUTH_APP, "201710"},        {HV_MSG_ORVKEY_BACKUP_UPLOAD, "201710"},
      {HV_MSG_ORVKEY_BACKUP_DOWNLOAD, "201710"}, {HV_MSG_ORVKEY_REFRESH_TOKEN, "201710"},
      {HV_MSG_ORVKEY_LOGOUT, "201710"},          {HV_MSG_ORVKEY_GET_USERDATA, "201710"},
      {HV_MSG_ORVKEY_RESET_PASSWORD, "201710"},  {HV_MSG_ORVKEY_REQUEST_AUTH_CODE, "201710"},
      {HV_MSG_ORVKEY_UNIQ_REGIST, "201709"},     {HV_MSG_ORVKEY_PUSH_RESPOND, "201710"},
      {HV_MSG_ORVKEY_UNBIND_DEVICE, "201803"},   {HV_MSG_SECTOKEN_LOGIN, "201710"},
  };
  for (const Case& c : cases) {
    // The request's "access_token" must come out under the name "ticket", and "dev_id" keeps its
    // name.
    HVJSON out = Build(c.tag, R"({"access_token": "tok", "dev_id": "D1"})");
    EXPECT_EQ(hv_json_get_str(out, "version"), c.version) << std::hex << c.tag;
    EXPECT_EQ(hv_json_get_str(out, "ticket"), "tok") << std::hex << c.tag;
    EXPECT_EQ(hv_json_get_str(out, "dev_id"), "D1") << std::hex << c.tag;
  }
  // Logout and backup download carry exactly the common fields; no access token sends "".
  for (uint32_t tag : {HV_MSG_ORVKEY_LOGOUT, HV_MSG_ORVKEY_BACKUP_DOWNLOAD}) {
    // The unrelated key "x" is dropped, and a request without access_token still sends "ticket" as
    // an empty string rather than leaving the key out.
    EXPECT_EQ(hv_json_dump(Build(tag, R"({"dev_id": "D1", "x": 1})")),
              R"({"dev_id": "D1", "ticket": "", "version": "201710"})");
  }
}

// Login renames fields: check_code_sms becomes "sms", check_code_mail becomes "mail_auth_code", an
// object dev_feature becomes "dev_attr" and a numeric rooted becomes the text "1". It adds fixed
// "dev_os", "virus" "0", "login_step" "1" and the timestamp in seconds. Keys starting with
// "extra_" pass through with their JSON type.
TEST_F(OrvKeyModuleTest, PasswordLoginFields) {
  HVJSON out = Build(HV_MSG_ORVKEY_LOGIN, R"({
      "username": "bob", "password": "pw", "dev_os_version": "14", "dev_model": "M1",
      "authid": "12abc", "rooted": 1, "check_code_sms": "111", "check_code_mail": "222",
      "extra_a": {"k": 1}, "extra_b": 5, "dev_feature": {"cpu": "x"}, "push_token": "pt"})");
  // The whole dump is compared, so any added or lost key fails. authid "12abc" becomes the number
  // 12 from its leading digits, and dev_id and ticket are empty because the request has neither.
  EXPECT_EQ(hv_json_dump(out),
            R"({"authid": 12, "dev_attr": {"cpu": "x"}, "dev_id": "", "dev_model": "M1", )"
            R"("dev_os": "macOS", "dev_os_version": "14", "extra_a": {"k": 1}, "extra_b": 5, )"
            R"("login_step": "1", "mail_auth_code": "222", "password": "pw", "push_token": "pt", )"
            R"("rooted": "1", "sms": "111", "ticket": "", "timestamp": "1700000000", )"
            R"("username": "bob", "version": "201710", "virus": "0"})");

  struct Case {
    const char* request;
    const char* authid;  // dump of "authid", "" when absent
    const char* step;
  };
  // An empty authid leaves the key out and req_code 0 gives step "1". "-7" keeps its sign and
  // req_code 3 becomes the step. "abc" reads as 0 and a negative req_code falls back to "1". The
  // number 42 passes unchanged. "99999999999" is past the 32-bit range and is clamped to
  // 2147483647.
  const Case cases[] = {
      {R"({"authid": "", "req_code": 0})", "", "1"},
      {R"({"authid": "-7", "req_code": 3})", "-7", "3"},
      {R"({"authid": "abc", "req_code": -2})", "0", "1"},
      {R"({"authid": 42})", "42", "1"},
      {R"({"authid": "99999999999"})", "2147483647", "1"},
  };
  for (const Case& c : cases) {
    HVJSON o = Build(HV_MSG_ORVKEY_LOGIN, c.request);
    const HVJSON* id = hv_json_find(o, "authid");
    // Comparing the dump rather than a string value tells the number 42 apart from the text "42".
    EXPECT_EQ(id != nullptr ? hv_json_dump(*id) : "", c.authid) << c.request;
    EXPECT_EQ(hv_json_get_str(o, "login_step"), c.step) << c.request;
  }
  // "dev_feature" that is no object is not sent.
  EXPECT_EQ(hv_json_find(Build(HV_MSG_ORVKEY_LOGIN, R"({"dev_feature": [1]})"), "dev_attr"),
            nullptr);
}

// The cert_sign attributes are read without regard to case and rewritten as one upper-case
// "auth_cert_type". A missing or unknown value falls back to SM2, NO and NO. The TWOWAY result is
// written into the context flags in both directions, and username and password are left out of
// certificate logins.
TEST_F(OrvKeyModuleTest, CertificateAttributesDecideTypeAndTwoWayFlag) {
  const std::string file(129, 'A');  // a "file" that no TLS context needs to load without two-way
  struct Case {
    const char* sign;
    const char* type;
    bool twoway;
  };
  // "alg=rsa&sign=yes&twoway=yes" comes out as RSA, YES, YES. The empty string gives all defaults.
  // "SIGN=maybe" is not YES, so it reads as NO. "alg=ecc" is not RSA, so it becomes SM2, while
  // twoway=YES still turns the flag on.
  const Case cases[] = {
      {"alg=rsa&sign=yes&twoway=yes", "ALG=RSA&SIGN=YES&TWOWAY=YES", true},
      {"", "ALG=SM2&SIGN=NO&TWOWAY=NO", false},
      {"ALG=sm2&SIGN=maybe", "ALG=SM2&SIGN=NO&TWOWAY=NO", false},
      {"alg=ecc&twoway=YES", "ALG=SM2&SIGN=NO&TWOWAY=YES", true},
  };
  for (const Case& c : cases) {
    // Each case starts from the opposite flag state, so the flag check below proves that the
    // attributes can both set and clear the bit.
    ctx_->flags = c.twoway ? 0 : HV_TAP_FLAG_TWOWAY;  // the attributes decide either way
    // A two-way login would load the file; keep the content a token-sized text for those.
    std::string content = c.twoway ? std::string(10, 'A') : file;
    std::string req = R"({"cert_type": "pfx", "username": "u", "password": "p", "cert_sign": ")" +
                      std::string(c.sign) + R"(", "cert_base64": ")" + content + "\"}";
    int rc = 0;
    // rc is checked only for one-way cases. For two-way ones only the type, the flag and the
    // dropped credentials are asserted.
    HVJSON out = Build(HV_MSG_ORVKEY_LOGIN, req, &rc);
    EXPECT_EQ(hv_json_get_str(out, "auth_cert_type"), c.type) << c.sign;
    EXPECT_EQ((ctx_->flags & HV_TAP_FLAG_TWOWAY) != 0, c.twoway) << c.sign;
    EXPECT_EQ(hv_json_find(out, "username"), nullptr) << c.sign;
    EXPECT_EQ(hv_json_find(out, "password"), nullptr) << c.sign;
    if (!c.twoway) {
      EXPECT_EQ(rc, 0);
      // A one-way login forwards the certificate text unchanged as "auth_cert_base64".
      EXPECT_EQ(hv_json_get_str(out, "auth_cert_base64"), file);
    }
  }
}

TEST_F(OrvKeyModuleTest, CertificateFileAndTokenFailuresStopTheLogin) {
  // ReleaseForTesting runs at both ends, so this test neither depends on nor leaves behind a
  // loaded token state.
  HVSmartKey::ReleaseForTesting();
  // A 129-character content with two-way TLS is a PKCS#12 file; this one does not load.
  int rc = 0;
  // This request uses the "auth_cert_" key spellings, while the previous test used the "cert_"
  // ones. Both reach the certificate path.
  Build(HV_MSG_ORVKEY_LOGIN,
        R"({"auth_cert_type": "p12", "auth_cert_sign": "TWOWAY=YES", "auth_cert_base64": ")" +
            std::string(129, 'A') + "\"}",
        &rc);
  // 129 'A' characters with TWOWAY=YES are treated as a PKCS#12 file that fails to load, so the
  // build returns the dedicated certificate error.
  EXPECT_EQ(rc, HV_ERR_ORVKEY_CERTIFICATE);
  // 128 characters mean a hardware token; with no token library the login fails instead of
  // going out without a certificate.
  HVJSON out = Build(HV_MSG_ORVKEY_LOGIN,
                     R"({"auth_cert_type": "x", "auth_cert_pass": "1234", "auth_cert_base64": ")" +
                         std::string(128, 'A') + "\"}",
                     &rc);
  // Only the range -9 to -1 is asserted for the token failure, not a single code.
  EXPECT_LT(rc, 0);
  EXPECT_GE(rc, -9);
  // An empty PIN is the token's own error.
  Build(HV_MSG_ORVKEY_LOGIN, R"({"auth_cert_type": "x", "auth_cert_base64": "abc"})", &rc);
  EXPECT_EQ(rc, HV_SMART_KEY_ERR_PIN);
  HVSmartKey::ReleaseForTesting();
}

// Checks each builder's tag-specific fields. The three common keys are erased before the compare,
// so the expectations list only the mapping.
TEST_F(OrvKeyModuleTest, OtherRequestBuilders) {
  struct Case {
    uint32_t tag;
    const char* request;
    const char* expected;  // dump without the common fields
  };
  // app_code goes out as "d". refuse "1" becomes auth_status 1. Refresh adds an empty push_token.
  // Reset renames to old_pass, new_pass and sms with login_step "0". Push respond maps allows 1 to
  // response 0, and 2 or a missing value to 1, with push_id sent as sid defaulting to "". A
  // non-object dev_feature gives an empty dev_attr, and the unknown tag 0x11000099 adds nothing of
  // its own.
  const Case cases[] = {
      {HV_MSG_ORVKEY_GET_APPINFO, R"({"app_code": "C"})", R"({"d": "C"})"},
      {HV_MSG_ORVKEY_AUTH_APP,
       R"({"app_id": "a", "sid": "s", "username": "u", "password": "p", "refuse": "1", "extra_x": 2})",
       R"({"app_id": "a", "auth_status": 1, "extra_x": 2, "password": "p", "sid": "s", "username": "u"})"},
      {HV_MSG_ORVKEY_BACKUP_UPLOAD, R"({"backup_data": "QUJD"})", R"({"backup_data": "QUJD"})"},
      {HV_MSG_ORVKEY_REFRESH_TOKEN, R"({"refresh_token": "r"})",
       R"({"push_token": "", "refresh_token": "r"})"},
      {HV_MSG_ORVKEY_GET_USERDATA, R"({"dev_feature": {"a": 1}})",
       R"({"dev_attr": {"a": 1}, "timestamp": "1700000000"})"},
      {HV_MSG_ORVKEY_RESET_PASSWORD,
       R"({"password_old": "o", "password_new": "n", "verify_code": "v"})",
       R"({"login_step": "0", "new_pass": "n", "old_pass": "o", "sms": "v"})"},
      {HV_MSG_ORVKEY_REQUEST_AUTH_CODE, R"({"app_id": "7"})", R"({"app_id": "7"})"},
      {HV_MSG_ORVKEY_UNIQ_REGIST,
       R"({"dev_guid": "g", "app.pkgname": "p", "app.signaure": "s", "app.uid": "u", "username": "n", "request_type": 2, "dev_feature": "x"})",
       R"({"app_packagename": "p", "app_signature": "s", "app_uid": "u", "dev_attr": {}, "guid": "g", "request_type": 2, "timestamp": "1700000000", "username": "n"})"},
      {HV_MSG_ORVKEY_PUSH_RESPOND, R"({"push_id": "p", "allows": 1})",
       R"({"response": 0, "sid": "p"})"},
      {HV_MSG_ORVKEY_PUSH_RESPOND, R"({"push_id": "p", "allows": 2})",
       R"({"response": 1, "sid": "p"})"},
      {HV_MSG_ORVKEY_PUSH_RESPOND, R"({})", R"({"response": 1, "sid": ""})"},
      {HV_MSG_ORVKEY_UNBIND_DEVICE, R"({"dev_id_target": "t"})", R"({"target_dev_id": "t"})"},
      {0x11000099, R"({"x": 1})", R"({})"},
  };
  // Erasing a key that is absent is harmless, so the unknown tag's expectation of {} only says it
  // builds at most the common fields.
  for (const Case& c : cases) {
    HVJSON out = Build(c.tag, c.request);
    out.erase("version");
    out.erase("ticket");
    out.erase("dev_id");
    EXPECT_EQ(hv_json_dump(out), c.expected) << c.request;
  }
}

TEST_F(OrvKeyModuleTest, LoginReplyDefaultsAndConversions) {
  // With sparse input: version defaults to "2.0", the text status stays "3", uid 7 comes back as
  // "1024" and the negative token_timeout becomes "7200". backup_enabled with no data gives
  // orvkey_backup "2". The object app_list and the text push_list both become empty arrays, a
  // missing extra is null, the OTP settings default to 30, 6 and sha1, and the policy's min_len is
  // "6".
  HVJSON d = Parse(HV_MSG_ORVKEY_LOGIN, R"({"status": "3", "uid": 7, "token_timeout": -5,
      "backup_enabled": 1, "app_list": {"a": 1}, "push_list": "x"})");
  EXPECT_EQ(hv_json_get_str(d, "version"), "2.0");
  EXPECT_EQ(hv_json_get_str(d, "status"), "3");
  EXPECT_EQ(hv_json_get_str(d, "uid"), "1024");
  EXPECT_EQ(hv_json_get_str(d, "token_timeout"), "7200");
  EXPECT_EQ(hv_json_get_str(d, "orvkey_backup"), "2");
  EXPECT_EQ(hv_json_get_str(d, "gesture"), "1");
  EXPECT_EQ(hv_json_get_str(d, "otp_step"), "30");
  EXPECT_EQ(hv_json_get_str(d, "otp_digits"), "6");
  EXPECT_EQ(hv_json_get_str(d, "otp_algo"), "sha1");
  EXPECT_EQ(hv_json_get_str(d, "password_resetable"), "0");
  EXPECT_EQ(hv_json_dump(*hv_json_find(d, "extra")), "null");
  EXPECT_EQ(hv_json_dump(*hv_json_find(d, "app_list")), "[]");
  EXPECT_EQ(hv_json_dump(*hv_json_find(d, "push_list")), "[]");
  EXPECT_EQ(hv_json_dump(*hv_json_find(d, "bind_dev_list")), "[]");
  EXPECT_EQ(hv_json_get_str(hv_json_get_obj(d, "password_policy"), "min_len"), "6");

  // The renames under test: ticket becomes access_token, key becomes otp_key, digits becomes
  // otp_digits, server_id becomes its_id and device_list becomes bind_dev_list.
  // modify_pass_enabled 2 gives password_resetable "1". The hex text "0x10" becomes net_type "16",
  // and both extra and "extra_z" keep their JSON types.
  d = Parse(HV_MSG_ORVKEY_GET_USERDATA, R"({"version": "3.1", "uid": 1025, "token_timeout": 60,
      "ticket": "T", "key": "K", "digits": 8, "extra": [1], "extra_z": true, "modify_pass_enabled": 2,
      "app_list": [{"app_id": "a", "app_name": "n", "login_uri": "u"}, 5],
      "device_list": [{"id": 1}], "server_id": "S", "netType": "0x10"})");
  EXPECT_EQ(hv_json_get_str(d, "version"), "3.1");
  EXPECT_EQ(hv_json_get_str(d, "uid"), "1025");
  EXPECT_EQ(hv_json_get_str(d, "token_timeout"), "60");
  EXPECT_EQ(hv_json_get_str(d, "access_token"), "T");
  EXPECT_EQ(hv_json_get_str(d, "otp_key"), "K");
  EXPECT_EQ(hv_json_get_str(d, "otp_digits"), "8");
  EXPECT_EQ(hv_json_dump(*hv_json_find(d, "extra")), "[1]");
  EXPECT_EQ(hv_json_dump(*hv_json_find(d, "extra_z")), "true");
  EXPECT_EQ(hv_json_get_str(d, "password_resetable"), "1");
  EXPECT_EQ(hv_json_get_str(d, "its_id"), "S");
  EXPECT_EQ(hv_json_get_str(d, "net_type"), "16");
  const HVJSON& apps = hv_json_get_arr(d, "app_list");
  // app_name becomes app_title and login_uri becomes app_web_url. The non-object item 5 is kept as
  // an entry whose app_id is empty rather than being dropped.
  ASSERT_EQ(apps.size(), 2u);  // every item, none filtered
  EXPECT_EQ(hv_json_get_str(apps[0], "app_title"), "n");
  EXPECT_EQ(hv_json_get_str(apps[0], "app_web_url"), "u");
  EXPECT_EQ(hv_json_get_str(apps[1], "app_id"), "");
  EXPECT_EQ(hv_json_dump(*hv_json_find(d, "bind_dev_list")), R"([{"id": 1}])");
}

TEST_F(OrvKeyModuleTest, BackupStateOfTheLoginReply) {
  struct Case {
    const char* body;
    const char* state;
  };
  // The 65-character body lives in its own string because the table below keeps only its c_str
  // pointer, which must stay valid for the loop.
  const std::string long_text(65, 'x');
  const std::string body65 = R"({"backup_enabled": 1, "backup_data": ")" + long_text + "\"}";
  // backup_enabled 0 gives "0" whatever the data. With backup enabled, data that is missing, "0"
  // or "abc" gives "2", and "12" gives "3". The 65-character non-numeric text also gives "3",
  // although the short non-numeric "abc" does not.
  const Case cases[] = {
      {R"({"backup_enabled": 0, "backup_data": "5"})", "0"},
      {R"({"backup_enabled": 1})", "2"},
      {R"({"backup_enabled": 1, "backup_data": "0"})", "2"},
      {R"({"backup_enabled": 1, "backup_data": "12"})", "3"},
      {R"({"backup_enabled": 1, "backup_data": "abc"})", "2"},
      {body65.c_str(), "3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hv_json_get_str(Parse(HV_MSG_ORVKEY_LOGIN, c.body), "orvkey_backup"), c.state)
        << c.body;
  }
}

TEST_F(OrvKeyModuleTest, OtherReplies) {
  // The numeric status comes back as the text "2", the unknown key "x" is dropped and version
  // defaults to "1". A body that is not JSON still yields the default envelope with status "0" and
  // an empty message.
  EXPECT_EQ(
      hv_json_dump(Parse(HV_MSG_ORVKEY_RESET_PASSWORD, R"({"status": 2, "message": "m", "x": 1})")),
      R"({"message": "m", "status": "2", "version": "1"})");
  EXPECT_EQ(hv_json_dump(Parse(HV_MSG_ORVKEY_LOGOUT, "not json")),
            R"({"message": "", "status": "0", "version": "1"})");

  // app_name becomes name and transmit_pass becomes bind_passw. The password_policy arrives as
  // JSON inside a string, is parsed, and its pass_min is renamed min_len.
  HVJSON d = Parse(HV_MSG_ORVKEY_GET_APPINFO, R"({"app_id": "a", "type": "4", "app_name": "N",
      "transmit_pass": "tp", "password_policy": "{\"pass_min\": 8}"})");
  EXPECT_EQ(hv_json_get_str(d, "version"), "1");
  EXPECT_EQ(hv_json_get_str(d, "type"), "4");
  EXPECT_EQ(hv_json_get_str(d, "name"), "N");
  EXPECT_EQ(hv_json_get_str(d, "bind_passw"), "tp");
  EXPECT_EQ(hv_json_get_str(hv_json_get_obj(d, "bind_passw_policy"), "min_len"), "8");

  // A numeric uid is returned as text, and verify_token keeps its name.
  d = Parse(HV_MSG_ORVKEY_AUTH_APP, R"({"uid": 55, "verify_token": "v"})");
  EXPECT_EQ(hv_json_get_str(d, "uid"), "55");
  EXPECT_EQ(hv_json_get_str(d, "verify_token"), "v");
  EXPECT_EQ(hv_json_get_str(Parse(HV_MSG_ORVKEY_BACKUP_DOWNLOAD, R"({"backup_data": "B"})"),
                            "backup_data"),
            "B");
  // As with user data, the reply's "ticket" is exposed as "access_token".
  d = Parse(HV_MSG_ORVKEY_REFRESH_TOKEN, R"({"ticket": "t", "refresh_token": "r"})");
  EXPECT_EQ(hv_json_get_str(d, "access_token"), "t");
  EXPECT_EQ(hv_json_get_str(d, "refresh_token"), "r");
  EXPECT_EQ(
      hv_json_get_str(Parse(HV_MSG_ORVKEY_REQUEST_AUTH_CODE, R"({"code": 123})"), "auth_code"),
      "123");
}

// A 60-character key comes back whole with "[base64]" in front. guid becomes dev_guid, expires_in
// becomes expires, login_hint becomes hint_text, and the negative offset keeps its sign as
// time_offset.
TEST_F(OrvKeyModuleTest, RegistrationKeyIsNotCut) {
  const std::string key(60, 'k');
  HVJSON d = Parse(HV_MSG_ORVKEY_UNIQ_REGIST,
                   R"({"guid": "g", "token": "t", "key": ")" + key +
                       R"(", "expires_in": 99, "offset": -3, "login_hint": "h"})");
  EXPECT_EQ(hv_json_get_str(d, "encrypt_key"), "[base64]" + key);
  EXPECT_EQ(hv_json_get_str(d, "dev_guid"), "g");
  EXPECT_EQ(hv_json_get_str(d, "access_token"), "t");
  EXPECT_EQ(hv_json_get_str(d, "expires"), "99");
  EXPECT_EQ(hv_json_get_str(d, "time_offset"), "-3");
  EXPECT_EQ(hv_json_get_str(d, "hint_text"), "h");
}

}  // namespace
