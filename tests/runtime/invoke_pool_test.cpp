/*
 * Tests the invoke pool: tasks with no delay run on another thread without any log line, while
 * delayed tasks are logged when scheduled and started, run once due, and let the pool thread end
 * when nothing is pending. A later delayed task starts the thread again. A global log callback
 * keeps only lines tagged for the pool; SetUp clears that capture and raises the level to trace,
 * and TearDown puts the defaults back. Other tests check that identifiers wrap from 65535 to 1 and
 * stay unique when scheduled concurrently, and that cancelling or deleting the pool destroys
 * unstarted tasks together with what they captured.
 */
#include "core/runtime/hv_invoke_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"

namespace {

// Polls pred every millisecond until it holds or the deadline passes, returning false on timeout
// so an ASSERT fails instead of the test hanging.
template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms = 10000) {
  const uint64_t end = HVSystem::NowMills() + static_cast<uint64_t>(timeout_ms);
  while (!pred()) {
    if (HVSystem::NowMills() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
int CaptureLine(const char* line) {
  // Keeping only pool lines lets the tests compare exact line counts and indices without other
  // components' logging getting in the way.
  if (strstr(line, "[invoker.pool]") == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.emplace_back(line);
  return 0;
}

class InvokePoolTest : public testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    g_hv_log_callback = &CaptureLine;
    // The Scheduled, Starting and Canceling lines are trace lines, so nothing would be captured at
    // a higher level.
    g_hv_log_level = HV_LOG_TRACE;
  }
  void TearDown() override {
    g_hv_log_level = HV_LOG_INFO;
    g_hv_log_callback = nullptr;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    return g_lines;
  }
  // Builds the full text a captured pool trace line carries, prefix included, so expectations
  // compare whole lines.
  static std::string Line(const std::string& text) {
    return "[trace][vpndev][invoker.pool]" + text;
  }
};

TEST_F(InvokePoolTest, ImmediateTaskRunsOnItsOwnThreadWithoutSchedulingLine) {
  std::atomic<bool> ran{false};
  std::atomic<bool> other_thread{false};
  const pthread_t me = pthread_self();
  EXPECT_EQ(HVInvokePool::Invoke(
                [&] {
                  other_thread = !pthread_equal(pthread_self(), me);
                  ran = true;
                },
                0),
            0);
  ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  EXPECT_TRUE(other_thread.load());
  // A zero delay leaves no captured line at all, even though the task ran.
  EXPECT_TRUE(Lines().empty());

  std::atomic<void*> seen{nullptr};
  int marker = 0;
  // The overload with a data pointer hands that pointer to the task unchanged.
  EXPECT_EQ(HVInvokePool::Invoke([&](void* data) { seen = data; }, &marker, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return seen.load() == &marker; }));
}

TEST_F(InvokePoolTest, DelayedTaskRunsWhenDueAndPoolThreadThenEnds) {
  std::atomic<uint64_t> ran_at{0};
  const uint64_t start = HVSystem::NowMills();
  const int id = HVInvokePool::Invoke([&] { ran_at = HVSystem::NowMills(); }, 60);
  ASSERT_GT(id, 0);
  HVInvokePool* pool = HVInvokePool::Instance();
  ASSERT_NE(pool, nullptr);
  ASSERT_TRUE(WaitFor([&] { return ran_at.load() != 0; }));
  // Both times come from the same clock, so the difference is the delay actually waited, at least
  // the 60 requested.
  EXPECT_GE(ran_at.load() - start, 60u);
  // With its queue empty, the pool thread ends by itself.
  ASSERT_TRUE(WaitFor([&] { return !pool->IsRunning(); }));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], Line("Scheduled task_id=" + std::to_string(id) +
                           ", delaymills=60, run_0:Yes, run_1:No"));
  EXPECT_EQ(lines[1], Line("Starting task_id=" + std::to_string(id)));

  // A later delayed task starts the pool thread again.
  std::atomic<bool> again{false};
  const int next = HVInvokePool::Invoke([&](void*) { again = true; }, nullptr, 5);
  // Identifiers go up by one per task and wrap from 65535 back to 1.
  EXPECT_EQ(next, id == 65535 ? 1 : id + 1);
  ASSERT_TRUE(WaitFor([&] { return again.load(); }));
  EXPECT_EQ(Lines()[2], Line("Scheduled task_id=" + std::to_string(next) +
                             ", delaymills=5, run_0:No, run_1:Yes"));
}

TEST_F(InvokePoolTest, ShortTaskOvertakesLongOneWhichCanBeCancelled) {
  auto witness = std::make_shared<int>(0);
  std::atomic<bool> long_ran{false};
  std::atomic<bool> short_ran{false};
  // The copy of witness in the lambda holds a second reference for as long as the task object
  // lives.
  const int long_id = HVInvokePool::Invoke([&, witness] { long_ran = true; }, 60000);
  const int short_id = HVInvokePool::Invoke([&] { short_ran = true; }, 30);
  ASSERT_TRUE(WaitFor([&] { return short_ran.load(); }));
  HVInvokePool* pool = HVInvokePool::Instance();
  // The 30 ms task ran first; the 60000 ms task is still queued.
  EXPECT_EQ(pool->PendingCount(), 1u);
  EXPECT_EQ(witness.use_count(), 2);

  HVInvokePool::CancelInvoke(long_id);
  // The count falls back to 1, so cancelling destroyed the unstarted task and its captures.
  EXPECT_EQ(witness.use_count(), 1);  // deleted unstarted
  EXPECT_EQ(pool->PendingCount(), 0u);
  HVInvokePool::CancelInvoke(long_id);
  // For an identifier that is already gone, unknown or 0, only a Canceling line is logged, with no
  // Canceled line after it.
  HVInvokePool::CancelInvoke(short_id);  // already started: not found
  HVInvokePool::CancelInvoke(0);
  const auto lines = Lines();
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{Line("Canceling task_id=" + std::to_string(long_id)),
                                            Line("Canceled task_id=" + std::to_string(long_id)),
                                            Line("Canceling task_id=" + std::to_string(long_id)),
                                            Line("Canceling task_id=" + std::to_string(short_id)),
                                            Line("Canceling task_id=0")}));
  EXPECT_FALSE(long_ran.load());
  ASSERT_TRUE(WaitFor([&] { return !pool->IsRunning(); }));
}

TEST_F(InvokePoolTest, IdentifiersWrapAfter65535) {
  // Trace output is switched off here, so no lines reach the capture during this test.
  g_hv_log_level = HV_LOG_INFO;  // 130000 lines need not reach the capture
  int id = HVInvokePool::Invoke([] {}, 60000);
  HVInvokePool::CancelInvoke(id);
  int steps = 0;
  // Each new task is cancelled at once, so the queue stays empty. The 70000 bound stops the loop
  // if 65535 is never reached.
  while (id != 65535 && steps++ < 70000) {
    const int next = HVInvokePool::Invoke([] {}, 60000);
    ASSERT_EQ(next, id + 1);
    HVInvokePool::CancelInvoke(next);
    id = next;
  }
  ASSERT_EQ(id, 65535);
  const int wrapped = HVInvokePool::Invoke([] {}, 60000);
  HVInvokePool::CancelInvoke(wrapped);
  EXPECT_EQ(wrapped, 1);
}

TEST_F(InvokePoolTest, ManySchedulersRaceWithThePoolThreadEnding) {
  // First use from several threads at once makes one pool; tasks added while the pool thread
  // is deciding to end are still started; identifiers are never given twice.
  g_hv_log_level = HV_LOG_INFO;
  constexpr int kThreads = 8;
  constexpr int kTasks = 40;
  std::atomic<int> ran{0};
  std::mutex ids_mutex;
  std::set<int> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        // The delays cycle through 1 to 3 ms. The 19 to 21 ms sleeps after every fifth task let
        // the queue drain, so new tasks arrive while the pool thread may be ending.
        const int id = HVInvokePool::Invoke([&] { ran.fetch_add(1); }, 1 + (i + t) % 3);
        {
          std::lock_guard<std::mutex> lock(ids_mutex);
          // A false second member from insert means the identifier was handed out twice.
          EXPECT_TRUE(ids.insert(id).second) << id;
        }
        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(19 + t % 3));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(WaitFor([&] { return ran.load() == kThreads * kTasks; })) << ran.load();
  ASSERT_TRUE(WaitFor([&] { return !HVInvokePool::Instance()->IsRunning(); }));
}

TEST_F(InvokePoolTest, DeletingAPoolStopsItsThreadAndDropsPendingTasks) {
  auto witness = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  // A separate instance, not the shared one; scheduling on it starts its thread right away.
  auto* pool = new HVInvokePool();
  pool->Schedule([&, witness] { ran = true; }, nullptr, nullptr, 60000);
  EXPECT_TRUE(pool->IsRunning());
  delete pool;
  // Deleting the pool destroyed the pending task unrun, dropping its copy of witness.
  EXPECT_EQ(witness.use_count(), 1);
  EXPECT_FALSE(ran.load());
}

}  // namespace
