/*
 * Wraps one pthread mutex, made recursive when the attribute calls succeed and plain otherwise.
 * Lock, Unlock and TryLock pass the platform result through as a bool. TimedLock does not block in
 * the platform: it polls TryLock against a deadline taken from HVSystem::NowMills.
 */
#include "core/runtime/hv_mutex.h"

#include <cerrno>
#include <ctime>

#include "core/runtime/hv_system.h"

HVMutex::HVMutex() {
  pthread_mutexattr_t attr;
  bool made = false;
  if (pthread_mutexattr_init(&attr) == 0) {
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0) {
      made = pthread_mutex_init(&mutex_, &attr) == 0;
    }
    pthread_mutexattr_destroy(&attr);
  }
  // Without usable attributes the mutex is a plain one; nothing is logged from this low.
  if (!made) pthread_mutex_init(&mutex_, nullptr);
}

HVMutex::~HVMutex() {
  pthread_mutex_destroy(&mutex_);
}

bool HVMutex::Lock() {
  return pthread_mutex_lock(&mutex_) == 0;
}

bool HVMutex::Unlock() {
  return pthread_mutex_unlock(&mutex_) == 0;
}

bool HVMutex::TryLock() {
  return pthread_mutex_trylock(&mutex_) == 0;
}

bool HVMutex::TimedLock(int64_t mills) {
  // A negative wait counts as zero: TimedLock(-5) makes one attempt, finds the deadline already
  // reached and returns false if the mutex is busy.
  const uint64_t deadline = HVSystem::NowMills() + static_cast<uint64_t>(mills < 0 ? 0 : mills);
  for (;;) {
    const int rc = pthread_mutex_trylock(&mutex_);
    if (rc == 0) return true;
    // Only EBUSY means another holder, so any other error ends the wait at once rather than
    // retrying until the deadline.
    if (rc != EBUSY) return false;
    if (HVSystem::NowMills() >= deadline) return false;
    // 10,000,000 ns is 10 ms. The deadline is checked only between sleeps, so a failed wait can
    // run up to one step past `mills`.
    const struct timespec step = {0, 10000000};
    nanosleep(&step, nullptr);
  }
}
