/*
 * Checks the dispatch primitives: the shared main-queue cases on an HVEventMainQueue, HVWorkPool's
 * growth, cap, idle shrink and draining destructor, HVOperationQueue's ordering, cancelling and
 * concurrency limit, and HVSemaphore's timed wait. The fixture installs a fresh event queue as
 * HVDispatch's main queue before each case and clears it afterwards, so no queue stays installed
 * past a test. Width measures overlap by tracking the most tasks inside Work at once.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "tests/platform_dispatch/hv_main_queue_cases.h"

using namespace std::chrono_literals;

namespace {

class DispatchTest : public testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<HVEventMainQueue>();
    HVDispatch::setMain(queue_);
  }
  void TearDown() override { HVDispatch::setMain(nullptr); }

  std::shared_ptr<HVEventMainQueue> queue_;
};

// Expands into one TEST_F for each shared case on this fixture.
HV_MAIN_QUEUE_CASES(DispatchTest)

// How many tasks ran at the same time, at most.
struct Width {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  // The loop raises `peak` to `now` only if `now` is larger; on failure compare_exchange_weak
  // reloads `seen`. For example, with peak 1 and a second task entering (now 2), the swap sets
  // peak to 2. The 1 ms sleep keeps tasks inside long enough for overlap to show.
  void Work() {
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(1ms);
    --running;
  }
};

TEST(WorkPoolTest, TasksWaitingOnLaterTasksAllFinish) {
  // Each task waits for the one posted after it: it needs as many workers as tasks.
  HVWorkPool pool(64, 2s);
  constexpr int kChain = 40;
  std::vector<HVSemaphore> gates(kChain + 1);
  std::atomic<int> finished{0};
  for (int i = 0; i < kChain; ++i) {
    // Task i blocks on gate i+1 and then opens gate i, so the last task posted must run first. All
    // 40 tasks sit blocked at once, and the chain completes only if the pool grows to 40 threads.
    pool.async([&, i] {
      gates[i + 1].wait();
      ++finished;
      gates[i].signal();
    });
  }
  // Opening the last gate (index 40, hence 41 gates) starts the unwinding. Gate 0 opens only after
  // every task has finished.
  gates[kChain].signal();
  ASSERT_TRUE(gates[0].waitFor(10s));
  EXPECT_EQ(finished.load(), kChain);
  EXPECT_LE(pool.threadCount(), 64u);
}

TEST(WorkPoolTest, CapQueuesTheRestAndIdleWorkersEnd) {
  // Twenty tasks on a pool bounded at two threads: the surplus must wait in the queue. With the 50
  // ms second argument, the workers are then expected to leave once idle.
  HVWorkPool pool(2, 50ms);
  Width width;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.async([&] {
      width.Work();
      ++done;
    });
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (done.load() < 20 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(width.peak.load(), 2);
  const auto idle_end = std::chrono::steady_clock::now() + 5s;
  while (pool.threadCount() > 0 && std::chrono::steady_clock::now() < idle_end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.threadCount(), 0u);
}

TEST(WorkPoolTest, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    // The pool is destroyed at the end of this block with tasks still queued. Ten runs means the
    // destructor drains the queue instead of dropping it.
    HVWorkPool pool(1, 1s);
    for (int i = 0; i < 10; ++i) pool.async([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 10);
}

TEST(OperationQueueTest, SerialQueueRunsInOrderOneAtATime) {
  HVOperationQueue queue(1);
  // Because the queue is serial, `inside` can exceed 1 only if two tasks overlap.
  std::vector<int> order;  // touched by one task at a time only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  for (int i = 0; i < 50; ++i) {
    queue.async([&, i] {
      if (++inside > 1) overlap = true;
      order.push_back(i);
      --inside;
    });
  }
  queue.waitUntilAllFinished();
  EXPECT_FALSE(overlap);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, CancelDropsTasksNotStarted) {
  HVOperationQueue queue(1);
  HVSemaphore started;
  HVSemaphore release;
  std::atomic<int> ran{0};
  queue.async([&] {
    started.signal();
    release.wait();
    ++ran;
  });
  // The first task is held on `release`, so these five stay queued. The count of 6 includes the
  // task that is running.
  for (int i = 0; i < 5; ++i) queue.async([&] { ran += 100; });
  ASSERT_TRUE(started.waitFor(5s));
  EXPECT_EQ(queue.operationCount(), 6u);
  queue.cancelAll();
  // Only the running task survives the cancel. `ran` ending at 1 proves that none of the +100
  // tasks ran.
  EXPECT_EQ(queue.operationCount(), 1u);
  release.signal();
  queue.waitUntilAllFinished();
  EXPECT_EQ(ran.load(), 1);
  // The queue still works after a cancel.
  queue.sync([&] { ran += 10; });
  EXPECT_EQ(ran.load(), 11);
}

TEST(OperationQueueTest, SyncReturnsWhenItsTaskIsCancelled) {
  HVOperationQueue queue(1);
  HVSemaphore started;
  HVSemaphore release;
  queue.async([&] {
    started.signal();
    release.wait();
  });
  ASSERT_TRUE(started.waitFor(5s));
  bool ran = false;
  // This sync blocks behind the held task. The join below returns only if cancelAll makes sync
  // return without running its block.
  std::thread waiter([&] { queue.sync([&] { ran = true; }); });
  while (queue.operationCount() < 2) std::this_thread::yield();
  queue.cancelAll();
  waiter.join();
  // The held task is released only after the cancel, so the sync's block never had a chance to
  // run.
  release.signal();
  queue.waitUntilAllFinished();
  EXPECT_FALSE(ran);
}

TEST(OperationQueueTest, ConcurrencyLimitHolds) {
  HVOperationQueue queue(3);
  Width width;
  for (int i = 0; i < 30; ++i) {
    queue.async([&] { width.Work(); });
  }
  queue.waitUntilAllFinished();
  EXPECT_LE(width.peak.load(), 3);
  EXPECT_GE(width.peak.load(), 1);
}

TEST(OperationQueueTest, DestroyedFromItsOwnTaskDoesNotWaitForItself) {
  // If the destructor waited for running tasks to finish, it would wait for this very task and
  // `done` would never be signalled.
  auto* queue = new HVOperationQueue(1);
  HVSemaphore done;
  queue->async([&] {
    delete queue;
    done.signal();
  });
  EXPECT_TRUE(done.waitFor(5s));
}

TEST(SemaphoreTest, WaitForTimesOutWithoutSignal) {
  // The count starts at 1, so the zero-length wait succeeds at once and the next wait must time
  // out.
  HVSemaphore sem(1);
  EXPECT_TRUE(sem.waitFor(0ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.waitFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
