#include "platform/dispatch/hv_dispatch.h"

#include <pthread.h>

#include <deque>
#include <thread>
#include <utility>

#include "platform/dispatch/hv_event_main_queue.h"

// ---- main queue ----

void HVMainQueue::sync(const HVTask& task) {
  if (isMain()) {
    if (task) task();
    return;
  }
  HVSemaphore done;
  post([&task, &done] {
    if (task) task();
    done.signal();
  });
  done.wait();
}

namespace {

std::mutex g_main_mu;
std::shared_ptr<HVMainQueue>& MainSlot() {
  static auto* slot = new std::shared_ptr<HVMainQueue>();
  return *slot;
}

}  // namespace

std::shared_ptr<HVMainQueue> HVDispatch::main() {
  std::lock_guard<std::mutex> lock(g_main_mu);
  std::shared_ptr<HVMainQueue>& slot = MainSlot();
  if (!slot) slot = std::make_shared<HVEventMainQueue>();
  return slot;
}

void HVDispatch::setMain(std::shared_ptr<HVMainQueue> queue) {
  std::shared_ptr<HVMainQueue> old;
  {
    std::lock_guard<std::mutex> lock(g_main_mu);
    old = std::exchange(MainSlot(), std::move(queue));
  }
  // The old queue (if this was its last owner) goes outside the lock.
}

HVWorkPool& HVDispatch::global() {
  // Never destroyed: workers may still run while the process exits.
  static auto* pool = new HVWorkPool(HVWorkPool::kDefaultMaxThreads);
  return *pool;
}

// ---- semaphore ----

void HVSemaphore::signal() {
  // Notified under the lock: the waiter may destroy the semaphore as soon as it wakes.
  std::lock_guard<std::mutex> lock(mu_);
  ++count_;
  cv_.notify_one();
}

void HVSemaphore::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

bool HVSemaphore::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
  --count_;
  return true;
}

// ---- work pool ----

struct HVWorkPool::State {
  std::mutex mu;
  std::condition_variable work_cv;  // workers wait here for tasks
  std::condition_variable gone_cv;  // the destructor waits here for workers to end
  std::deque<HVTask> queue;
  size_t threads = 0;
  size_t idle = 0;  // workers waiting for a task
  size_t max_threads;
  std::chrono::milliseconds idle_timeout;
  bool stopping = false;

  // The worker owns a reference, so the state outlives a pool whose destructor has returned
  // while the last worker is still unwinding.
  static void Work(std::shared_ptr<State> self) {
    pthread_setname_np(pthread_self(), "hv-pool");
    std::unique_lock<std::mutex> lock(self->mu);
    for (;;) {
      if (!self->queue.empty()) {
        HVTask task = std::move(self->queue.front());
        self->queue.pop_front();
        lock.unlock();
        if (task) task();
        task = nullptr;  // captured state goes before the lock is taken again
        lock.lock();
        continue;
      }
      if (self->stopping) break;
      ++self->idle;
      const bool woke = self->work_cv.wait_for(
          lock, self->idle_timeout, [&] { return !self->queue.empty() || self->stopping; });
      --self->idle;
      if (!woke) break;
    }
    --self->threads;
    self->gone_cv.notify_all();
  }
};

HVWorkPool::HVWorkPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_timeout = idle_timeout;
}

HVWorkPool::~HVWorkPool() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
  state_->gone_cv.wait(lock, [this] { return state_->threads == 0; });
}

void HVWorkPool::async(HVTask task) {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->queue.push_back(std::move(task));
  // More queued tasks than idle workers: nobody would pick this one up soon.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(&State::Work, state_).detach();
  } else {
    state_->work_cv.notify_one();
  }
}

size_t HVWorkPool::threadCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

// ---- operation queue ----

namespace {
thread_local const void* t_running_queue = nullptr;
}

struct HVOperationQueue::State {
  std::mutex mu;
  std::condition_variable idle_cv;
  std::deque<HVTask> pending;
  size_t running = 0;  // runners on the pool
  size_t busy = 0;     // tasks running now
  size_t max_concurrent = 1;
  HVWorkPool* pool = nullptr;

  static void Run(std::shared_ptr<State> self) {
    std::unique_lock<std::mutex> lock(self->mu);
    while (!self->pending.empty()) {
      HVTask task = std::move(self->pending.front());
      self->pending.pop_front();
      ++self->busy;
      lock.unlock();
      const void* outer = t_running_queue;
      t_running_queue = self.get();
      if (task) task();
      task = nullptr;
      t_running_queue = outer;
      lock.lock();
      --self->busy;
      self->idle_cv.notify_all();
    }
    --self->running;
    self->idle_cv.notify_all();
  }
};

HVOperationQueue::HVOperationQueue(size_t max_concurrent, HVWorkPool* pool)
    : state_(std::make_shared<State>()) {
  state_->max_concurrent = max_concurrent == 0 ? 1 : max_concurrent;
  state_->pool = pool != nullptr ? pool : &HVDispatch::global();
}

HVOperationQueue::~HVOperationQueue() {
  cancelAll();
  if (t_running_queue != state_.get()) waitUntilAllFinished();
}

void HVOperationQueue::async(HVTask task) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->pending.push_back(std::move(task));
  if (state_->running < state_->max_concurrent) {
    ++state_->running;
    state_->pool->async([s = state_] { State::Run(s); });
  }
}

void HVOperationQueue::sync(HVTask task) {
  // The wrapper signals when it is destroyed: after the task ran, or when cancelAll dropped it.
  struct Signal {
    explicit Signal(HVSemaphore* d) : done(d) {}
    ~Signal() { done->signal(); }
    HVSemaphore* done;
  };
  HVSemaphore done;
  auto signal = std::make_shared<Signal>(&done);
  async([task = std::move(task), signal] {
    if (task) task();
  });
  signal.reset();
  done.wait();
}

void HVOperationQueue::cancelAll() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->pending.clear();
  state_->idle_cv.notify_all();
}

void HVOperationQueue::waitUntilAllFinished() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->idle_cv.wait(lock, [this] { return state_->pending.empty() && state_->running == 0; });
}

size_t HVOperationQueue::operationCount() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pending.size() + state_->busy;
}
