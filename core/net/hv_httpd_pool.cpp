#include "core/net/hv_httpd_pool.h"

#include <sched.h>

#include <utility>

#include "core/net/hv_http_server.h"

namespace {

constexpr int kSpins = 200;

}  // namespace

class HVHttpdPool::Worker : public HVThread {
 public:
  explicit Worker(HVHttpdPool* pool) : HVThread("httpd-doer", false), pool_(pool) {}
  ~Worker() override { HVThread::Stop(); }
  void Run() override { pool_->Work(); }

 private:
  HVHttpdPool* pool_;
};

HVHttpdPool::HVHttpdPool(std::function<void(HVHttpdTask*)> handle, std::function<void()> ready)
    : handle_(std::move(handle)), ready_(std::move(ready)) {}

HVHttpdPool::~HVHttpdPool() {
  Stop();
}

void HVHttpdPool::Configure(size_t max_workers, size_t max_queued) {
  std::lock_guard<std::mutex> lock(mu_);
  max_workers_ = max_workers > 0 ? max_workers : 1;
  max_queued_ = max_queued;
}

bool HVHttpdPool::Submit(HVHttpdTask* task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_ || task == nullptr) return false;
  const size_t free = workers_.size() - busy_;
  if (queue_.size() >= free) {
    // Every worker has a request already: another worker while the bound allows, else the
    // request waits in the queue while there is room.
    if (workers_.size() < max_workers_) {
      workers_.push_back(std::make_unique<Worker>(this));
      workers_.back()->Begin();
    } else if (queue_.size() - free >= max_queued_) {
      return false;
    }
  }
  queue_.push_back(task);
  queued_.store(queue_.size(), std::memory_order_relaxed);
  // A worker that is still looking takes it without being woken.
  if (spinning_ == 0) wake_.notify_one();
  return true;
}

std::vector<HVHttpdTask*> HVHttpdPool::TakeDone() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HVHttpdTask*> done;
  done.swap(done_);
  return done;
}

void HVHttpdPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_ && spinning_ == 0) {
      // Under load the next request comes within microseconds: one worker looks for it a
      // little longer, so that most requests need no wake-up call between threads.
      spinning_ = 1;
      lock.unlock();
      for (int i = 0; i < kSpins && queued_.load(std::memory_order_relaxed) == 0; ++i) {
        sched_yield();
      }
      lock.lock();
      spinning_ = 0;
    }
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    HVHttpdTask* task = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // Requests that the spinning worker saw arrive without a wake-up call may wait behind this
    // one: another worker takes the next.
    if (!queue_.empty()) wake_.notify_one();
    ++busy_;
    lock.unlock();
    handle_(task);
    lock.lock();
    --busy_;
    const bool first = done_.empty();
    done_.push_back(task);
    if (first) {
      lock.unlock();
      ready_();
      lock.lock();
    }
  }
}

void HVHttpdPool::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  workers.clear();  // each waits for its handler to return
  std::lock_guard<std::mutex> lock(mu_);
  for (HVHttpdTask* task : queue_) delete task;
  for (HVHttpdTask* task : done_) delete task;
  queue_.clear();
  queued_.store(0, std::memory_order_relaxed);
  done_.clear();
  busy_ = 0;
  stopping_ = false;
}
