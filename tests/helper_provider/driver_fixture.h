#pragma once
// halvlink under the tunnel controller's driver (tests/helper): this thread in its own network
// and mount namespaces with a private /run, a plain resolver file and a private /dev/log; the
// driver (the real core with a session) started on request, its events read as they come.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/helper_netconfig/root_fixture.h"
#include "tests/helper_provider/provider_fixture.h"
#include "tests/support/hv_accept_peer.h"
#include "tests/support/hv_peer_lines.h"
#include "tests/support/hv_test_netns.h"
#include "tests/support/hv_test_syslog.h"

namespace hvtest {

inline const std::string kHalvlink = std::string(HV_BINARY_DIR) + "/helper/halvlink";
inline const std::string kTunnelDriver =
    std::string(HV_BINARY_DIR) + "/tests/helper/hv_tunnel_driver";

// This thread in private network and mount namespaces as halvlink's tests want them: /dev/log
// caught by syslog, /run and the resolver file (with resolv) the namespace's own, never the
// host's. "" on success, else why not.
inline std::string EnterHelperNamespaces(ThreadNamespaces& ns, SyslogCapture& syslog,
                                         const std::filesystem::path& scratch,
                                         const std::string& resolv) {
  if (std::string error = ns.Enter(CLONE_NEWNET | CLONE_NEWNS); !error.empty()) return error;
  if (std::string error = syslog.Install(scratch / "dev"); !error.empty()) return error;
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=755") != 0) return "tmpfs over /run";
  return MountResolvConf(scratch / "etc", resolv);
}

class DriverRootTest : public QueueStoreTest {
 protected:
  static inline const std::string kResolv = "nameserver 192.0.2.53\n";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, mounts and a TUN device";
    HV_ASSERT_PROGRAMS("ip");
    QueueStoreTest::SetUp();
    char tmpl[] = "/tmp/hvx-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    ASSERT_EQ(EnterHelperNamespaces(ns_, syslog_, scratch_, kResolv), "");
    std::filesystem::create_directories(scratch_ / "private");
  }
  void TearDown() override {
    driver_.reset();
    ns_.Leave();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
    if (queue_ != nullptr) QueueStoreTest::TearDown();
  }

  // Starts the driver on that gateway; it has paired and started halvlink on return.
  void StartDriver(const std::string& host, const std::string& port,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kTunnelDriver,
                                     "--halvlink",
                                     kHalvlink,
                                     "--vpn-host",
                                     host,
                                     "--vpn-port",
                                     port,
                                     "--private-dir",
                                     (scratch_ / "private").string(),
                                     "--no-verify"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    driver_ = std::make_unique<AcceptPeer>(argv, "ACCEPT ", Stderr::kInherit);
    ASSERT_GT(driver_->port(), 0);
    ASSERT_TRUE(Event("paired").is_object());
    const HVJSON helper = Event("helper");
    helper_pid_ = static_cast<pid_t>(hv_json_get_int(helper, "pid"));
    ASSERT_GT(helper_pid_, 0);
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
      const HVJSON e = NextJsonLine(*queue_, *driver_, timeout_ms);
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
  ThreadNamespaces ns_;
  SyslogCapture syslog_;
  std::unique_ptr<AcceptPeer> driver_;
  pid_t helper_pid_ = -1;
  std::deque<HVJSON> skipped_;
};

}  // namespace hvtest
