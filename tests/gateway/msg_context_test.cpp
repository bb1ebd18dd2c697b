// The gateway message context: request frames with their transport choices, the local
// messages, and reply envelopes for every reply shape, with stand-in message modules.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/net/hv_net_dns.h"
#include "tests/gateway/hv_gateway_test_util.h"

namespace {

// 64 hex characters, which are 32 bytes when raw. The first byte is 0x01 and the last is 0xEF,
// which the binary-body checks look for.
const std::string kTicket = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// One uploaded request, split into its 8-byte head (big-endian tag, then length) and the bytes
// after it.
struct Frame {
  uint32_t tag = 0;
  uint32_t length = 0;
  std::vector<uint8_t> body;
  std::string Text() const {  // the body as one text item
    if (body.size() < 4) return "<none>";
    uint32_t n = hv_be32_get(body.data());
    return std::string(reinterpret_cast<const char*>(body.data()) + 4, n);
  }
};

// Reads back what the context wrote into t.ctx.upload. An upload under 8 bytes gives a zero Frame
// with an empty body.
Frame Decode(const HVTestTapCtx& t) {
  Frame f;
  if (t.ctx.upload_len < 8) return f;
  f.tag = hv_be32_get(t.ctx.upload);
  f.length = hv_be32_get(t.ctx.upload + 4);
  f.body.assign(t.ctx.upload + 8, t.ctx.upload + t.ctx.upload_len);
  return f;
}

// Lays out tag, a length word, the result word and an optional text. The length is written as 0
// first and then patched to the size minus the 8-byte head. For example, a reply with no text is
// 12 bytes and carries length 4.
std::vector<uint8_t> Reply(uint32_t tag, uint32_t result, const std::string* text = nullptr) {
  HVTLVMsgPacket p(64 + (text ? text->size() : 0));
  p.PutU32(tag);
  p.PutU32(0);
  p.PutU32(result);
  if (text) p.PutString(*text);
  std::vector<uint8_t> out(p.Head(), p.Head() + p.Written());
  hv_be32_put(out.data() + 4, static_cast<uint32_t>(out.size() - 8));
  return out;
}

class MsgContext : public testing::Test {
 protected:
  void SetUp() override {
    // English makes the errmsg strings match the catalogue text expected below. Turning the
    // national cipher switch off keeps it from forcing kind 4 into the flag checks.
    HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_EN);
    g_hv_ssl_smx_global = false;
  }
  void TearDown() override {
    // Tests point g_hv_session at sessions on their own stack; clearing it keeps later tests from
    // reaching one that has ended.
    g_hv_session = nullptr;
    g_hv_ssl_smx_global = false;
  }
  // Builds name's request on t (whose tag is set from the name).
  int Build(HVTestTapCtx& t, const char* name, const std::string& json,
            HVVPNMsgContext* out = nullptr) {
    t->msgtag = HVVPNMsgContext::GetMsgID(name, std::strlen(name));
    HVVPNMsgContext c(t.get());
    int rc = c.BuildRequest(json.c_str());
    // The context lives only inside this call, so the fields the tests check are copied to out
    // before it goes.
    if (out != nullptr) {
      out->vpn_host = c.vpn_host;
      out->vpn_port = c.vpn_port;
      out->vpn_sni = c.vpn_sni;
      out->result = c.result;
      out->object = c.object;
    }
    return rc;
  }
  HVJSON Parse(HVTestTapCtx& t, const std::vector<uint8_t>& frame, int* result = nullptr) {
    HVVPNMsgContext c(t.get());
    std::string text = c.ParseResponse(frame.data(), frame.size());
    // The context's result is handed back along with the parsed envelope, so tests can compare the
    // two.
    if (result) *result = c.result;
    return hv_test_parse(text);
  }
  HVTestModulesScope modules_;
};

TEST_F(MsgContext, JsonRequestCarriesBodyTransportAndTicket) {
  HVTestTapCtx t;
  t->flags = HV_TAP_FLAG_SSL;  // kept
  HVVPNMsgContext c(nullptr);
  ASSERT_EQ(Build(t, "sac_get_portal",
                  R"({"a": 1, "vpn_host": "gw.test", "vpn_port": 8443, "vpn_sni": "sni.test",
                      "vpn_timeout_conn": 5, "vpn_timeout_data": "7", "vpn_ssl_smx": 18,
                      "vpn_ssl_twoway": 3, "ticket": ")" +
                      kTicket + "\"}",
                  &c),
            0);
  Frame f = Decode(t);
  // The tag of "sac_get_portal"; the length word counts only the body, which is padded to a
  // multiple of four.
  EXPECT_EQ(f.tag, 0x02000202u);
  EXPECT_EQ(f.length, f.body.size());
  EXPECT_EQ(f.body.size() % 4, 0u);
  // The vpn_* and timeout members steer the transport and are taken out of the body. Every other
  // member, the ticket included, is sent.
  EXPECT_EQ(f.Text(), R"({"a": 1, "ticket": ")" + kTicket + "\"}");
  EXPECT_EQ(c.vpn_host, "gw.test");
  EXPECT_EQ(c.vpn_port, 8443);
  EXPECT_EQ(c.vpn_sni, "sni.test");
  EXPECT_EQ(t->timeout_conn, 5);
  // The string "7" is read as the number 7.
  EXPECT_EQ(t->timeout_data, 7);
  // The SSL bit set before the build is kept. vpn_ssl_smx 18 lands as 2 in the bits from 4 up, and
  // vpn_ssl_twoway 3 adds only the two-way flag.
  EXPECT_EQ(t->flags, HV_TAP_FLAG_SSL | (2 << 4) | HV_TAP_FLAG_TWOWAY);

  // "sac_auth" carries the ticket under both names.
  HVTestTapCtx auth;
  ASSERT_EQ(Build(auth, "sac_auth", R"({"ticket": ")" + kTicket + "\"}"), 0);
  HVJSON body = hv_test_parse(Decode(auth).Text());
  EXPECT_EQ(hv_json_get_str(body, "Ticket"), kTicket);
  EXPECT_EQ(hv_json_get_str(body, "ticket"), kTicket);
}

TEST_F(MsgContext, TicketsOfOtherLengthsAndZeroTickets) {
  // A ticket of 63 or of 65 characters is dropped from the JSON body, and the binary body stays
  // empty.
  for (const std::string& ticket : {kTicket.substr(0, 63), kTicket + "0"}) {
    HVTestTapCtx t;
    ASSERT_EQ(Build(t, "sac_get_userdata", R"({"ticket": ")" + ticket + "\"}"), 0);
    EXPECT_EQ(Decode(t).Text(), "{}") << ticket.size();
    HVTestTapCtx b;
    ASSERT_EQ(Build(b, "sac_single_login", R"({"ticket": ")" + ticket + "\"}"), 0);
    EXPECT_EQ(Decode(b).body.size(), 0u);
  }
  // Binary body: 32 raw bytes; an all-zero ticket is left out of it but kept in JSON.
  HVTestTapCtx bin;
  // The member "a" goes nowhere: a binary body holds only the 32 raw ticket bytes.
  ASSERT_EQ(Build(bin, "sac_single_login", R"({"ticket": ")" + kTicket + "\", \"a\": 1}"), 0);
  Frame f = Decode(bin);
  ASSERT_EQ(f.body.size(), 32u);  // the module's fields never reach a binary frame
  EXPECT_EQ(f.body[0], 0x01);
  EXPECT_EQ(f.body[31], 0xEF);
  const std::string zeros(64, '0');
  HVTestTapCtx zbin;
  ASSERT_EQ(Build(zbin, "sac_single_login", R"({"ticket": ")" + zeros + "\"}"), 0);
  EXPECT_EQ(Decode(zbin).length, 0u);
  HVTestTapCtx zjson;
  ASSERT_EQ(Build(zjson, "sac_logout", R"({"ticket": ")" + zeros + "\"}"), 0);
  EXPECT_EQ(Decode(zjson).Text(), R"({"ticket": ")" + zeros + "\"}");
}

TEST_F(MsgContext, DefaultsForMissingOrInvalidRequests) {
  // These globals supply the defaults: with no timeout members, timeout_conn becomes 11 and
  // timeout_data 0. The end of the test sets them to 20 and 30.
  g_hv_tap_conn_timeout = 11;
  g_hv_tap_data_timeout = 0;
  for (const char* json : {"not json", "", "[1]"}) {
    HVTestTapCtx t;
    // These bits are set before the build; an unreadable or non-object request clears them to 0.
    t->flags = 0x00F1;
    HVVPNMsgContext c(nullptr);
    ASSERT_EQ(Build(t, "sac_heartbeat", json, &c), 0) << json;
    EXPECT_EQ(t->timeout_conn, 11);
    EXPECT_EQ(t->timeout_data, 0);
    EXPECT_EQ(t->flags, 0);
    EXPECT_EQ(c.vpn_port, 443);
    EXPECT_EQ(c.vpn_host, "");
    EXPECT_EQ(Decode(t).Text(), "{}");
  }
  g_hv_tap_conn_timeout = 20;
  g_hv_tap_data_timeout = 30;
}

// A vpn_port of 0 makes the whole choice the session's host, port and SNI. A host with no port is
// kept, with port 443.
TEST_F(MsgContext, GatewayChoiceFallsBackToTheSession) {
  HVSession session;
  session.SetVpnServer("session.gw", 4433, "session.sni");
  g_hv_session = &session;
  HVVPNMsgContext c(nullptr);
  HVTestTapCtx t;
  ASSERT_EQ(Build(t, "sac_get_portal", R"({"vpn_host": "other.gw", "vpn_port": 0})", &c), 0);
  EXPECT_EQ(c.vpn_host, "session.gw");
  EXPECT_EQ(c.vpn_port, 4433);
  EXPECT_EQ(c.vpn_sni, "session.sni");
  HVTestTapCtx named;
  ASSERT_EQ(Build(named, "sac_get_portal", R"({"vpn_host": "other.gw"})", &c), 0);
  EXPECT_EQ(c.vpn_host, "other.gw");
  EXPECT_EQ(c.vpn_port, 443);
  // Binary bodies always go to the session's gateway.
  HVTestTapCtx bin;
  // The host and port 1 given for a binary body are ignored.
  ASSERT_EQ(Build(bin, "sac_single_login", R"({"vpn_host": "other.gw", "vpn_port": 1})", &c), 0);
  EXPECT_EQ(c.vpn_host, "session.gw");
}

TEST_F(MsgContext, NationalCipherSwitchForcesKindFour) {
  // The global switch replaces the requested kind 2 with 4, and the two-way flag stays.
  g_hv_ssl_smx_global = true;
  HVTestTapCtx t;
  ASSERT_EQ(Build(t, "sac_get_portal", R"({"vpn_ssl_smx": 2, "vpn_ssl_twoway": 1})"), 0);
  EXPECT_EQ(t->flags, (4 << 4) | HV_TAP_FLAG_TWOWAY);
}

TEST_F(MsgContext, BuildFailures) {
  struct Case {
    const char* name;
    std::string json;
    int code;
    const char* errmsg;  // null: no "errcode" is set
  } cases[] = {
      {"proxy_transparent_msg", "{}", 0x0FFFFFFF, nullptr},
      {"hv_ssl_smx_check_pin", "{}", 0x0FFFFFFF, nullptr},
      {"hv_vpn_check", "{}", 0x0FFFFFFF, "Unsupported message"},
      {"unknown_message", "{}", 0x0FFFFFFF, "Unsupported message"},
      {"sac_code_verify", "{}", 0x0FFFFFFF, nullptr},
      {"sac_cert_state", "{}", 0x0FFFFFFF, nullptr},
      {"hv_ssl_fingerprint_check", R"({"fingerprint": "AA"})", 0x0FFFFFFF, nullptr},
      {"hv_ssl_fingerprint_check", R"({"vpn_host": "h", "fingerprint": 5})", 0x0FFFFFFF, nullptr},
      {"hv_vpn_session_renew", "{}", 0x02000404, nullptr},
      {"sac_get_portal", R"({"test_build_result": 33555492})", 0x02000424, nullptr},
  };
  // Each row's code must come back both as the return value and as result, with no upload.
  // 268435455 is 0x0FFFFFFF in decimal. The value of test_build_result, 33555492, is 0x02000424,
  // and it comes back as the build code.
  for (const auto& c : cases) {
    HVTestTapCtx t;
    HVVPNMsgContext out(nullptr);
    EXPECT_EQ(Build(t, c.name, c.json, &out), c.code) << c.name;
    EXPECT_EQ(out.result, c.code) << c.name;
    EXPECT_EQ(t->upload, nullptr) << c.name;
    auto errcode = out.object.find("errcode");
    if (c.errmsg == nullptr) {
      EXPECT_EQ(errcode, out.object.end()) << c.name;
    } else {
      EXPECT_EQ(hv_json_get_str(HVJSON(out.object), "errcode"), "268435455");
      EXPECT_EQ(hv_json_get_str(HVJSON(out.object), "errmsg"), c.errmsg);
    }
  }
  // A table without entries makes every module-built message unsupported.
  static const HVVPNMsgModules kNone;
  // With this table set, even "sac_auth" is unsupported.
  hv_vpn_msg_set_modules(&kNone);
  HVTestTapCtx t;
  HVVPNMsgContext out(nullptr);
  EXPECT_EQ(Build(t, "sac_auth", "{}", &out), 0x0FFFFFFF);
  EXPECT_EQ(hv_json_get_str(HVJSON(out.object), "errmsg"), "Unsupported message");
}

TEST_F(MsgContext, JsonBodyFillsTheCapacityOrFailsTheBuild) {
  // {"pad": "x...x"} is 11 characters plus the padding.
  const size_t fits = HV_MSG_CAPACITY - 12 - 11;
  HVTestTapCtx t;
  // fits is the capacity minus 12 (the 8-byte head plus the 4-byte text length) minus the 11
  // characters of {"pad": ""}. The padded JSON therefore fills the capacity exactly, and the
  // length word is the capacity minus 8.
  ASSERT_EQ(Build(t, "sac_get_portal", R"({"pad": ")" + std::string(fits, 'x') + "\"}"), 0);
  EXPECT_EQ(t->upload_len, HV_MSG_CAPACITY);
  EXPECT_EQ(Decode(t).length, HV_MSG_CAPACITY - 8);

  HVTestTapCtx big;
  HVVPNMsgContext out(nullptr);
  // One character more overflows, so the build fails with 0x0FFFFFFF and leaves no upload.
  EXPECT_EQ(Build(big, "sac_get_portal", R"({"pad": ")" + std::string(fits + 1, 'x') + "\"}", &out),
            0x0FFFFFFF);
  EXPECT_EQ(big->upload, nullptr);
  EXPECT_EQ(hv_json_get_str(HVJSON(out.object), "errcode"), "268435455");

  // The identity tags with the large capacity take it.
  HVTestTapCtx large;
  // The same oversized body is accepted for "orvkey_backup_upload": its text is fits + 1 + 11 =
  // fits + 12 characters.
  ASSERT_EQ(
      Build(large, "orvkey_backup_upload", R"({"pad": ")" + std::string(fits + 1, 'x') + "\"}"), 0);
  EXPECT_EQ(Decode(large).Text().size(), fits + 12);
}

TEST_F(MsgContext, FingerprintCheckUploadsTheText) {
  HVTestTapCtx t;
  HVVPNMsgContext c(nullptr);
  ASSERT_EQ(Build(t, "hv_ssl_fingerprint_check",
                  R"({"vpn_host": "127.0.0.1", "vpn_port": 9, "fingerprint": "AB:CD"})", &c),
            0);
  // The fingerprint goes out as plain text, and the request's own host and port are kept for this
  // local check.
  EXPECT_EQ(t.Upload(), "AB:CD");
  EXPECT_EQ(c.vpn_host, "127.0.0.1");
  EXPECT_EQ(c.vpn_port, 9);
}

TEST_F(MsgContext, SessionRenewGoesToTheSessionGatewayOnly) {
  HVSession session;
  session.SetVpnServer("session.gw", 4433, "session.sni");
  g_hv_session = &session;
  HVTestTapCtx none;
  // Both builds fail: the first because the session has no uid, the second because the session has
  // no renew text even after SetUid.
  EXPECT_EQ(Build(none, "hv_vpn_session_renew", "{}"), 0x02000404);  // offline
  session.SetUid(7);
  EXPECT_EQ(Build(none, "hv_vpn_session_renew", "{}"), 0x02000404);  // no renew text

  const std::string renew = R"({"AuthID": 3, "Renew": 1, "proto_version": "2"})";
  session.SetRenewText(renew);
  HVTestTapCtx t;
  HVVPNMsgContext c(nullptr);
  // The host, port and SNI given here are ignored for the session's gateway. The body is the renew
  // text unchanged, under tag 0x02000203.
  ASSERT_EQ(Build(t, "hv_vpn_session_renew",
                  R"({"vpn_host": "attacker.example", "vpn_port": 1, "vpn_sni": "x"})", &c),
            0);
  Frame f = Decode(t);
  EXPECT_EQ(f.tag, 0x02000203u);
  EXPECT_EQ(f.Text(), renew);
  EXPECT_EQ(c.vpn_host, "session.gw");
  EXPECT_EQ(c.vpn_port, 4433);
  EXPECT_EQ(c.vpn_sni, "session.sni");

  // A renew text that does not fit goes out as the bare header.
  session.SetRenewText(std::string(4085, 'r'));
  // A 4085-character renew text does not fit. The build still returns 0, but upload_len is only
  // the 8-byte head.
  HVTestTapCtx big;
  ASSERT_EQ(Build(big, "hv_vpn_session_renew", "{}"), 0);
  EXPECT_EQ(big->upload_len, 8u);
}

TEST_F(MsgContext, TunnelHandshakeIsBinaryWithDefaults) {
  HVTestTapCtx t(HV_MSG_NC_TUNNEL);
  t->flags = 0x0041;
  HVVPNMsgContext c(t.get());
  // The flags 0x0041 and the connect timeout come through unchanged. The body is the 32 raw ticket
  // bytes, and the username starts at byte 36.
  ASSERT_EQ(c.BuildRequest((R"({"username": "bob", "ticket": ")" + kTicket + "\"}").c_str()), 0);
  Frame f = Decode(t);
  EXPECT_EQ(f.tag, HV_MSG_NC_TUNNEL);
  ASSERT_EQ(f.body.size(), 32u + 8u + 4u);
  EXPECT_EQ(std::string(f.body.begin() + 36, f.body.begin() + 39), "bob");
  EXPECT_EQ(t->flags, 0x0041);
  EXPECT_EQ(t->timeout_conn, g_hv_tap_conn_timeout.load());
}

TEST_F(MsgContext, ReplyEnvelopes) {
  HVTestTapCtx t(0x02000202);
  t.SetTarget("gw.test", 8443, "sni.test");
  const std::string body = R"({"X": 1})";
  int result = -1;

  // The envelope holds the data, errcode "0", and the target set on t, with the port as a string.
  HVJSON env = Parse(t, Reply(0x02000202, 0, &body), &result);
  EXPECT_EQ(
      hv_json_dump(env),
      R"({"data": {"X": 1}, "errcode": "0", "vpn_host": "gw.test", "vpn_port": "8443", "vpn_sni": "sni.test"})");
  EXPECT_EQ(result, 0);

  // Bit 31 of the tag and of the result word is ignored.
  env = Parse(t, Reply(0x82000202, 0x80000000, &body), &result);
  // The tag 0x82000202 and the result 0x80000000 are read as 0x02000202 and 0.
  EXPECT_EQ(hv_json_get_str(env, "errcode"), "0");
  EXPECT_EQ(hv_json_dump(*hv_json_find(env, "data")), R"({"X": 1})");

  // A foreign tag: the error, also in result, and no data.
  env = Parse(t, Reply(0x02000203, 0, &body), &result);
  // Tag 0x02000203 is not the one t expects. The error is 0x0F000010, which is 251658256 in
  // decimal, and data is {}.
  EXPECT_EQ(hv_json_get_str(env, "errcode"), "251658256");
  EXPECT_EQ(hv_json_get_str(env, "errmsg"), "Error Gateway");
  EXPECT_EQ(result, 0x0F000010);
  EXPECT_EQ(hv_json_dump(*hv_json_find(env, "data")), "{}");

  // A failure result: catalogue text, body not read.
  env = Parse(t, Reply(0x02000202, 0x82000429, &body), &result);
  // 0x82000429 loses bit 31 and becomes 0x02000429, which is 33555497 in decimal. errmsg comes
  // from the catalogue.
  EXPECT_EQ(hv_json_get_str(env, "errcode"), "33555497");
  EXPECT_EQ(hv_json_get_str(env, "errmsg"), "Password will expire");
  EXPECT_EQ(hv_json_dump(*hv_json_find(env, "data")), "{}");
  EXPECT_EQ(result, 0x02000429);

  // ... except for the codes "sac_auth" keeps.
  HVTestTapCtx auth(0x02000203);
  // For "sac_auth" the same code keeps the body as data. vpn_host is "" because no target was set
  // on auth.
  env = Parse(auth, Reply(0x02000203, 0x02000429, &body), &result);
  EXPECT_EQ(hv_json_get_str(env, "errcode"), "33555497");
  EXPECT_EQ(hv_json_dump(*hv_json_find(env, "data")), R"({"X": 1})");
  EXPECT_EQ(hv_json_get_str(env, "vpn_host"), "");
}

TEST_F(MsgContext, ReplyShapesThatAreShortOrMalformed) {
  HVTestTapCtx t(0x02000205);
  int result = -1;
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    const char* errcode;
    const char* data;
  };
  std::vector<uint8_t> overrun = Reply(0x02000205, 0);
  // The head's length was patched before these 8 bytes were appended. They claim a 200-byte text,
  // yet only 4 bytes follow, and the reply still reads as success with data {}.
  for (uint8_t b : std::vector<uint8_t>{0, 0, 0, 200, '{', '}', 0, 0}) overrun.push_back(b);
  const std::string not_json = "not json";
  const std::string not_utf8 = "{\"M\": \"\xff\xfe\"}";
  // A text that is not JSON gives {}, and bytes that are not UTF-8 pass through unchanged. Frames
  // under 12 bytes, the size of head plus result, give 251658256.
  std::vector<Case> cases = {
      {"12-byte success", Reply(0x02000205, 0), "0", "{}"},
      {"text past the frame", overrun, "0", "{}"},
      {"not JSON", Reply(0x02000205, 0, &not_json), "0", "{}"},
      {"not UTF-8", Reply(0x02000205, 0, &not_utf8), "0", "{\"M\": \"\xff\xfe\"}"},
      {"11 bytes", std::vector<uint8_t>(11, 0), "251658256", "{}"},
      {"empty", {}, "251658256", "{}"},
  };
  for (const auto& c : cases) {
    HVJSON env = Parse(t, c.frame, &result);
    EXPECT_EQ(hv_json_get_str(env, "errcode"), c.errcode) << c.what;
    const HVJSON* data = hv_json_find(env, "data");
    ASSERT_NE(data, nullptr) << c.what;
    EXPECT_EQ(hv_json_dump(*data), c.data) << c.what;
  }
  HVVPNMsgContext null_frame(t.get());
  // A null frame pointer, even with length 100, gives the same short-frame error.
  EXPECT_EQ(hv_json_get_str(hv_test_parse(null_frame.ParseResponse(nullptr, 100)), "errcode"),
            "251658256");

  // Without a connection context: server internal error, no data, no address.
  HVVPNMsgContext orphan(nullptr);
  // With no connection context, 2147483647 (0x7FFFFFFF) comes back alone, with no data and no
  // address.
  EXPECT_EQ(orphan.ParseResponse(Reply(0x02000205, 0).data(), 12),
            R"({"errcode": "2147483647", "errmsg": "Server internal error"})");
}

TEST_F(MsgContext, ReplyDispatchByStep) {
  // TLV reply for the tunnel handshake, read after the result word.
  HVTestTapCtx nc(HV_MSG_NC_TUNNEL);
  HVTLVMsgPacket p(64);
  p.PutU32(HV_MSG_NC_TUNNEL);
  p.PutU32(0);
  p.PutU32(0);
  p.PutString("10.0.0.2");
  p.PutU32(77);
  std::vector<uint8_t> frame(p.Head(), p.Head() + p.Written());
  hv_be32_put(frame.data() + 4, static_cast<uint32_t>(frame.size() - 8));
  HVJSON env = Parse(nc, frame);
  EXPECT_EQ(hv_json_dump(*hv_json_find(env, "data")), R"({"number": 77, "text": "10.0.0.2"})");

  // A binary "sac_single_login" reply hands the parser "{}" whatever the body.
  HVTestTapCtx single(0x02000036);
  const std::string body = R"({"X": 1})";
  // Whatever the body says, the data is {}.
  env = Parse(single, Reply(0x02000036, 0, &body));
  EXPECT_EQ(hv_json_dump(*hv_json_find(env, "data")), "{}");

  // Local checks have no parser; "hv_vpn_check" has no step at all.
  HVTestTapCtx fp(0x0FFF0010);
  // A 0x0FFFFFFF result on this tag gives "Network Error".
  env = Parse(fp, Reply(0x0FFF0010, 0x0FFFFFFF));
  EXPECT_EQ(hv_json_get_str(env, "errmsg"), "Network Error");
  HVTestTapCtx check(0x0FFF0021);
  env = Parse(check, Reply(0x0FFF0021, 0));
  EXPECT_EQ(hv_json_get_str(env, "errmsg"), "Unsupported message");
}

TEST_F(MsgContext, ReplyNamesTheCachedGatewayAddress) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.44", &sa.sin_addr);
  // Only a host found in the DNS cache gets vpn_ip; the uncached host gets no key.
  HVNetDNS::PutCache("cached.gw.test", reinterpret_cast<sockaddr*>(&sa));
  HVTestTapCtx t(0x02000202);
  t.SetTarget("cached.gw.test", 443, "");
  HVJSON env = Parse(t, Reply(0x02000202, 0));
  EXPECT_EQ(hv_json_get_str(env, "vpn_ip"), "192.0.2.44");
  t.SetTarget("uncached.gw.test", 443, "");
  env = Parse(t, Reply(0x02000202, 0));
  EXPECT_EQ(hv_json_find(env, "vpn_ip"), nullptr);
}

TEST_F(MsgContext, ErrorRepliesAndDataHelpers) {
  EXPECT_EQ(
      HVVPNMsgContext::MakeErrorReply(nullptr, 0x02000404),
      R"x({"errcode": "33555460", "errmsg": "Invalid user (User Not Exist or Session Invalid)"})x");
  EXPECT_EQ(HVVPNMsgContext::MakeErrorReply(nullptr, 0), R"({"errcode": "0"})");

  HVVPNMsgContext c(nullptr);
  c.SetError(5, "five");
  // errcode becomes "0", but the earlier "five" survives as errmsg.
  c.SetError(0, nullptr);  // an earlier text stays
  EXPECT_EQ(c.Dump(), R"({"errcode": "0", "errmsg": "five"})");
  // MergeData copies the members of "data" to the top level and returns 0; their "errcode" "9"
  // replaces "0".
  EXPECT_EQ(c.MergeData(hv_test_parse(R"({"data": {"a": 1, "errcode": "9"}})")), 0);
  // SetData replaces "data" with the object given; a non-object such as [1] leaves {}.
  c.SetData(hv_test_parse(R"({"b": 2})"));
  EXPECT_EQ(c.Dump(), R"({"a": 1, "data": {"b": 2}, "errcode": "9", "errmsg": "five"})");
  c.SetData(hv_test_parse("[1]"));
  EXPECT_EQ(hv_json_dump(c.object["data"]), "{}");
}

}  // namespace
