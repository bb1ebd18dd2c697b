#pragma once
// Application notifications: a name and an object (a text or a dictionary) posted to every
// observer of that name, synchronously on the posting thread. Thread-safe: observers may be
// added, removed and notified from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime/hv_json.h"

struct HVNotification {
  std::string name;
  HVJSON object;
};

class HVNotificationCenter {
 public:
  using Observer = std::function<void(const HVNotification&)>;

  // The process-wide centre; never destroyed.
  static HVNotificationCenter& defaultCenter();

  // Calls observer for every notification of that name (an empty name: of every name) until
  // removed. Returns a token for removeObserver (never 0).
  uint64_t addObserver(const std::string& name, Observer observer);
  // After it returns the observer is not called again, and no call of it is running on another
  // thread (a call on this thread, from inside the observer itself, may finish).
  void removeObserver(uint64_t token);
  // Calls the observers of name, in the order they were added, on this thread.
  void post(const std::string& name, const HVJSON& object = HVJSON());

  HVNotificationCenter() = default;
  HVNotificationCenter(const HVNotificationCenter&) = delete;
  HVNotificationCenter& operator=(const HVNotificationCenter&) = delete;

 private:
  struct Entry {
    uint64_t token;
    std::string name;
    Observer observer;
    std::recursive_mutex calling;  // held while the observer runs
    bool removed = false;          // guarded by calling
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
  uint64_t next_token_ = 0;
};
