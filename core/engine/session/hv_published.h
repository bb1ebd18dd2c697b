#pragma once
// A value that one thread kind reads without waiting while others replace it: readers load an
// immutable copy; writers copy it, change the copy and publish it whole under a writer mutex.

#include <memory>
#include <utility>

#include "core/runtime/hv_mutex.h"

template <typename T>
class HVPublished {
 public:
  // The current value; never null.
  std::shared_ptr<const T> Load() const { return std::atomic_load(&value_); }
  // Copies the value, lets fn change the copy and publishes it. The mutex is recursive, so fn
  // may edit other published values (in one fixed order) or this one again.
  template <typename Fn>
  void Edit(Fn fn) {
    HVAutoLock lock(&mutex_);
    auto next = std::make_shared<T>(*Load());
    fn(*next);
    std::atomic_store(&value_, std::shared_ptr<const T>(std::move(next)));
  }

 private:
  HVMutex mutex_;  // writers only
  std::shared_ptr<const T> value_ = std::make_shared<const T>();
};
