// A real browser against the core port: a page from a second loopback origin tries to log the
// user out and to pin a certificate through the inner control path, and to read an inner path.
// None of it may work; the proxy script stays loadable.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/security/hv_ssl_fingerprint.h"
#include "tests/engine/cmd_test_util.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/engine/core_fixture.h"
#include "tests/engine/gateway_fixture.h"
#include "tests/support/hv_test_process.h"

namespace {

class HttpdBrowserIntegration : public hvtest::CoreThread {
 protected:
  void TearDown() override {
    HVExeCmd("session_set_userdata", R"({"uid": 0})", nullptr, 0);
    CoreThread::TearDown();
  }
};

TEST_F(HttpdBrowserIntegration, AWebPageCannotDriveTheCore) {
  HV_ASSERT_PROGRAMS("chromium");
  ASSERT_EQ(HVExeCmd("session_set_userdata", R"({"uid": 5, "ticket": "ab"})", nullptr, 0), 0);
  ASSERT_TRUE(g_hv_session->Online());
  const uint64_t pins = HVSSLFingerprint::Instance()->Count();

  const std::string report = scratch_ + "/report.json";
  hvtest::AcceptPeer page(
      {"python3", std::string(HV_SOURCE_DIR) + "/tests/engine/clients/browser_page_server.py",
       std::to_string(port_), report});
  ASSERT_NE(page.port(), 0);
  const std::string profile = scratch_ + "/chromium-profile";
  std::filesystem::create_directories(profile);
  const pid_t browser = hvtest::Spawn(
      {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
       "--no-first-run", "--disable-background-networking", "--disable-component-update",
       "--disable-sync", "--no-proxy-server", "--user-data-dir=" + profile,
       "http://127.0.0.1:" + std::to_string(page.port()) + "/"},
      nullptr, hvtest::Stderr::kDiscard, nullptr, true);
  ASSERT_GT(browser, 0);
  const bool reported = hvtest::WaitFor([&] { return std::filesystem::exists(report); }, 60000);
  kill(-browser, SIGTERM);
  hvtest::Stop(browser);
  kill(-browser, SIGKILL);
  ASSERT_TRUE(reported) << "the page reported nothing";

  const HVJSON results = hvtest::Parse(hvtest::ReadFile(report));
  for (const char* attempt : {"simple_userdata", "preflight_userdata", "simple_pin",
                              "preflight_pin", "read_message", "read_control"}) {
    const std::string seen = hv_json_get_str(results, attempt);
    // Either refused outright, or an opaque answer with nothing in it.
    EXPECT_TRUE(seen.rfind("error", 0) == 0 || seen == "status 0 ") << attempt << ": " << seen;
    EXPECT_EQ(seen.find("errcode"), std::string::npos) << attempt;
  }
  // The online proxy script is open to every page.
  const std::string pac = hv_json_get_str(results, "pac");
  EXPECT_EQ(pac.rfind("status 200 ", 0), 0u) << pac;
  EXPECT_NE(pac.find("DIRECT"), std::string::npos) << pac;
  EXPECT_TRUE(g_hv_session->Online());
  EXPECT_EQ(HVSSLFingerprint::Instance()->Count(), pins);
}

}  // namespace
