// The user-data exchange: the request with its host-binding list, and the reply with every key,
// its defaults for missing, null and ill-typed members, the services with their ranges, groups
// and sites, and the policies.
#include <gtest/gtest.h>

#include <string>

#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "tests/gateway/hv_gateway_test_util.h"

namespace {

// Unlike the reply test's helper, this returns the "data" value itself and does not check that it
// is the only key.
HVJSON UserData(const std::string& body) {
  HVTestTapCtx t(HV_MSG_SAC_GET_USERDATA);
  HVVPNModule module(t.get());
  HVJSONObject out;
  module.ParseResponse(HV_MSG_SAC_GET_USERDATA, hv_test_parse(body), out);
  return out["data"];
}

// The data that every empty or invalid body must give: every key is present, numbers are "0" or 0,
// lists are empty, tunnel_block_tlv defaults to "1", and policy keeps dns_split with enable 0.
const char* kEmpty =
    R"({"bookmarks": [], "compress": "0", "domain": "", "eid": "0", "expire_days": 0, "expire_warning": 0, )"
    R"("expired_in": 0, "gateway_version": "", "hostbind_needs": "0", "inet_blocking": "0", )"
    R"("inet_blocking_exceptions": "", "inet_blocking_excludes": "", "iphosts": [], "load_banances": [], )"
    R"("policy": {"dns_split": {"enable": 0}, "endpoint": {}}, "proto_version": "0", "rdp_optimize": "0", )"
    R"("service_groups": [], "service_sites": [], "services": [], "sslsmx_alg_cipher": "", "sslsmx_version": "0", )"
    R"("sso_rules": [], "sso_subs": [], "tunnel_block_tlv": "1", "uid": "0", "username": ""})";

// With no members, the request gets antivirus "1", app_identify "Halvaron", clientos 50,
// proto_version "2", server_port 443 and an empty serverip. In the second row a null app_identify
// still gets the default. vpn_port "0x20FB" is read as hex: 8192 + 251 = 8443. hostbinds
// "AA;BB,AA|;CC" is split on ';', ',' and '|', and the empty piece and the repeated "AA" are
// dropped. In the third row a vpn_port array keeps 443, and a hostbinds array is copied as it
// stands.
TEST(ModuleUserData, RequestBody) {
  struct Case {
    const char* json;
    const char* body;
  } cases[] = {
      {"{}",
       R"({"antivirus": "1", "app_identify": "Halvaron", "clientos": 50, "hb_list": [], "proto_version": "2", "server_port": 443, "serverip": ""})"},
      {R"({"app_identify": null, "antivirus": 0, "vpn_host": "gw", "vpn_port": "0x20FB", "hostbinds": "AA;BB,AA|;CC"})",
       R"({"antivirus": "0", "app_identify": "Halvaron", "clientos": 50, "hb_list": ["AA", "BB", "CC"], "proto_version": "2", "server_port": 8443, "serverip": "gw"})"},
      {R"({"app_identify": "x", "vpn_port": [], "hostbinds": [{"a": 1}]})",
       R"({"antivirus": "1", "app_identify": "x", "clientos": 50, "hb_list": [{"a": 1}], "proto_version": "2", "server_port": 443, "serverip": ""})"},
  };
  for (const auto& c : cases) {
    HVTestTapCtx t(HV_MSG_SAC_GET_USERDATA);
    HVVPNModule module(t.get());
    HVJSONObject out;
    // BuildRequest returns 0 and leaves the request object in out, so it can be dumped and
    // compared whole.
    EXPECT_EQ(module.BuildRequest(HV_MSG_SAC_GET_USERDATA, hv_test_parse(c.json), out), 0);
    EXPECT_EQ(hv_json_dump(HVJSON(out)), c.body) << c.json;
  }
}

TEST(ModuleUserData, HostBindingAndDefaults) {
  // A present need_bind, number or string, makes the data carry only hostbind_needs; userid and
  // the other members are not read.
  EXPECT_EQ(hv_json_dump(UserData(R"({"need_bind": 1, "userid": 5})")),
            R"({"hostbind_needs": "1"})");
  EXPECT_EQ(hv_json_dump(UserData(R"({"need_bind": "-2"})")), R"({"hostbind_needs": "-2"})");
  // A null need_bind does not take that path. Every other member here is null or of the wrong
  // type, and together they must give kEmpty, just as "{}", "[]" and "null" do.
  const std::string nulls =
      R"({"need_bind": null, "eid": [], "userid": {}, "domain": null, "compress": "x", "rdp_optimize": null,)"
      R"( "no_block_header_enabled": [], "sm_enc_algo": null, "proto_version": null, "expire_day": "",)"
      R"( "split_tunnel_open": null, "split_tunnel_list": null, "iphost_list": {}, "websitelist": 1,)"
      R"( "servicegrouplist": "x", "servicelist": {}, "bookmark": null, "sso_list": {}, "subaccount_list": 3,)"
      R"( "ha_line": {}, "jumppolicy": [1], "hostchecker": [1], "dns_split": "on"})";
  for (const std::string& body :
       {std::string("{}"), std::string("[]"), std::string("null"), nulls}) {
    EXPECT_EQ(hv_json_dump(UserData(body)), kEmpty) << body;
  }
}

TEST(ModuleUserData, UserFactsAndLists) {
  HVJSON d = UserData(
      R"({"eid": "7", "userid": 1001, "username": "alice", "compress": true, "rdp_optimize": 2,)"
      R"( "no_block_header_enabled": 1, "sm_enc_algo": "RSA-SM4-SHA1", "proto_version": 2,)"
      R"( "expire_day": "30", "split_tunnel_open": 1, "split_tunnel_list": "|10.0.0.0/8||192.168.1.1||",)"
      R"( "iphost_list": [{"realip": "10.0.0.5", "hostname": "a.corp"}, {}, 4],)"
      R"( "bookmark": [{"name": "A", "url": "u", "id": 77}, {"name": 5}],)"
      R"( "sso_list": [{"id": "1", "serviceid": 100, "type": "2", "password": "p", "source": null}],)"
      R"( "subaccount_list": [{"id": 2, "ssoid": "1", "subaccount": "s", "password": 9}],)"
      R"( "ha_line": [{"ip": "10.1.1.1", "port": 443, "load": 7}], "jumppolicy": {"j": 1},)"
      R"( "hostchecker": {"h": 1}, "dns_split": {"enable": 1, "d": ["corp"]}})");
  // The eid string is kept as given, while userid 1001 arrives as a number and leaves as uid
  // "1001".
  EXPECT_EQ(hv_json_get_str(d, "eid"), "7");
  EXPECT_EQ(hv_json_get_str(d, "uid"), "1001");
  // compress true and rdp_optimize 2 both come out as "1".
  EXPECT_EQ(hv_json_get_str(d, "compress"), "1");
  EXPECT_EQ(hv_json_get_str(d, "rdp_optimize"), "1");
  // no_block_header_enabled 1 turns tunnel_block_tlv to "0", the opposite of its default "1".
  EXPECT_EQ(hv_json_get_str(d, "tunnel_block_tlv"), "0");
  // Only the upper-case "RSA-SM4-SHA1" gives sslsmx_version "4"; the lower-case form checked at
  // the end of this test gives "0".
  EXPECT_EQ(hv_json_get_str(d, "sslsmx_version"), "4");
  EXPECT_EQ(hv_json_get_str(d, "proto_version"), "2");
  // The string "30" under expire_day becomes the number 30 under expire_days.
  EXPECT_EQ(hv_json_dump(d["expire_days"]), "30");
  EXPECT_EQ(hv_json_get_str(d, "inet_blocking_exceptions"), "10.0.0.0/8|192.168.1.1");
  EXPECT_EQ(hv_json_get_str(d, "inet_blocking_excludes"), "10.0.0.0/8|192.168.1.1");
  // Each iphost is realip, a space, then hostname; the empty object and the bare 4 both give " ".
  EXPECT_EQ(hv_json_dump(d["iphosts"]), R"(["10.0.0.5 a.corp", " ", " "])");
  // Bookmark ids are positions counted from 1, not the given id 77. name 5 becomes "5" and a
  // missing url becomes "".
  EXPECT_EQ(hv_json_dump(d["bookmarks"]),
            R"([{"id": "1", "title": "A", "url": "u"}, {"id": "2", "title": "5", "url": ""}])");
  // In sso_rules, ssoid, svcid and type come out as numbers even when given as strings, a null
  // source gives 0, and missing strings give "".
  EXPECT_EQ(
      hv_json_dump(d["sso_rules"]),
      R"([{"code": "", "domain": "", "password": "p", "source": 0, "ssoid": 1, "submit": "", "svcid": 100, "type": 2, "url": "", "username": ""}])");
  EXPECT_EQ(hv_json_dump(d["sso_subs"]),
            R"([{"password": "9", "ssoid": 1, "subid": 2, "username": "s"}])");
  EXPECT_EQ(hv_json_dump(d["load_banances"]),
            R"([{"host": "10.1.1.1", "load": "7", "port": "443"}])");
  EXPECT_EQ(hv_json_dump(d["jumppolicy"]), R"({"j": 1})");
  // jumppolicy is copied as it stands, while policy combines dns_split with hostchecker, which
  // goes under endpoint.
  EXPECT_EQ(hv_json_dump(d["policy"]),
            R"({"dns_split": {"d": ["corp"], "enable": 1}, "endpoint": {"h": 1}})");
  EXPECT_EQ(hv_json_get_str(UserData(R"({"sm_enc_algo": "rsa-sm4-sha1"})"), "sslsmx_version"), "0");
}

// Long lists come back whole: no entry is cut in two.
TEST(ModuleUserData, LongListsStayWhole) {
  std::string list;
  // 200 entries of the form "10.i.0.0/16|" make a list over a thousand characters long. pop_back
  // then drops the final '|', which the reply leaves off.
  for (int i = 0; i < 200; ++i) list += "10." + std::to_string(i) + ".0.0/16|";
  HVJSON d = UserData(R"({"split_tunnel_list": ")" + list + R"("})");
  list.pop_back();
  EXPECT_EQ(hv_json_get_str(d, "inet_blocking_exceptions"), list);

  std::string groups = "[";
  std::string ids = "[";
  std::string expected;
  // Sixty group ids, 1001 to 1060, are each four digits. Joined with commas they make 60*4 + 59 =
  // 299 characters.
  for (int i = 1; i <= 60; ++i) {
    groups += (i > 1 ? ", " : "") + std::string(R"({"groupid": )") + std::to_string(1000 + i) + "}";
    ids += (i > 1 ? ", " : "") + std::to_string(1000 + i);
    expected += (i > 1 ? "," : "") + std::to_string(1000 + i);
  }
  d = UserData(R"({"servicegrouplist": )" + groups + R"(], "servicelist": [{"groupids": )" + ids +
               "]}]}");
  // Checks the test data itself: the joined ids must run past 127 characters, so a cut at that
  // length would show in the next check.
  EXPECT_GT(expected.size(), 127u);
  EXPECT_EQ(hv_json_get_str(d["services"][0], "groupids"), expected);
}

// Sites map vid to id, and groups map vid to site_id. Group 4's vid 99 names no listed site, so
// its site_id is "0".
TEST(ModuleUserData, ServicesSitesAndGroups) {
  HVJSON d = UserData(
      R"({"websitelist": [{"vid": 5, "name": "HQ"}, {"vid": "6"}],)"
      R"( "servicegrouplist": [{"groupid": 3, "groupname": "Mail", "vid": 5}, {"groupid": 4, "vid": 99}],)"
      R"( "servicelist": [)"
      R"({"id": 100, "vid": 5, "groupid": 3, "groupids": [3, "4", 8, "x", null, 4.0], "name": "webmail",)"
      R"(  "accesstype": 1, "servicetype": 2, "servername": "mail.corp", "serverip": "10.2.0.0/24;fd00::1-fd00::ff",)"
      R"(  "typeport": "443,80", "index_page": "/owa", "agent_type": 1, "sso_yn": 1, "client_hide": 3,)"
      R"(  "aapp_list": [{"name": "m", "autolaunch": 1, "path": "/p", "paras": "-x"}, 5]},)"
      R"({"id": 101, "vid": 9, "groupid": 8, "client_hide": 2, "servername": "host.corp"},)"
      R"({"id": 102, "servername": "10.0.0.1/8", "serverip": "10.0.0.1"}, 7]})");
  EXPECT_EQ(hv_json_dump(d["service_sites"]),
            R"([{"id": "5", "name": "HQ"}, {"id": "6", "name": ""}])");
  EXPECT_EQ(
      hv_json_dump(d["service_groups"]),
      R"([{"id": "3", "name": "Mail", "site_id": "5"}, {"id": "4", "name": "", "site_id": "0"}])");
  ASSERT_EQ(d["services"].size(), 4u);
  EXPECT_EQ(
      hv_json_dump(d["services"][0]),
      R"({"aapp": [{"auto": "1", "name": "m", "param": "-x", "path": "/p"}, {"auto": "", "name": "", "param": "", "path": ""}], )"
      R"("access": "1", "access_agent": "1", "flag": "0", "groupids": "3,4", "hidden": "1", "hostname": "mail.corp", )"
      R"("id": "100", "ipv4_end": "10.2.0.255", "ipv4_start": "10.2.0.0", "ipv6_end": "fd00::ff", "ipv6_start": "fd00::1", )"
      R"("name": "webmail", "orig_serverip": "10.2.0.0/24;fd00::1-fd00::ff", "orig_servername": "mail.corp", )"
      R"("orig_typeport": "443,80", "path": "/owa", "port_end": "80", "port_start": "80", "site_id": "5", "type": "2", "web_sso_url": "1"})");
  // An unlisted group and site are dropped; no ranges, no range keys.
  EXPECT_EQ(
      hv_json_dump(d["services"][1]),
      R"({"aapp": [], "access": "0", "access_agent": "0", "flag": "0", "groupids": "", "hidden": "0", )"
      R"("hostname": "host.corp", "id": "101", "name": "", "orig_serverip": "", "orig_servername": "host.corp", )"
      R"("orig_typeport": "", "path": "/", "site_id": "0", "type": "0", "web_sso_url": "0"})");
  // A servername that is itself a CIDR is not kept as hostname, while serverip still fills
  // ipv4_start.
  EXPECT_EQ(hv_json_get_str(d["services"][2], "hostname"), "");
  EXPECT_EQ(hv_json_get_str(d["services"][2], "ipv4_start"), "10.0.0.1");
  // The trailing 7 is not an object, yet it still counts as a service, with id "0".
  EXPECT_EQ(hv_json_get_str(d["services"][3], "id"), "0");
}

}  // namespace
