#pragma once
// The session model on the real core and the test gateway for a test: a fresh session in the
// shared place with a counting tunnel, a virtual clock and no timer of its own, the recording
// interface port, the headless shell attached to its login model, and no bookmark file.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/session/hvx_halvar.h"
#include "app/control/session/model/hvx_session_model.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_misc_kit.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/app_control_session/hvx_session_shell.h"
#include "tests/client_broker_gateway/gateway_core_fixture.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {

inline constexpr int64_t kNoUserOnline = 0x02000404;

// One password server and a last factor: a single-step login.
inline constexpr const char* kLoginReplies =
    R"("0x02000202": {"result": 0, "json": {"show_authen": 1, "AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthName": "password",
         "SubAuthType": 0}]}},
       "0x02000203": {"result": 0, "json": {"UserID": 1001, "ThisUserName": "alice",
                                            "AuthNextFlag": 0}})";

class SessionFixture : public hvtest::GatewayCoreTest {
 protected:
  void SetUp() override {
    GatewayCoreTest::SetUp();
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    ui_ = std::make_shared<hvtest::ShellUIPort>();
    HVXUIPort::setShared(ui_);
    std::remove(HVMiscKit::configPathFilename("bookmarks.plist").c_str());
    session_ = HVXSessionModel::create();
    HVXSessionModel::setSharedSessionForTesting(session_);
    tunnel_ = std::make_shared<hvtest::CountingTunnel>();
    session_->setTunnelForTesting(tunnel_);
    session_->setTimerIntervalForTesting(std::chrono::milliseconds(0));
    session_->setClockForTesting([this] { return now_.load(); });
    shell_ = std::make_shared<hvtest::HeadlessShell>(session_);
    shell_->Attach();
    notices_ = std::make_unique<hvtest::SessionNotices>();
  }
  void TearDown() override {
    // The delayed half of a logout finishes before the core goes.
    std::atomic<bool> done{false};
    if (session_->logoutAndComplition([&] { done = true; })) RunUntil([&] { return done.load(); });
    shell_->Detach();
    session_->authModel()->cleanup();
    RunUntil([&] { return !session_->authModel()->isBusy(); });
    notices_.reset();
    HVXSessionModel::setSharedSessionForTesting(nullptr);
    session_.reset();
    RunFor(50);
    HVXUIPort::setShared(nullptr);
    HVKeychain::setShared(nullptr);
    GatewayCoreTest::TearDown();
  }

  void Script(const std::string& extra = "") {
    gateway_->SetScript(std::string("{\"replies\": {") + kLoginReplies + extra + "}}");
    gateway_->ResetSessions();
  }
  HVJSON LoginParams() const {
    return HVJSON({{"vpn_host", "127.0.0.1"},
                   {"vpn_port", std::to_string(Port())},
                   {"vpn_auth", ""},
                   {"vpn_user", "alice"},
                   {"vpn_pass", "pw-1"}});
  }
  // The shell's login block, up to the window's success notice and the session online.
  void LoginThroughShell() {
    const size_t before = shell_->Results().size();
    shell_->LoginBlock(LoginParams());
    ASSERT_TRUE(RunUntil([&] { return shell_->Results().size() > before; }, 30000));
    ASSERT_EQ(shell_->Results().back(), 0);
    ASSERT_TRUE(RunUntil([&] { return session_->state() == kHVXSessionOnline; }));
    ASSERT_TRUE(RunUntil([&] { return !session_->authModel()->isBusy(); }));
  }
  // One tick at `seconds` after the login on the virtual clock, waited for.
  void TickAt(double seconds) {
    now_ = session_->ctime() + seconds;
    const uint64_t done = session_->ticksDoneForTesting();
    session_->handleTimer();
    ASSERT_TRUE(RunUntil([&] { return session_->ticksDoneForTesting() > done; }, 15000));
  }
  // The session state as curl reads it from the core's control path.
  HVJSON WhoamiByCurl() const { return Control("session_get_whoami", R"({"session_info": "1"})"); }
  static int64_t WhoamiCode() {
    const auto reply = HVXHalvar::getPortalSessionInfo(true);
    return reply ? HVDictionaryKit::dictionaryIntegerForKey(*reply, "_errcode") : -1;
  }
  std::vector<HVJSON> FramesOf(const char* tag) const {
    std::vector<HVJSON> out;
    for (const HVJSON& frame : Frames()) {
      if (hv_json_get_str(frame, "tag") == tag) out.push_back(hv_json_get_obj(frame, "json"));
    }
    return out;
  }
  // A user data that brings the session online without a gateway exchange.
  std::shared_ptr<HVUserData> Userdata(int64_t uid, const std::string& host, int64_t port) const {
    auto data = std::make_shared<HVUserData>();
    data->uid = uid;
    data->vpn_host = host;
    data->vpn_port = port;
    data->username = "bob";
    data->ticket = "tk-session-0123456789";
    return data;
  }
  static std::shared_ptr<HVUserInfo> Credentials(const char* user, const char* pass) {
    auto info = HVUserInfo::userinfoWithAuthSvr(nullptr);
    info->username = user;
    info->password = pass;
    return info;
  }

  std::shared_ptr<hvtest::ShellUIPort> ui_;
  std::shared_ptr<HVXSessionModel> session_;
  std::shared_ptr<hvtest::CountingTunnel> tunnel_;
  std::shared_ptr<hvtest::HeadlessShell> shell_;
  std::unique_ptr<hvtest::SessionNotices> notices_;
  std::atomic<double> now_{1.8e9};
};

}  // namespace hvtest
