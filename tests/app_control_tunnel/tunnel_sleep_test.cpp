// Sleep and wake from a stand-in logind on a private bus: the DNS restore runs under the delay
// lock, the lock goes after it, and wake takes the lock again and restarts the tunnel.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/app_control_tunnel/tunnel_fixture.h"
#include "tests/support/hv_fake_logind.h"

namespace {

class TunnelSleepIntegration : public hvtest::TunnelTestOn<> {
 protected:
  void SetUp() override {
    HV_ASSERT_PROGRAMS("dbus-daemon");
    logind_ = std::make_unique<hvtest::FakeLogind>();
    ASSERT_TRUE(logind_->ok()) << "no private bus";
    HVLogindSleep::setSystemBusAddress(logind_->address());
    TunnelTestOn::SetUp();
  }
  void TearDown() override {
    if (logind_ == nullptr) return;
    TunnelTestOn::TearDown();
    logind_.reset();
  }
  std::unique_ptr<hvtest::FakeLogind> logind_;
};

TEST_F(TunnelSleepIntegration, RestoreRunsUnderTheDelayLockAndWakeRestarts) {
  std::atomic<int> held_during_restore{-1};
  launcher_->OnRestore([&] { held_during_restore = static_cast<int>(logind_->Held()); });
  StartConnected();
  // Awake: one delay lock for sleep.
  ASSERT_TRUE(RunUntil([&] { return logind_->Held() == 1; }));
  ASSERT_EQ(logind_->Calls().size(), 1u);
  EXPECT_EQ(logind_->Calls()[0].what, "sleep");
  EXPECT_EQ(logind_->Calls()[0].mode, "delay");

  logind_->Emit(true);
  ASSERT_TRUE(RunUntil([&] { return logind_->Held() == 0; }));
  EXPECT_EQ(held_during_restore.load(), 1);
  // The tunnel itself is left alone before sleep.
  EXPECT_TRUE(controller_->connected());
  EXPECT_TRUE(scheduled_.empty());

  logind_->Emit(false);
  ASSERT_TRUE(RunUntil([&] { return logind_->Held() == 1 && !scheduled_.empty(); }));
  EXPECT_EQ(logind_->Calls().size(), 2u);
  EXPECT_EQ(controller_->peer(), nullptr);
  // The old helper sees its link closed and ends.
  ASSERT_TRUE(RunUntil([&] { return launcher_->Closed(0); }));
  FireScheduled(HVXUTUNController::kRetryDelayMs);
  ASSERT_TRUE(RunUntil([&] { return controller_->connected(); }, 20000));
  EXPECT_EQ(launcher_->HelperCount(), 2u);

  // Going: the lock goes with the controller.
  controller_.reset();
  EXPECT_TRUE(RunUntil([&] { return logind_->Held() == 0; }));
}

TEST(LogindSleepTest, NoBusIsAnErrorNotAWait) {
  HVLogindSleep::setSystemBusAddress("unix:path=/nonexistent/hv-no-bus");
  HVLogindSleep sleep([](bool) {});
  std::string error;
  EXPECT_FALSE(sleep.start(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(sleep.holdsDelayLock());
  HVLogindSleep::setSystemBusAddress("");
}

}  // namespace
