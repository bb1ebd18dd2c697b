// The session commands: the user data of a login key by key, logout, the gateway, bypass and
// tunnel switches, and the reads the application polls (whoami, traffic, user info, services).

#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/cmd/hv_sys_info.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/hv_oem.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "tests/engine/cmd_test_util.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/fake_dns.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::CmdReply;
using hvtest::RunCmd;

// Ticket of 64 characters sent with every login and checked back through Session().Ticket().
const std::string kTicket(64, 'c');

class CmdSession : public ::testing::Test {
 protected:
  // Every test starts with a fresh session. TearDown destroys it and resets the OEM name, both OEM
  // bits and the national-cipher switch, which sys_set_oem changes.
  void SetUp() override { hv_session_create(); }
  void TearDown() override {
    hv_session_destroy();
    g_hv_oem.SetName("");
    g_hv_oem.dns_gateway.store(false);
    g_hv_oem.no_tun_filter.store(false);
    g_hv_ssl_smx_global.store(false);
  }
  // Dereferences the global without a check, so it is valid only between SetUp and TearDown.
  static HVSession& Session() { return *g_hv_session; }
  // A login with the given user data on top of a minimal one.
  static CmdReply Login(HVJSON extra = HVJSON::object()) {
    // Keys in extra replace these defaults, so a case can pass its own uid.
    HVJSON data = {{"uid", 7}, {"username", "alice"}, {"ticket", kTicket}};
    for (auto& [key, value] : extra.items()) data[key] = value;
    return RunCmd("session_set_userdata", data);
  }
};

TEST_F(CmdSession, LoginAndLogoutByUid) {
  struct Case {
    HVJSON uid;
    uint32_t online;
  };
  // The uid may be a number, decimal or hex text, other text, or null. Only the low 16 bits count:
  // "0x10001" becomes 1 and stays online, while 65536 becomes 0 and logs out, as "abc" and null
  // do.
  const Case cases[] = {
      // Only the low 16 bits count: 65536 logs out like 0.
      {"0", 0}, {0, 0}, {65536, 0}, {"0x10001", 1}, {65535, 65535}, {"abc", 0}, {nullptr, 0},
  };
  for (const Case& c : cases) {
    // Every case logs in again first, so each uid is applied to an online session.
    Login();
    ASSERT_TRUE(Session().Online());
    const CmdReply r = RunCmd("session_set_userdata", HVJSON{{"uid", c.uid}, {"ticket", kTicket}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Session().Uid(), c.online) << hv_json_dump(c.uid);
    // An online reply carries "hosts"; a logout reply has no keys besides the codes.
    EXPECT_EQ(r.Has("hosts"), c.online != 0);
    if (c.online == 0) {
      EXPECT_EQ(r.OwnKeys(), 0u);
    }
  }
  // The last case left the session offline, and a fresh Login brings back the user name and the
  // ticket.
  EXPECT_EQ(Login().Str("_errcode"), "0");
  EXPECT_EQ(Session().Username(), "alice");
  EXPECT_EQ(Session().Ticket(), kTicket);
}

TEST_F(CmdSession, ConnectionParametersAndFlags) {
  struct Case {
    HVJSON data;
    uint16_t tls_kind;
    bool load_balance;
  };
  // TLS kind 4 is expected for RSA-SM4-SHA1 alone, for version 2 with ECC-SM4-SM3, and for
  // sslsmx_enable "1". Version 0x10 with another cipher gives 0. eid, agent_mode and
  // loadbalance_disable each clear the load-balance flag.
  const Case cases[] = {
      {HVJSON::object(), 0, true},
      {{{"sslsmx_alg_cipher", "RSA-SM4-SHA1"}}, 4, true},
      {{{"sslsmx_version", 2}, {"sslsmx_alg_cipher", "ECC-SM4-SM3"}}, 4, true},
      {{{"sslsmx_enable", "1"}}, 4, true},
      {{{"sslsmx_version", 0x10}, {"sslsmx_alg_cipher", "other"}}, 0, true},
      {{{"eid", 7}}, 0, false},
      {{{"agent_mode", 1}}, 0, false},
      {{{"loadbalance_disable", 1}}, 0, false},
      {{{"loads", HVJSON::array({{{"host", "127.0.0.9"}, {"port", 443}}})}}, 0, true},
  };
  for (const Case& c : cases) {
    HVJSON data = c.data;
    // These two keys are added to every case. Each case expects the tunnel and TLV-head flags set
    // and the vspace flag clear.
    data["vspace_enable"] = 1;
    data["tunnel_block_tlv"] = 1;
    ASSERT_EQ(Login(data).code, 0);
    const uint16_t flags = Session().Flags();
    EXPECT_EQ(Session().TlsKind(), c.tls_kind) << hv_json_dump(c.data);
    EXPECT_EQ((flags & HV_SESSION_FLAG_LOAD_BALANCE) != 0, c.load_balance) << hv_json_dump(c.data);
    EXPECT_EQ(flags & HV_SESSION_FLAG_VSPACE, 0);  // reported only in the log
    EXPECT_NE(flags & HV_SESSION_FLAG_TUNNEL, 0);
    EXPECT_NE(flags & HV_SESSION_FLAG_TLV_HEAD, 0);
  }
  // The first load-balance gateway is kept and every one is bypassed.
  std::string host;
  // The last case is the one with loads, so its gateway is the one GetLoadBalance reports.
  Session().GetLoadBalance(&host, nullptr);
  EXPECT_EQ(host, "127.0.0.9");
  HV_PEER_ADDR dst{443, {AF_INET, {0x7F000009}}};
  EXPECT_TRUE(Session().IsBypassAddress(dst));
}

TEST_F(CmdSession, AnEmptyOrNonTextHostItemEmptiesThePairsSoFar) {
  struct Case {
    HVJSON hosts;
    std::vector<std::string> kept;  // host names that must be paired afterwards
    std::vector<std::string> gone;  // host names that must not
  };
  // An empty string, a number or null among the items drops every pair collected before it. Items
  // after it are paired again, so only other.test survives in the first two cases and nothing
  // survives in the third.
  const Case cases[] = {
      {HVJSON::array({"10.1.1.1 intra.test", "", "10.1.1.3 other.test"}),
       {"other.test"},
       {"intra.test"}},
      {HVJSON::array({"10.1.1.1 intra.test", 5, "10.1.1.3 other.test"}),
       {"other.test"},
       {"intra.test"}},
      {HVJSON::array({"10.1.1.1 intra.test", nullptr}), {}, {"intra.test"}},
      {HVJSON::array({"10.1.1.1 intra.test", "10.1.1.3 other.test"}),
       {"intra.test", "other.test"},
       {}},
      // Without a blank the item is both address and host: an address is no host name.
      {HVJSON::array({"10.1.1.2", "solo.test"}), {"solo.test"}, {"10.1.1.2"}},
  };
  for (const Case& c : cases) {
    const CmdReply r = Login({{"hosts", c.hosts}});
    ASSERT_EQ(r.code, 0);
    std::vector<std::string> hosts;
    // Reply pairs are gathered by "hostname". Every name in kept must be present and every name in
    // gone absent.
    for (const HVJSON& pair : r.json["hosts"]) hosts.push_back(hv_json_get_str(pair, "hostname"));
    for (const std::string& name : c.kept) {
      EXPECT_NE(std::find(hosts.begin(), hosts.end(), name), hosts.end())
          << name << " in " << hv_json_dump(c.hosts);
    }
    for (const std::string& name : c.gone) {
      EXPECT_EQ(std::find(hosts.begin(), hosts.end(), name), hosts.end())
          << name << " in " << hv_json_dump(c.hosts);
      HV_IP_ADDR ip{};
      // A gone name must also fail the session's own lookup, not just be missing from the reply.
      EXPECT_FALSE(Session().LookupIPHostPair(ip, name.c_str(), nullptr, 0)) << name;
    }
  }
}

TEST_F(CmdSession, BlockingExceptionsOnlyWhileBlocking) {
  const HV_PEER_ADDR black{80, {AF_INET, {0x0A000001}}};
  const HV_PEER_ADDR exclude{80, {AF_INET, {0x0A000002}}};
  struct Case {
    HVJSON data;
    bool black;
    bool exclude;
  };
  // With enable 1 and a blacks array, IsBlockingExcluded reports the listed address, the non-text
  // item 7 is passed over, and the excludes string is not reported. With blacks null, the excludes
  // address is reported instead. With enable 0, neither is reported, whatever the lists hold.
  const Case cases[] = {
      {{{"inet_blocking_enable", 1},
        {"inet_blocking_blacks", HVJSON::array({"10.0.0.1", 7})},
        {"inet_blocking_excludes", "10.0.0.2"}},
       true,
       false},
      {{{"inet_blocking_enable", 1},
        {"inet_blocking_blacks", nullptr},
        {"inet_blocking_excludes", "10.0.0.2"}},
       false,
       true},
      {{{"inet_blocking_enable", 0},
        {"inet_blocking_blacks", "10.0.0.1"},
        {"inet_blocking_excludes", "10.0.0.2"}},
       false,
       false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Login(c.data).code, 0);
    EXPECT_EQ(Session().IsBlockingExcluded(black), c.black) << hv_json_dump(c.data);
    EXPECT_EQ(Session().IsBlockingExcluded(exclude), c.exclude) << hv_json_dump(c.data);
  }
}

TEST_F(CmdSession, ProxyOptionsAndLongCredentials) {
  // Credentials of 100 and 200 characters check that long values come back whole.
  const std::string user(100, 'u');
  const std::string password(200, 'p');
  struct Case {
    HVJSON option;
    uint8_t bits;
  };
  // Authentication on sets AUTH and NO_SOCKS4 even when no_socks4 is 0 or absent, and no_bypass
  // and no_http then count. With authentication off, no_bypass is not kept, while a non-zero
  // no_socks4, no_socks5 or no_hook is.
  const Case cases[] = {
      {{{"authen_enable", 1}, {"no_socks4", 0}, {"authen_user", user}, {"authen_pass", password}},
       HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_SOCKS4},
      {{{"authen_enable", "1"}, {"no_bypass", 1}, {"no_http", 1}},
       HV_PROXY_OPT_AUTH | HV_PROXY_OPT_NO_SOCKS4 | HV_PROXY_OPT_NO_BYPASS | HV_PROXY_OPT_NO_HTTP},
      {{{"authen_enable", 0}, {"no_bypass", 1}, {"no_socks4", 3}, {"no_socks5", 1}, {"no_hook", 1}},
       HV_PROXY_OPT_NO_SOCKS4 | HV_PROXY_OPT_NO_SOCKS5 | HV_PROXY_OPT_NO_HOOK},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Login({{"proxy_option", c.option}}).code, 0);
    EXPECT_EQ(Session().ProxyOptions(), c.bits) << hv_json_dump(c.option);
  }
  Login({{"proxy_option", cases[0].option}});
  std::string got_user;
  std::string got_password;
  std::string authorization;
  // The authorization value must be "Basic " followed by the base64 of user:password, built here
  // with the same encoder.
  Session().GetProxyCredentials(&got_user, &got_password, &authorization);
  EXPECT_EQ(got_user, user);
  EXPECT_EQ(got_password, password);
  HVByteBuffer expected;
  const std::string joined = user + ":" + password;
  hv_base64_encode(expected, joined.data(), joined.size());
  EXPECT_EQ(authorization, std::string("Basic ") + expected.CStr());
  // Not an object: nothing is set.
  Login({{"proxy_option", "authen_enable=1"}});
  // This follows a login that set AUTH and NO_SOCKS4, so reading 0 shows those options were
  // cleared, not kept.
  EXPECT_EQ(Session().ProxyOptions(), 0);
}

TEST_F(CmdSession, TunnelSwitch) {
  struct Step {
    bool login;
    const char* params;
    const char* enabled;
  };
  // Steps run in order on one session. Offline, state 1 is refused. Online, 1 turns the tunnel on,
  // 3 leaves it on, and "2" as text turns it off. The reply code is 1 while the tunnel is enabled
  // and 0 otherwise.
  const Step steps[] = {
      {false, "{\"state\": 1}", "0"},
      {true, "{\"state\": 2}", "0"},
      {true, "{\"state\": 1}", "1"},
      {true, "{\"state\": 3}", "1"},
      {true, "{\"state\": \"2\", \"close_proxy_tunnel\": 1}", "0"},
  };
  for (const Step& s : steps) {
    // Logs in only at the first step that needs it; the later steps keep that session.
    if (s.login && !Session().Online()) Login();
    const CmdReply r = RunCmd("session_set_tunnel", s.params);
    EXPECT_EQ(r.Str("tunnel_enable"), s.enabled) << s.params;
    EXPECT_EQ(r.code, std::string(s.enabled) == "1" ? 1 : 0) << s.params;
  }
}

TEST_F(CmdSession, WhoamiKeysByWhatIsAsked) {
  // Before login the state key carries the offline code as decimal text and the login time is "0",
  // with no other keys.
  const CmdReply offline = RunCmd("session_get_whoami", "{}");
  EXPECT_EQ(offline.code, 0x02000404);
  EXPECT_EQ(offline.Str("whoami_state"), "33555460");
  EXPECT_EQ(offline.Str("login_millsecond"), "0");
  EXPECT_EQ(offline.OwnKeys(), 2u);

  Login();
  struct Case {
    const char* params;
    size_t keys;
    bool tunnel_block;
  };
  // Key counts: only state and login time for {} or for both flags at zero; 8 with both flags; 11
  // with session_info alone, which also adds nc_tunnel. The text "1" counts as set.
  const Case cases[] = {
      {"{}", 2, false},
      {"{\"session_info\": 1, \"flow_info\": 1}", 8, false},
      {"{\"session_info\": \"1\"}", 11, true},
      {"{\"session_info\": 0, \"flow_info\": 0}", 2, false},
  };
  for (const Case& c : cases) {
    const CmdReply r = RunCmd("session_get_whoami", c.params);
    EXPECT_EQ(r.code, 0) << c.params;
    EXPECT_EQ(r.Str("whoami_state"), "0");
    EXPECT_NE(r.Str("login_millsecond"), "0");
    EXPECT_EQ(r.OwnKeys(), c.keys) << c.params << " " << r.text;
    EXPECT_EQ(r.Has("nc_tunnel"), c.tunnel_block) << c.params;
  }
  const CmdReply r = RunCmd("session_get_whoami", "{\"session_info\": 1}");
  // With no dock there is no tunnel, so the address is empty and utun_dns is still an array.
  EXPECT_EQ(r.Str("nc_tunnel"), "disconnected");  // no dock, no tunnel
  EXPECT_EQ(r.Str("utun_ip"), "");
  EXPECT_TRUE(r.json["utun_dns"].is_array());
}

TEST_F(CmdSession, WhoamiCountsLiveConnectionsOnTheCoreThread) {
  hvtest::CoreLoop loop;
  Login();
  // These 1000 read and 2000 written bytes add to the totals below but are left out of the
  // live-only query.
  Session().AddFlows(1000, 2000, 4, 0);  // a dropped full tunnel
  HVTapCtxManager& table = loop.dock()->CtxMgr();
  struct Ctx {
    uint8_t mode;
    uint32_t msgtag;
    uint16_t flags;
    uint64_t read;
    uint64_t written;
  };
  const Ctx contexts[] = {
      {HV_TAP_MODE_MSG, 0x01000002, 0, 1, 2},    // the tunnel handshake: full tunnel
      {HV_TAP_MODE_MSG, 0x02000203, 0, 10, 20},  // other
      {HV_TAP_MODE_PROXY, 0, 0, 100, 200},       // proxy
      {HV_TAP_MODE_PROXY, 0, 0x04, 5000, 5000},  // bypass: not counted
      {HV_TAP_MODE_NC, 0, 0, 300, 400},          // full tunnel
      {HV_TAP_MODE_PAIR, 0, 0, 7000, 7000},      // not counted
  };
  uint16_t port = 41000;
  HV_TAP_CTX* nc = nullptr;
  for (const Ctx& c : contexts) {
    // Each context takes the next port, so none of them share an entry.
    HV_TAP_CTX* ctx = table.GetTap(0x7F000001, port++, true);
    ctx->mode = c.mode;
    ctx->msgtag = c.msgtag;
    ctx->flags = c.flags;
    ctx->dl_bytes = c.read;
    ctx->ul_bytes = c.written;
    if (c.mode == HV_TAP_MODE_NC) nc = ctx;
  }
  // Stage 6 makes the reply say "connected"; stage 3 further down makes it say "connecting".
  nc->stage = 6;
  Session().NC().SetUtunAddress("10.8.0.2", nullptr);

  // Asked from another thread while the core thread keeps writing a counter: the walk runs on
  // the core thread.
  event* tick = event_new(
      loop.base(), -1, EV_PERSIST,
      [](evutil_socket_t, short, void* arg) { ++static_cast<HV_TAP_CTX*>(arg)->ul_bytes; }, nc);
  // The tick fires every millisecond on the core thread and bumps the written count of the nc
  // context while the command runs.
  const timeval every = {0, 1000};
  event_add(tick, &every);
  CmdReply whoami;
  std::atomic<bool> done{false};
  // The asker thread issues the command while the main thread drives the loop in RunUntil, so the
  // loop does the walk over the contexts.
  std::thread asker([&] {
    whoami = RunCmd("session_get_whoami", "{\"session_info\": 1}");
    done = true;
  });
  EXPECT_TRUE(loop.RunUntil([&] { return done.load(); }));
  asker.join();
  // Freed after RunUntil returns, when the loop no longer runs the tick.
  event_free(tick);
  // Read total 1411 = 1000 finished + 1 handshake + 10 other + 100 proxy + 300 nc. The bypass
  // proxy's 5000 and the pair's 7000 are left out.
  EXPECT_EQ(whoami.Str("vpn_read_bytes"), "1411");
  EXPECT_EQ(whoami.Str("vpn_proxy_read_bytes"), "100");
  EXPECT_EQ(whoami.Str("vpn_proxy_write_bytes"), "200");
  // nc read 1301 = 1000 + 1 + 300, from the finished flow, the handshake and the nc context.
  // Written is at least 2000 + 2 + 400 = 2402, plus one for each tick that ran.
  EXPECT_EQ(whoami.Str("vpn_nc_read_bytes"), "1301");
  EXPECT_GE(std::stoull(whoami.Str("vpn_nc_write_bytes")), 2402u);
  EXPECT_EQ(whoami.Str("nc_tunnel"), "connected");
  EXPECT_EQ(whoami.Str("utun_ip"), "10.8.0.2");
  // Only live connections with flow type 2.
  const CmdReply live = RunCmd("session_get_whoami", "{\"session_info\": 1, \"flow_type\": 2}");
  // Flow type 2 leaves out the finished flow, giving 1 + 300 = 301.
  EXPECT_EQ(live.Str("vpn_nc_read_bytes"), "301");
  nc->stage = 3;
  EXPECT_EQ(RunCmd("session_get_whoami", "{\"session_info\": 1}").Str("nc_tunnel"), "connecting");
}

TEST_F(CmdSession, GatewayAndUserReads) {
  CmdReply r = RunCmd("session_get_vpn");
  EXPECT_EQ(r.Str("vpn_ip"), "0.0.0.0");
  EXPECT_TRUE(r.json["vpn_port"].is_number());
  // A port given as text comes back as the number 8443, and an IPv6 literal is its own address.
  r = RunCmd("session_set_vpn", "{\"vpn_host\": \"::1\", \"vpn_port\": \"8443\"}");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.Str("vpn_host"), "::1");
  EXPECT_EQ(r.json["vpn_port"], 8443);
  EXPECT_EQ(r.Str("vpn_ip"), "::1");
  // Without vpn_port the port falls back to 443, and the SNI is echoed back.
  r = RunCmd("session_set_vpn", "{\"vpn_host\": \"127.0.0.5\", \"vpn_sni\": \"gw.test\"}");
  EXPECT_EQ(r.json["vpn_port"], 443);
  EXPECT_EQ(r.Str("vpn_ip"), "127.0.0.5");
  EXPECT_EQ(r.Str("vpn_sni"), "gw.test");
  // A later get returns exactly the text of the last set.
  EXPECT_EQ(RunCmd("session_get_vpn").text, r.text);

  Login({{"uid", 0x1EEEEu}});  // the low 16 bits name the user
  r = RunCmd("session_get_userinfo", "{}");
  EXPECT_EQ(r.Str("uid"), std::to_string(0xEEEE));
  EXPECT_FALSE(r.Has("vpn_host"));
  // The gateway set above outlasts the login and shows in user info only when get_session_data is
  // asked.
  r = RunCmd("session_get_userinfo", "{\"get_session_data\": 1}");
  EXPECT_EQ(r.Str("vpn_host"), "127.0.0.5");
  EXPECT_EQ(r.json["vpn_port"], 443);
}

TEST_F(CmdSession, ServicesAndTheirTraffic) {
  // Two services, one reached by name and one by address. The second gives its id as the text
  // "12", which is read back the same way in the flow list.
  const HVJSON services = HVJSON::array({{{"id", 11},
                                          {"access", 0},
                                          {"type", 1},
                                          {"orig_servername", "app.test"},
                                          {"orig_serverip", "10.2.0.1"},
                                          {"orig_typeport", "80"}},
                                         {{"id", "12"},
                                          {"access", 0},
                                          {"type", 1},
                                          {"orig_servername", "10.2.0.2"},
                                          {"orig_serverip", "10.2.0.2"},
                                          {"orig_typeport", "443"}}});
  ASSERT_EQ(Login({{"service", services}}).code, 0);
  CmdReply r = RunCmd("session_get_svchost", "{\"hostname\": \"app.test\"}");
  EXPECT_EQ(r.Str("svcid"), "11");
  EXPECT_EQ(r.Str("ip"), "10.2.0.1");
  // An unknown name answers service id 0 but the reply still has an ip key.
  r = RunCmd("session_get_svchost", "{\"hostname\": \"none.test\", \"port\": 81}");
  EXPECT_EQ(r.Str("svcid"), "0");
  EXPECT_TRUE(r.Has("ip"));

  // Read 5 and written 6 for service 12, which shows up as the second entry after service 11.
  Session().AddFlows(5, 6, 3, 12);
  r = RunCmd("session_query_flow", "{}");
  ASSERT_EQ(r.json["flows"].size(), 2u);
  EXPECT_EQ(hv_json_dump(r.json["flows"][1]),
            "{\"svcid\": \"12\", \"vpn_read_bytes\": \"5\", \"vpn_write_bytes\": \"6\"}");
  // Asking for a service id with no flows answers one zeroed entry for that id, not an empty list.
  r = RunCmd("session_query_flow", "{\"svcid\": 99}");
  EXPECT_EQ(hv_json_dump(r.json["flows"]),
            "[{\"svcid\": \"99\", \"vpn_read_bytes\": \"0\", \"vpn_write_bytes\": \"0\"}]");
}

TEST_F(CmdSession, BypassList) {
  const HV_PEER_ADDR a{80, {AF_INET, {0x0A090001}}};
  const HV_PEER_ADDR b{80, {AF_INET, {0x0A090002}}};
  Login();
  // The number 5 among the items is passed over. Port 1 on the entry does not stop a port-80
  // address from being bypassed.
  RunCmd("session_set_bypass", "{\"address\": [{\"ip\": \"10.9.0.1\", \"port\": 1}, 5]}");
  EXPECT_TRUE(Session().IsBypassAddress(a));
  // reset 1 empties the tables before the new items are added.
  RunCmd("session_set_bypass", "{\"reset\": 1, \"address\": [{\"ip\": \"10.9.0.2\"}]}");
  EXPECT_FALSE(Session().IsBypassAddress(a));
  EXPECT_TRUE(Session().IsBypassAddress(b));
  // An empty "ip" empties the tables as a reset does; the items after it are added again.
  RunCmd("session_set_bypass", "{\"address\": [{\"ip\": \"10.9.0.1\"}]}");
  ASSERT_TRUE(Session().IsBypassAddress(a));
  RunCmd("session_set_bypass", "{\"address\": [{\"ip\": \"\"}, {\"ip\": \"10.9.0.2\"}]}");
  EXPECT_FALSE(Session().IsBypassAddress(a));
  EXPECT_TRUE(Session().IsBypassAddress(b));
  // An item without "ip" also empties the tables, leaving nothing bypassed.
  RunCmd("session_set_bypass", "{\"address\": [{\"port\": 80}]}");
  EXPECT_FALSE(Session().IsBypassAddress(b));
}

TEST_F(CmdSession, SystemReadsAndOemSettings) {
  // Offline there is no error and the state code is 0; after login it becomes "10".
  CmdReply r = RunCmd("sys_get_error");
  EXPECT_EQ(r.Str("err_code"), "0");
  EXPECT_EQ(r.Str("err_msg"), "");
  EXPECT_EQ(r.Str("state_code"), "0");
  Login();
  EXPECT_EQ(RunCmd("sys_get_error").Str("state_code"), "10");

  // While online, get_pac returns the session's script as the whole reply text. After a logout by
  // uid 0 it returns the fixed DIRECT script.
  EXPECT_EQ(RunCmd("get_pac").text, Session().PacScript());
  RunCmd("session_set_userdata", "{\"uid\": 0}");
  EXPECT_EQ(RunCmd("get_pac").text, "function FindProxyForURL(url,host){return 'DIRECT';}\n");

  // dns_gateway 3 and no_tun_filter "1" both count as true. The message entry's errcode is given
  // as hex text, and "language": "en" selects the en text for that code.
  r = RunCmd(
      "sys_set_oem",
      HVJSON{{"name", "oemname"},
             {"dns_gateway", 3},
             {"no_tun_filter", "1"},
             {"packagename", "pkg.test"},
             {"language", "en"},
             {"messages",
              HVJSON::array({{{"errcode", "0x0CC00778"}, {"cn", "cn text"}, {"en", "en text"}}})}});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(g_hv_oem.Name(), "oemname");
  EXPECT_TRUE(g_hv_oem.dns_gateway.load());
  EXPECT_TRUE(g_hv_oem.no_tun_filter.load());
  // Only the presence of a package name is checked, not its value.
  EXPECT_EQ(g_hv_sys_info.Get().pkgname.empty() ? "" : "set", std::string("set"));
  EXPECT_STREQ(HVSSLVPNError::GetMessage(0x0CC00778), "en text");
  // Only the national-cipher switch; the name and the other bits stay.
  RunCmd("sys_set_oem",
         "{\"ssl_smx_global_only\": 1, \"ssl_smx_global\": 1, \"name\": \"x\", "
         "\"dns_gateway\": 0}");
  EXPECT_TRUE(g_hv_ssl_smx_global.load());
  EXPECT_EQ(g_hv_oem.Name(), "oemname");
  EXPECT_TRUE(g_hv_oem.dns_gateway.load());
  // Without a name the name stays; bits keep their value unless given.
  RunCmd("sys_set_oem", "{\"no_tun_filter\": 0}");
  EXPECT_EQ(g_hv_oem.Name(), "oemname");
  EXPECT_FALSE(g_hv_oem.no_tun_filter.load());
  EXPECT_TRUE(g_hv_oem.dns_gateway.load());
  // The message language is set back to CN here, because TearDown does not reset it.
  HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_CN);
}

TEST_F(CmdSession, AServiceHostByNameIsLookedUpOffTheCoreThreadAndCachedOnIt) {
  hvtest::FakeDns dns;
  const char* name = "app.slow.test";
  dns.Answer(name, "10.2.0.7");
  const HVJSON services = HVJSON::array({{{"id", 11},
                                          {"access", 0},
                                          {"type", 1},
                                          {"orig_servername", "intra.test"},
                                          {"orig_serverip", "10.2.0.0-10.2.0.255"},
                                          {"orig_typeport", "80"}}});
  ASSERT_EQ(Login({{"service", services}}).code, 0);
  const HVJSON query = {{"hostname", name}};
  // Off the core thread the name is looked up in place.
  CmdReply r = RunCmd("session_get_svchost", query);
  EXPECT_EQ(r.Str("svcid"), "11");
  EXPECT_EQ(r.Str("ip"), "10.2.0.7");
  // A single call to the fake resolver, made inline by this thread.
  EXPECT_EQ(dns.Calls(name), 1);

  // On the core thread a name missing from the cache answers 0 at once, while the resolver
  // thread looks it up; once the cache has it, the next query answers.
  HVNetDNS::ClearCache();
  hvtest::CoreLoop loop;
  dns.Hold(name);
  std::atomic<bool> returned{false};
  std::atomic<bool> forced{false};
  // If the command has not returned within 5000 ms, the backstop releases every held name so the
  // test can end, and forced records the failure.
  std::thread backstop([&] {
    if (!hvtest::WaitFor([&] { return returned.load(); }, 5000)) {
      forced = true;
      dns.Release("");
    }
  });
  r = RunCmd("session_get_svchost", query);
  returned = true;
  backstop.join();
  EXPECT_FALSE(forced.load()) << "the core thread waited for the lookup";
  EXPECT_EQ(r.Str("svcid"), "0");
  // The answer came back while the lookup was still held. WaitInFlight then confirms that the
  // resolver thread did ask for the name.
  EXPECT_TRUE(dns.WaitInFlight(name));
  dns.Release(name);
  // The loop runs until the resolved address is in the cache for port 80.
  EXPECT_TRUE(loop.RunUntil([&] {
    sockaddr_in6 sa{};
    return HVNetDNS::LookupCache(name, 80, reinterpret_cast<sockaddr*>(&sa), 0) > 0;
  }));
  r = RunCmd("session_get_svchost", query);
  EXPECT_EQ(r.Str("svcid"), "11");
  EXPECT_EQ(r.Str("ip"), "10.2.0.7");
  // Two resolver calls in all, since the cache answered the last query.
  EXPECT_EQ(dns.Calls(name), 2);
}

TEST_F(CmdSession, TheCoreThreadAppliesNamesOnceResolved) {
  hvtest::FakeDns dns;
  const char* names[] = {"gw.slow.test", "lb.slow.test"};
  dns.Answer(names[0], "127.0.0.21");
  dns.Answer(names[1], "127.0.0.22");
  hvtest::CoreLoop loop;
  for (const char* name : names) dns.Hold(name);
  std::atomic<bool> returned{false};
  std::atomic<bool> forced{false};
  // This backstop always releases both names once both commands have returned, so the core thread
  // can finish resolving; forced only records a timeout.
  std::thread backstop([&] {
    if (!hvtest::WaitFor([&] { return returned.load(); }, 5000)) forced = true;
    dns.Release("");
  });
  const CmdReply vpn = RunCmd("session_set_vpn", "{\"vpn_host\": \"gw.slow.test\"}");
  const CmdReply login = Login({{"loads", HVJSON::array({{{"host", names[1]}, {"port", 443}}})}});
  returned = true;
  backstop.join();
  EXPECT_FALSE(forced.load());
  EXPECT_EQ(vpn.Str("vpn_ip"), "0.0.0.0");
  EXPECT_EQ(login.code, 0);
  std::string lb;
  Session().GetLoadBalance(&lb, nullptr);
  EXPECT_EQ(lb, "");
  EXPECT_TRUE(loop.RunUntil([&] { return Session().GetVpnPeerAddr().ip.addr.ipv4 == 0x7F000015; }));
  EXPECT_TRUE(loop.RunUntil([&] {
    Session().GetLoadBalance(&lb, nullptr);
    return lb == "127.0.0.22";
  }));
}

}  // namespace
