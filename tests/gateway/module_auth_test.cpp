// The authentication exchange: the body of every sub-type, the pass-through keys, certificate
// logins (PKCS#12 installed, two-way TLS), the kept body coming back as "login_json", the reply
// with its defaults, authentication-server records and load lines; and what reaches the log.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/msg/hv_vpn_msg_context.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "core/runtime/hv_codec.h"
#include "core/security/hv_ssl_context.h"
#include "tests/gateway/hv_gateway_test_util.h"
#include "tests/gateway/module_test_util.h"

namespace {

// Drives HVVPNModule and HVVPNMsgContext directly on a test context, with no gateway or network,
// checking request bodies and reply data as JSON.
class ModuleAuth : public testing::Test {
 protected:
  // A new, empty request object, as the message context hands each build one.
  HVJSONObject& Fresh() {
    objects_.emplace_back();
    return objects_.back();
  }
  std::list<HVJSONObject> objects_;

  void SetUp() override { hv_ssl_init(); }

  // Stores the tag in the context before building, so a later Reply on the same context parses the
  // reply as that message.
  static int Build(HVTestTapCtx& t, uint32_t tag, const std::string& json, HVJSONObject* out) {
    t->msgtag = tag;
    HVVPNModule module(t.get());
    return module.BuildRequest(tag, hv_test_parse(json), *out);
  }
  static HVJSON Build(uint32_t tag, const std::string& json) {
    HVTestTapCtx t;
    HVJSONObject out;
    EXPECT_EQ(Build(t, tag, json, &out), 0);
    return HVJSON(out);
  }
  // Parses body as the reply to the context's stored tag and returns only the "data" object. The
  // parse result code is not checked.
  static HVJSON Reply(HVTestTapCtx& t, const std::string& body) {
    HVVPNModule module(t.get());
    HVJSONObject out;
    module.ParseResponse(t->msgtag, hv_test_parse(body), out);
    return out["data"];
  }
};

TEST_F(ModuleAuth, CredentialsBySubType) {
  const std::string creds =
      R"("username": "alice", "password": "pw", "verify_code": "123456", "qrcode_token": "qr", )"
      R"("auth_sub_uname": "sub", "password_sub": "subpw", "auth_cert_base64": "CERT", )"
      R"("auth_cert_sign": "SIGN", "auth_cert_type": "T", "extra_auth_cert_base64": "XC", )"
      R"("extra_auth_cert_sign": "XS", "extra_auth_cert_type": "XT", "extra_auth_cert_original": "XO")";
  // Which credentials fill UserName and Password depends on the sub-type. With sub-type 0, a
  // non-empty verify_code wins over the password, and qrcode_flag selects the qr token. Types 5
  // and 13 use the sub name and password, and types 19 and 26 send no user or password but a
  // certificate.
  struct Case {
    std::string more;
    const char* user;  // null: no "UserName"
    const char* pass;  // null: no "Password"
    const char* cert;  // "auth_cert_base64" or null
  } cases[] = {
      {R"("auth_sub_type": 0)", "alice", "123456", nullptr},
      {R"("auth_sub_type": 0, "verify_code": "")", "alice", "pw", nullptr},
      {R"("auth_sub_type": 0, "qrcode_flag": 1)", "alice", "qr", nullptr},
      {R"("auth_sub_type": 9)", "alice", "123456", nullptr},
      {R"("auth_sub_type": "14")", "alice", "123456", nullptr},
      {R"("auth_sub_type": 5)", "sub", "subpw", nullptr},
      {R"("auth_sub_type": 13)", "sub", "subpw", nullptr},
      {R"("auth_sub_type": 19)", nullptr, nullptr, "CERT"},
      {R"("auth_sub_type": 26)", nullptr, nullptr, "XC"},
  };
  for (const auto& c : cases) {
    HVTestTapCtx t;
    HVJSONObject out;
    // These bodies are built as the follow-up factor, and none of them carries DeviceInfo.
    ASSERT_EQ(Build(t, HV_MSG_SAC_AUTH_SUB, "{" + creds + ", " + c.more + "}", &out), 0);
    HVJSON body(out);
    EXPECT_EQ(hv_json_get_str(body, "UserName", "<none>"), c.user ? c.user : "<none>") << c.more;
    EXPECT_EQ(hv_json_get_str(body, "Password", "<none>"), c.pass ? c.pass : "<none>") << c.more;
    EXPECT_EQ(hv_json_get_str(body, "auth_cert_base64", "<none>"), c.cert ? c.cert : "<none>")
        << c.more;
    // Certificate logins, and only they, ask for two-way TLS.
    const int type = hv_json_get_int(body, "SubAuthType");
    // Reads the type back from the body, so "14" given as a string must also arrive as a number
    // for the comparison to work.
    EXPECT_EQ((t->flags & HV_TAP_FLAG_TWOWAY) != 0, type == 5 || type == 13) << c.more;
    EXPECT_EQ(hv_json_find(body, "DeviceInfo"), nullptr);
  }
  // Under the main message, type 26 fills auth_plaintext from extra_auth_cert_original and
  // auth_cert_type from the extra certificate's type.
  HVJSON typed26 = Build(HV_MSG_SAC_AUTH, "{" + creds + R"(, "auth_sub_type": 26})");
  EXPECT_EQ(hv_json_get_str(typed26, "auth_plaintext"), "XO");
  EXPECT_EQ(hv_json_get_str(typed26, "extra_auth_cert_original"), "XO");
  EXPECT_EQ(hv_json_get_str(typed26, "auth_cert_type"), "XT");
}

TEST_F(ModuleAuth, TailDeviceAndPassThroughKeys) {
  // With no input, every key takes its default, including the fixed DeviceInfo.
  HVJSON empty = Build(HV_MSG_SAC_AUTH, "{}");
  EXPECT_EQ(
      hv_json_dump(empty),
      R"({"AccessMethod": 22, "AccessType": 1, "AuthID": 0, "CertPath": "", "ClientDesc": "macOS", )"
      R"("ClientIP": "", "ClientInf": "", "DeviceInfo": {"admins": [], "antivirus": "1", )"
      R"("devid": "012345678901234567890123456789WQ", "imei": "0123456789ABCDE", "manufacturer": "ZEV", )"
      R"("model": "ZEV-SDK", "name": "ZEV-SDK", "os": "macOS", "os_version": "1.0", "package_name": "vpncore", )"
      R"("product": "ZEV-SDK", "rooted": "0", "serial": "0123456789ABCDEF", "wifi_address": "00-00-00-00-00-00"}, )"
      R"("HostName": "", "NeedQr": 0, "Password": "", "Renew": 0, "SubAuthID": 0, "SubAuthType": 0, )"
      R"("UserName": "", "UserType": 2, "app_identify": "", "app_oem": "", "app_pkgname": "", "app_version": "", )"
      R"("emark": "", "port": 443, "proto_version": "2"})");

  // Input coercions traced: "0x10" gives AuthID 16. A null auth_sub_id gives 0. An empty hostname
  // falls back to vpn_host. "8443" becomes the number 8443. A null app_identify takes app_pkgname.
  // true gives Renew 1. 17 gives the string "17". A non-object device_info is ignored. extra_ keys
  // are copied as they are. plus_ keys override with the prefix removed, so plus_ sets the empty
  // key.
  HVJSON body = Build(
      HV_MSG_SAC_AUTH,
      R"({"auth_id": "0x10", "auth_sub_id": null, "hostname": "", "vpn_host": "gw", "vpn_port": "8443",)"
      R"( "app_pkgname": "pkg", "app_identify": null, "renew": true, "client_ip": 17, "device_info": [1],)"
      R"( "extra_b": {"x": 1}, "extra_": 1, "plus_UserName": "override", "plus_ClientDesc": "mine",)"
      R"( "plus_": "empty", "username": "alice"})");
  EXPECT_EQ(hv_json_get_int(body, "AuthID"), 16);
  EXPECT_EQ(hv_json_get_int(body, "SubAuthID", -1), 0);
  EXPECT_EQ(hv_json_get_str(body, "HostName"), "gw");
  EXPECT_EQ(hv_json_dump(*hv_json_find(body, "port")), "8443");
  EXPECT_EQ(hv_json_get_str(body, "app_identify"), "pkg");
  EXPECT_EQ(hv_json_get_str(hv_json_get_obj(body, "DeviceInfo"), "package_name"), "pkg");
  EXPECT_EQ(hv_json_dump(*hv_json_find(body, "Renew")), "1");
  EXPECT_EQ(hv_json_dump(*hv_json_find(body, "ClientIP")), R"("17")");
  EXPECT_EQ(hv_json_dump(*hv_json_find(body, "extra_b")), R"({"x": 1})");
  EXPECT_EQ(hv_json_dump(*hv_json_find(body, "extra_")), "1");
  EXPECT_EQ(hv_json_get_str(body, "UserName"), "override");
  EXPECT_EQ(hv_json_get_str(body, "ClientDesc"), "mine");
  EXPECT_EQ(hv_json_get_str(body, ""), "empty");

  // An object device_info replaces the default device block whole, unknown keys included.
  HVJSON given = Build(HV_MSG_SAC_AUTH, R"({"device_info": {"devid": "D1", "n": 2}})");
  EXPECT_EQ(hv_json_dump(*hv_json_find(given, "DeviceInfo")), R"({"devid": "D1", "n": 2})");
}

TEST_F(ModuleAuth, CertificateLogin) {
  const auto modern = hv_module_test_pkcs12("secret", false);
  const auto legacy = hv_module_test_pkcs12("secret", true);
  ASSERT_FALSE(modern.empty());
  ASSERT_FALSE(legacy.empty());
  for (const auto* p12 : {&modern, &legacy}) {
    const std::string b64 = hv_module_test_base64(*p12);
    // A real PKCS#12 encodes to more than 128 characters, unlike the short name at the end of this
    // test.
    ASSERT_GT(b64.size(), 128u);
    HVTestTapCtx t;
    HVJSONObject out;
    EXPECT_EQ(Build(t, HV_MSG_SAC_AUTH,
                    R"({"auth_sub_type": 5, "username": ")" + b64 +
                        R"(", "password": "secret", "auth_sub_uname": "u", "password_sub": "p"})",
                    &out),
              0);
    EXPECT_NE(t->flags & HV_TAP_FLAG_TWOWAY, 0);
    EXPECT_EQ(hv_json_get_str(HVJSON(out), "UserName"), "u");
    EXPECT_EQ(hv_json_find(HVJSON(out), "HostName") != nullptr, true);
  }

  // A wrong pass phrase: the certificate error, only the head keys, the kept text untouched.
  HVTestTapCtx t;
  t->text = strdup("kept");
  t->text_len = 4;
  // A flag bit set beforehand must survive. The failed build only adds the SSL kind bits shifted
  // by 4, as the flags check below shows.
  t->flags = 0x0100;
  HVJSONObject out;
  EXPECT_EQ(Build(t, HV_MSG_SAC_AUTH,
                  R"({"auth_sub_type": 13, "hv_ssl_smx": 1, "username": ")" +
                      hv_module_test_base64(modern) + R"(", "password": "wrong"})",
                  &out),
            0x02000424);
  // On a certificate error only the three head keys are written and the kept text is left alone.
  EXPECT_EQ(hv_json_dump(HVJSON(out)), R"({"AuthID": 0, "SubAuthID": 0, "UserType": 2})");
  EXPECT_EQ(std::string(t->text), "kept");
  EXPECT_EQ(t->flags, 0x0100 | (HV_TAP_SSL_KIND_SMX << 4));

  // A short user name installs nothing and still asks for two-way TLS.
  HVTestTapCtx s;
  ASSERT_EQ(Build(s, HV_MSG_SAC_AUTH, R"({"auth_sub_type": 5, "username": "short"})", &out), 0);
  EXPECT_EQ(s->flags & HV_TAP_FLAG_TWOWAY, HV_TAP_FLAG_TWOWAY);
}

TEST_F(ModuleAuth, ReplyDefaultsAndLoginJson) {
  HVTestTapCtx t(HV_MSG_SAC_AUTH);
  HVJSON empty = Reply(t, "{}");
  EXPECT_EQ(hv_json_dump(empty),
            R"({"eid": "0", "error_message": "", "extra": {"access_token": ""}, "login_json": "", )"
            R"("next_auth": {"auth_id": "0", "auth_sub_id": "0"}, "pass_error_lefts": "0", )"
            R"("pass_resetable": "0", "ticket": "", "uid": "0", "username": ""})");
  // Ill-typed reply values traced: a non-numeric UserID gives "0". A null Ticket gives "". A
  // non-object extra gives just access_token. AuthNextFlag "0" chains nothing. The numeric token 5
  // becomes "5". An object errorMsg becomes its dumped text.
  HVJSON odd = Reply(
      t,
      R"({"UserID": "x", "Ticket": null, "extra": [1], "AuthNextFlag": "0", "access_token": 5, "errorMsg": {"a": 1}})");
  EXPECT_EQ(
      hv_json_dump(odd),
      R"({"eid": "0", "error_message": "{\"a\": 1}", "extra": {"access_token": "5"}, "login_json": "", )"
      R"("next_auth": {"auth_id": "0", "auth_sub_id": "0"}, "pass_error_lefts": "0", )"
      R"("pass_resetable": "0", "ticket": "", "uid": "0", "username": ""})");

  // The build keeps the exact body; the reply hands it back in base64.
  const std::string ticket(64, 'c');
  // The message context keeps the exact request text in the tap context. The next reply on it
  // returns that text in base64 as login_json.
  HVVPNMsgContext build(t.get());
  ASSERT_EQ(
      build.BuildRequest(
          (R"({"username": "alice", "password": "pw", "ticket": ")" + ticket + "\"}").c_str()),
      0);
  HVJSON data =
      Reply(t, R"({"UserID": 7, "Ticket": "T", "AuthNextFlag": 1, "AuthID": 3, "SubAuthID": 31,)"
               R"( "SMSAuthFlag": 1, "SMSSend": 0, "SMSPhone": "138", "extra": {"a": 1, "b": 2},)"
               R"( "extra_b": 3, "access_token": "tok"})");
  HVByteBuffer decoded;
  const std::string login = hv_json_get_str(data, "login_json");
  hv_base64_decode(decoded, login.c_str(), login.size());
  const std::string text(reinterpret_cast<const char*>(decoded.Data()), decoded.Length());
  EXPECT_EQ(text, std::string(t->text, t->text_len));
  HVJSON kept = hv_test_parse(text);
  // The kept body has the ticket under both spellings.
  EXPECT_EQ(hv_json_get_str(kept, "Ticket"), ticket);
  EXPECT_EQ(hv_json_get_str(kept, "ticket"), ticket);
  EXPECT_EQ(hv_json_get_str(kept, "Password"), "pw");
  // extra merges the reply's extra object, its extra_ keys and access_token, listed in sorted key
  // order.
  EXPECT_EQ(hv_json_dump(data["extra"]),
            R"({"a": 1, "access_token": "tok", "b": 2, "extra_b": 3})");
  EXPECT_EQ(hv_json_get_str(data["next_auth"], "auth_sub_id"), "31");
  // SMSAuthFlag 1 with SMSSend 0 gives option "2", as in the server-record cases below.
  EXPECT_EQ(hv_json_get_str(data["next_auth"], "verify_code_option"), "2");
  EXPECT_EQ(hv_json_get_str(data["next_auth"], "verify_code_target"), "138");
}

// Each record is translated into exactly 17 keys, and a non-object record such as [3] still yields
// them with defaults. The cases trace SMSSend 0 to option 2 and a missing or null SMSSend to
// option 1. AuthTransFlag 1 carries only the user name and 2 only the password.
TEST_F(ModuleAuth, AuthServerRecords) {
  struct Case {
    const char* record;
    const char* key;
    const char* value;
  } cases[] = {
      {R"({"SMSAuthFlag": 4, "SMSSend": 0, "SMSPhone": "1"})", "verify_code_option", "1"},
      {R"({"SMSAuthFlag": 1, "SMSSend": 0})", "verify_code_option", "2"},
      {R"({"SMSAuthFlag": 1})", "verify_code_option", "1"},
      {R"({"SMSAuthFlag": 1, "SMSSend": null})", "verify_code_option", "1"},
      {R"({"SMSAuthFlag": 0, "SMSPhone": "1"})", "verify_code_target", ""},
      {R"({"SMSAuthFlag": 2, "SMSPhone": 138})", "verify_code_target", "138"},
      {"{}", "verify_code_target_addible", "1"},
      {R"({"SMSPhoneInput": "1"})", "verify_code_target_addible", "0"},
      {R"({"QrFlag": 0, "PushFlag": 1})", "auth_qrcode_push", "0"},
      {R"({"QrFlag": 2, "PushFlag": 1})", "auth_qrcode_push", "1"},
      {R"({"AuthTransFlag": 1, "TransUserName": "u", "TransPassword": "p"})", "auth_carry_passw",
       ""},
      {R"({"AuthTransFlag": 1, "TransUserName": "u"})", "auth_carry_uname", "u"},
      {R"({"AuthTransFlag": 2, "TransPassword": "p"})", "auth_carry_passw", "p"},
      {R"({"AuthTransFlag": 0, "TransUserName": "u"})", "auth_carry_uname", ""},
      {R"({"one_step_type": "9", "gateway_version": 7.5})", "vpn_version", "7.5"},
      {"[3]", "auth_id", "0"},
  };
  for (const auto& c : cases) {
    HVJSONObject out;
    HVVPNModule::ParseAuthServer(hv_test_parse(c.record), out, nullptr);
    EXPECT_EQ(out.size(), 17u);
    EXPECT_EQ(hv_json_get_str(HVJSON(out), c.key), c.value) << c.record;
  }
}

// Passwords, codes, certificates, the kept body and single-sign-on passwords never reach a log
// line; tickets appear only as a short prefix.
TEST_F(ModuleAuth, SecretsStayOutOfTheLog) {
  // The ticket starts with a fixed prefix. The log may show a short prefix, but not the first 20
  // characters.
  const std::string ticket = "feedc0de" + std::string(56, '9');
  const auto p12 = hv_module_test_pkcs12("p12-phrase", false);
  ASSERT_FALSE(p12.empty());
  const std::string b64 = hv_module_test_base64(p12);
  std::string login_json;
  // Every step inside the block runs while the capture is active, and the log is read only after
  // the contexts are gone.
  HVLogCapture capture;
  {
    HVTestTapCtx t(HV_MSG_SAC_AUTH);
    HVVPNMsgContext build(t.get());
    ASSERT_EQ(
        build.BuildRequest(
            (R"({"username": "alice", "password": "Pa55-word", "verify_code": "Code-4711", "ticket": ")" +
             ticket + "\"}")
                .c_str()),
        0);
    login_json = hv_json_get_str(
        Reply(t, R"({"Ticket": ")" + ticket +
                     R"(", "AuthNextFlag": 1, "TransPassword": "Carried-pw", "AuthTransFlag": 2})"),
        "login_json");
    HVTestTapCtx c(HV_MSG_SAC_AUTH);
    // Build results are ignored, since only the log lines of these builds matter. Each output goes
    // into its own Fresh object.
    Build(c, HV_MSG_SAC_AUTH,
          R"({"auth_sub_type": 5, "username": ")" + b64 + R"(", "password": "p12-phrase"})",
          &Fresh());
    HVTestTapCtx a(HV_MSG_AGENT_LOGIN);
    Build(a, HV_MSG_AGENT_LOGIN,
          R"({"auth_type": 5, "username": ")" + b64 + R"(", "password": "p12-phrase"})", &Fresh());
    Build(a, HV_MSG_AGENT_LOGIN, R"({"username": "bob", "password": "Agent-pw"})", &Fresh());
    HVTestTapCtx w(HV_MSG_SAC_WEBSSO_URL);
    Build(w, HV_MSG_SAC_WEBSSO_URL, R"({"username": "bob", "password": "Sso-pw"})", &Fresh());
    HVTestTapCtx p(HV_MSG_SAC_PASSWORD_SET);
    Build(p, HV_MSG_SAC_PASSWORD_SET, R"({"password_old": "Old-pw", "password_new": "New-pw"})",
          &Fresh());
    HVTestTapCtx q(HV_MSG_SAC_QRCODE_GET);
    Build(q, HV_MSG_SAC_QRCODE_GET, R"({"ticket": ")" + ticket + "\"}", &Fresh());
    HVTestTapCtx s(HV_MSG_SAC_SINGLE_LOGIN);
    Build(s, HV_MSG_SAC_SINGLE_LOGIN, R"({"ticket": ")" + ticket + "\"}", &Fresh());
    HVTestTapCtx u(HV_MSG_SAC_GET_USERDATA);
    Reply(
        u,
        R"({"sso_list": [{"password": "Rule-pw"}], "subaccount_list": [{"password": "Sub-pw"}]})");
  }
  const std::string log = capture.Text();
  // The log must contain the SAC-Auth build line, which shows the capture saw the builds.
  ASSERT_NE(log.find("Building the request[SAC-Auth]"), std::string::npos);
  ASSERT_FALSE(login_json.empty());
  for (const std::string& secret :
       {std::string("Pa55-word"), std::string("Code-4711"), std::string("Carried-pw"),
        std::string("p12-phrase"), std::string("Agent-pw"), std::string("Sso-pw"),
        std::string("Old-pw"), std::string("New-pw"), std::string("Rule-pw"), std::string("Sub-pw"),
        ticket, ticket.substr(0, 20), b64.substr(0, 40), login_json.substr(0, 40)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A chained "sac_auth" reply is logged whole as an authentication-server record: its access
// token is cut like the ticket, and a carried password is hidden whatever its JSON type.
TEST_F(ModuleAuth, AuthServerLogHidesTokensOfAnyType) {
  // The token is 49 characters long, so its 20-character prefix is enough to show it was not
  // logged at length.
  const std::string token = "AccessTok" + std::string(40, 'z');
  HVLogCapture capture;
  HVTestTapCtx t(HV_MSG_SAC_AUTH);
  // The carried password is given as a JSON number to show it is hidden whatever its type.
  HVJSON data = Reply(t, R"({"AuthNextFlag": 1, "AuthTransFlag": 2, "TransPassword": 918273645, )"
                         R"("access_token": ")" +
                             token + "\"}");
  const std::string log = capture.Text();
  ASSERT_NE(log.find("Parsing auth-server"), std::string::npos);
  // The translation and the reply keep the real values.
  EXPECT_EQ(hv_json_get_str(data["next_auth"], "auth_carry_passw"), "918273645");
  EXPECT_EQ(hv_json_get_str(data["extra"], "access_token"), token);
  EXPECT_EQ(log.find("918273645"), std::string::npos);
  EXPECT_EQ(log.find(token.substr(0, 20)), std::string::npos);
}

}  // namespace
