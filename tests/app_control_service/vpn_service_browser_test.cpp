// The VPN-service API in a real headless browser: a foreign page tries every way a page has to
// log the user in or out and reads the status; a page of a gateway in the login history logs
// in against the test gateway through the bridge and the real login model, and out again.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/control/login/hvx_auth_model.h"
#include "app/control/session/hvx_halvar.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/models/hv_user_data.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/app_control_service/vpn_service_fixture.h"
#include "tests/client_broker_gateway/gateway_core_fixture.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_core_log_capture.h"

namespace {

// The password is later looked for in pieces in the core log, which must hold none of them.
constexpr const char* kPassword = "Kx4-Browser-Pw";

// One password server; the login's last factor.
constexpr const char* kScript =
    R"({"replies": {"0x02000202": {"result": 0, "json": {"show_authen": 1, "AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthName": "password",
         "SubAuthType": 0}]}},
       "0x02000203": {"result": 0, "json": {"UserID": 1001, "ThisUserName": "alice",
                                            "AuthNextFlag": 0}}}})";

// Stands in for the login window: every finished attempt is reported to the bridge.
class ResultReporter : public HVXAuthModelDelegate {
 public:
  void onAuthModelBusy(HVXAuthModel&, bool, const std::optional<std::string>&,
                       const std::optional<std::string>&) override {}
  void onAuthModelUpdateBusyMessage(HVXAuthModel&, const std::string&) override {}
  void onAuthModelChangeToStage(HVXAuthModel&, int64_t) override {}
  void onAuthModelChangeToFactor(HVXAuthModel&, uint64_t) override {}
  void onAuthModelQrcode(HVXAuthModel&, const std::optional<std::string>&, uint64_t) override {}
  void onAuthModelCodeCountdown(HVXAuthModel&, int64_t) override {}
  // A finished login reports errcode 0, which the bridge turns into status 2.
  void onAuthModelAccomplished(HVXAuthModel&, bool) override { Report(0); }
  // An error with code 0 is reported as -1 so that it still counts as a failure, since any nonzero
  // errcode gives status 3.
  void onAuthModelOccurErrMsg(HVXAuthModel&, const std::string&, int64_t code) override {
    Report(code != 0 ? code : -1);
  }
  void onAuthModelInformativeText(HVXAuthModel&, const std::string&) override {}
  // The password-track code is passed on unchanged, so 0 here reads as success.
  void onAuthModelPasswordTrack(HVXAuthModel&, std::shared_ptr<HVXAuthTrackItem>, int64_t code,
                                Completion) override {
    Report(code);
  }
  // The post happens on the calling thread; the bridge sets status and code from errcode.
  static void Report(int64_t code) {
    HVJSONObject result;
    result["errcode"] = code;
    HVNotificationCenter::defaultCenter().post(kHVXVPNServiceLoginResultNotify, HVJSON(result));
  }
};

// Stands in for the session model: the finished login goes online in the core.
class OnlineOwner : public HVXAuthModelOwner {
 public:
  void updateHostPort(const std::string&, int64_t) override {}
  // Only non-null user data puts the core online; the user info is ignored.
  void setUserDataUserinfo(std::shared_ptr<HVUserData> data, std::shared_ptr<HVUserInfo>) override {
    if (data) HVXHalvar::setOnlineUserdata(*data);
  }
};

class VPNServiceBrowserIntegration : public hvtest::VPNServiceTestOn<hvtest::GatewayCoreTest> {
 protected:
  // The base starts the service first, and a fatal failure there stops the rest of the set-up.
  void SetUp() override {
    VPNServiceTestOn::SetUp();
    if (HasFatalFailure()) return;
    // An in-memory keychain keeps the login's secrets out of any persistent store.
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    gateway_->SetScript(kScript);
    // The user logged in at the portal's gateway before: its pages may drive the client.
    record_ = std::make_shared<HVXAuthRecord>();
    // portal.test is in the history, so pages served under that name count as trusted, and
    // foreign.test does not.
    record_->pushHistoryHostPortTitle("portal.test", 443, "Portal");
    // The provider captures its own shared_ptr copy, so the record lives as long as the provider
    // does.
    auto record = record_;
    HVXVPNService::setTrustedHostsProvider(
        [record] { return hvx_vpnservice_history_hosts(*record); });
    model_ = HVXAuthModel::create(record_);
    delegate_ = std::make_shared<ResultReporter>();
    owner_ = std::make_shared<OnlineOwner>();
    model_->setDelegate(delegate_);
    model_->setOwner(owner_);
    // The application's start-up blocks, headless.
    controller_ = std::make_unique<HVXVPNServiceController>();
    // The block mirrors the application: it marks the login as in progress, clears the code, hands
    // the API's parameters to the model and connects. atoi turns a missing port into 0.
    controller_->setVpnServiceLoginCallback([this](const HVJSON& login) {
      calls_.push_back("login " + hv_json_get_str(login, "vpn_user"));
      HVXVPNServiceController::setLoginStatus(HVXVPNServiceController::kLoggingIn);
      HVXVPNServiceController::setLoginErrorCode(0);
      model_->setVpnserviceLoginParams(login);
      model_->connectHostPortRemember(hv_json_get_str(login, "vpn_host"),
                                      atoi(hv_json_get_str(login, "vpn_port").c_str()), true);
    });
    // Logging out resets status and code and takes the core offline.
    controller_->setVpnServiceLogoutCallback([this] {
      calls_.push_back("logout");
      HVXVPNServiceController::setLoginStatus(HVXVPNServiceController::kLoggedOut);
      HVXVPNServiceController::setLoginErrorCode(0);
      HVXHalvar::setOffline();
    });
  }
  // The delegate is cleared before cleanup so that cleanup reports no result to the bridge. The
  // model then gets up to 5000 ms to go idle, and the final 50 ms drains queued main-queue work
  // before the keychain goes.
  void TearDown() override {
    controller_.reset();
    if (model_) {
      model_->setDelegate(nullptr);
      model_->cleanup();
      RunUntil([&] { return !model_->isBusy(); }, 5000);
      model_.reset();
    }
    RunFor(50);
    HVKeychain::setShared(nullptr);
    VPNServiceTestOn::TearDown();
  }
  // Opens the page of host in a headless browser and returns what it reported.
  HVJSON Browse(const std::string& host) {
    // The old report is removed so that a report left by an earlier Browse is not taken for this
    // one.
    const std::string report = scratch_ + "/report.json";
    std::filesystem::remove(report);
    // The page server is given the API port, the gateway port, the password and the report path,
    // and the page writes its findings to that path.
    hvtest::AcceptPeer pages(
        {hvtest::Python(),
         std::string(HV_SOURCE_DIR) + "/tests/app_control_service/clients/vpnservice_pages.py",
         std::to_string(svc_port_), std::to_string(Port()), kPassword, report});
    EXPECT_NE(pages.port(), 0);
    // Each host gets its own profile, so the two pages share no browser storage.
    const std::string profile = scratch_ + "/chromium-profile-" + host;
    std::filesystem::create_directories(profile);
    // The resolver rules map both names to loopback, so pages are served locally yet keep their
    // foreign.test or portal.test origin. No proxy and no HTTPS upgrade keep the plain-HTTP URL as
    // given.
    const pid_t browser = hvtest::Spawn(
        {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--no-proxy-server", "--disable-features=HttpsUpgrades",
         "--host-resolver-rules=MAP foreign.test 127.0.0.1, MAP portal.test 127.0.0.1",
         "--user-data-dir=" + profile, "http://" + host + ":" + std::to_string(pages.port()) + "/"},
        nullptr, hvtest::Stderr::kDiscard, nullptr, true);
    EXPECT_GT(browser, 0);
    // RunUntil keeps the main queue running for up to 120 s, so the bridge's blocks run while the
    // page acts.
    const bool reported = RunUntil([&] { return std::filesystem::exists(report); }, 120000);
    // The negative pid signals the browser's whole process group: TERM first, then a final KILL
    // for any child left over.
    kill(-browser, SIGTERM);
    hvtest::Stop(browser);
    kill(-browser, SIGKILL);
    EXPECT_TRUE(reported) << "the page reported nothing";
    // The report text is wrapped as an answer body only to reuse its JSON parsing.
    return hvtest::HttpAnswer{0, {}, hvtest::ReadFile(report)}.json();
  }

  std::shared_ptr<HVXAuthRecord> record_;
  std::shared_ptr<HVXAuthModel> model_;
  std::shared_ptr<ResultReporter> delegate_;
  std::shared_ptr<OnlineOwner> owner_;
  std::unique_ptr<HVXVPNServiceController> controller_;
  std::vector<std::string> calls_;
};

TEST_F(VPNServiceBrowserIntegration, AForeignPageCanNeitherLogInNorOutNorReadNames) {
  HV_ASSERT_PROGRAMS("chromium");
  // The user is online, and logged in through the API as a local program does it.
  controller_->setVpnServiceLoginCallback([this](const HVJSON& login) {
    calls_.push_back("login " + hv_json_get_str(login, "vpn_user"));
  });
  // The user data puts the core online, which the status check below reads as "online".
  HVLibHalvar::executeCmdParam("session_set_userdata", R"({"uid": "5", "ticket": "ab"})");
  ASSERT_EQ(Curl("/_inner/vpnservice?method=login&vpn_host=127.0.0.1&vpn_user=carol").status, 200);
  ASSERT_TRUE(RunUntil([&] { return calls_.size() == 1; }));
  HVXVPNServiceController::setLoginStatus(HVXVPNServiceController::kLoggedIn);
  // From here on, any entry in calls_ could only come from the foreign page.
  calls_.clear();

  const HVJSON seen = Browse("foreign.test");
  // The extra 100 ms lets any block queued late by the page run before the check.
  RunFor(100);
  EXPECT_TRUE(calls_.empty()) << (calls_.empty() ? "" : calls_.front());
  EXPECT_EQ(hv_json_get_str(seen, "jsonp_login"), "error");
  EXPECT_EQ(hv_json_find(seen, "cb"), nullptr) << "no reply ran in the page";
  EXPECT_EQ(hv_json_get_str(seen, "img_logout"), "error");
  const HVJSON status = hv_json_get_obj(seen, "status");
  const HVJSON result = hv_json_get_obj(status, "result");
  EXPECT_EQ(hv_json_get_str(result, "status"), "online") << hv_json_dump(status);
  // The default "-" is not returned, so the entries are present but empty: the page learns no
  // user, host or port.
  EXPECT_EQ(hv_json_get_str(result, "vpn_user", "-"), "");
  EXPECT_EQ(hv_json_get_str(result, "vpn_host", "-"), "");
  EXPECT_EQ(hv_json_get_int(result, "vpn_port", -1), 0);
  // The user's own request stands.
  EXPECT_EQ(service_->lastLogin().user, "carol");
  EXPECT_EQ(HVXVPNServiceController::loginStatus(), HVXVPNServiceController::kLoggedIn);
  const hvtest::HttpAnswer own = Curl("/_inner/vpnservice?method=status");
  EXPECT_EQ(hv_json_get_str(own.json()["result"], "status"), "online") << own.body;
  EXPECT_EQ(hv_json_get_str(own.json()["result"], "vpn_user"), "carol") << own.body;
  HVLibHalvar::setLogout();
}

TEST_F(VPNServiceBrowserIntegration, APageOfAHistoryGatewayLogsInAndOut) {
  HV_ASSERT_PROGRAMS("chromium");
  // The capture starts before browsing so that every core log line from the login is counted.
  hvtest::CoreLogCapture log;
  const HVJSON seen = Browse("portal.test");
  // The portal page drives one full login as alice and then a logout.
  EXPECT_EQ(calls_, (std::vector<std::string>{"login alice", "logout"}));
  EXPECT_EQ(
      hv_json_dump(hv_json_get_obj(seen, "cb_login")),
      R"({"error": {"code": 0, "message": "ok"}, "jsonrpc": "2.0", "method": "login", "result": {"ok": "ok"}})");
  const HVJSON online = hv_json_get_obj(seen, "online");
  // While logged in, the status names the test gateway's own port, taken from the connection.
  EXPECT_EQ(hv_json_dump(online), R"({"status": "online", "vpn_host": "127.0.0.1", "vpn_port": )" +
                                      std::to_string(Port()) + R"(, "vpn_user": "alice"})");
  const HVJSON offline = hv_json_get_obj(seen, "offline");
  EXPECT_EQ(hv_json_get_str(offline, "status"), "offline") << hv_json_dump(seen);
  EXPECT_EQ(hv_json_get_str(offline, "vpn_user", "-"), "");
  // The gateway saw the password; no log line has a piece of it.
  bool sent = false;
  // The password must appear in at least one frame the gateway received, which shows the login
  // really used it.
  for (const HVJSON& frame : Frames()) {
    sent = sent || hv_json_get_str(hv_json_get_obj(frame, "json"), "Password") == kPassword;
  }
  EXPECT_TRUE(sent);
  const std::string file = hvtest::FlushedCoreLog();
  EXPECT_NE(file.find("alice"), std::string::npos) << "the file holds the login";
  // The password is looked for in three parts so that even a partial leak into the capture or the
  // log file fails.
  for (const char* piece : {"Kx4-", "Browser", "-Pw"}) {
    EXPECT_EQ(log.Count(piece), 0u) << piece;
    EXPECT_EQ(file.find(piece), std::string::npos) << piece;
  }
}

}  // namespace
