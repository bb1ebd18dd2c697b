#pragma once
// Holder of one process-wide service object. Holders are objects with static storage: the
// pointer starts null, the holder never creates anything (each service has its own accessor
// that creates on first use), and the holder deletes what it holds at exit.
//
// A service that threads may still use while the process exits (the logger, for one) must be
// kept in a holder that is never destroyed; see hv_log.cpp.

#include <atomic>

template <typename T>
class HVRobotT {
 public:
  constexpr HVRobotT() = default;
  virtual ~HVRobotT() { delete instance_.exchange(nullptr, std::memory_order_acq_rel); }

  HVRobotT(const HVRobotT&) = delete;
  HVRobotT& operator=(const HVRobotT&) = delete;

  // The instance or null.
  T* Get() const { return instance_.load(std::memory_order_acquire); }

  // Deletes the current instance (if any), keeps `next` and returns it.
  T* Reset(T* next) {
    T* old = instance_.exchange(next, std::memory_order_acq_rel);
    if (old != next) delete old;
    return next;
  }

 private:
  // Atomic so that a reader on another thread never sees a half-published pointer.
  std::atomic<T*> instance_{nullptr};
};
