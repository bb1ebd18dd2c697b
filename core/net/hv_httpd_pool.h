#pragma once
// The embedded HTTP server's workers: a bounded queue of requests and at most a fixed number of
// "httpd-doer" threads that run the handlers, started as the load asks for them and kept until
// the server stops. Finished requests are handed back to the "HTTPD" thread in batches.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime/hv_thread.h"

class HVHttpdTask;

class HVHttpdPool {
 public:
  // handle runs a task on a worker; ready is called on a worker when the finished list turns
  // from empty to non-empty (the "HTTPD" thread then takes the list with TakeDone).
  HVHttpdPool(std::function<void(HVHttpdTask*)> handle, std::function<void()> ready);
  ~HVHttpdPool();
  HVHttpdPool(const HVHttpdPool&) = delete;
  HVHttpdPool& operator=(const HVHttpdPool&) = delete;

  // Bounds for the next run: worker threads (at least 1) and queued requests (0 or more).
  void Configure(size_t max_workers, size_t max_queued);
  // Queues a task for a worker, starting one when all are busy and the bound allows; false
  // (the task stays the caller's) when the queue is full or the pool is stopping.
  bool Submit(HVHttpdTask* task);
  // The tasks finished since the last call, in the order they finished.
  std::vector<HVHttpdTask*> TakeDone();
  // Waits for the handlers that run, ends the workers and deletes every task still queued or
  // finished. The pool can be configured and used again afterwards.
  void Stop();

 private:
  class Worker;
  void Work();

  std::function<void(HVHttpdTask*)> handle_;
  std::function<void()> ready_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<HVHttpdTask*> queue_;
  std::vector<HVHttpdTask*> done_;
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t busy_ = 0;                // workers running a handler
  size_t spinning_ = 0;            // a worker about to sleep that still looks for work (0 or 1)
  std::atomic<size_t> queued_{0};  // queue_.size(), for the spinning worker
  size_t max_workers_ = 1;
  size_t max_queued_ = 0;
  bool stopping_ = false;
};
