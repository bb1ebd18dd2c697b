#pragma once
// The main queue on a libevent base: the tunnel helper's loop and the one every unit test runs.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/dispatch/hv_dispatch.h"

struct event;
struct event_base;

class HVEventMainQueue : public HVMainQueue {
 public:
  // The creating thread is the main thread until run() is called on another one.
  HVEventMainQueue();
  ~HVEventMainQueue() override;
  HVEventMainQueue(const HVEventMainQueue&) = delete;
  HVEventMainQueue& operator=(const HVEventMainQueue&) = delete;

  void post(HVTask task) override;
  void postAfter(std::chrono::milliseconds delay, HVTask task) override;
  std::unique_ptr<HVQueueHandle> addTimer(std::chrono::milliseconds interval, bool repeats,
                                          HVTask task) override;
  std::unique_ptr<HVQueueHandle> watchFd(int fd, unsigned events,
                                         std::function<void(unsigned ready)> callback) override;
  bool isMain() const override;

  // Runs the loop on the calling thread (which becomes the main thread) until stop().
  void run();
  // Makes run() return after the task that runs now. Safe from any thread.
  void stop();
  // Runs the loop until done() holds (checked after every task and at least every 5 ms) or
  // timeout passes; returns done(). For tests and short waits.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs the loop for the given time.
  void runFor(std::chrono::milliseconds duration);

  event_base* base() const { return base_.get(); }

 private:
  static void OnWake(int fd, short what, void* arg);
  void drainPosted();
  static void OnDue(int fd, short what, void* arg);
  void armDelayed();
  void runDelayed();

  // Shared with the timer and watch handles, which may outlive the queue.
  std::shared_ptr<event_base> base_;
  event* wake_ = nullptr;
  event* due_ = nullptr;  // fires at the earliest deadline of delayed_
  std::mutex mu_;
  std::deque<HVTask> posted_;  // guarded by mu_
  std::atomic<std::thread::id> owner_;
  std::atomic<bool> stop_{false};  // a stop() that came before run() still counts
  // Main thread only: the tasks of postAfter by deadline, and runUntil's condition.
  std::multimap<std::chrono::steady_clock::time_point, HVTask> delayed_;
  std::function<bool()> check_;
};
