// Reply dispatch and the short replies: heartbeat, agent login, QR code, web single sign-on,
// mail session, application list, single login, and the messages without a parser.
#include <gtest/gtest.h>

#include <string>

#include "core/gateway/hv_vpn_msg_table.h"
#include "core/login/hv_vpn_module.h"
#include "tests/gateway/hv_gateway_test_util.h"

namespace {

// Runs one reply body through a fresh module's ParseResponse for the tag and returns the dump of
// out["data"]. The size check also fails any case whose output holds a key beside "data".
std::string Data(uint32_t tag, const std::string& body) {
  HVTestTapCtx t(tag);
  HVVPNModule module(t.get());
  HVJSONObject out;
  module.ParseResponse(tag, hv_test_parse(body), out);
  EXPECT_EQ(out.size(), 1u);
  return hv_json_dump(out["data"]);
}

// Each row pairs a reply body with the exact data its parser must make. Members that are missing,
// null or of another type fall back to "" or "0". Numbers and other non-string values come back as
// their JSON text, so token [1] gives "[1]". A list member that is not an array gives []. Each
// array element that is not an object still yields an entry with every default. sm_enc_algo is
// matched case by case: "RSA-SM4-SHA1" gives sslsmx_enable "1" and the lower-case form "0". The
// tags from HV_MSG_SAC_SINGLE_LOGIN down all give "{}".
TEST(ModuleReply, DefaultsForMissingNullAndIllTypedMembers) {
  struct Case {
    uint32_t tag;
    const char* body;
    const char* data;
  } cases[] = {
      {HV_MSG_SAC_HEARTBEAT, "{}", R"({"loads": []})"},
      {HV_MSG_SAC_HEARTBEAT, R"({"ha_line": {"ip": "x"}})", R"({"loads": []})"},
      {HV_MSG_SAC_HEARTBEAT,
       R"({"ha_line": [{"ip": "10.0.0.1", "port": 443, "load": 7}, {"port": "x"}, 3]})",
       R"({"loads": [{"host": "10.0.0.1", "load": "7", "port": "443"}, {"host": "", "load": "0", "port": "0"}, {"host": "", "load": "0", "port": "0"}]})"},
      {HV_MSG_AGENT_LOGIN, "{}",
       R"({"eid": "0", "loads": [], "services": [], "sslsmx_enable": "0", "ticket": "", "uid": "0"})"},
      {HV_MSG_AGENT_LOGIN,
       R"({"uid": "12", "eid": null, "ticket": 5, "sm_enc_algo": "rsa-sm4-sha1", "servicelist": [{"port": 443, "ip": null}, "x"]})",
       R"({"eid": "0", "loads": [], "services": [{"id": "0", "ip": "", "port": "443", "type": "1"}, {"id": "0", "ip": "", "port": "", "type": "1"}], "sslsmx_enable": "0", "ticket": "5", "uid": "12"})"},
      {HV_MSG_AGENT_LOGIN, R"({"sm_enc_algo": "RSA-SM4-SHA1", "servicelist": {"id": 1}})",
       R"({"eid": "0", "loads": [], "services": [], "sslsmx_enable": "1", "ticket": "", "uid": "0"})"},
      {HV_MSG_SAC_QRCODE_GET, R"({"status": "2", "qr_url": "u", "qr_data": null, "token": [1]})",
       R"({"message": "", "qrcode_data": "", "qrcode_url": "u", "sid": "", "status": "2", "token": "[1]"})"},
      {HV_MSG_SAC_QRCODE_GET2, "{}",
       R"({"message": "", "qrcode_data": "", "qrcode_url": "", "sid": "", "status": "0", "token": ""})"},
      {HV_MSG_SAC_QRCODE_CHECK, R"({"uid": 1001, "session_id": "s"})",
       R"({"message": "", "session_id": "s", "status": "0", "uid": "1001"})"},
      {HV_MSG_SAC_QRCODE_CHECK2, R"({"status": {}, "message": false})",
       R"({"message": "false", "session_id": "", "status": "0", "uid": ""})"},
      {HV_MSG_SAC_WEBSSO_URL, R"({"redirect_uri": "https://x"})",
       R"({"web_sso_url": "https://x"})"},
      {HV_MSG_SAC_WEBSSO_URL, R"({"redirect_uri": null})", R"({"web_sso_url": ""})"},
      {HV_MSG_SMAIL_SESSION, R"({"session": 77})", R"({"session": "77"})"},
      {HV_MSG_SAC_APP_LIST, R"({"applist": {"id": 1}})", R"({"applist": []})"},
      {HV_MSG_SAC_APP_LIST,
       R"({"applist": [{"id": "3", "app_size": 1024, "time": "99", "launchers": ["a", {"b": 1}], "remark": "r", "app_name": "f"}, null]})",
       R"({"applist": [{"app_file": "f", "app_identify": "", "comment": "r", "downloads": "0", "file_size": "1024", "icon_path": "", "id": "3", "launchers": "[\"a\", {\"b\": 1}]", "mtime": "0", "package_name": "", "pub_time": "99", "title": "", "version": ""}, )"
       R"({"app_file": "", "app_identify": "", "comment": "", "downloads": "0", "file_size": "0", "icon_path": "", "id": "0", "launchers": "", "mtime": "0", "package_name": "", "pub_time": "0", "title": "", "version": ""}]})"},
      {HV_MSG_SAC_SINGLE_LOGIN, R"({"X": 1})", "{}"},
      {HV_MSG_SAC_LOGOUT, R"({"X": 1})", "{}"},
      {HV_MSG_SAC_BIND_HOST, R"({"X": 1})", "{}"},
      {HV_MSG_SAC_PASSWORD_SET, R"({"X": 1})", "{}"},
      {HV_MSG_SAC_CODE_SEND, R"({"X": 1})", "{}"},
      {HV_MSG_SAC_ACCOUNT_UNLOOK, R"({"X": 1})", "{}"},
      {0x02000299, R"({"X": 1})", "{}"},
  };
  for (const auto& c : cases) {
    // The tag in hex and the body are streamed on failure, so a broken row can be told apart from
    // the others in the table.
    EXPECT_EQ(Data(c.tag, c.body), c.data) << std::hex << c.tag << " " << c.body;
  }
  // Bodies that are not objects never fail a parser.
  for (uint32_t tag :
       {HV_MSG_SAC_HEARTBEAT, HV_MSG_AGENT_LOGIN, HV_MSG_SAC_APP_LIST, HV_MSG_SAC_QRCODE_GET,
        HV_MSG_SAC_AUTH, HV_MSG_SAC_GET_USERDATA, HV_MSG_SAC_GET_PORTAL}) {
    // A JSON null, an array, a string and a number must each still give a non-empty data dump.
    // Through Data's size check, each must also leave exactly one key in the output.
    for (const char* body : {"null", "[1, 2]", "\"text\"", "17"}) {
      EXPECT_NE(Data(tag, body), "") << std::hex << tag << " " << body;
    }
  }
}

}  // namespace
