// The core thread through its command entry: start, resume, suspend, restart, the ordered
// control codes, the banner, the hooks and the minimal command interpreter.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/engine/hv_engine_hooks.h"
#include "core/engine/hv_run_loop.h"
#include "core/engine/session/hv_session.h"
#include "core/runtime/hv_settings.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/hv_test_loopback.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::LogCapture;
using hvtest::TestHub;
using hvtest::TestHubInstalled;
using hvtest::WaitFor;

// The dock opens on the core thread; a bound far above that keeps a loaded machine from failing.
constexpr int kOpenMs = 60000;

// Whether the core thread has been asked before: a thread-local mark, set on first asking,
// tells threads apart where ids may be reused.
thread_local bool t_marked = false;
bool CoreThreadAskedBefore() {
  std::atomic<bool> done{false};
  bool before = false;
  EXPECT_TRUE(HVTapDock::PostTask(
      [&] {
        before = t_marked;
        t_marked = true;
        done = true;
      },
      true));
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  return before;
}

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing the core does here may reach a public resolver.
    HVSettings::SetString(kHVSettingDockFallbackResolvers, "127.0.0.71");
    HVTapDock::SetSystemResolversForTesting([] { return std::string(); });
  }
  void TearDown() override {
    hv_run_loop_free();
    HVTapDock::SetSystemResolversForTesting(nullptr);
    HVSettings::Remove(kHVSettingDockFallbackResolvers);
  }
  // Starts (or resumes) the core and waits for its dock.
  void Resume() {
    ASSERT_EQ(0, HVExeCmd("core_resume", nullptr, nullptr, 0));
    ASSERT_TRUE(WaitFor([] { return HVTapDock::IsOpened(false); }, kOpenMs));
  }
  TestHubInstalled hub_;
};

TEST_F(RunLoop, ResumeStartsTheCoreThenReopensTheDockAndSuspendClosesIt) {
  EXPECT_EQ(0, HVGetPort(nullptr, 0));
  Resume();
  ASSERT_NE(nullptr, g_hv_session);
  HVSession* session = g_hv_session;
  const int port = HVGetPort(nullptr, 0);
  ASSERT_GT(port, 0);
  EXPECT_TRUE(hvtest::ListeningOnLoopback(static_cast<uint16_t>(port)));
  EXPECT_TRUE(hv_engine_dock_is_opened(false));
  EXPECT_EQ(port, hv_engine_dock_local_port(nullptr, 0, 0));
  std::string reply;
  EXPECT_EQ(-32601, hv_engine_cmd_execute(reply, "no_such_command", "{}"));

  // A drop through the hooks from another thread is done on the core thread.
  std::atomic<HV_TAP_CTX*> made{nullptr};
  ASSERT_TRUE(HVTapDock::PostTask(
      [&] { made = HVTapDock::Instance()->CtxMgr().GetTap(0, 0, true); }, true));
  ASSERT_TRUE(WaitFor([&] { return made.load() != nullptr; }));
  hv_engine_drop_tap(made.load(), "from the hooks");
  std::atomic<int> mode{-1};
  ASSERT_TRUE(HVTapDock::PostTask([&] { mode = made.load()->mode; }, true));
  ASSERT_TRUE(WaitFor([&] { return mode.load() != -1; }));
  EXPECT_EQ(HV_TAP_MODE_FREE, mode.load());

  // A second resume breaks the loop: a new dock, with a new listener.
  const int opens = TestHub::opens;
  CoreThreadAskedBefore();
  ASSERT_EQ(0, HVExeCmd("core_resume", "{}", nullptr, 0));
  ASSERT_TRUE(WaitFor([&] { return TestHub::opens == opens + 1 && HVTapDock::IsOpened(false); }));
  const int port2 = HVGetPort(nullptr, 0);
  ASSERT_GT(port2, 0);
  EXPECT_TRUE(hvtest::ListeningOnLoopback(static_cast<uint16_t>(port2)));
  EXPECT_TRUE(CoreThreadAskedBefore());  // the same thread all along

  // Suspend: no dock, the thread keeps running; the port reads 0.
  ASSERT_EQ(0, HVExeCmd("core_suspend", nullptr, nullptr, 0));
  ASSERT_TRUE(WaitFor([] { return !HVTapDock::IsOpened(false); }));
  EXPECT_EQ(0, HVGetPort(nullptr, 0));
  EXPECT_TRUE(hv_run_loop_for_testing()->IsRunning());
  Resume();
  EXPECT_GT(HVGetPort(nullptr, 0), 0);
  EXPECT_EQ(session, g_hv_session);
}

TEST_F(RunLoop, ControlCodesSentTogetherKeepTheirOrder) {
  Resume();
  HVRunLoop* loop = hv_run_loop_for_testing();
  ASSERT_NE(nullptr, loop);

  // Resume then suspend: the new dock is closed again.
  int opens = TestHub::opens, closes = TestHub::closes;
  loop->Control(HV_RUNLOOP_RESUME);
  loop->Control(HV_RUNLOOP_SUSPEND);
  ASSERT_TRUE(
      WaitFor([&] { return TestHub::opens == opens + 1 && TestHub::closes == closes + 2; }));
  EXPECT_FALSE(HVTapDock::IsOpened(false));

  // Suspend then resume: the dock ends open.
  opens = TestHub::opens;
  closes = TestHub::closes;
  loop->Control(HV_RUNLOOP_SUSPEND);
  loop->Control(HV_RUNLOOP_RESUME);
  ASSERT_TRUE(WaitFor([&] { return TestHub::opens == opens + 1 && HVTapDock::IsOpened(false); }));
  EXPECT_EQ(closes, TestHub::closes.load());  // nothing was open to close
  EXPECT_GT(HVGetPort(nullptr, 0), 0);
}

TEST_F(RunLoop, RestartJoinsTheOldThreadAndStartsAFreshOne) {
  // Without a run loop it only starts one.
  ASSERT_EQ(nullptr, hv_run_loop_for_testing());
  ASSERT_EQ(0, HVExeCmd("core_restart", nullptr, nullptr, 0));
  ASSERT_TRUE(WaitFor([] { return HVTapDock::IsOpened(false); }, kOpenMs));
  CoreThreadAskedBefore();
  ASSERT_EQ(0, HVExeCmd("core_restart", nullptr, nullptr, 0));
  ASSERT_TRUE(WaitFor([] { return HVTapDock::IsOpened(false); }, kOpenMs));
  EXPECT_FALSE(CoreThreadAskedBefore());
  EXPECT_GT(HVGetPort(nullptr, 0), 0);
}

TEST_F(RunLoop, ResumeAfterTheThreadEndedStartsANewOne) {
  Resume();
  HVRunLoop* loop = hv_run_loop_for_testing();
  loop->Control(HV_RUNLOOP_STOP);
  ASSERT_TRUE(WaitFor([&] { return loop->is_running.load() == 0; }));
  EXPECT_EQ(0, HVGetPort(nullptr, 0));
  Resume();
  EXPECT_NE(nullptr, hv_run_loop_for_testing());
  EXPECT_GT(HVGetPort(nullptr, 0), 0);
}

TEST_F(RunLoop, AStopRightAfterTheStartNeverHangs) {
  // The stop may come before the loop is ready to hear it; the flag still ends the thread.
  for (int i = 0; i < 10; ++i) {
    HVMainStart();
    hv_run_loop_free();
    EXPECT_EQ(nullptr, hv_run_loop_for_testing());
  }
  // A code sent to a loop that never ran is dropped without harm.
  HVRunLoop idle;
  idle.Control(HV_RUNLOOP_SUSPEND);
  idle.Control(HV_RUNLOOP_RESUME);
}

TEST_F(RunLoop, CommandsThatWaitForTheCoreThreadRefuseToRunOnIt) {
  Resume();
  std::atomic<int> restart{1}, resume{1};
  std::atomic<bool> on_core{false}, done{false};
  ASSERT_TRUE(HVTapDock::PostTask(
      [&] {
        on_core = hv_engine_on_core_thread();
        restart = HVExeCmd("core_restart", nullptr, nullptr, 0);
        resume = HVExeCmd("core_resume", nullptr, nullptr, 0);  // only posts: allowed
        done = true;
      },
      true));
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_TRUE(on_core);
  EXPECT_FALSE(hv_engine_on_core_thread());
  EXPECT_EQ(-1, restart.load());
  EXPECT_EQ(0, resume.load());
  EXPECT_TRUE(WaitFor([] { return HVTapDock::IsOpened(false); }, kOpenMs));
}

TEST_F(RunLoop, TheBannerIsPrintedOncePerProcess) {
  LogCapture log;
  Resume();
  ASSERT_EQ(0, HVExeCmd("core_restart", nullptr, nullptr, 0));
  hv_core_print_banner();
  // Twice (first and last line) if this process had not printed it yet, else not at all.
  const size_t lines = log.Lines("LibHalvaron 2.6.3 build on").size();
  EXPECT_TRUE(lines == 0 || lines == 2) << lines;
  if (lines == 2) {
    EXPECT_TRUE(log.Contains("[Linux][PID="));
  }
}

TEST(CommandEntry, UnknownCommandsAnswerMethodNotFoundAndRepliesAreCutToTheBuffer) {
  const std::string full =
      "{\"_errcode\": \"-32601\", \"_errmsg\": \"Method not found\", \"errcode\": \"-32601\"}";
  char out[256];
  EXPECT_EQ(-32601, HVExeCmd("no_such_command", "{}", out, sizeof(out)));
  EXPECT_EQ(full, out);
  EXPECT_EQ(-32601, HVExeCmd("no_such_command", nullptr, nullptr, 0));
  EXPECT_EQ(-32601, HVExeCmd("no_such_command", nullptr, out, 0));
  char small[11];
  std::memset(small, 'x', sizeof(small));
  EXPECT_EQ(-32601, HVExeCmd("no_such_command", "not json", small, sizeof(small)));
  EXPECT_EQ(full.substr(0, 10), small);
  // Names are exact: a near miss of a core command goes to the interpreter.
  EXPECT_EQ(-32601, HVExeCmd("Core_Resume", nullptr, nullptr, 0));
  EXPECT_EQ(-32601, HVExeCmd(nullptr, nullptr, nullptr, 0));
}

}  // namespace
