#pragma once
// The application side's queues: one main queue (the thread that owns the user interface or,
// in the helper, the program's one loop), an elastic global pool for blocking work, operation
// queues on top of that pool, and counting semaphores.
//
// Rules of use:
//   - post() and postAfter() may be called from any thread; the task runs on the main thread.
//   - Timers and descriptor watches are made, used and destroyed on the main thread; a handle
//     stops its timer or watch when it is destroyed (also from inside its own callback).
//   - HVDispatch::main() is the queue that the program installed; before that a libevent queue
//     is made on first use, owned by the thread that runs it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

using HVTask = std::function<void()>;

// Which readiness a descriptor watch waits for and reports.
enum HVFdEvents : unsigned {
  HV_FD_READ = 1,
  HV_FD_WRITE = 2,
};

// A timer or a descriptor watch on the main queue; destroying it stops it.
class HVQueueHandle {
 public:
  virtual ~HVQueueHandle() = default;
  // Stops it now; later calls do nothing.
  virtual void cancel() = 0;
};

class HVMainQueue {
 public:
  virtual ~HVMainQueue() = default;

  // Runs task on the main thread after the tasks posted before it. Safe from any thread.
  virtual void post(HVTask task) = 0;
  // Runs task on the main thread once delay has passed. Safe from any thread.
  virtual void postAfter(std::chrono::milliseconds delay, HVTask task) = 0;
  // A timer that calls task every interval (repeats) or once. Main thread only.
  virtual std::unique_ptr<HVQueueHandle> addTimer(std::chrono::milliseconds interval, bool repeats,
                                                  HVTask task) = 0;
  // Calls callback with the events that are ready while fd stays ready for any of events
  // (HV_FD_READ | HV_FD_WRITE), until the handle goes. Main thread only; fd stays the caller's.
  virtual std::unique_ptr<HVQueueHandle> watchFd(int fd, unsigned events,
                                                 std::function<void(unsigned ready)> callback) = 0;
  // Whether the calling thread is the main thread.
  virtual bool isMain() const = 0;

  // Runs task on the main thread and waits for it; inline when called there.
  void sync(const HVTask& task);
};

// A pool of worker threads that grows while no worker is idle, up to a cap, so that a task
// may wait for a task posted after it; idle workers end after a while.
class HVWorkPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 64;

  explicit HVWorkPool(size_t max_threads = kDefaultMaxThreads,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Runs what is queued, then waits for every worker to end.
  ~HVWorkPool();
  HVWorkPool(const HVWorkPool&) = delete;
  HVWorkPool& operator=(const HVWorkPool&) = delete;

  // Queues task; a worker starts when none is idle and the cap allows. Safe from any thread.
  void async(HVTask task);
  // Workers alive now.
  size_t threadCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Tasks run on the global pool at most max_concurrent at a time, in the order they were added
// (max_concurrent 1 makes a serial queue).
class HVOperationQueue {
 public:
  explicit HVOperationQueue(size_t max_concurrent = 1, HVWorkPool* pool = nullptr);
  // Drops the tasks that have not started and waits for the running ones (unless called from
  // one of them).
  ~HVOperationQueue();
  HVOperationQueue(const HVOperationQueue&) = delete;
  HVOperationQueue& operator=(const HVOperationQueue&) = delete;

  void async(HVTask task);
  // Adds task and waits until it has run (or was cancelled before it started). Never call it
  // from a task of a serial queue on that same queue.
  void sync(HVTask task);
  // Drops every task that has not started; running tasks finish.
  void cancelAll();
  void waitUntilAllFinished();
  // Tasks waiting plus tasks running.
  size_t operationCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A counting semaphore.
class HVSemaphore {
 public:
  explicit HVSemaphore(long initial = 0) : count_(initial) {}
  void signal();
  void wait();
  // False when timeout passed first.
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  long count_;
};

class HVDispatch {
 public:
  // The main queue the program installed (see the rules above).
  static std::shared_ptr<HVMainQueue> main();
  // Installs the program's main queue (a null queue clears it). Programs call it once at start;
  // tests per test.
  static void setMain(std::shared_ptr<HVMainQueue> queue);
  // The process-wide pool (capped at 64 workers); never destroyed.
  static HVWorkPool& global();
  // Shorthands.
  static void async(HVTask task) { global().async(std::move(task)); }
  static void asyncMain(HVTask task) { main()->post(std::move(task)); }
  static bool isMainThread() { return main()->isMain(); }
};
