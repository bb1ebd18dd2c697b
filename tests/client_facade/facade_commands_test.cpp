// Facade commands read back where the real core shows them: its control path (curl), its
// session, its connection contexts and its log file.
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_notification_center.h"
#include "client/models/hv_service_info.h"
#include "client/models/hv_user_info.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/session/hv_session.h"
#include "core/login/hv_broker_entry.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_log.h"
#include "tests/net/http_test_peer.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_test_process.h"

namespace fs = std::filesystem;

namespace {

// Bypassed checks a single address against the session's bypass list, always using port 443.
class FacadeCommandsIntegration : public hvtest::ClientCoreTest {
 protected:
  static bool Bypassed(const char* ip) {
    // The peer is zeroed first so that only the IP and port set here differ from the defaults.
    HV_PEER_ADDR peer{};
    peer.port = 443;
    hv_ip_pton(ip, &peer.ip);
    return g_hv_session->IsBypassAddress(peer);
  }
};

// Sets the VPN endpoint through the facade, then reads it back both in-process and through the
// core's control path. Separately, it reads back timeouts set through the facade.
TEST_F(FacadeCommandsIntegration, SessionEndpointAndTimeoutsReadBackThroughTheControlPath) {
  std::optional<HVJSON> heard;
  std::atomic<bool> done{false};
  // On the main thread the command runs on the pool and the completion follows it there.
  HVLibHalvar::setVPNHostnamePortSniFixedIPCompletion("127.0.0.1", 8443, std::nullopt, false,
                                                      [&](const std::optional<HVJSON>& reply) {
                                                        // Even when called from the main thread, the
                                                        // completion runs on a pool thread.
                                                        EXPECT_FALSE(HVDispatch::isMainThread());
                                                        heard = reply;
                                                        done = true;
                                                      });
  ASSERT_TRUE(RunUntil([&] { return done.load(); }));
  // The in-process command and the control path must return the same object.
  const auto local = HVLibHalvar::executeEnhancedCmdParam("session_get_vpn", std::nullopt);
  ASSERT_TRUE(local.has_value());
  const HVJSON remote = Control("session_get_vpn");
  EXPECT_EQ(*local, remote);
  EXPECT_EQ(hv_json_get_str(remote, "vpn_host"), "127.0.0.1");
  EXPECT_EQ(hv_json_get_int(remote, "vpn_port"), 8443);
  // With no SNI given, the host name is used as the SNI.
  EXPECT_EQ(hv_json_get_str(remote, "vpn_sni"), "127.0.0.1") << "no SNI: the host";
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(hv_json_get_int(*heard, "vpn_port"), 8443);

  HVLibHalvar::setSSLConnectTimeoutSoTimeout(7, 9);
  // The timeouts come back as strings: 7 as "7" and 9 as "9".
  const HVJSON timeouts = Control("sys_set_ssl_timeout");  // {} keeps what is set
  EXPECT_EQ(hv_json_get_str(timeouts, "vpn_timeout_connect"), "7");
  EXPECT_EQ(hv_json_get_str(timeouts, "vpn_timeout_io"), "9");
  // Sets 20 and 30 again, so later tests do not run with 7 and 9.
  HVLibHalvar::setSSLConnectTimeoutSoTimeout(20, 30);
}

// The table maps facade flags to context bits: 0x10 sets only two-way, 0x20 sets only kind 4, 0x30
// sets both, and 0 sets neither.
TEST_F(FacadeCommandsIntegration, TunnelFlagsPrepareTheContextOfTheHelpersConnection) {
  struct Case {
    uint64_t flags;
    bool two_way;
    uint16_t kind;
  } cases[] = {{0x30, true, 4}, {0x10, true, 0}, {0x20, false, 4}, {0, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // A fresh port for each case keeps each case's context apart from the earlier ones.
    const uint16_t port = hvtest::FreePort();
    EXPECT_EQ(HVLibHalvar::setTunnelFlagsForPort(c.flags, port), 0);
    uint16_t flags = 0xFFFF;
    // The context manager is read on the core's thread. 0xFFFF stays as a sentinel if no context
    // exists for the loopback address and this port.
    OnCore([&] {
      HV_TAP_CTX* ctx = HVTapDock::Instance()->CtxMgr().GetTap(0x7F000001, port, false);
      if (ctx != nullptr) flags = ctx->flags;
    });
    ASSERT_NE(flags, 0xFFFF) << "no context prepared";
    EXPECT_EQ((flags & HV_TAP_FLAG_TWOWAY) != 0, c.two_way);
    // The mask and shift by 4 pull the SSL kind field out of the context flags.
    EXPECT_EQ((flags & HV_TAP_FLAG_SSL_KIND_MASK) >> 4, c.kind);
  }
}

TEST_F(FacadeCommandsIntegration, BypassEntriesReachTheSession) {
  HVLibHalvar::setBypassAddresses({"10.200.0.1:443", "10.200.0.2"});
  // From the main thread the command runs on the pool.
  ASSERT_TRUE(RunUntil([] { return Bypassed("10.200.0.1") && Bypassed("10.200.0.2"); }));
  EXPECT_FALSE(Bypassed("10.200.0.3"));
  // The list replaces the earlier one.
  std::thread([] { HVLibHalvar::setBypassAddresses({"10.200.0.3"}); }).join();
  // Off the main thread the command finishes before join returns, so no waiting is needed here.
  EXPECT_TRUE(Bypassed("10.200.0.3"));
  EXPECT_FALSE(Bypassed("10.200.0.1"));
}

TEST_F(FacadeCommandsIntegration, LoginRecordBringsTheSessionOnlineAndNotifies) {
  std::mutex mu;
  std::vector<std::string> states;
  // Notifications may arrive on other threads, so states is guarded by the mutex.
  const uint64_t token = HVNotificationCenter::defaultCenter().addObserver(
      kHVSessionNotificationName, [&](const HVNotification& note) {
        std::lock_guard<std::mutex> lock(mu);
        states.push_back(hv_json_get_str(hv_json_get_obj(note.object, "content"), "session_state"));
      });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return states.size();
  };
  auto user = std::make_shared<HVUserInfo>();
  // Only the low 16 bits of the uid count: 4200000001 & 0xFFFF = 59905.
  user->uid = 4200000001u;
  user->eid = 0;
  user->username = "alice";
  user->ticket = std::string(64, 'a');
  user->auth_type = 1;
  HVJSON service;
  std::string error;
  hv_json_parse(service,
                R"({"svcid": 7, "name": "wiki", "access": 1, "type": 1, "servername": "10.1.2.3",
                    "typeport": "tcp:80"})",
                error);
  // Builds the service model from a broker-style dictionary, as the login path would receive it.
  auto wiki = HVServiceInfo::serviceFromBrokerRsp(service);
  HVJSON options;
  hv_json_parse(options,
                R"({"oem_name": "velmora", "iphost": [{"ip": "10.1.2.3", "host": "wiki.corp"}]})",
                error);
  HVLibHalvar::setLoginUserJsonProxyServiceListOptionsLoads(user, "{\"AuthID\": 1}", {wiki},
                                                            options, HVJSON::array());
  EXPECT_EQ(g_hv_session->Uid(), 4200000001u & 0xFFFFu) << "only the low 16 bits count";
  EXPECT_EQ(g_hv_session->Username(), "alice");
  EXPECT_TRUE(hvtest::WaitFor([&] { return count() == 1; }));
  // getWhoami returns 0 while online and non-zero after logout.
  EXPECT_EQ(HVLibHalvar::getWhoami(), 0);

  HVLibHalvar::setLogout();
  EXPECT_FALSE(g_hv_session->Online());
  EXPECT_TRUE(hvtest::WaitFor([&] { return count() == 2; }));
  EXPECT_NE(HVLibHalvar::getWhoami(), 0);
  // The dictionary form; no user logs out.
  HVLibHalvar::setLoginUserJsonProxyServiceListOptionsLoads(
      std::optional<HVJSON>(HVJSON(HVJSONObject{{"uid", "9"}, {"username", "bob"}})), std::nullopt,
      {}, std::nullopt, HVJSON());
  // The dictionary form takes uid as the string "9" and stores the number 9.
  EXPECT_EQ(g_hv_session->Uid(), 9u);
  // A null user pointer logs out instead of logging in.
  HVLibHalvar::setLoginUserJsonProxyServiceListOptionsLoads(
      std::shared_ptr<HVUserInfo>(), std::nullopt, {}, std::nullopt, HVJSON());
  EXPECT_FALSE(g_hv_session->Online());
  // Four notifications: online, offline, online from the dictionary, and offline from the null
  // user.
  EXPECT_TRUE(hvtest::WaitFor([&] { return count() == 4; }));
  HVNotificationCenter::defaultCenter().removeObserver(token);
  std::lock_guard<std::mutex> lock(mu);
  // Sorting removes any dependence on the order in which notifications arrive.
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (std::vector<std::string>{"offline", "offline", "online", "online"}));
}

TEST_F(FacadeCommandsIntegration, SessionSwitchesCertificateLanguageAndErrors) {
  // Offline: no tunnel to switch on, nothing to renew, no error yet.
  EXPECT_FALSE(HVLibHalvar::setTunnelState(1));
  // Renewing a login fails while offline, but that does not set the last error code.
  EXPECT_NE(HVLibHalvar::sessionLoginRenew(), 0);
  EXPECT_EQ(HVLibHalvar::getLastErrorCode(), 0);
  HVLibHalvar::setLoginUserJsonProxyServiceListOptionsLoads(
      std::optional<HVJSON>(HVJSON(HVJSONObject{{"uid", "5"}, {"username", "carol"}})),
      std::nullopt, {}, std::nullopt, HVJSON());
  // While online, tunnel state 2 is refused and 1 is accepted.
  EXPECT_FALSE(HVLibHalvar::setTunnelState(2));
  EXPECT_TRUE(HVLibHalvar::setTunnelState(1));
  HVLibHalvar::setLogout();

  // A PKCS#12 file made by openssl, with its password and with a wrong one.
  const fs::path dir(scratch_);
  // Generates a fresh key and a one-day certificate in the scratch folder.
  ASSERT_EQ(hvtest::RunQuiet({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(),
                              "-subj", "/CN=client", "-days", "1"}),
            0);
  // The export password contains a space, so the password reaches the core exactly as given.
  ASSERT_EQ(hvtest::RunQuiet({"openssl", "pkcs12", "-export", "-in", (dir / "cert.pem").string(),
                              "-inkey", (dir / "key.pem").string(), "-out",
                              (dir / "client.p12").string(), "-passout", "pass:p12 pass"}),
            0);
  const std::string p12 = hvtest::ReadFile(dir / "client.p12");
  EXPECT_EQ(HVLibHalvar::setSSLCertificateDataPassword(p12, "p12 pass"), 0);
  EXPECT_NE(HVLibHalvar::setSSLCertificateDataPassword(p12, "wrong"), 0);
  // Data that is not a certificate fails even when no password is given.
  EXPECT_NE(HVLibHalvar::setSSLCertificateDataPassword("not a certificate", std::nullopt), 0);

  // The OEM settings choose the language of the error texts.
  HVLibHalvar::setOEMInfo(HVJSON(HVJSONObject{{"name", "velmora"}, {"language", "en"}}));
  // Copied into a std::string so the comparisons below compare the text, not the pointer.
  const std::string english = HVBrokerErrorText(0x0FFFFFFF);
  HVLibHalvar::setOEMInfo(HVJSON(HVJSONObject{{"name", "velmora"}, {"language", "zh"}}));
  EXPECT_NE(std::string(HVBrokerErrorText(0x0FFFFFFF)), english);
  HVLibHalvar::setOEMInfo(HVJSON(HVJSONObject{{"name", "velmora"}, {"language", "en"}}));
  EXPECT_EQ(std::string(HVBrokerErrorText(0x0FFFFFFF)), english);
}

TEST_F(FacadeCommandsIntegration, SystemInfoPointsTheCoreLogAtTheLogFolder) {
  const fs::path state = fs::path(scratch_) / "state";
  // The environment variable is saved, pointed at the scratch folder, then restored before the log
  // is read, so later tests see the old value.
  const char* old = getenv("XDG_STATE_HOME");
  const std::string saved = old != nullptr ? old : "";
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  // Resetting the logger makes it choose its file again under the new state folder.
  HVLogging::Instance()->ResetForTesting();
  HVLibHalvar::setSystemInfo();
  HVLog(4, "[info ][vpncli]after the system facts");
  // Flushed so the line is on disk before the file is read.
  HVLogging::Flush(0);
  if (old != nullptr) {
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
  const fs::path log = state / "ostrelle" / "vpncore.log";
  const std::string text = hvtest::ReadFile(log);
  EXPECT_NE(text.find("[info ][vpncli]after the system facts"), std::string::npos) << text;
  // The log folder must be readable, writable and searchable by its owner only.
  EXPECT_EQ(fs::status(state / "ostrelle").permissions() & fs::perms::all, fs::perms::owner_all);
  // Reset again so later tests do not keep writing into this scratch folder.
  HVLogging::Instance()->ResetForTesting();
}

}  // namespace
