/*
 * Each template takes the fixture's queue by reference and drives it from the test thread, which
 * is the loop's thread, through its runUntil, runFor, run and stop. Tasks are posted either
 * through that queue directly or through HVDispatch's static calls, which is why the queue must be
 * the installed main queue. Posters on other threads are always joined before the loop turns, so
 * their work waits in the queue until then. RunWatchdog turns a run() that never ends into a
 * failure, and the two macros at the end stamp the cases onto a fixture.
 */
#pragma once
// The main queue's cases, run on every backend: each test binary makes a fixture with a
// `queue_` (std::shared_ptr of its queue type, installed as HVDispatch's main queue) and
// expands HV_MAIN_QUEUE_CASES with it.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/hv_dispatch.h"

namespace hvtest::main_queue_cases {

using namespace std::chrono_literals;

template <class Q>
void PostedTasksRunInOrderPerPostingThread(std::shared_ptr<Q>& queue_) {
  std::mutex mu;
  std::vector<int> seen;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    // Each value encodes its poster and sequence as t*kEach+i. For example, 437 decodes to thread
    // 2, task 37. The check covers per-thread order only, since posts from different threads may
    // interleave.
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        HVDispatch::asyncMain([&, t, i] {
          EXPECT_TRUE(HVDispatch::isMainThread());
          std::lock_guard<std::mutex> lock(mu);
          seen.push_back(t * kEach + i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // runUntil turns the loop until the predicate holds, returning false if 5 s pass first.
  ASSERT_TRUE(queue_->runUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return seen.size() == kThreads * kEach;
      },
      5s));
  // Starting at -1 lets each thread's task 0 pass the strictly-greater check.
  std::vector<int> last(kThreads, -1);
  for (int v : seen) {
    const int t = v / kEach;
    EXPECT_GT(v % kEach, last[t]) << "thread " << t << " out of order";
    last[t] = v % kEach;
  }
}

template <class Q>
void DelayedTasksRunByDelayAndNotEarly(std::shared_ptr<Q>& queue_) {
  std::vector<int> order;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> ran_at(3);
  // Posted as 60, 20, 40 ms, they must run by deadline, as indices 1, 2, 0.
  const std::chrono::milliseconds delays[] = {60ms, 20ms, 40ms};
  for (int i = 0; i < 3; ++i) {
    queue_->postAfter(delays[i], [&, i] {
      order.push_back(i);
      ran_at[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    });
  }
  // From another thread too: due at once, so before every task that falls due after it was
  // posted (a loaded machine may let the short delays pass first).
  std::chrono::milliseconds posted{};
  // `posted` records when the due-at-once task was queued. Any delayed task seen before it must
  // already have been due by then.
  std::thread([&] {
    queue_->postAfter(0ms, [&] { order.push_back(9); });
    posted = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }).join();
  ASSERT_TRUE(queue_->runUntil([&] { return order.size() == 4; }, 5s));
  std::vector<int> delayed;
  for (int v : order) {
    if (v != 9) delayed.push_back(v);
  }
  EXPECT_EQ(delayed, (std::vector<int>{1, 2, 0}));
  const size_t nine = std::find(order.begin(), order.end(), 9) - order.begin();
  for (size_t k = 0; k < nine; ++k) {
    EXPECT_LE(delays[order[k]], posted) << "task " << order[k] << " ran before the due one";
  }
  // This checks that no delayed task ran before its delay had passed.
  for (int i = 0; i < 3; ++i) EXPECT_GE(ran_at[i], delays[i]);
}

// A loop that gets to its tasks late finds several due at once: they still run by deadline,
// not in the order they were posted.
template <class Q>
void DelayedTasksDueTogetherRunByDeadline(std::shared_ptr<Q>& queue_) {
  std::vector<int> order;
  const auto start = std::chrono::steady_clock::now();
  queue_->postAfter(100ms, [&] { order.push_back(1); });
  queue_->postAfter(0ms, [&] { order.push_back(0); });
  // `second` is how long after start the 0 ms task was posted, and so its deadline.
  const auto second = std::chrono::steady_clock::now() - start;
  // The loop is busy elsewhere until both are due.
  std::this_thread::sleep_until(start + 120ms);
  ASSERT_TRUE(queue_->runUntil([&] { return order.size() == 2; }, 5s));
  // Under 100 ms, the 0 ms task fell due first and must run first. Otherwise, the 100 ms task's
  // deadline came earlier.
  if (second < 100ms) {
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
  } else {
    EXPECT_EQ(order, (std::vector<int>{1, 0})) << "the second post came after the first was due";
  }
}

template <class Q>
void RepeatingTimerFiresUntilCancelledFromItsOwnCallback(std::shared_ptr<Q>& queue_) {
  int fired = 0;
  // The handle is declared before it is assigned so that the callback can capture it and reset it
  // on the third firing.
  std::unique_ptr<HVQueueHandle> timer;
  timer = queue_->addTimer(5ms, true, [&] {
    if (++fired == 3) timer.reset();
  });
  int once = 0;
  auto single = queue_->addTimer(5ms, false, [&] { ++once; });
  ASSERT_TRUE(queue_->runUntil([&] { return fired == 3 && once == 1; }, 5s));
  // At a 5 ms period, 30 ms more gives about six chances to fire. The unchanged counts show that
  // both timers stopped.
  queue_->runFor(30ms);
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(once, 1);
}

template <class Q>
void CancelledTimerNeverFires(std::shared_ptr<Q>& queue_) {
  bool fired = false;
  auto timer = queue_->addTimer(10ms, true, [&] { fired = true; });
  // A second cancel must do nothing.
  timer->cancel();
  timer->cancel();
  queue_->runFor(40ms);
  EXPECT_FALSE(fired);
}

template <class Q>
void FdWatchReportsReadAndWriteReadiness(std::shared_ptr<Q>& queue_) {
  int fds[2];
  // With the socket non-blocking, the read in the callback cannot stall the loop when no data is
  // waiting.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  std::string got;
  // The bytes may arrive over several readiness calls, so they are appended until "hello" is
  // complete, and then the watch is dropped from inside its own callback.
  std::unique_ptr<HVQueueHandle> reader = queue_->watchFd(fds[0], HV_FD_READ, [&](unsigned ready) {
    EXPECT_EQ(ready, HV_FD_READ);
    char buf[64];
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (got == "hello") reader.reset();
  });
  unsigned write_ready = 0;
  std::unique_ptr<HVQueueHandle> writer;
  // A fresh socket is writable at once. The callback records the mask and drops its own handle, so
  // it fires only once.
  writer = queue_->watchFd(fds[1], HV_FD_WRITE, [&](unsigned ready) {
    write_ready = ready;
    writer.reset();
  });
  // The write happens before the loop runs; the data waits in the socket buffer.
  std::thread([&] { ASSERT_EQ(write(fds[1], "hello", 5), 5); }).join();
  EXPECT_TRUE(queue_->runUntil([&] { return got == "hello" && write_ready != 0; }, 5s));
  EXPECT_EQ(write_ready, HV_FD_WRITE);
  close(fds[0]);
  close(fds[1]);
}

template <class Q>
void IsMainOnlyOnTheLoopThreadAndSyncRunsThere(std::shared_ptr<Q>& queue_) {
  EXPECT_TRUE(queue_->isMain());
  std::atomic<bool> pool_main{true};
  std::atomic<bool> sync_main{false};
  std::atomic<bool> done{false};
  // The pool task is expected to see isMainThread false. Its sync can return only because runUntil
  // keeps the main loop turning on this thread.
  HVDispatch::async([&] {
    pool_main = HVDispatch::isMainThread();
    HVDispatch::main()->sync([&] { sync_main = HVDispatch::isMainThread(); });
    done = true;
  });
  ASSERT_TRUE(queue_->runUntil([&] { return done.load(); }, 5s));
  EXPECT_FALSE(pool_main);
  EXPECT_TRUE(sync_main);
}

// Stops the queue if a run() outlives `limit`, so that a run that never ends fails the test
// instead of hanging it; `fired` tells whether it had to.
template <class Q>
class RunWatchdog {
 public:
  // wait_for returns false only when the limit passes with done_ still unset. Only then does the
  // watchdog mark `fired` and stop the queue.
  RunWatchdog(std::shared_ptr<Q> queue, std::chrono::milliseconds limit)
      : thread_([this, queue, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired = true;
            queue->stop();
          }
        }) {}
  ~RunWatchdog() { Disarm(); }
  // done_ is set under the mutex so the watchdog cannot miss the wakeup. The joinable check lets
  // the destructor call this again after an explicit Disarm.
  void Disarm() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> fired{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

template <class Q>
void StopEndsRunFromAnotherThreadEvenWhenItCameFirst(std::shared_ptr<Q>& queue_) {
  {
    RunWatchdog<Q> watchdog(queue_, 5s);
    queue_->stop();
    // If the stop issued before run were lost, run would block until the watchdog fired at 5 s.
    queue_->run();  // the earlier stop still counts
    watchdog.Disarm();
    EXPECT_FALSE(watchdog.fired) << "a stop() before run() was lost";
  }
  RunWatchdog<Q> watchdog(queue_, 5s);
  std::atomic<bool> stop_ran{false};
  std::thread stopper([&] {
    // The stop is posted from another thread and runs inside run() on the loop, which must then
    // return.
    queue_->post([&] {
      stop_ran = true;
      queue_->stop();
    });
  });
  queue_->run();
  stopper.join();
  watchdog.Disarm();
  EXPECT_TRUE(stop_ran);
  EXPECT_FALSE(watchdog.fired) << "a stop() posted from another thread did not end run()";
}

template <class Q>
void HandlesMayOutliveTheirQueue(std::shared_ptr<Q>& queue_) {
  std::atomic<int> fires{0};
  auto timer = queue_->addTimer(1ms, true, [&] { fires.fetch_add(1); });
  ASSERT_TRUE(queue_->runUntil([&] { return fires.load() >= 2; }, 5s));
  // queue_ is the fixture's own member, so uninstalling it and resetting it here drops both
  // references the test holds.
  HVDispatch::setMain(nullptr);
  queue_.reset();
  const int seen = fires.load();
  // Cancelling and destroying a handle whose queue is gone are no-ops (ASan watches the rest).
  timer->cancel();
  timer.reset();
  EXPECT_EQ(fires.load(), seen);
}

}  // namespace hvtest::main_queue_cases

// Each test is named after its case function and is handed the fixture's `queue_` member by
// reference.
#define HV_MAIN_QUEUE_CASE(Fixture, Name) \
  TEST_F(Fixture, Name) { hvtest::main_queue_cases::Name(this->queue_); }
// A new case has to be listed here as well as defined above, or no backend runs it.
#define HV_MAIN_QUEUE_CASES(Fixture) \
  HV_MAIN_QUEUE_CASE(Fixture, PostedTasksRunInOrderPerPostingThread) \
  HV_MAIN_QUEUE_CASE(Fixture, DelayedTasksRunByDelayAndNotEarly) \
  HV_MAIN_QUEUE_CASE(Fixture, DelayedTasksDueTogetherRunByDeadline) \
  HV_MAIN_QUEUE_CASE(Fixture, RepeatingTimerFiresUntilCancelledFromItsOwnCallback) \
  HV_MAIN_QUEUE_CASE(Fixture, CancelledTimerNeverFires) \
  HV_MAIN_QUEUE_CASE(Fixture, FdWatchReportsReadAndWriteReadiness) \
  HV_MAIN_QUEUE_CASE(Fixture, IsMainOnlyOnTheLoopThreadAndSyncRunsThere) \
  HV_MAIN_QUEUE_CASE(Fixture, StopEndsRunFromAnotherThreadEvenWhenItCameFirst) \
  HV_MAIN_QUEUE_CASE(Fixture, HandlesMayOutliveTheirQueue)
