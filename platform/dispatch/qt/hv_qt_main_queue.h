#pragma once
// The main queue on Qt's GUI thread: the program's windows and its models share one thread.
// Tasks are posted events, delays and timers are QTimers, descriptor watches QSocketNotifiers,
// so they also run while a menu or a modal box spins a loop of its own.

#include <QObject>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "platform/dispatch/hv_dispatch.h"

class QEventLoop;
class QTimer;

class HVQtMainQueue : public HVMainQueue {
 public:
  // Made on the GUI thread, after the QCoreApplication.
  HVQtMainQueue();
  ~HVQtMainQueue() override;
  HVQtMainQueue(const HVQtMainQueue&) = delete;
  HVQtMainQueue& operator=(const HVQtMainQueue&) = delete;

  void post(HVTask task) override;
  void postAfter(std::chrono::milliseconds delay, HVTask task) override;
  std::unique_ptr<HVQueueHandle> addTimer(std::chrono::milliseconds interval, bool repeats,
                                          HVTask task) override;
  std::unique_ptr<HVQueueHandle> watchFd(int fd, unsigned events,
                                         std::function<void(unsigned ready)> callback) override;
  bool isMain() const override;

  // Spins an event loop until stop(). Main thread only.
  void run();
  // Makes run() return; one that comes before run() still counts. Safe from any thread.
  void stop();
  // Spins until done() holds (checked after every posted task and every 5 ms) or timeout
  // passes; returns done(). For tests and short waits; main thread only.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  void runFor(std::chrono::milliseconds duration);

  // The object the posted events go to; tasks die with it.
  QObject* receiver() const { return receiver_; }

 private:
  class Receiver;
  void checkDone();
  void armDelayed();
  void runDelayed();

  QObject* receiver_;
  std::atomic<bool> stop_{false};
  // Main thread only: the innermost loops of run() and runUntil(), and runUntil's condition.
  // Main thread only: postAfter's tasks by deadline, so that tasks that came due together (the
  // loop was busy) still run in deadline order, and the one timer for the earliest.
  std::multimap<std::chrono::steady_clock::time_point, HVTask> delayed_;
  QTimer* delay_timer_;
  QEventLoop* run_loop_ = nullptr;
  QEventLoop* loop_ = nullptr;
  std::function<bool()> check_;
};
