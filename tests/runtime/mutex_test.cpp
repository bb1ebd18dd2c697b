/*
 * Tests HVMutex, a recursive lock whose Lock, TryLock and TimedLock succeed again for the thread
 * that owns it while other threads are refused, and HVAutoLock, which holds the lock for a scope.
 * From the owner, a recursive lock always looks free, so each check of whether it is held runs on
 * a second thread through OnOtherThread.
 */
#include "core/runtime/hv_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/runtime/hv_system.h"

namespace {

// Runs `fn` on another thread and returns its result: the only way to see a recursive mutex
// from outside its owner.
template <typename Fn>
auto OnOtherThread(Fn fn) {
  // The result is captured by reference, and join returns only after the lambda has stored it.
  decltype(fn()) result{};
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

TEST(MutexTest, RecursiveForOwnerExclusiveForOthers) {
  HVMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_TRUE(mutex.Unlock());
  // Three acquisitions and two unlocks leave the mutex still held: each acquisition needs its own
  // Unlock.
  EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = mutex.TryLock();
    if (got) mutex.Unlock();
    return got;
  }));
}

TEST(MutexTest, TimedLockFreeAndRecursiveAtOnce) {
  HVMutex mutex;
  const uint64_t start = HVSystem::NowMills();
  EXPECT_TRUE(mutex.TimedLock(250));
  EXPECT_TRUE(mutex.TimedLock(250));  // the owner again
  // Neither call waits. Both succeed well within the 250 ms allowed.
  EXPECT_LT(HVSystem::NowMills() - start, 200u);
  mutex.Unlock();
  mutex.Unlock();
}

TEST(MutexTest, TimedLockGivesUpAfterDeadline) {
  HVMutex mutex;
  mutex.Lock();
  const uint64_t start = HVSystem::NowMills();
  EXPECT_FALSE(OnOtherThread([&] { return mutex.TimedLock(250); }));
  EXPECT_GE(HVSystem::NowMills() - start, 250u);
  // A zero timeout on a lock held elsewhere fails at once.
  EXPECT_FALSE(OnOtherThread([&] { return mutex.TimedLock(0); }));
  mutex.Unlock();
}

TEST(MutexTest, TimedLockObtainsLockReleasedMeanwhile) {
  HVMutex mutex;
  mutex.Lock();
  std::atomic<bool> waiting{false};
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    waiting = true;
    got = mutex.TimedLock(60000);
    if (got) mutex.Unlock();
  });
  while (!waiting) std::this_thread::yield();
  mutex.Unlock();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(MutexTest, AutoLockGuardsScopeAndIgnoresNull) {
  HVMutex mutex;
  {
    HVAutoLock lock(&mutex);
    EXPECT_FALSE(OnOtherThread([&] { return mutex.TryLock(); }));
  }
  EXPECT_TRUE(OnOtherThread([&] {
    const bool got = mutex.TryLock();
    if (got) mutex.Unlock();
    return got;
  }));
  HVAutoLock nothing(nullptr);  // neither locks nor unlocks
}

}  // namespace
