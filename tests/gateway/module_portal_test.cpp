// The portal configuration reply: every key with its default for missing, null and ill-typed
// members, the gateway address list, the password policy, the national-cipher settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "tests/gateway/hv_gateway_test_util.h"

namespace {

// Parses body as a portal reply on the given context or a fresh one and returns only the "data"
// member; ParseResponse's status is not checked.
HVJSON Portal(const std::string& body, HVTestTapCtx* t = nullptr) {
  HVTestTapCtx local(HV_MSG_SAC_GET_PORTAL);
  HVVPNModule module(t != nullptr ? t->get() : local.get());
  HVJSONObject out;
  module.ParseResponse(HV_MSG_SAC_GET_PORTAL, hv_test_parse(body), out);
  return out["data"];
}

// The reply for a body with nothing usable has 24 keys: switches as the text "0", empty lists,
// password_policy at its defaults, and client_upgrade and download_type as numbers.
const char* kDefaults =
    R"({"antivirus": "0", "authsvrs": [], "carrier_option": "0", "cert_policy": "0", "client_download": "", )"
    R"("client_upgrade": 0, "client_version": "", "combine_auth": "", "download_type": 0, "package_name": "", )"
    R"("password_policy": {"alert_days": "0", "digit": "0", "expire_days": "0", "lower": "0", "max_len": "32", "min_len": "6", "reset_1st_logon": "0", "same_to_old": "0", "special": "0", "upper": "0"}, )"
    R"("registable": "0", "retrievable": "0", "show_authen": "0", "sslsmx_alg_cipher": "", "sslsmx_alg_id": "0", )"
    R"("sslsmx_app": "", "sslsmx_cert_enable": "0", "sslsmx_container": "", "upgrade_message": "", )"
    R"("vpn_address_list": [], "vpn_ip_fixed": "0", "vpn_ipaddr": "", "vpn_port_ext": "0"})";

TEST(ModulePortal, EmptyNullAndIllTypedBodiesGiveTheDefaults) {
  // Every member null, or of a type that its reading does not accept.
  const std::string nulls =
      R"({"antivirus": null, "show_authen": [1], "cert_flag": {}, "terminal_line_type": null, "user_reg": "x",)"
      R"( "find_pwd": null, "dns_resolve_once": [], "AuthList": {"a": 1}, "PasswdPolicy": null, "sm_enc_algo_id": null,)"
      R"( "sm_enc_algo": null, "sm2_container": null, "sm2_application": null, "sm_cert": [], "prd_port2": {},)"
      R"( "vpninfo_list": "x", "one_step": null, "client_upgrade": "", "client_version": null, "package_name": null,)"
      R"( "upgrade_message": null, "download_type": {}, "client_download": null})";
  // Empty text, an empty array, JSON null and an object of nulls or wrong types all yield exactly
  // kDefaults; even the text "x" for user_reg leaves registable "0".
  for (const std::string& body :
       {std::string("{}"), std::string(""), std::string("[]"), std::string("null"), nulls}) {
    HVJSON data = Portal(body);
    EXPECT_EQ(hv_json_dump(data), kDefaults) << body;
    EXPECT_EQ(data.size(), 24u);
  }
}

// cert_flag maps to cert_policy, find_pwd to retrievable, one_step to combine_auth and prd_port2
// to vpn_port_ext. Switches read true as 1, hex text by value ("0x10" gives "16") and -3.7 as -3,
// then store text. combine_auth keeps a non-text value as its JSON text.
TEST(ModulePortal, SwitchesAndTexts) {
  struct Case {
    const char* body;
    const char* key;
    const char* value;  // dumped JSON
  } cases[] = {
      {R"({"cert_flag": "1"})", "cert_policy", R"("1")"},
      {R"({"cert_flag": true})", "cert_policy", R"("1")"},
      {R"({"cert_flag": "0x10"})", "cert_policy", R"("16")"},
      {R"({"cert_flag": -3.7})", "cert_policy", R"("-3")"},
      {R"({"find_pwd": 1})", "retrievable", R"("1")"},
      {R"({"one_step": ["1", 2]})", "combine_auth", R"("[\"1\", 2]")"},
      {R"({"one_step": 1.5})", "combine_auth", R"("1.5")"},
      {R"({"client_upgrade": "2"})", "client_upgrade", "2"},
      {R"({"download_type": true})", "download_type", "1"},
      {R"({"client_version": 3})", "client_version", R"("3")"},
      {R"({"prd_port2": "4433"})", "vpn_port_ext", R"("4433")"},
      {R"({"sm_cert": 1, "sm2_container": "c", "sm2_application": "a"})", "sslsmx_cert_enable",
       R"("1")"},
  };
  for (const auto& c : cases) {
    HVJSON data = Portal(c.body);
    // A null result means the key is absent, so the assert separates a missing key from a wrong
    // value.
    const HVJSON* v = hv_json_find(data, c.key);
    ASSERT_NE(v, nullptr) << c.body;
    EXPECT_EQ(hv_json_dump(*v), c.value) << c.body;
  }
}

// Each list item gives one entry. A port in vpninfo_ip wins over vpninfo_port, and IPv6 brackets
// are stripped. A port of 0 or 65536 gives 443, and 65537 gives 1. An unreadable suffix
// ("gw.test:abc") gives 443, ignoring vpninfo_port 9. "[]" stays as the host. A non-object item or
// one without vpninfo_ip has an empty host.
TEST(ModulePortal, GatewayAddressList) {
  const std::string body = R"({"vpninfo_list": [
      {"vpninfo_ip": "10.1.1.1:8443", "vpninfo_port": 443, "vpninfo_name": "a"},
      {"vpninfo_ip": "[fe80::1]:4433"},
      {"vpninfo_ip": "fe80::1", "vpninfo_port": 555},
      {"vpninfo_ip": "gw.test", "vpninfo_port": 7000},
      {"vpninfo_ip": "gw.test", "vpninfo_port": 0},
      {"vpninfo_ip": "gw.test", "vpninfo_port": 65536},
      {"vpninfo_ip": "gw.test", "vpninfo_port": 65537},
      {"vpninfo_ip": "gw.test:abc", "vpninfo_port": 9},
      {"vpninfo_ip": "gw.test: +81"},
      {"vpninfo_ip": "[]:5"},
      5,
      {"vpninfo_name": 12}]})";
  HVJSON data = Portal(body);
  EXPECT_EQ(hv_json_dump(data["vpn_address_list"]),
            R"([{"host": "10.1.1.1", "name": "a", "port": 8443}, )"
            R"({"host": "fe80::1", "name": "", "port": 4433}, )"
            R"({"host": "fe80::1", "name": "", "port": 555}, )"
            R"({"host": "gw.test", "name": "", "port": 7000}, )"
            R"({"host": "gw.test", "name": "", "port": 443}, )"
            R"({"host": "gw.test", "name": "", "port": 443}, )"
            R"({"host": "gw.test", "name": "", "port": 1}, )"
            R"({"host": "gw.test", "name": "", "port": 443}, )"
            R"({"host": "gw.test", "name": "", "port": 81}, )"
            R"({"host": "[]", "name": "", "port": 5}, )"
            R"({"host": "", "name": "", "port": 443}, )"
            R"({"host": "", "name": "12", "port": 443}])");
}

TEST(ModulePortal, PolicyServersAndPeerAddress) {
  // The policy as an object and as a text holding the same JSON give the same keys.
  HVJSON a = Portal(R"({"PasswdPolicy": {"pass_min": 8, "number": 1, "number_size": 2}})");
  HVJSON b = Portal(R"({"PasswdPolicy": "{\"pass_min\": 8, \"number\": 1, \"number_size\": 2}"})");
  EXPECT_EQ(hv_json_dump(a["password_policy"]), hv_json_dump(b["password_policy"]));
  EXPECT_EQ(hv_json_get_str(a["password_policy"], "min_len"), "8");
  EXPECT_EQ(hv_json_get_str(a["password_policy"], "digit"), "2");

  // Every item gives one server, also one that is not an object.
  HVJSON s = Portal(R"({"AuthList": [{"AuthID": 1, "SubAuthType": "5"}, 7, null]})");
  // Even 7 and null give a server: 7 has auth_id "0", and null has 17 keys.
  ASSERT_EQ(s["authsvrs"].size(), 3u);
  EXPECT_EQ(hv_json_get_str(s["authsvrs"][0], "auth_sub_type"), "5");
  EXPECT_EQ(hv_json_get_str(s["authsvrs"][1], "auth_id"), "0");
  EXPECT_EQ(s["authsvrs"][2].size(), 17u);

  // The connected gateway's address; an IPv4-mapped one prints as IPv4.
  HVTestTapCtx t(HV_MSG_SAC_GET_PORTAL);
  t->vpn_peer.v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &t->vpn_peer.v6.sin6_addr);
  EXPECT_EQ(hv_json_get_str(Portal("{}", &t), "vpn_ipaddr"), "192.0.2.7");
  inet_pton(AF_INET6, "2001:db8::5", &t->vpn_peer.v6.sin6_addr);
  EXPECT_EQ(hv_json_get_str(Portal("{}", &t), "vpn_ipaddr"), "2001:db8::5");

  // A national-cipher algorithm re-selects the token; without a driver nothing changes.
  HVJSON smx = Portal(R"({"sm_enc_algo_id": "0x1", "sm_enc_algo": "RSA-SM4-SHA1"})");
  // The hex text "0x1" reads as 1 and is stored as text, and the cipher name is copied unchanged.
  EXPECT_EQ(hv_json_get_str(smx, "sslsmx_alg_id"), "1");
  EXPECT_EQ(hv_json_get_str(smx, "sslsmx_alg_cipher"), "RSA-SM4-SHA1");
}

}  // namespace
