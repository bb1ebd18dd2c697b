// A whole login against the test gateway over TLS, through the real message modules: portal, a
// password factor, an SMS-code factor, host binding and user data; every key and type that the
// gateway received, and "login_json" decoded by the base64 tool against the body the gateway
// recorded. Certificate logins with PKCS#12 files from the openssl tool, the gateway requiring
// the client certificate.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/msg/hv_vpn_msg_modules.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/security/hv_ssl_context.h"
#include "tests/gateway/hv_gateway_driver.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/gateway/module_test_util.h"
#include "tests/support/hv_test_process.h"

namespace {

// 's' string, 'n' integer, 'a' array, 'o' object.
using KeyTypes = std::map<std::string, char>;

// Checks in two passes. The first fails on any key of the object that is not expected, or whose
// value has the wrong JSON type. The second fails on any expected key that is absent. A type
// letter other than the four listed leaves ok false, so the key is reported as failing.
void ExpectKeys(const HVJSON& object, const KeyTypes& expected, const std::string& what) {
  // A failed ASSERT returns only from this helper, which is enough to keep get_ref below from
  // running on a non-object.
  ASSERT_TRUE(object.is_object()) << what;
  for (const auto& [key, value] : object.get_ref<const HVJSONObject&>()) {
    auto it = expected.find(key);
    if (it == expected.end()) {
      ADD_FAILURE() << what << ": unexpected key " << key;
      continue;
    }
    bool ok = false;
    switch (it->second) {
      case 's':
        ok = value.is_string();
        break;
      case 'n':
        // Only integer JSON numbers pass, so a numeric string such as "8443" or a value such as
        // 7.5 fails an 'n' key.
        ok = value.is_number_integer();
        break;
      case 'a':
        ok = value.is_array();
        break;
      case 'o':
        ok = value.is_object();
        break;
    }
    EXPECT_TRUE(ok) << what << ": " << key << " is " << hv_json_dump(value);
  }
  for (const auto& [key, type] : expected) {
    EXPECT_NE(hv_json_find(object, key.c_str()), nullptr) << what << ": missing " << key;
  }
}

// Holds the 21 keys common to every authentication request. main adds the DeviceInfo object, and
// ticket adds the ticket under both spellings, "Ticket" and "ticket".
KeyTypes AuthKeys(bool main, bool ticket) {
  KeyTypes keys = {{"UserType", 'n'},    {"AuthID", 'n'},       {"SubAuthID", 'n'},
                   {"UserName", 's'},    {"Password", 's'},     {"SubAuthType", 'n'},
                   {"HostName", 's'},    {"port", 'n'},         {"emark", 's'},
                   {"CertPath", 's'},    {"ClientIP", 's'},     {"ClientInf", 's'},
                   {"AccessType", 'n'},  {"AccessMethod", 'n'}, {"ClientDesc", 's'},
                   {"app_oem", 's'},     {"app_pkgname", 's'},  {"app_identify", 's'},
                   {"app_version", 's'}, {"Renew", 'n'},        {"proto_version", 's'}};
  if (main) keys["DeviceInfo"] = 'o';
  if (ticket) {
    keys["Ticket"] = 's';
    keys["ticket"] = 's';
  }
  return keys;
}

// Decodes with the system base64 tool rather than the library's own codec, so login_json is
// checked by an independent decoder.
std::string Base64Decode(const std::string& text) {
  return hvtest::RunProcess({"base64", "-d"}, text).out;
}

// One gateway is shared by every test in the suite. Each test therefore sets its own script and
// calls ResetSessions before sending anything.
class LoginIntegration : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    hv_ssl_init();
    gateway_ = std::make_unique<HVTestGateway>();
    ASSERT_TRUE(gateway_->Start()) << gateway_->Error();
    Pin(*gateway_);
  }
  static void TearDownTestSuite() {
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    gateway_.reset();
  }
  static void Pin(HVTestGateway& gateway) {
    const std::string fp = HVTestGateway::OpensslFingerprint(gateway.CertPath("server.pem"));
    // A SHA-1 digest is 20 bytes. Printed as 40 hex digits joined by 19 colons, it is 59
    // characters, so any other length means the fingerprint came back empty or in another form.
    ASSERT_EQ(fp.size(), 59u);
    ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", gateway.Port(), fp.c_str(), "sha1"), nullptr);
  }
  void SetUp() override {
    // Fails each test at once if suite setup never created the shared gateway.
    ASSERT_NE(gateway_, nullptr);
    hv_vpn_msg_set_modules(nullptr);  // the library's own modules
    // Sets English so that messages compared as text, such as "Certificate error", are stable.
    HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
  }

  // Returns members without braces, so Send can join them with the caller's members inside one
  // object.
  static std::string Target(const HVTestGateway& gateway) {
    return R"("vpn_host": "127.0.0.1", "vpn_sni": "gateway.test", "vpn_timeout_data": 5, "vpn_port": )" +
           std::to_string(gateway.Port());
  }
  static HVDriverReply Send(HVTestTapCtx& t, const char* name, const std::string& members,
                            HVTestGateway* gateway = nullptr) {
    return hv_gateway_driver_send(
        t, name, "{" + Target(gateway ? *gateway : *gateway_) + ", " + members + "}");
  }
  static HVJSON Envelope(const HVDriverReply& r) { return hv_test_parse(r.envelope); }
  static HVJSON Data(const HVDriverReply& r) { return Envelope(r)["data"]; }
  // The body of the last frame of tag the gateway received, and its raw text.
  static HVJSON Received(const char* tag, std::string* text = nullptr,
                         HVTestGateway* gateway = nullptr) {
    HVJSON last;
    for (const HVJSON& rec : (gateway != nullptr ? gateway : gateway_.get())->Records("frame")) {
      if (hv_json_get_str(rec, "tag") != tag) continue;
      last = rec;
    }
    if (text != nullptr) *text = hv_json_get_str(last, "text");
    const HVJSON* json = hv_json_find(last, "json");
    return json != nullptr ? *json : HVJSON();
  }

  static std::unique_ptr<HVTestGateway> gateway_;
};

std::unique_ptr<HVTestGateway> LoginIntegration::gateway_;

TEST_F(LoginIntegration, PasswordThenSmsCodeThenUserData) {
  // The two named replies serve the two sac_get_userdata calls below in turn. The first asks for
  // host binding and the second carries the data, as the expectations at each call show.
  gateway_->SetScript(R"({"replies": {"0x02000205": ["userdata_need_bind", "userdata"]}})");
  gateway_->ResetSessions();

  // Portal.
  HVTestTapCtx portal_ctx;
  HVDriverReply portal =
      Send(portal_ctx, "sac_get_portal", R"("client_version": "2.6.3", "package_name": "pkg")");
  ASSERT_TRUE(portal.sent);
  ASSERT_EQ(portal.code, 0) << portal.envelope;
  ExpectKeys(Received("0x02000202"),
             {{"hostname", 's'},
              {"port", 'n'},
              {"AccessMethod", 'n'},
              {"package_name", 's'},
              {"client_version", 's'},
              {"client_type", 's'}},
             "portal request");
  // The request's hostname is the vpn_host that Target supplied.
  EXPECT_EQ(hv_json_get_str(Received("0x02000202"), "hostname"), "127.0.0.1");
  HVJSON pdata = Data(portal);
  KeyTypes portal_keys;
  for (const char* key :
       {"antivirus", "show_authen", "cert_policy", "carrier_option", "registable", "retrievable",
        "vpn_ip_fixed", "vpn_ipaddr", "sslsmx_alg_id", "sslsmx_alg_cipher", "sslsmx_container",
        "sslsmx_app", "sslsmx_cert_enable", "vpn_port_ext", "combine_auth", "client_version",
        "package_name", "upgrade_message", "client_download"}) {
    portal_keys[key] = 's';
  }
  portal_keys["authsvrs"] = 'a';
  portal_keys["vpn_address_list"] = 'a';
  portal_keys["password_policy"] = 'o';
  portal_keys["client_upgrade"] = 'n';
  portal_keys["download_type"] = 'n';
  ExpectKeys(pdata, portal_keys, "portal data");
  EXPECT_EQ(hv_json_get_str(pdata, "vpn_ipaddr"), "127.0.0.1");
  EXPECT_EQ(hv_json_get_str(pdata, "registable"), "1");
  EXPECT_EQ(hv_json_get_str(pdata, "retrievable"), "1");
  // combine_auth comes back as a string holding JSON text, not as an array.
  EXPECT_EQ(hv_json_get_str(pdata, "combine_auth"), R"(["1", "9"])");
  EXPECT_EQ(hv_json_get_str(pdata["password_policy"], "min_len"), "8");
  EXPECT_EQ(hv_json_get_str(pdata["password_policy"], "digit"), "2");
  EXPECT_EQ(
      hv_json_dump(pdata["vpn_address_list"]),
      R"([{"host": "10.1.1.1", "name": "backup", "port": 8443}, {"host": "fe80::1", "name": "v6", "port": 4433}, )"
      R"({"host": "gw2.example.test", "name": "named", "port": 443}])");
  ASSERT_EQ(pdata["authsvrs"].size(), 2u);
  const HVJSON& server = pdata["authsvrs"][0];
  EXPECT_EQ(hv_json_get_str(server, "auth_qrcode_push"), "1");

  // First factor: the password of the portal's first server.
  HVTestTapCtx auth_ctx;
  // The portal gives auth_id and auth_sub_id as strings. They are spliced in unquoted, so the
  // request carries numbers, which is why AuthID 1 and SubAuthID 11 are checked as integers below.
  HVDriverReply auth = Send(
      auth_ctx, "sac_auth",
      R"("auth_id": )" + hv_json_get_str(server, "auth_id") + R"(, "auth_sub_id": )" +
          hv_json_get_str(server, "auth_sub_id") +
          R"(, "auth_sub_type": 0, "username": "alice", "password": "Secret-1", "app_pkgname": "pkg", "extra_lang": "en")");
  ASSERT_EQ(auth.code, 0) << auth.envelope;
  std::string sent_text;
  HVJSON sent = Received("0x02000203", &sent_text);
  // The first factor is a main request without a ticket. It has the 21 base keys plus DeviceInfo,
  // NeedQr and extra_lang, which makes 24 keys.
  KeyTypes first_keys = AuthKeys(true, false);
  first_keys["NeedQr"] = 'n';
  first_keys["extra_lang"] = 's';
  ExpectKeys(sent, first_keys, "sac_auth request");
  EXPECT_EQ(hv_json_get_str(sent, "Password"), "Secret-1");
  EXPECT_EQ(hv_json_get_int(sent, "AuthID"), 1);
  EXPECT_EQ(hv_json_get_int(sent, "SubAuthID"), 11);
  HVJSON adata = Data(auth);
  ExpectKeys(adata,
             {{"uid", 's'},
              {"eid", 's'},
              {"username", 's'},
              {"ticket", 's'},
              {"pass_resetable", 's'},
              {"pass_error_lefts", 's'},
              {"next_auth", 'o'},
              {"extra", 'o'},
              {"login_json", 's'},
              {"error_message", 's'}},
             "sac_auth data");
  // login_json must decode to exactly the bytes the gateway received for this request.
  EXPECT_EQ(Base64Decode(hv_json_get_str(adata, "login_json")), sent_text);
  EXPECT_EQ(hv_json_get_str(adata, "uid"), "1001");
  EXPECT_EQ(hv_json_dump(adata["extra"]),
            R"({"access_token": "token-1", "extra_hint": "sms", "region": "north"})");
  const HVJSON next = adata["next_auth"];
  EXPECT_EQ(hv_json_get_str(next, "auth_sub_id"), "31");
  EXPECT_EQ(hv_json_get_str(next, "auth_sub_type"), "9");
  EXPECT_EQ(hv_json_get_str(next, "verify_code_option"), "1");
  EXPECT_EQ(hv_json_get_str(next, "verify_code_target"), "138****0000");
  EXPECT_EQ(hv_json_get_str(next, "auth_carry_passw"), "carried-secret");
  // The ticket is replaced after the second factor, and the user-data steps use the newer one.
  std::string ticket = hv_json_get_str(adata, "ticket");
  ASSERT_EQ(ticket.size(), 64u);

  // The gateway sends the code by SMS.
  HVTestTapCtx code_ctx;
  HVDriverReply code =
      Send(code_ctx, "sac_code_send",
           R"("code_type": "sms", "code_target": "138****0000", "ticket": ")" + ticket + "\"");
  ASSERT_EQ(code.code, 0) << code.envelope;
  ExpectKeys(Received("0x0200020C"), {{"type", 'n'}, {"phone", 's'}, {"ticket", 's'}}, "code_send");
  // The "sms" code_type is sent as type 1.
  EXPECT_EQ(hv_json_get_int(Received("0x0200020C"), "type"), 1);
  EXPECT_EQ(hv_json_dump(Data(code)), "{}");

  // Second factor: the SMS code.
  HVTestTapCtx sub_ctx;
  HVDriverReply sub =
      Send(sub_ctx, "sac_auth_sub",
           R"("auth_id": )" + hv_json_get_str(next, "auth_id") + R"(, "auth_sub_id": )" +
               hv_json_get_str(next, "auth_sub_id") + R"(, "auth_sub_type": )" +
               hv_json_get_str(next, "auth_sub_type") +
               R"(, "username": "alice", "verify_code": "246810", "ticket": ")" + ticket + "\"");
  ASSERT_EQ(sub.code, 0) << sub.envelope;
  // The second factor arrives under its own tag, without DeviceInfo and with the ticket under both
  // spellings, as AuthKeys(false, true) requires.
  sent = Received("0x0200020E", &sent_text);
  ExpectKeys(sent, AuthKeys(false, true), "sac_auth_sub request");
  // The SMS code travels in Password.
  EXPECT_EQ(hv_json_get_str(sent, "Password"), "246810");
  EXPECT_EQ(hv_json_get_str(sent, "Ticket"), ticket);
  HVJSON sdata = Data(sub);
  EXPECT_EQ(Base64Decode(hv_json_get_str(sdata, "login_json")), sent_text);
  EXPECT_EQ(hv_json_dump(sdata["next_auth"]), R"({"auth_id": "0", "auth_sub_id": "0"})");
  ticket = hv_json_get_str(sdata, "ticket");
  ASSERT_EQ(ticket.size(), 64u);

  // User data: first the gateway asks for host binding, then it answers.
  const KeyTypes userdata_keys = {
      {"clientos", 'n'},  {"app_identify", 's'},  {"serverip", 's'}, {"server_port", 'n'},
      {"antivirus", 's'}, {"proto_version", 's'}, {"hb_list", 'a'},  {"ticket", 's'}};
  // Groups are separated by ";" and items within a group by ",". "AA…;11…,AA…" becomes the
  // two-entry hb_list at the next check, because the repeated address is sent once.
  const std::string binds =
      R"("hostbinds": "AA-BB-CC-DD-EE-FF;11-22-33-44-55-66,AA-BB-CC-DD-EE-FF", "ticket": ")" +
      ticket + "\"";
  HVTestTapCtx ud1;
  HVDriverReply first = Send(ud1, "sac_get_userdata", binds);
  ASSERT_EQ(first.code, 0) << first.envelope;
  EXPECT_EQ(hv_json_dump(Data(first)), R"({"hostbind_needs": "1"})");
  ExpectKeys(Received("0x02000205"), userdata_keys, "userdata request");
  EXPECT_EQ(hv_json_dump(Received("0x02000205")["hb_list"]),
            R"(["AA-BB-CC-DD-EE-FF", "11-22-33-44-55-66"])");

  HVTestTapCtx bind_ctx;
  HVDriverReply bind = Send(bind_ctx, "sac_bind_host", binds);
  ASSERT_EQ(bind.code, 0) << bind.envelope;
  ExpectKeys(Received("0x02000206"), {{"hostcheck_result", 'n'}, {"hb_list", 'a'}, {"ticket", 's'}},
             "bind_host request");
  EXPECT_EQ(hv_json_dump(Data(bind)), "{}");

  HVTestTapCtx ud2;
  // The same binds go out again, and the second scripted reply now gives the full user data.
  HVDriverReply user = Send(ud2, "sac_get_userdata", binds);
  ASSERT_EQ(user.code, 0) << user.envelope;
  HVJSON udata = Data(user);
  KeyTypes user_keys;
  for (const char* key :
       {"hostbind_needs", "eid", "uid", "domain", "username", "gateway_version", "compress",
        "rdp_optimize", "tunnel_block_tlv", "sslsmx_version", "sslsmx_alg_cipher", "proto_version",
        "inet_blocking", "inet_blocking_exceptions", "inet_blocking_excludes"}) {
    user_keys[key] = 's';
  }
  // These three keys are integers, and the key lists before and after this line cover the string,
  // array and object keys.
  for (const char* key : {"expire_days", "expire_warning", "expired_in"}) user_keys[key] = 'n';
  for (const char* key : {"iphosts", "service_sites", "service_groups", "services", "bookmarks",
                          "sso_rules", "sso_subs", "load_banances"}) {
    user_keys[key] = 'a';
  }
  user_keys["policy"] = 'o';
  user_keys["jumppolicy"] = 'o';
  ExpectKeys(udata, user_keys, "user data");
  EXPECT_EQ(hv_json_get_str(udata, "inet_blocking_exceptions"), "10.0.0.0/8|192.168.0.0/16");
  EXPECT_EQ(hv_json_get_str(udata, "sslsmx_version"), "4");
  ASSERT_EQ(udata["services"].size(), 2u);
  EXPECT_EQ(hv_json_get_str(udata["services"][0], "groupids"), "3,4");
  EXPECT_EQ(hv_json_get_str(udata["services"][0], "ipv4_start"), "10.2.0.0");
  EXPECT_EQ(hv_json_get_str(udata["services"][1], "site_id"), "0");
  EXPECT_EQ(hv_json_get_str(udata["sso_rules"][0], "password"), "sso-secret");
  EXPECT_EQ(hv_json_dump(udata["policy"]["dns_split"]), R"({"domains": ["corp"], "enable": 1})");
}

// Failed factors whose body the client still reads.
TEST_F(LoginIntegration, FailedFactorsKeepTheirBody) {
  // The four scripted replies are used one per loop pass, in the order of cases. Each pass checks
  // the error code, the one body key that the failure still fills and login_json.
  gateway_->SetScript(R"({"replies": {"0x02000203": ["auth_bad_password", "auth_error_message",)"
                      R"( "auth_password_expired", "auth_must_change"]}})");
  gateway_->ResetSessions();
  struct Case {
    int code;
    const char* key;
    const char* value;
  } cases[] = {
      {0x020004C8, "pass_error_lefts", "2"},
      {0x020004AB, "error_message", "account locked"},
      {0x0200041A, "pass_resetable", "1"},
      {0x02000429, "uid", "1001"},
  };
  for (const auto& c : cases) {
    HVTestTapCtx t;
    // No auth ids are given, so the request goes out with the defaults.
    HVDriverReply r = Send(t, "sac_auth", R"("username": "alice", "password": "bad")");
    ASSERT_TRUE(r.sent);
    EXPECT_EQ(r.code, c.code) << r.envelope;
    HVJSON data = Data(r);
    EXPECT_EQ(hv_json_get_str(data, c.key), c.value) << r.envelope;
    std::string text;
    // Only the text matters here: login_json is kept even when the factor fails.
    Received("0x02000203", &text);
    EXPECT_EQ(Base64Decode(hv_json_get_str(data, "login_json")), text);
  }
}

// The other session messages of the module, each through the gateway and back.
TEST_F(LoginIntegration, OtherMessagesRoundTrip) {
  // An empty script leaves every tag to the gateway's default reply.
  gateway_->SetScript("{}");
  gateway_->ResetSessions();
  struct Case {
    const char* name;
    const char* members;
    const char* tag;
    const char* sent_key;    // a key the gateway received
    const char* sent_value;  // its dumped value
    const char* data_key;    // a key of the reply's data, or null for an empty data object
    const char* data_value;  // its dumped value
  } cases[] = {
      {"sac_heartbeat", R"("x": 1)", "0x0200020A", nullptr, nullptr, "loads",
       R"([{"host": "10.1.1.1", "load": "7", "port": "443"}, {"host": "10.1.1.2", "load": "0", "port": "8443"}])"},
      {"agent_login", R"("username": "bob", "password": "pw", "emark": "e")", "0x02000211",
       "ClientDesc", R"("Agent")", "services",
       R"([{"id": "1", "ip": "10.0.0.1", "port": "443", "type": "1"}])"},
      {"sac_qrcode_get", R"("username": "bob", "auth_sub_id": 3)", "0x02000214", "authid", "3",
       "qrcode_url", R"("https://qr")"},
      {"sac_qrcode_check2", R"("token": "qr-token", "username": "bob")", "0x02000218", "version",
       R"("201804")", "uid", R"("1001")"},
      {"sac_websso_url", R"("username": "bob", "password": "pw", "service_id": "12")", "0x02000219",
       "service_id", "12", "web_sso_url", R"("https://sso.corp/cb")"},
      {"sac_app_list", R"("app_identify": "id")", "0x0200020F", "os", R"("macOS")", "applist",
       nullptr},
      {"sac_password_set", R"("password_old": "o", "password_new": "n")", "0x0200020B", "ticket",
       R"("00000000000000000000000000000000")", nullptr, nullptr},
      {"sac_account_unlook", R"("user": "bob", "code": "1")", "0x0200021A", "user", R"("bob")",
       nullptr, nullptr},
      {"sac_logout", R"("x": 1)", "0x02000207", "hostcheck_result", "0", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    HVTestTapCtx t;
    HVDriverReply r = Send(t, c.name, c.members);
    ASSERT_EQ(r.code, 0) << c.name << " " << r.envelope;
    if (c.sent_key != nullptr) {
      const HVJSON received = Received(c.tag);
      const HVJSON* sent = hv_json_find(received, c.sent_key);
      ASSERT_NE(sent, nullptr) << c.name;
      EXPECT_EQ(hv_json_dump(*sent), c.sent_value) << c.name;
    }
    HVJSON data = Data(r);
    // There are three forms of check. With no data_key, the data must be an empty object. With a
    // data_key but no value, only its presence is checked, as for applist. Otherwise the dump of
    // the value must match exactly.
    if (c.data_key == nullptr) {
      EXPECT_EQ(hv_json_dump(data), "{}") << c.name;
    } else if (c.data_value == nullptr) {
      EXPECT_NE(hv_json_find(data, c.data_key), nullptr) << c.name;
    } else {
      const HVJSON* value = hv_json_find(data, c.data_key);
      ASSERT_NE(value, nullptr) << c.name << " " << r.envelope;
      EXPECT_EQ(hv_json_dump(*value), c.data_value) << c.name;
    }
  }
}

// Runs a separate gateway built with "required", which has to receive the client certificate. It
// has its own suite setup and teardown, and its SetUp resets the script and sessions before each
// test.
class CertificateLoginIntegration : public LoginIntegration {
 protected:
  static void SetUpTestSuite() {
    hv_ssl_init();
    strict_ = std::make_unique<HVTestGateway>("required");
    ASSERT_TRUE(strict_->Start()) << strict_->Error();
    Pin(*strict_);
  }
  static void TearDownTestSuite() {
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    strict_.reset();
  }
  void SetUp() override {
    ASSERT_NE(strict_, nullptr);
    hv_vpn_msg_set_modules(nullptr);
    HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
    strict_->SetScript(R"({"replies": {"0x02000203": "auth_single"}})");
    strict_->ResetSessions();
  }
  // The base64 PKCS#12 goes in username and its pass phrase in password. auth_sub_uname is what
  // reaches the gateway as UserName, as checked below.
  static HVDriverReply Login(const std::vector<uint8_t>& p12, const std::string& password) {
    HVTestTapCtx t;
    return Send(
        t, "sac_auth",
        R"("auth_sub_type": 5, "auth_sub_uname": "cert-user", "password_sub": "", "username": ")" +
            hv_module_test_base64(p12) + R"(", "password": ")" + password + "\"",
        strict_.get());
  }

  static std::unique_ptr<HVTestGateway> strict_;
};

std::unique_ptr<HVTestGateway> CertificateLoginIntegration::strict_;

TEST_F(CertificateLoginIntegration, Pkcs12FromOpensslExportAndLegacy) {
  const std::string cert = strict_->CertPath("client.pem");
  const std::string key = strict_->CertPath("client.key");
  // Builds the same certificate and key twice, the second time with the legacy flag set, so both
  // forms of the file are logged in with.
  const auto modern = hv_module_test_pkcs12("p12-pass", false, cert, key);
  const auto legacy = hv_module_test_pkcs12("p12-pass", true, cert, key);
  ASSERT_FALSE(modern.empty());
  ASSERT_FALSE(legacy.empty());

  // A wrong pass phrase fails the build: nothing reaches the gateway.
  HVDriverReply refused = Login(legacy, "wrong");
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(refused.code, 0x02000424);
  EXPECT_STREQ(HVSSLVPNError::GetMessage(refused.code), "Certificate error");
  EXPECT_EQ(hv_json_find(Envelope(refused), "Password"), nullptr);
  // No TLS record at all shows that no connection was even opened for the refused build.
  EXPECT_TRUE(strict_->Records("tls").empty());

  // The script is reset before each login, so each file gets the single reply.
  for (const auto* p12 : {&legacy, &modern}) {
    strict_->SetScript(R"({"replies": {"0x02000203": "auth_single"}})");
    HVDriverReply r = Login(*p12, "p12-pass");
    ASSERT_TRUE(r.sent) << r.envelope;
    EXPECT_EQ(r.code, 0) << r.envelope;
    auto tls = strict_->Records("tls");
    ASSERT_EQ(tls.size(), 1u);
    // The handshake record shows the gateway saw the client certificate from the PKCS#12 file.
    EXPECT_EQ(hv_json_get_str(tls[0], "client_cert"), "hv-test-user");
    EXPECT_EQ(hv_json_get_str(tls[0], "marker"), "true");
    HVJSON sent = Received("0x02000203", nullptr, strict_.get());
    EXPECT_EQ(hv_json_get_str(sent, "UserName"), "cert-user");
    EXPECT_EQ(hv_json_get_int(sent, "SubAuthType"), 5);
    EXPECT_EQ(hv_json_get_str(Data(r), "uid"), "1001");
  }
}

}  // namespace
