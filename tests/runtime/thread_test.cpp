#include "core/runtime/hv_thread.h"

#include <dirent.h>
#include <event2/event.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/runtime/hv_invoke_pool.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_robot.h"
#include "core/runtime/hv_system.h"

namespace {

template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms = 10000) {
  const uint64_t end = HVSystem::NowMills() + static_cast<uint64_t>(timeout_ms);
  while (!pred()) {
    if (HVSystem::NowMills() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads of this process, as the kernel lists them.
int LiveThreads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// Runs until stopped, counting its runs; `after_loop_ms` keeps Run busy after the flag drops.
class LoopThread : public HVThread {
 public:
  explicit LoopThread(const char* name = "loop", int after_loop_ms = 0)
      : HVThread(name), after_loop_ms_(after_loop_ms) {}
  ~LoopThread() override { Stop(); }
  void Run() override {
    runs.fetch_add(1);
    self_seen = IsSelf();
    while (IsRunning()) {
      samples.push_back(1);  // a member that must outlive Run
      if (samples.size() > 1000) samples.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (after_loop_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(after_loop_ms_));
    finished = true;
  }
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> self_seen{false};
  std::vector<int> samples;

 private:
  const int after_loop_ms_;
};

// Counts its deletions and where they happened.
struct DeleteLog {
  std::mutex mutex;
  std::vector<pthread_t> deleted_on;
  std::vector<uint64_t> deleted_at;
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return deleted_on.size();
  }
};

class OneShot : public HVThread {
 public:
  // The log is shared: a thread queued on a detached reaper may be deleted after its test.
  OneShot(std::shared_ptr<DeleteLog> log, std::atomic<bool>* gate = nullptr)
      : HVThread("oneshot", true), log_(std::move(log)), gate_(gate) {}
  ~OneShot() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->deleted_on.push_back(pthread_self());
    log_->deleted_at.push_back(HVSystem::NowMills());
  }
  void Run() override {
    ran_on = pthread_self();
    if (gate_ != nullptr) {
      while (!gate_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  pthread_t ran_on{};

 private:
  std::shared_ptr<DeleteLog> log_;
  std::atomic<bool>* gate_;
};

TEST(ThreadTest, BeginTwiceStartsOneThreadAndNameIsCut) {
  const std::string long_name(200, 'n');
  LoopThread thread(long_name.c_str());
  EXPECT_EQ(std::string(thread.Name()), long_name.substr(0, 127));
  EXPECT_FALSE(thread.IsRunning());
  thread.Begin();
  thread.Begin();
  EXPECT_TRUE(thread.IsRunning());
  ASSERT_TRUE(WaitFor([&] { return thread.runs.load() == 1; }));
  EXPECT_NE(thread.Handle(), pthread_t{});
  EXPECT_FALSE(thread.IsSelf());
  thread.Stop();
  EXPECT_EQ(thread.runs.load(), 1);
  EXPECT_TRUE(thread.self_seen.load());
  EXPECT_EQ(thread.Handle(), pthread_t{});
}

TEST(ThreadTest, StopWithoutThreadReturnsAtOnce) {
  LoopThread thread;
  const uint64_t start = HVSystem::NowMills();
  thread.Stop();
  thread.Stop();
  EXPECT_LT(HVSystem::NowMills() - start, 50u);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, StopWaitsUntilRunHasReturned) {
  // Run keeps going 300 ms after it saw the flag drop; Stop must not return before that.
  LoopThread thread("slow", 300);
  thread.Begin();
  ASSERT_TRUE(WaitFor([&] { return thread.runs.load() == 1; }));
  thread.Stop();
  EXPECT_TRUE(thread.finished.load());
  EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadTest, DeletingARunningThreadWaitsForIt) {
  // Run keeps working for a while after its stop flag drops; delete must not return before Run
  // has, or Run would still be writing freed members (ASan) and the count would lag.
  struct Counted : LoopThread {
    explicit Counted(std::atomic<int>& ended) : LoopThread("deleted", 5), ended_(ended) {}
    ~Counted() override { Stop(); }  // the most derived class waits, as every thread class does
    void Run() override {
      LoopThread::Run();
      ended_.fetch_add(1);
    }
    std::atomic<int>& ended_;
  };
  std::atomic<int> ended{0};
  for (int i = 1; i <= 20; ++i) {
    auto* thread = new Counted(ended);
    thread->Begin();
    ASSERT_TRUE(WaitFor([&] { return thread->runs.load() == 1; }));
    delete thread;
    ASSERT_EQ(ended.load(), i);
  }
}

TEST(ThreadTest, BeginAgainAfterRunReturned) {
  struct Quick : HVThread {
    Quick() : HVThread("quick") {}
    ~Quick() override { Stop(); }
    void Run() override { runs.fetch_add(1); }
    std::atomic<int> runs{0};
  } thread;
  for (int i = 1; i <= 3; ++i) {
    thread.Begin();
    ASSERT_TRUE(WaitFor([&] { return !thread.IsRunning(); }));
    EXPECT_EQ(thread.runs.load(), i);
  }
}

TEST(ThreadTest, StopFromInsideRunDoesNotWaitForItself) {
  struct SelfStop : HVThread {
    SelfStop() : HVThread("selfstop") {}
    ~SelfStop() override { Stop(); }
    void Run() override {
      Stop();
      stopped = !IsRunning();
    }
    std::atomic<bool> stopped{false};
  } thread;
  thread.Begin();
  ASSERT_TRUE(WaitFor([&] { return thread.stopped.load(); }));
}

TEST(ThreadTest, AutoDeleteWithoutReaperDeletesOnItsOwnThread) {
  if (HVThreadReaper::Exists()) GTEST_SKIP() << "the reaper of an earlier test exists";
  auto log = std::make_shared<DeleteLog>();
  std::vector<OneShot*> threads;
  for (int i = 0; i < 100; ++i) threads.push_back(new OneShot(log));
  std::vector<pthread_t> ran_on;
  // Run returns at once: the start gate keeps Begin from touching a freed object.
  for (OneShot* thread : threads) thread->Begin();
  ASSERT_TRUE(WaitFor([&] { return log->Count() == 100; }));
  std::lock_guard<std::mutex> lock(log->mutex);
  for (pthread_t on : log->deleted_on) EXPECT_FALSE(pthread_equal(on, pthread_self()));
}

TEST(ThreadTest, FinishedThreadsLeaveTheProcess) {
  const int before = LiveThreads();
  auto log = std::make_shared<DeleteLog>();
  for (int i = 0; i < 50; ++i) (new OneShot(log))->Begin();
  std::vector<LoopThread*> owned;
  for (int i = 0; i < 10; ++i) {
    owned.push_back(new LoopThread());
    owned.back()->Begin();
  }
  for (LoopThread* thread : owned) delete thread;
  if (!HVThreadReaper::Exists()) {
    ASSERT_TRUE(WaitFor([&] { return log->Count() == 50; }));
  }
  EXPECT_TRUE(WaitFor([&] { return LiveThreads() <= before; })) << LiveThreads() << " > " << before;
}

struct Probe {
  static inline std::atomic<int> alive{0};
  Probe() { alive.fetch_add(1); }
  ~Probe() { alive.fetch_sub(1); }
};

TEST(ThreadTest, RobotHolderResetDeletesTheOldInstance) {
  {
    HVRobotT<Probe> holder;
    EXPECT_EQ(holder.Get(), nullptr);
    Probe* first = holder.Reset(new Probe());
    EXPECT_EQ(holder.Get(), first);
    EXPECT_EQ(Probe::alive.load(), 1);
    holder.Reset(new Probe());
    EXPECT_EQ(Probe::alive.load(), 1);
  }
  EXPECT_EQ(Probe::alive.load(), 0);  // the holder deletes what it holds
  { HVRobotT<Probe> empty; }
  EXPECT_EQ(Probe::alive.load(), 0);
}

// Static holders go at exit while detached threads, invoke tasks and the pool thread still run
// and log: none of them may find its singleton freed under it.
TEST(ThreadExitDeathTest, ExitWhileThreadsStillLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HVLogging::Init(nullptr);
        static std::atomic<int> lines{0};
        for (int i = 0; i < 4; ++i) {
          std::thread([] {
            for (;;) {
              HVLogPrint(HV_LOG_TRACE, "vpndev", "[exit] still here");
              lines.fetch_add(1);
            }
          }).detach();
        }
        HVInvokePool::Invoke(
            [] {
              for (;;) HVLogPrint(HV_LOG_TRACE, "vpndev", "[exit] task still here");
            },
            0);
        HVInvokePool::Invoke([] {}, 60000);  // keeps the pool thread polling
        while (lines.load() < 10000) std::this_thread::yield();
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// ---- the reaper, on an event loop of its own thread (the "core thread") ----

class ReaperTest : public testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
  }
  void TearDown() override {
    StopLoop();
    event_base_free(base_);
  }
  // Runs the loop on its own thread, attached to the reaper as the core thread does.
  void StartLoop() {
    std::atomic<bool> attached{false};
    loop_ = std::thread([this, &attached] {
      loop_id_ = pthread_self();
      HVThreadReaper::Attach(base_);
      HVThreadReaper::SetDelayMills(delay_ms_);
      attached = true;
      event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
      HVThreadReaper::Detach();
    });
    ASSERT_TRUE(WaitFor([&] { return attached.load(); }));
  }
  void StopLoop() {
    if (!loop_.joinable()) return;
    event_base_loopbreak(base_);
    loop_.join();
  }

  event_base* base_ = nullptr;
  std::thread loop_;
  pthread_t loop_id_{};
  uint32_t delay_ms_ = 50;
};

TEST_F(ReaperTest, ThreadMadeBeforeTheReaperIsNotItsToDelete) {
  if (HVThreadReaper::Exists()) GTEST_SKIP() << "the reaper of an earlier test exists";
  auto log = std::make_shared<DeleteLog>();
  auto* early = new OneShot(log);
  StartLoop();
  early->Begin();
  ASSERT_TRUE(WaitFor([&] { return log->Count() == 1; }));
  std::lock_guard<std::mutex> lock(log->mutex);
  EXPECT_FALSE(pthread_equal(log->deleted_on[0], loop_id_));
}

TEST_F(ReaperTest, FinishedThreadsAreDeletedOnTheLoopThread) {
  StartLoop();
  const int before = LiveThreads();
  auto log = std::make_shared<DeleteLog>();
  for (int i = 0; i < 40; ++i) (new OneShot(log))->Begin();
  ASSERT_TRUE(WaitFor([&] { return log->Count() == 40; }));
  {
    std::lock_guard<std::mutex> lock(log->mutex);
    for (pthread_t on : log->deleted_on) EXPECT_TRUE(pthread_equal(on, loop_id_));
  }
  EXPECT_TRUE(WaitFor([&] { return LiveThreads() <= before; }));
}

TEST_F(ReaperTest, ThreadEndingWhileTimerIsPendingGoesWithThatTimer) {
  delay_ms_ = 1000;
  StartLoop();
  auto log = std::make_shared<DeleteLog>();
  std::atomic<bool> second_gate{false};
  (new OneShot(log))->Begin();  // arms the timer for 1 s
  auto* second = new OneShot(log, &second_gate);
  second->Begin();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  second_gate = true;  // ends 0.4 s later: the pending timer is not pushed back
  ASSERT_TRUE(WaitFor([&] { return log->Count() == 2; }));
  std::lock_guard<std::mutex> lock(log->mutex);
  const uint64_t gap = log->deleted_at[1] - log->deleted_at[0];
  EXPECT_LT(gap, 200u);
}

TEST_F(ReaperTest, DetachedReaperHoldsThreadsUntilWoken) {
  StartLoop();
  StopLoop();  // the loop thread detaches as it leaves
  auto log = std::make_shared<DeleteLog>();
  (new OneShot(log))->Begin();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // 4 timer periods
  EXPECT_EQ(log->Count(), 0u);  // queued, no timer armed while detached

  delay_ms_ = 60000;  // only the wake-up may drain now
  StartLoop();
  HVThreadReaper::Wake();
  ASSERT_TRUE(WaitFor([&] { return log->Count() == 1; }));
  std::lock_guard<std::mutex> lock(log->mutex);
  EXPECT_TRUE(pthread_equal(log->deleted_on[0], loop_id_));
}

TEST_F(ReaperTest, AttachTwiceAndNullBase) {
  StartLoop();
  EXPECT_TRUE(HVThreadReaper::Attach(base_));  // already attached
  StopLoop();
  EXPECT_FALSE(HVThreadReaper::Attach(nullptr));
  EXPECT_TRUE(HVThreadReaper::Exists());
}

TEST_F(ReaperTest, UnstartedThreadDeletedByItsOwnerIsForgotten) {
  StartLoop();
  auto log = std::make_shared<DeleteLog>();
  delete new OneShot(log);  // as a cancelled task is
  EXPECT_EQ(log->Count(), 1u);
  (new OneShot(log))->Begin();
  ASSERT_TRUE(WaitFor([&] { return log->Count() == 2; }));
}

}  // namespace
