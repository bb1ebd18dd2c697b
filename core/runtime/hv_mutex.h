#pragma once
// The one lock type of the core: a recursive POSIX mutex, so that a thread holding it may call
// code that locks it again (the logger's flush inside its append, the reaper's drain).

#include <pthread.h>

#include <cstdint>

class HVMutex {
 public:
  // Recursive; falls back to default attributes when the recursive type cannot be set.
  HVMutex();
  virtual ~HVMutex();

  HVMutex(const HVMutex&) = delete;
  HVMutex& operator=(const HVMutex&) = delete;

  // Each is true when the platform call returned 0.
  bool Lock();
  bool Unlock();
  bool TryLock();
  // Tries every 10 ms until the lock is obtained (true) or `mills` have passed (false); any
  // error other than "busy" gives false at once.
  bool TimedLock(int64_t mills);

 private:
  pthread_mutex_t mutex_;
};

// Scoped guard; a null mutex guards nothing.
class HVAutoLock {
 public:
  explicit HVAutoLock(HVMutex* mutex) : mutex_(mutex) {
    if (mutex_ != nullptr) mutex_->Lock();
  }
  ~HVAutoLock() {
    if (mutex_ != nullptr) mutex_->Unlock();
  }
  HVAutoLock(const HVAutoLock&) = delete;
  HVAutoLock& operator=(const HVAutoLock&) = delete;

 private:
  HVMutex* mutex_;
};
