#pragma once
// The real in-process core for the application side's tests: started through the facade as the
// program starts it, on a test whose thread runs the main queue. Its DNS base never reaches a
// public resolver, its local TLS server key lives in a scratch folder, and it is stopped after
// each test. Base is the main-queue test it runs on: MainQueueTest, or QtMainQueueTest for GUI
// tests (tests/support/hv_qt_gateway_core.h).

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/facade/hv_lib_halvar.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_json.h"
#include "core/security/hv_ssl_context.h"
#include "tests/support/hv_dock_open.h"
#include "tests/support/hv_main_queue_test.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {

// What a command prints, parsed as JSON (null when it is not); the command must succeed.
inline HVJSON RunJson(const std::vector<std::string>& argv) {
  std::string out;
  EXPECT_EQ(Run(argv, &out), 0);
  HVJSON json;
  std::string error;
  hv_json_parse_text(json, out, error);
  return json;
}

// What the core on the port answers on "/_inner/control/<cmd>" to a POST of body (curl), parsed.
inline HVJSON CoreControl(int64_t port, const std::string& cmd, const std::string& body = "{}") {
  return RunJson({"curl", "-s", "-X", "POST", "--data", body,
                  "http://127.0.0.1:" + std::to_string(port) + "/_inner/control/" + cmd});
}

template <class Base>
class ClientCoreTestOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    char templ[] = "/tmp/hv_client_core_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    scratch_ = templ;
    HVSettings::SetString(kHVSettingDockFallbackResolvers, "127.0.0.71");
    HVSettings::SetString(kHVSettingPrivateDir, scratch_);
    HVTapDock::SetSystemResolversForTesting([] { return std::string(); });
    Resume();
  }
  void TearDown() override {
    hv_run_loop_free();
    HVTapDock::SetSystemResolversForTesting(nullptr);
    HVSettings::Remove(kHVSettingDockFallbackResolvers);
    HVSettings::Remove(kHVSettingPrivateDir);
    hv_ssl_cleanup();
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    Base::TearDown();
  }
  // Starts (or resumes) the core as the program does and waits for its port.
  void Resume() {
    HVLibHalvar::executeCmdParam("core_resume", "");
    ASSERT_TRUE(hvtest::WaitDockOpened());
    port_ = HVLibHalvar::getPort();
    ASSERT_NE(port_, 0);
  }

  // Runs fn on the core thread and waits for it.
  static void OnCore(const std::function<void()>& fn) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ASSERT_TRUE(HVTapDock::PostTask(
        [&] {
          fn();
          std::lock_guard<std::mutex> lock(mu);
          done = true;
          cv.notify_one();
        },
        false));
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; }));
  }

  // The control path of this test's core.
  HVJSON Control(const std::string& cmd, const std::string& body = "{}") const {
    return CoreControl(port_, cmd, body);
  }

  int64_t port_ = 0;
  std::string scratch_;
};

class ClientCoreTest : public ClientCoreTestOn<MainQueueTest> {};

}  // namespace hvtest
