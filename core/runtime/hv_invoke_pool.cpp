/*
 * Runs functions on their own threads, at once or after a delay. An immediate call starts a task
 * thread and returns 0. A delayed call gets an id from 1 to 65535 and waits in pending_ under
 * pool_mutex_. The pool thread checks every 20 ms, starts what is due and ends itself once nothing
 * is left; the next Schedule starts it again. The pool is made on the first Invoke, and Cancel
 * reaches only tasks still pending.
 */
#include "core/runtime/hv_invoke_pool.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_robot.h"
#include "core/runtime/hv_system.h"

namespace {

// Destroyed at exit: the pool stops its own thread before anything of it goes.
HVRobotT<HVInvokePool> g_hv_invoke_pool;
std::mutex g_hv_invoke_pool_create;

constexpr int kHVMaxTaskId = 65535;
constexpr useconds_t kHVPoolStepMicros = 20000;

// A first look without the lock, then a second look under the mutex, so callers racing on the
// first Invoke make only one pool.
HVInvokePool* hv_invoke_pool_get_or_create() {
  HVInvokePool* pool = g_hv_invoke_pool.Get();
  if (pool != nullptr) return pool;
  std::lock_guard<std::mutex> lock(g_hv_invoke_pool_create);
  pool = g_hv_invoke_pool.Get();
  if (pool == nullptr) pool = g_hv_invoke_pool.Reset(new HVInvokePool());
  return pool;
}

}  // namespace

HVInvokeTask::HVInvokeTask(Function0 run0_in, Function1 run1_in, void* data_in)
    : HVThread("invoker", true, 0),
      run0(std::move(run0_in)),
      run1(std::move(run1_in)),
      data(data_in) {}

HVInvokeTask::~HVInvokeTask() = default;

// run0 is preferred; with neither set, the thread does nothing.
void HVInvokeTask::Run() {
  if (run0) {
    run0();
  } else if (run1) {
    run1(data);
  }
}

HVInvokePool::HVInvokePool() : HVThread("invoker.pool", false, 0) {}

HVInvokePool::~HVInvokePool() {
  Stop();  // the pool thread reads pending_; it must be gone first
  HVAutoLock lock(&pool_mutex_);
  for (HVInvokeTask* task : pending_) delete task;
  pending_.clear();
}

HVInvokePool* HVInvokePool::Instance() {
  return g_hv_invoke_pool.Get();
}

int HVInvokePool::Invoke(std::function<void()> run, int delay_mills) {
  return hv_invoke_pool_get_or_create()->Schedule(std::move(run), nullptr, nullptr,
                                                  static_cast<uint32_t>(delay_mills));
}

int HVInvokePool::Invoke(std::function<void(void*)> run, void* data, int delay_mills) {
  return hv_invoke_pool_get_or_create()->Schedule(nullptr, std::move(run), data,
                                                  static_cast<uint32_t>(delay_mills));
}

// Without a pool there is nothing to cancel; the result is 0 either way.
int HVInvokePool::CancelInvoke(int id) {
  if (HVInvokePool* pool = Instance()) pool->Cancel(static_cast<uint32_t>(id));
  return 0;
}

size_t HVInvokePool::PendingCount() {
  HVAutoLock lock(&pool_mutex_);
  return pending_.size();
}

int HVInvokePool::Schedule(HVInvokeTask::Function0 run0, HVInvokeTask::Function1 run1, void* data,
                           uint32_t delay_mills) {
  const bool has0 = static_cast<bool>(run0);
  const bool has1 = static_cast<bool>(run1);
  auto* task = new HVInvokeTask(std::move(run0), std::move(run1), data);
  if (delay_mills == 0) {
    task->Begin();
    return 0;
  }
  HVAutoLock lock(&pool_mutex_);
  // Ids count up and wrap from 65535 to 1. 0 is never given, since it is what an immediate task
  // returns and Cancel ignores it.
  const int id = last_id_ + 1 > kHVMaxTaskId ? 1 : last_id_ + 1;
  last_id_ = id;
  task->id = id;
  char name[32];
  snprintf(name, sizeof(name), "invoker.%d", id);
  task->SetName(name);
  // The due time is the current milliseconds plus the delay; the pool thread starts the task on
  // its first pass at or after that time.
  task->due_mills = HVSystem::NowMills() + delay_mills;
  pending_.push_back(task);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
             "[invoker.pool]Scheduled task_id=%d, delaymills=%d, run_0:%s, run_1:%s", id,
             static_cast<int>(delay_mills), has0 ? "Yes" : "No", has1 ? "Yes" : "No");
  // Still under the pool mutex: the pool thread decides to end under it too, so either it sees
  // this task or this Begin sees it ended and starts a new one.
  Begin();
  return id;
}

void HVInvokePool::Cancel(uint32_t id) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[invoker.pool]Canceling task_id=%d",
             static_cast<int>(id));
  if (id == 0) return;
  HVAutoLock lock(&pool_mutex_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (static_cast<uint32_t>((*it)->id) != id) continue;
    HVInvokeTask* task = *it;
    pending_.erase(it);
    delete task;  // never started
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[invoker.pool]Canceled task_id=%d",
               static_cast<int>(id));
    return;
  }
}

void HVInvokePool::Run() {
  while (IsRunning()) {
    // The sleep comes before the lock, so Schedule and Cancel are not held off while the thread
    // waits.
    usleep(kHVPoolStepMicros);
    const uint64_t now = HVSystem::NowMills();
    HVAutoLock lock(&pool_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      HVInvokeTask* task = *it;
      if (now < task->due_mills) {
        ++it;
        continue;
      }
      // erase returns the next position, so the walk goes on after the task it removes and starts.
      it = pending_.erase(it);
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[invoker.pool]Starting task_id=%d", task->id);
      task->Begin();
    }
    if (pending_.empty()) {
      // Decided under the pool mutex, so a task being added now restarts the thread.
      HVAutoLock flag(&mutex_);
      running_ = false;
      return;
    }
  }
}
