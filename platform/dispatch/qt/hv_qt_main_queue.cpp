/*
 * Implements the main queue on Qt's event loop. post wraps each task in a custom event delivered
 * to a Receiver object that lives on the constructing thread; that thread counts as main.
 * postAfter adds deadline-ordered tasks through the main thread and drives them from one precise
 * single-shot timer. Timers and descriptor watches are handles around a QTimer or QSocketNotifier
 * that are disconnected and deleted later when cancelled. run and runUntil each start a nested
 * QEventLoop and restore the outer one afterwards; checkDone, called after each posted or delayed
 * task, ends a runUntil loop once its condition holds.
 */
#include "platform/dispatch/qt/hv_qt_main_queue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <type_traits>

#include <utility>
#include <vector>

// Qt hands posted events over under its own futex-based locks, which ThreadSanitizer cannot
// see: the hand-over of a task is told to it here.
#if defined(__SANITIZE_THREAD__)
#define HV_QT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HV_QT_TSAN 1
#endif
#endif
#ifdef HV_QT_TSAN
// Both hooks are keyed by the event pointer: post releases on it and Receiver::event acquires on
// it, which pairs the task's writes with its run.
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define HV_QT_HANDOVER_RELEASE(p) __tsan_release(p)
#define HV_QT_HANDOVER_ACQUIRE(p) __tsan_acquire(p)
#else
// Without ThreadSanitizer, the macros only evaluate their argument.
#define HV_QT_HANDOVER_RELEASE(p) ((void)(p))
#define HV_QT_HANDOVER_ACQUIRE(p) ((void)(p))
#endif

namespace {

// Each registerEventType call returns a distinct type id, so task and stop events cannot be
// confused with each other or with Qt's own types.
const QEvent::Type kTaskEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kStopEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class TaskEvent : public QEvent {
 public:
  explicit TaskEvent(HVTask task) : QEvent(kTaskEvent), task_(std::move(task)) {}
  HVTask task_;
};

// Deletes a timer or notifier later: a handle may be dropped from inside the object's own
// signal, and deleting the sender there is not allowed.
void RetireLater(QObject* object) {
  if (object == nullptr) return;
  // Disconnecting first means no further timeout or activated signal can reach the lambdas while
  // deletion is pending.
  object->disconnect();
  // Outside the GUI thread's life (the application already gone) nothing can deliver it.
  if (QCoreApplication::instance() != nullptr) {
    object->deleteLater();
  } else {
    delete object;
  }
}

class TimerHandle : public HVQueueHandle {
 public:
  TimerHandle(std::chrono::milliseconds interval, bool repeats, HVTask task)
      : timer_(new QTimer()) {
    timer_->setTimerType(Qt::PreciseTimer);  // coarse timers may fire up to 5% early
    timer_->setSingleShot(!repeats);
    timer_->setInterval(interval);
    // Shared, so that a handle dropped inside the task does not free the running function.
    auto shared = std::make_shared<HVTask>(std::move(task));
    QObject::connect(timer_.data(), &QTimer::timeout, [shared] {
      HVTask keep = *shared;
      if (keep) keep();
    });
    timer_->start();
  }
  ~TimerHandle() override { cancel(); }
  void cancel() override {
    if (timer_) {
      timer_->stop();
      RetireLater(timer_.data());
      // Clearing the pointer makes later cancel calls do nothing.
      timer_.clear();
    }
  }

 private:
  QPointer<QTimer> timer_;
};

class WatchHandle : public HVQueueHandle {
 public:
  WatchHandle(int fd, unsigned events, std::function<void(unsigned)> callback) {
    auto shared = std::make_shared<std::function<void(unsigned)>>(std::move(callback));
    // There is one notifier per requested direction, and each reports only its own bit. Example:
    // events READ|WRITE on a descriptor ready both ways gives two calls, callback(1) and
    // callback(2), never callback(3).
    auto add = [&](QSocketNotifier::Type type, unsigned ready) {
      auto* n = new QSocketNotifier(fd, type);
      QObject::connect(n, &QSocketNotifier::activated, [shared, ready] {
        std::function<void(unsigned)> keep = *shared;
        if (keep) keep(ready);
      });
      notifiers_.emplace_back(n);
    };
    if (events & HV_FD_READ) add(QSocketNotifier::Read, HV_FD_READ);
    if (events & HV_FD_WRITE) add(QSocketNotifier::Write, HV_FD_WRITE);
  }
  ~WatchHandle() override { cancel(); }
  void cancel() override {
    for (QPointer<QSocketNotifier>& n : notifiers_) {
      if (n) {
        // Disabled at once, so it stops reporting before the deferred delete happens.
        n->setEnabled(false);
        RetireLater(n.data());
      }
    }
    notifiers_.clear();
  }

 private:
  std::vector<QPointer<QSocketNotifier>> notifiers_;
};

}  // namespace

class HVQtMainQueue::Receiver : public QObject {
 public:
  explicit Receiver(HVQtMainQueue* owner) : owner_(owner) {}
  bool event(QEvent* e) override {
    HV_QT_HANDOVER_ACQUIRE(e);
    if (e->type() == kTaskEvent) {
      HVTask task = std::move(static_cast<TaskEvent*>(e)->task_);
      if (task) task();
      // Lets an active runUntil quit as soon as a task makes its condition true.
      owner_->checkDone();
      return true;
    }
    if (e->type() == kStopEvent) {
      // exchange consumes the pending stop. A stop posted while no run loop is active leaves stop_
      // true, so the next run returns at once.
      if (owner_->run_loop_ != nullptr && owner_->stop_.exchange(false)) owner_->run_loop_->quit();
      return true;
    }
    return QObject::event(e);
  }

 private:
  HVQtMainQueue* owner_;
};

// The timer is the receiver's child and is deleted with it. The receiver is the connection
// context, so runDelayed runs on the main thread.
HVQtMainQueue::HVQtMainQueue() : receiver_(new Receiver(this)), delay_timer_(new QTimer(receiver_)) {
  delay_timer_->setSingleShot(true);
  delay_timer_->setTimerType(Qt::PreciseTimer);  // coarse timers may fire up to 5% early
  QObject::connect(delay_timer_, &QTimer::timeout, receiver_, [this] { runDelayed(); });
}

HVQtMainQueue::~HVQtMainQueue() {
  // Posted events still queued for the receiver are dropped with it.
  delete receiver_;
}

void HVQtMainQueue::post(HVTask task) {
  // Posted events of one priority keep their order, so each thread's tasks run in order.
  auto* event = new TaskEvent(std::move(task));
  // Must come before postEvent: after that the main thread may already run the task.
  HV_QT_HANDOVER_RELEASE(event);
  QCoreApplication::postEvent(receiver_, event);
}

void HVQtMainQueue::postAfter(std::chrono::milliseconds delay, HVTask task) {
  // The delay counts from this call; the deadline queue is touched on the main thread only.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  // Example: a 100 ms delay posted while the main thread is busy for 30 ms gets a timer of about
  // 70 ms.
  post([this, deadline, task = std::move(task)]() mutable {
    delayed_.emplace(deadline, std::move(task));
    armDelayed();
  });
}

void HVQtMainQueue::armDelayed() {
  if (delayed_.empty()) {
    delay_timer_->stop();
    return;
  }
  // Rounded up so the timer is not early: 2.3 ms left starts a 3 ms timer.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(delayed_.begin()->first -
                                                           std::chrono::steady_clock::now());
  // A deadline already past fires on the next loop pass.
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  delay_timer_->start(left);
}

void HVQtMainQueue::runDelayed() {
  // Equal deadlines keep insertion order in the multimap, so ties run in posting order.
  while (!delayed_.empty() && delayed_.begin()->first <= std::chrono::steady_clock::now()) {
    HVTask task = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    if (task) task();
    checkDone();
  }
  armDelayed();
}

std::unique_ptr<HVQueueHandle> HVQtMainQueue::addTimer(std::chrono::milliseconds interval,
                                                       bool repeats, HVTask task) {
  return std::make_unique<TimerHandle>(interval, repeats, std::move(task));
}

std::unique_ptr<HVQueueHandle> HVQtMainQueue::watchFd(int fd, unsigned events,
                                                      std::function<void(unsigned)> callback) {
  return std::make_unique<WatchHandle>(fd, events, std::move(callback));
}

bool HVQtMainQueue::isMain() const { return QThread::currentThread() == receiver_->thread(); }

void HVQtMainQueue::checkDone() {
  // loop_ is set only inside runUntil, so outside it this does nothing.
  if (check_ && loop_ != nullptr && check_()) loop_->quit();
}

void HVQtMainQueue::run() {
  if (stop_.exchange(false)) return;
  QEventLoop loop;
  QEventLoop* outer = run_loop_;
  run_loop_ = &loop;
  loop.exec();
  run_loop_ = outer;
}

void HVQtMainQueue::stop() {
  stop_ = true;
  QCoreApplication::postEvent(receiver_, new QEvent(kStopEvent));
}

bool HVQtMainQueue::runUntil(const std::function<bool()>& done,
                             std::chrono::milliseconds timeout) {
  if (done()) return true;
  QEventLoop loop;
  QEventLoop* outer = loop_;
  // The outer loop and condition are saved and restored, so a runUntil nested inside a task leaves
  // the enclosing one working.
  std::function<bool()> outer_check = std::move(check_);
  loop_ = &loop;
  check_ = done;
  QTimer poll;
  // Catches a condition made true on another thread within about 5 ms.
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(5);
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  // On timeout the loop quits and done() is evaluated once more for the result.
  limit.start(timeout);
  loop.exec();
  loop_ = outer;
  check_ = std::move(outer_check);
  return done();
}

void HVQtMainQueue::runFor(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  // The condition and the timeout both end after duration, so whichever fires first ends the loop
  // at about the same time.
  runUntil([end] { return std::chrono::steady_clock::now() >= end; }, duration);
}
