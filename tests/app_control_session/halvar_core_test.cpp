// The core front against the real core: the start-up step from a core that is not running and
// from one already listening, the OEM table and language seen in the error catalogue, and the
// wrapped commands read back through the core's control path.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/session/hvx_halvar.h"
#include "client/facade/hv_lib_halvar.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/login/hv_broker_entry.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/app_control_session/hvx_recording_port.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_core_log_capture.h"
#include "tests/support/hv_scratch_home.h"
#include "tests/support/hv_test_process.h"

extern "C" void hv_test_main_setup() {
  hvtest::UseScratchHome();
  HVLibHalvar::Install();
}

namespace fs = std::filesystem;

namespace {

// The core as the program finds it at launch: not started. Its state lives in a scratch
// folder, its log too.
class HalvarStartIntegration : public hvtest::MainQueueTest {
 protected:
  void SetUp() override {
    MainQueueTest::SetUp();
    char templ[] = "/tmp/hv_halvar_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    scratch_ = templ;
    const char* state = getenv("XDG_STATE_HOME");
    saved_state_ = state != nullptr ? std::optional<std::string>(state) : std::nullopt;
    setenv("XDG_STATE_HOME", (scratch_ / "state").c_str(), 1);
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
    HVSettings::SetString(kHVSettingDockFallbackResolvers, "127.0.0.71");
    HVSettings::SetString(kHVSettingPrivateDir, scratch_.string());
    HVTapDock::SetSystemResolversForTesting([] { return std::string(); });
    HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_CN);
    port_ui_ = std::make_shared<hvtest::RecordingUIPort>();
    HVXUIPort::setShared(port_ui_);
    HVXHalvar::setConsoleSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      console_.push_back(line);
    });
  }
  void TearDown() override {
    hv_run_loop_free();
    HVXHalvar::setConsoleSink(nullptr);
    HVXUIPort::setShared(nullptr);
    HVTapDock::SetSystemResolversForTesting(nullptr);
    HVSettings::Remove(kHVSettingDockFallbackResolvers);
    HVSettings::Remove(kHVSettingPrivateDir);
    HVSSLVPNError::SetLanguage(HV_SSLVPN_LANG_CN);
    for (const char* name : {"LANGUAGE"}) unsetenv(name);
    if (saved_state_) {
      setenv("XDG_STATE_HOME", saved_state_->c_str(), 1);
    } else {
      unsetenv("XDG_STATE_HOME");
    }
    hv_ssl_cleanup();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
    MainQueueTest::TearDown();
  }
  // Runs the start-up step of a front of this test and waits for it to be ready.
  std::shared_ptr<HVXHalvar> Start() {
    auto halvar = std::make_shared<HVXHalvar>();
    halvar->queueStartup();
    EXPECT_FALSE(halvar->ready()) << "the step runs on the main queue, later";
    EXPECT_TRUE(RunUntil([&] { return halvar->ready(); }, 10000));
    return halvar;
  }
  std::vector<std::string> Console() {
    std::lock_guard<std::mutex> lock(mu_);
    return console_;
  }

  fs::path scratch_;
  std::optional<std::string> saved_state_;
  std::shared_ptr<hvtest::RecordingUIPort> port_ui_;
  std::mutex mu_;
  std::vector<std::string> console_;
};

TEST_F(HalvarStartIntegration, StartsTheCoreAndHandsItTheOemTable) {
  ASSERT_EQ(HVLibHalvar::getPort(), 0) << "the core must not run before the front starts it";
  const bool first_log = !HVLogging::HasPath();
  hvtest::CoreLogCapture log;
  Start();
  const int64_t port = std::stoll(HVXHalvar::getPort());
  ASSERT_NE(port, 0);
  EXPECT_TRUE(hvtest::CoreControl(port, "session_get_vpn").contains("vpn_port"));
  EXPECT_EQ(log.Count("SystemSetInfo"), 1u);
  EXPECT_EQ(log.Count("Set OEM name: velmora"), 1u);
  EXPECT_EQ(port_ui_->tables.load(), 1);
  // No language asked: the catalogue speaks Chinese, with the interface's text for the code.
  EXPECT_STREQ(HVBrokerErrorText(0x0CC00102), hvtest::kOemCn102);
  const auto console = Console();
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].rfind("[info ][vpncli]Starting Linux Ostrelle-velmora version ", 0), 0u)
      << console[0];
  if (first_log) {
    // The system facts named the log folder: the flushed log is there.
    const auto flushed = HVXHalvar::flushLogging();
    ASSERT_TRUE(flushed.has_value());
    EXPECT_EQ(hv_json_get_int(*flushed, "_errcode", -1), 0);
    EXPECT_EQ(hv_json_get_str(*flushed, "filepath").rfind((scratch_ / "state").string(), 0), 0u);
  }
}

TEST_F(HalvarStartIntegration, EnglishWhenTheLocaleAsksForIt) {
  setenv("LANGUAGE", "en_GB", 1);
  Start();
  EXPECT_STREQ(HVBrokerErrorText(0x0CC00102), hvtest::kOemEn102);
}

TEST_F(HalvarStartIntegration, CoreAlreadyListeningGetsNoStartUpCommands) {
  HVLibHalvar::executeCmdParam("core_resume", "");
  // The dock's own wait gives up after about a second, which a loaded machine can exceed.
  ASSERT_TRUE(hvtest::WaitFor([] { return HVTapDock::IsOpened(false); }, 30000));
  const int64_t port = HVLibHalvar::getPort();
  ASSERT_NE(port, 0);
  hvtest::CoreLogCapture log;
  Start();
  EXPECT_EQ(HVLibHalvar::getPort(), port) << "no second core_resume re-opened the hub";
  EXPECT_EQ(log.Count("SystemSetInfo"), 0u);
  EXPECT_EQ(log.Count("Set OEM name"), 0u);
  EXPECT_EQ(port_ui_->tables.load(), 0);
  EXPECT_EQ(Console().size(), 1u) << "the banner still goes out";
}

using HalvarCommandsIntegration = hvtest::ClientCoreTest;

TEST_F(HalvarCommandsIntegration, GatewayAddressSetOrReadBack) {
  struct Case {
    std::optional<std::string> host;
    int64_t port;
    std::optional<std::string> sni;
    bool fixed;
    const char* want_host;
    const char* want_port;
    const char* want_sni;
  } cases[] = {
      {"gw.example.test", 8443, std::nullopt, false, "gw.example.test", "8443", "gw.example.test"},
      {"10.0.0.1", 443, "", false, "10.0.0.1", "443", ""},
      {"10.0.0.2", 4433, "sni.test", true, "10.0.0.2", "4433", "sni.test"},
      // No host, an empty host or no port: the gateway is only read.
      {"other", 0, "x", false, "10.0.0.2", "4433", "sni.test"},
      {std::nullopt, 443, std::nullopt, false, "10.0.0.2", "4433", "sni.test"},
      {"", 443, std::nullopt, false, "10.0.0.2", "4433", "sni.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)") + ":" + std::to_string(c.port));
    const auto reply = HVXHalvar::setVpnHostPortVpnSNIFixed(c.host, c.port, c.sni, c.fixed);
    ASSERT_TRUE(reply.has_value());
    const HVJSON remote = Control("session_get_vpn");
    EXPECT_EQ(hv_json_get_str(remote, "vpn_host"), c.want_host);
    EXPECT_EQ(hv_json_get_str(remote, "vpn_port"), c.want_port);
    EXPECT_EQ(hv_json_get_str(remote, "vpn_sni"), c.want_sni);
    EXPECT_EQ(hv_json_get_str(*reply, "vpn_host"), c.want_host);
  }
}

TEST_F(HalvarCommandsIntegration, EncryptionRoundTripAndNeverTheInputBack) {
  EXPECT_EQ(HVXHalvar::aesEncrypt(std::string()), "");
  EXPECT_EQ(HVXHalvar::aesEncrypt(std::nullopt), "");
  EXPECT_EQ(HVXHalvar::aesDecrypt(std::string()), "");
  for (const std::string& clear :
       {std::string("p"), std::string("pässwört 密码"), std::string(300, 'x')}) {
    const std::string sealed = HVXHalvar::aesEncrypt(clear);
    EXPECT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find(clear), std::string::npos);
    EXPECT_EQ(HVXHalvar::aesDecrypt(sealed), clear);
  }
  // A text the core cannot decrypt comes back as nothing, not as itself.
  for (const char* bad : {"not-a-ciphertext", "U2VhbGVk", "%%%"}) {
    EXPECT_EQ(HVXHalvar::aesDecrypt(std::string(bad)), "") << bad;
    EXPECT_EQ(HVXHalvar::aesCrypt(false, bad), std::nullopt) << bad;
  }
}

TEST_F(HalvarCommandsIntegration, FlushAndSessionQueries) {
  // The log file is named once per process (the start-up test checks where); flushing answers
  // whether it could write it.
  const auto flushed = HVXHalvar::flushLogging();
  ASSERT_TRUE(flushed.has_value());
  EXPECT_TRUE(flushed->contains("_errcode"));
  const auto whoami = HVXHalvar::getPortalSessionInfo(true);
  ASSERT_TRUE(whoami.has_value());
  EXPECT_EQ(hv_json_get_int64(*whoami, "_errcode"), 0x02000404) << "nobody is online";
  EXPECT_TRUE(whoami->contains("vpn_read_bytes"));
  EXPECT_FALSE(HVXHalvar::getPortalSessionInfo(false)->contains("vpn_read_bytes"));
  const auto invoked = HVXHalvar::coreInvokeMethodParams("session_get_vpn", std::nullopt);
  ASSERT_TRUE(invoked.has_value());
  EXPECT_EQ(*invoked, Control("session_get_vpn"));
}

}  // namespace
