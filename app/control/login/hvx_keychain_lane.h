#pragma once
// The saved record's keychain calls, in order on one worker thread of their own, so that a
// keyring waiting on an unlock prompt holds up neither the main thread nor a lock that a window,
// a model or the local API needs. A write waiting to start is replaced by a newer one (the item
// is replaced whole, so only the newest matters). With a store that never blocks (the in-memory
// one of tests) every call runs at once on the caller's thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class HVXKeychainLane {
 public:
  using Op = std::function<void()>;

  static HVXKeychainLane& shared();

  // Queues op behind what is queued.
  void run(Op op);
  // Queues a write: it replaces a write that is queued last and has not started.
  void write(Op op);
  // Queues op as a write once delay has passed; it replaces one waiting so. False (nothing
  // queued) with a store that never blocks, which has nothing to retry, and once finishing.
  bool writeAfter(std::chrono::milliseconds delay, Op op);
  // True once nothing is queued or running (a delayed write does not count); false when
  // timeout passed first.
  bool waitIdle(std::chrono::milliseconds timeout);
  // At exit: a delayed write runs now, behind what is queued (the record's retries do not
  // prompt), and no new one is taken; queued calls get up to grace, then what has not started
  // is dropped, the store's waiting calls are cancelled and the running one gets up to grace
  // again.
  void finish(std::chrono::milliseconds grace);

 private:
  struct Entry {
    Op op;
    bool write = false;
  };
  void add(Op op, bool write);
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::chrono::steady_clock::time_point delayed_due_;
  Op delayed_;
  bool running_ = false;
  bool worker_ = false;
  bool finishing_ = false;
};
