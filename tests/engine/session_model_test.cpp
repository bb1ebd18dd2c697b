// The session's life cycle: login and logout with their status reports, the gateway update,
// the renew text and the traffic counters.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/hv_oem.h"
#include "core/engine/session/hv_notify_thread.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "tests/engine/engine_test_util.h"
#include "tests/engine/fake_dns.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::CoreLoop;
using hvtest::LogCapture;

// Collects the session callback's reports.
class Reports {
 public:
  // Registers this object as the one receiver and installs the static callback. Only one Reports
  // may live at a time: a second would replace the pointer, and either destructor clears it for
  // both.
  Reports() {
    Instance() = this;
    g_hv_session_callback.store(&Reports::Callback);
  }
  // Removes the callback first, then the receiver pointer. Callback drops any report that finds
  // the pointer null.
  ~Reports() {
    g_hv_session_callback.store(nullptr);
    Instance() = nullptr;
  }
  // Waits until n reports arrived; returns them.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Waits at most five seconds. On timeout it returns what has arrived, so a missing report
    // fails the following comparison instead of hanging the test.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return texts_.size() >= n; });
    return texts_;
  }

 private:
  // Function-local static shared by the constructor, the destructor and Callback; it holds the
  // current receiver.
  static Reports*& Instance() {
    static Reports* current = nullptr;
    return current;
  }
  // Runs on notifier threads. It stores each report as "topic json" under the mutex and wakes
  // Wait.
  static void Callback(const char* topic, const char* json) {
    Reports* self = Instance();
    if (self == nullptr) return;
    std::lock_guard<std::mutex> lock(self->mu_);
    self->texts_.push_back(std::string(topic) + " " + json);
    self->cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// Expected report for an online session with no error: proxy error fields empty and renew "0".
const char* kOnline =
    "session_status {\"proxy_tunnel_errcode\": \"0\", \"proxy_tunnel_errmsg\": \"\", "
    "\"session_renew\": \"0\", \"session_state\": \"online\"}";
// The offline report carries both error codes as "0" and has no message or renew members.
const char* kOffline =
    "session_status {\"nc_tunnel_errcode\": \"0\", \"proxy_tunnel_errcode\": \"0\", "
    "\"session_state\": \"offline\"}";

// The login parameter of SetOnlineUserInfo is handed over Base64-encoded, as the renew test shows.
std::string Base64(const std::string& text) {
  HVByteBuffer out;
  hv_base64_encode(out, text.data(), text.size());
  return out.CStr();
}

// 64 hex characters, which GetTicketBytes turns into 32 bytes of 0xAA.
const std::string kTicket(64, 'a');

TEST(SessionModel, EachLoginAndLogoutOfAUserReportsOnceAndClearsThePreviousUser) {
  CoreLoop loop;
  LogCapture log;
  Reports reports;
  HVSession session;
  session.SetVpnServer("10.9.9.9", 443, "gw.test");
  const HVJSONArray services = HVJSON::parse(
      R"([{"id": 5, "orig_servername": "intra.corp", "orig_serverip": "10.0.0.0-10.0.0.255",
           "orig_typeport": "80"}])");

  // The session keeps the uid it is given; only "session_set_userdata" cuts it to 16 bits.
  session.SetOnlineUserInfo(65536, 3, "", "alice", kTicket.c_str(), 1, nullptr);
  EXPECT_EQ(session.Uid(), 65536u);
  // A login sets state code 10 and the tunnel flag.
  EXPECT_EQ(session.StateCode(), 10u);
  EXPECT_NE(session.Flags() & HV_SESSION_FLAG_TUNNEL, 0);
  EXPECT_NE(session.LoginTime(), 0u);
  uint8_t bytes[32];
  session.GetTicketBytes(bytes);
  EXPECT_EQ(bytes[0], 0xAA);
  EXPECT_EQ(bytes[31], 0xAA);
  // The service list and split-DNS policy give the second login something to clear.
  session.SetServiceList(services, 0);
  session.SetPolicy(HVJSON::parse(R"({"dns_split": {"enable": 1, "exclude_hosts": ["x.test"]}})"));
  ASSERT_EQ(session.Services()->Count(), 1u);

  // A login as another user while online drops the services, the IP-host pairs and both policy
  // host lists.
  session.SetOnlineUserInfo(65537, 0, "", "bob", kTicket.c_str(), 1, nullptr);
  EXPECT_EQ(session.Username(), "bob");
  EXPECT_EQ(session.Services()->Count(), 0u);
  EXPECT_TRUE(session.Pairs()->Pairs().empty());
  EXPECT_TRUE(session.PolicyHosts().Snapshot()->Internal().empty());
  EXPECT_TRUE(session.PolicyHosts().Snapshot()->External().empty());

  // Logout with all-null arguments. Three reports are expected: one online report per login and
  // one offline report.
  session.SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  // Notifier threads run unordered: compare the reports as a set.
  std::vector<std::string> got = reports.Wait(3);
  // Sorting puts kOffline first because its first member begins "nc_" and 'n' sorts before 'p'.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{kOffline, kOnline, kOnline}));
  EXPECT_EQ(session.Username(), "");
  EXPECT_EQ(session.Ticket(), "");
  EXPECT_EQ(session.StateCode(), 0u);
  EXPECT_EQ(session.Flags() & HV_SESSION_FLAG_TUNNEL, 0);

  // A logout while offline reports nothing but still clears the mappings and the script.
  const uint64_t created = HVNotifyThread::CreatedCount();
  const size_t actions = log.Lines("Performing action 0100").size();
  session.SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  // The created count staying the same shows that an offline logout starts no notifier thread. The
  // action log line still appears once more.
  EXPECT_EQ(HVNotifyThread::CreatedCount(), created);
  EXPECT_EQ(log.Lines("Performing action 0100").size(), actions + 1);
  EXPECT_EQ(session.PacScript(), "function FindProxyForURL(url, host){ return 'DIRECT'; }\n");
  // A session gives the offline PAC reply, while a null session gives a compact direct-only
  // script.
  EXPECT_EQ(hv_session_pac_reply(&session), kHVPacOfflineReply);
  EXPECT_EQ(hv_session_pac_reply(nullptr),
            "function FindProxyForURL(url,host){return 'DIRECT';}\n");
}

TEST(SessionModel, StatusReportsCarryTheErrorOfTheirKind) {
  const std::string msg = HVSSLVPNError::GetMessage(0x02000404);
  // An empty message would leave the message fields untested.
  ASSERT_FALSE(msg.empty());
  const HVJSONObject extras = HVJSON::parse(R"({"note": "x", "session_state": "lost"})");
  // Case order is: renew "1"; extras merged while their session_state is overwritten with
  // "online"; proxy false, which moves the error to the nc fields; uid 0, which gives the offline
  // text whatever the code, renew or extras; 0x8FFFFFFF, printed signed as -1879048193. 0x02000404
  // prints as 33555460, and members come out in key order.
  struct Case {
    uint32_t uid, code;
    bool renew, proxy;
    HVJSONObject extras;
    std::string text;
  } cases[] = {
      {9,
       0,
       true,
       true,
       {},
       R"({"proxy_tunnel_errcode": "0", "proxy_tunnel_errmsg": "", "session_renew": "1", )"
       R"("session_state": "online"})"},
      {9, 0x02000404, false, true, extras,
       R"({"note": "x", "proxy_tunnel_errcode": "33555460", "proxy_tunnel_errmsg": ")" + msg +
           R"(", "session_renew": "0", "session_state": "online"})"},
      {9,
       0x02000404,
       false,
       false,
       {},
       R"({"nc_tunnel_errcode": "33555460", "nc_tunnel_errmsg": ")" + msg +
           R"(", "proxy_tunnel_errcode": "0", "proxy_tunnel_errmsg": "", "session_renew": "0", )"
           R"("session_state": "online"})"},
      {0, 0x02000404, true, true, extras,
       R"({"nc_tunnel_errcode": "0", "proxy_tunnel_errcode": "0", "session_state": "offline"})"},
      {9,
       0x8FFFFFFF,
       false,
       true,
       {},
       R"({"proxy_tunnel_errcode": "-1879048193", "proxy_tunnel_errmsg": ")" +
           std::string(HVSSLVPNError::GetMessage(static_cast<int>(0x8FFFFFFF))) +
           R"(", "session_renew": "0", "session_state": "online"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVNotifyThread::BuildStatus(c.uid, c.code, c.renew, c.proxy, c.extras), c.text);
  }

  // Through the notifier thread, with the extras given as text; nothing without a callback.
  HVSession session;
  session.SetUid(9);
  const uint64_t created = HVNotifyThread::CreatedCount();
  // Without a Reports object no callback is installed, so Notify starts no thread.
  session.Notify(0x02000404, true, false, R"({"note": "x"})");
  EXPECT_EQ(HVNotifyThread::CreatedCount(), created);
  Reports reports;
  // The expected texts show that Notify's second argument sets BuildStatus's proxy flag and its
  // third sets the renew flag.
  session.Notify(0x02000404, true, false, R"({"note": "x"})");
  // Extras text that is not a JSON object is dropped, so this report equals kOnline.
  session.Notify(0, true, false, "[1, 2]");  // not an object: no extras
  const auto got = reports.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(
      std::find(got.begin(), got.end(),
                "session_status " + HVNotifyThread::BuildStatus(9, 0x02000404, false, true,
                                                                HVJSON::parse(R"({"note": "x"})"))),
      got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), kOnline), got.end());
}

// Fake clock in milliseconds: the 299000 and 301000 steps fall either side of the five-minute
// window.
uint64_t g_now = 1000000;
uint64_t TestClock() {
  return g_now;
}

TEST(SessionModel, GatewayUpdateResolvesOncePerHostWithinFiveMinutesAndAlwaysRecomputesSni) {
  hvtest::FakeDns dns;
  dns.Answer("gw.test", "10.1.2.3");
  // Must be installed before the session is created; it is reset to null at the end of the test.
  HVSession::SetClockForTesting(&TestClock);
  HVSession session;

  session.UpdateVpnServer("gw.test", 443, "", false);
  EXPECT_EQ(dns.Calls("gw.test"), 1);
  HV_PEER_ADDR peer = session.GetVpnPeerAddr();
  EXPECT_EQ(peer.ip.family, AF_INET);
  EXPECT_EQ(peer.ip.addr.ipv4, 0x0A010203u);
  EXPECT_EQ(peer.port, 443);
  std::string host, sni;
  session.GetVpnServer(&host, nullptr, &sni);
  EXPECT_EQ(host, "gw.test");
  EXPECT_EQ(sni, "gw.test");  // an empty SNI takes the host name
  EXPECT_TRUE(session.IsVpnServerHost("GW.TEST"));
  EXPECT_TRUE(session.IsVpnServerHost("10.1.2.3"));
  EXPECT_FALSE(session.IsVpnServerHost("10.1.2.4"));

  // 299 s later, with the same host and port, the cached address is reused. The SNI is trimmed of
  // whitespace, and the last argument sets Fixed.
  g_now += 299000;
  session.UpdateVpnServer("gw.test", 443, " \tsni.test\n", true);
  EXPECT_EQ(dns.Calls("gw.test"), 1);
  session.GetVpnServer(nullptr, nullptr, &sni);
  EXPECT_EQ(sni, "sni.test");
  EXPECT_TRUE(session.Fixed());
  // Still inside the window, so there is no lookup; passing false clears Fixed.
  session.UpdateVpnServer("gw.test", 443, "", false);
  EXPECT_FALSE(session.Fixed());
  EXPECT_EQ(dns.Calls("gw.test"), 1);

  // Now 600 s after the first lookup, past the 300 s window, so the name is resolved again.
  g_now += 301000;
  session.UpdateVpnServer("gw.test", 443, "", false);
  EXPECT_EQ(dns.Calls("gw.test"), 2);
  // A changed port forces a lookup whatever the age.
  session.UpdateVpnServer("gw.test", 8443, "", false);  // another port resolves at once
  EXPECT_EQ(dns.Calls("gw.test"), 3);
  EXPECT_EQ(session.GetVpnPeerAddr().port, 8443);

  // The OEM of a pinned deployment fixes the address whatever the caller says.
  g_hv_oem.SetName("Corvith");
  // With this OEM name set, the address becomes fixed even though false is passed.
  session.UpdateVpnServer("gw.test", 8443, "", false);
  EXPECT_TRUE(session.Fixed());
  // Restores the OEM name so later tests are not pinned.
  g_hv_oem.SetName("");

  // A literal keeps an empty SNI; no host means the loopback address; a name that does not
  // resolve leaves the address zero with the port.
  session.UpdateVpnServer("10.7.7.7", 443, "", false);
  session.GetVpnServer(&host, nullptr, &sni);
  EXPECT_EQ(sni, "");
  session.UpdateVpnServer(nullptr, 443, nullptr, false);
  session.GetVpnServer(&host, nullptr, nullptr);
  EXPECT_EQ(host, "127.0.0.1");
  session.UpdateVpnServer("nowhere.test", 4433, "", false);
  peer = session.GetVpnPeerAddr();
  EXPECT_EQ(peer.ip.family, 0);
  EXPECT_EQ(peer.port, 4433);
  // Restores the real clock.
  HVSession::SetClockForTesting(nullptr);
}

// Each case lacks a positive numeric AuthID, is not an object, or does not parse, so GetRenewJson
// returns false and the autologin flag stays clear.
TEST(SessionModel, RenewTextNeedsAPositiveNumericAuthIdAndMergesOnlyExtraMembers) {
  HVSession session;
  struct Case {
    std::string login_json;  // Base64 of it is handed over
    bool autologin;
  } cases[] = {
      {R"({"AuthID": 0, "u": "x"})", false},
      {R"({"AuthID": "5", "u": "x"})", false},
      {R"({"AuthID": -2})", false},
      {R"({"u": "x"})", false},
      {R"([1, 2])", false},
      {R"({"AuthID": 5,)", false},
  };
  for (const Case& c : cases) {
    session.SetOnlineUserInfo(1, 0, "", "u", kTicket.c_str(), 1, Base64(c.login_json).c_str());
    std::string renew;
    EXPECT_EQ(session.GetRenewJson(&renew), c.autologin) << c.login_json;
    EXPECT_EQ(session.Flags() & HV_SESSION_FLAG_AUTOLOGIN, 0) << c.login_json;
  }

  // The renew text sets Renew to 1 and replaces both Ticket and ticket with the session ticket. It
  // adds proto_version "2", keeps the other members and writes keys in sorted order.
  const std::string login = R"({"AuthID": 5, "Renew": 0, "Ticket": "old", "name": "u", "x": 1.5})";
  session.SetOnlineUserInfo(1, 0, "", "u", kTicket.c_str(), 1, Base64(login).c_str());
  std::string renew;
  ASSERT_TRUE(session.GetRenewJson(&renew));
  const std::string expected = R"({"AuthID": 5, "Renew": 1, "Ticket": ")" + kTicket +
                               R"(", "name": "u", "proto_version": "2", "ticket": ")" + kTicket +
                               R"(", "x": 1.5})";
  EXPECT_EQ(renew, expected);

  // Only keys starting with "extra_" are merged, so these three are ignored. In the next call
  // "extra_" and "extra_id" merge with nested values, while "name" keeps the login's "u".
  session.SetAuthExtra(HVJSON::parse(R"({"extra": 1, "my_extra_x": 2, "xextra_": 3})"));
  session.GetRenewJson(&renew);
  EXPECT_EQ(renew, expected);
  session.SetAuthExtra(HVJSON::parse(R"({"extra_": "a", "extra_id": {"k": [1]}, "name": "v"})"));
  session.GetRenewJson(&renew);
  EXPECT_EQ(renew, R"({"AuthID": 5, "Renew": 1, "Ticket": ")" + kTicket +
                       R"(", "extra_": "a", "extra_id": {"k": [1]}, "name": "u", )"
                       R"("proto_version": "2", "ticket": ")" +
                       kTicket + R"(", "x": 1.5})");
  // A successful renew text sets the autologin flag.
  EXPECT_NE(session.Flags() & HV_SESSION_FLAG_AUTOLOGIN, 0);

  // After logout there is no renew text, and SetAuthExtra while offline changes nothing.
  session.SetOnlineUserInfo(0, 0, nullptr, nullptr, nullptr, 0, nullptr);
  EXPECT_FALSE(session.GetRenewJson(nullptr));
  session.SetAuthExtra(HVJSON::parse(R"({"extra_a": 1})"));  // offline: nothing
  EXPECT_FALSE(session.GetRenewJson(nullptr));
}

TEST(SessionModel, TrafficIsCountedByModeAndPerServiceOnlyWhileOnline) {
  HVSession session;
  const HVJSONArray services = HVJSON::parse(
      R"([{"id": 5, "orig_serverip": "10.0.0.1", "orig_typeport": "80"},
          {"id": 6, "orig_serverip": "10.0.0.2", "orig_typeport": "80"}])");
  // Offline, AddFlows counts nothing.
  session.AddFlows(100, 10, 3, 5);  // offline: not counted
  session.SetOnlineUserInfo(1, 0, "", "u", kTicket.c_str(), 1, nullptr);
  session.SetServiceList(services, 0);
  struct Case {
    uint8_t mode;
    uint32_t svcid;
  } cases[] = {{3, 5}, {3, 5}, {3, 77}, {3, 0}, {4, 5}, {2, 5}, {0x0A, 0}};
  for (const Case& c : cases) session.AddFlows(100, 10, c.mode, c.svcid);
  // The mode counters show mode 3 counted under 1 (four calls, 400 read and 40 written), mode 4
  // under 2, and modes 2 and 0x0A under 0.
  EXPECT_EQ(session.FlowsRead(1), 400u);
  EXPECT_EQ(session.FlowsWritten(1), 40u);
  EXPECT_EQ(session.FlowsRead(2), 100u);
  EXPECT_EQ(session.FlowsRead(0), 200u);
  uint64_t flows[2];
  session.GetServiceFlows(flows, 5);
  // Only the two mode-3 calls for service 5 reach its counters. Its mode-4 and mode-2 calls, and
  // the unknown ids 77 and 0, add nothing per service.
  EXPECT_EQ(flows[0], 200u);
  EXPECT_EQ(flows[1], 20u);

  // Republishing the same service keeps its counters; a new one starts at zero.
  session.SetServiceList(HVJSON::parse(R"([{"id": 7, "orig_serverip": "10.0.0.3"},
                                           {"id": 5, "orig_serverip": "10.0.0.9"}])"),
                         0);
  // Republishing id 5 with a new address keeps its counters, new id 7 starts at zero, and the
  // removed id 6 reads zero.
  session.GetServiceFlows(flows, 5);
  EXPECT_EQ(flows[0], 200u);
  session.GetServiceFlows(flows, 7);
  EXPECT_EQ(flows[0], 0u);
  session.GetServiceFlows(flows, 6);
  EXPECT_EQ(flows[0], 0u);

  session.ClearVpnFlows();
  EXPECT_EQ(session.FlowsRead(1), 0u);
  EXPECT_EQ(session.FlowsWritten(2), 0u);
  // Counter 0 is only checked as cleared after ResetLoginParams.
  session.ResetLoginParams();
  EXPECT_EQ(session.FlowsRead(0), 0u);
}

TEST(SessionModel, ClearingCountersZeroesLiveContextsOnTheCoreThreadButNotBypassOnes) {
  CoreLoop loop;
  HVSession session;
  session.SetOnlineUserInfo(1, 0, "", "u", kTicket.c_str(), 1, nullptr);
  session.AddFlows(100, 10, 4, 0);
  HVTapCtxManager& table = loop.dock()->CtxMgr();
  // Two proxy-mode contexts; the second carries the bypass-TCP bit shifted left by two in its
  // flags.
  HV_TAP_CTX* counted = table.GetTap(0, 0, true);
  counted->mode = HV_TAP_MODE_PROXY;
  counted->dl_bytes = 5;
  counted->ul_bytes = 6;
  HV_TAP_CTX* bypass = table.GetTap(0, 0, true);
  bypass->mode = HV_TAP_MODE_PROXY;
  bypass->flags = uint16_t(HV_TAP_BYPASS_TCP << 2);
  bypass->dl_bytes = 7;
  session.ClearVpnFlows();
  EXPECT_EQ(session.FlowsRead(2), 0u);
  // The session counter is zero at once, but the contexts are cleared on the core loop, so
  // RunUntil polls. The bypass context keeps its 7.
  EXPECT_TRUE(loop.RunUntil([&] { return counted->dl_bytes == 0 && counted->ul_bytes == 0; }));
  EXPECT_EQ(bypass->dl_bytes, 7u);
  // Both contexts are dropped so the table is left empty.
  table.DropTap(counted, "test");
  table.DropTap(bypass, "test");
}

TEST(SessionModel, DumpWritesTheSessionItsTablesTunnelAndPolicy) {
  LogCapture log;
  HVSession session;
  // The dump writes the address as host and port joined by an underscore.
  session.SetVpnServer("gw.test", 8443, "");
  session.SetOnlineUserInfo(77, 0, "", "carol", kTicket.c_str(), 1, nullptr);
  session.SetServiceList(HVJSON::parse(R"([{"id": 3, "orig_servername": "a.test",
      "orig_serverip": "10.0.0.1-10.0.0.9", "orig_typeport": "80-81"}])"),
                         0);
  session.Dump();
  for (const char* line :
       {"-=== Session Data ===- ", "vpn_address : gw.test_8443", "userinfo    : [77]carol",
        "proxy service list, count=1", "    [0]svc - [3]a.test, access=0(proxy), type=0",
        "        ip[0]:   10.0.0.1-10.0.0.9", "        port[0]: 80 - 81",
        "[nc-tun] --- NC-Tunnel ----", "Policy-Host ", "[p-host]Internal hosts   : count=1",
        "[p-host]  - a.test: 10.0.0.1, "}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  // The header line appears exactly twice in one dump.
  EXPECT_EQ(log.Lines("-=== Session Data ===- ").size(), 2u);
}

TEST(SessionModel, ResetClearsLoginParametersAndTakesTheNoFilterSwitch) {
  HVSession session;
  session.SetFlags(0xF0FF);
  // The cipher name is kept to its first 17 characters.
  session.SetSmxAlg(3, "RSA-SM4-SHA1-too-long-name");
  EXPECT_EQ(session.SmxCipher(), "RSA-SM4-SHA1-too-");
  session.SetProxyOptions(HV_PROXY_OPT_AUTH);
  session.SetWhoamiState(1028);
  // The no-filter switch is on only around the reset.
  g_hv_oem.no_tun_filter.store(true);
  session.ResetLoginParams();
  g_hv_oem.no_tun_filter.store(false);
  // The reset keeps the high flag bits 0xF000, clears the rest and adds the no-filter flag taken
  // from the OEM switch.
  EXPECT_EQ(session.Flags(), 0xF000 | HV_SESSION_FLAG_NO_TUN_FILTER);
  EXPECT_EQ(session.SmxAlgId(), 0);
  EXPECT_EQ(session.SmxCipher(), "");
  EXPECT_EQ(session.ProxyOptions(), 0);
  EXPECT_EQ(session.WhoamiState(), 0u);
}

}  // namespace
