// halvlink under the tunnel controller's driver (tests/helper): the real core's port, its
// pairing splice and its access rule between them, in network and mount namespaces of the test.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/helper_netconfig/root_fixture.h"
#include "tests/helper_provider/provider_fixture.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_peer_lines.h"
#include "tests/support/hv_test_netns.h"
#include "tests/support/hv_test_syslog.h"

namespace {

const std::string kHalvlink = std::string(HV_BINARY_DIR) + "/helper/halvlink";
const std::string kDriver = std::string(HV_BINARY_DIR) + "/tests/helper/hv_tunnel_driver";
const std::string kResolv = "nameserver 192.0.2.53\n";

class HelperCoreRoot : public hvtest::QueueStoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, mounts and a TUN device";
    if (!hvtest::HaveProgram("ip")) GTEST_SKIP() << "ip is not installed";
    QueueStoreTest::SetUp();
    char tmpl[] = "/tmp/hvx-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    ASSERT_EQ(ns_.Enter(CLONE_NEWNET | CLONE_NEWNS), "");
    ASSERT_EQ(syslog_.Install(scratch_ / "dev"), "");
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=755"), 0);
    ASSERT_EQ(hvtest::MountResolvConf(scratch_ / "etc", kResolv), "");
    std::filesystem::create_directories(scratch_ / "private");
    driver_ = std::make_unique<hvtest::AcceptPeer>(
        std::vector<std::string>{kDriver, "--halvlink", kHalvlink, "--vpn-host", "192.0.2.80",
                                 "--vpn-port", "443", "--private-dir",
                                 (scratch_ / "private").string(), "--no-verify"},
        "ACCEPT ", hvtest::Stderr::kInherit);
    ASSERT_GT(driver_->port(), 0);
    ASSERT_TRUE(Event("paired").is_object());
    const HVJSON helper = Event("helper");
    ASSERT_GT(hv_json_get_int(helper, "pid"), 0);
  }
  void TearDown() override {
    driver_.reset();
    ns_.Leave();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
    if (queue_ != nullptr) QueueStoreTest::TearDown();
  }

  // The driver's next event of that kind (events of other kinds wait their turn); null when
  // none came.
  HVJSON Event(const std::string& kind, int timeout_ms = 10000) {
    for (auto it = skipped_.begin(); it != skipped_.end(); ++it) {
      if (hv_json_get_str(*it, "event") != kind) continue;
      const HVJSON e = *it;
      skipped_.erase(it);
      return e;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      const HVJSON e = hvtest::NextJsonLine(*queue_, *driver_, timeout_ms);
      if (e.is_null()) break;
      if (hv_json_get_str(e, "event") == kind) return e;
      skipped_.push_back(e);
    }
    return nullptr;
  }
  // The helper's reply to a message sent through the driver.
  std::string Reply(const std::string& message) {
    if (!driver_->WriteLine("send " + message)) return "";
    return hv_json_dump(hv_json_get_obj(Event("message"), "message"));
  }

  std::filesystem::path scratch_;
  hvtest::ThreadNamespaces ns_;
  hvtest::SyslogCapture syslog_;
  std::unique_ptr<hvtest::AcceptPeer> driver_;
  std::deque<HVJSON> skipped_;
};

TEST_F(HelperCoreRoot, ControlLinkThroughTheCoresSplice) {
  EXPECT_EQ(Reply(R"({"utun_cmd": "utun_ping"})"),
            R"({"utun_cmd": "utun_ping", "utun_errcode": "0", "utun_errmsg": ""})");
  EXPECT_EQ(Reply(R"({"utun_cmd": "utun_alive"})"),
            R"({"utun_cmd": "utun_alive", "utun_errcode": -1, "utun_errmsg": "utun error"})");
  EXPECT_EQ(Reply(R"({"utun_cmd": "utun_stop"})"),
            R"({"utun_cmd": "utun_stop", "utun_errcode": "0", "utun_errmsg": ""})");
  EXPECT_TRUE(Event("closed").is_object());
  EXPECT_EQ(Event("helper_exit")["status"], 0);
  EXPECT_TRUE(syslog_.WaitFor("[info ][utun]halvlink quit: Peer connection broken"));
  EXPECT_FALSE(syslog_.Contains("[keeper]"));
}

TEST_F(HelperCoreRoot, KilledHelperClosesTheLinkAndLeavesNothing) {
  ASSERT_EQ(Reply(R"({"utun_cmd": "utun_ping"})"),
            R"({"utun_cmd": "utun_ping", "utun_errcode": "0", "utun_errmsg": ""})");
  ASSERT_TRUE(driver_->WriteLine("kill"));
  EXPECT_EQ(Event("helper_exit")["status"], -1);
  EXPECT_TRUE(Event("closed").is_object());
  EXPECT_TRUE(syslog_.WaitFor("[keeper]the helper ended without its teardown"));
  EXPECT_TRUE(hvtest::TaggedRouteSet().empty());
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kResolv);
}

}  // namespace
