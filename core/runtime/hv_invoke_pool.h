#pragma once
// Runs a function on a short-lived thread of its own, at once or after a delay. Delayed tasks
// wait in the process-wide pool, whose thread "invoker.pool" looks at them every 20 ms while
// any are pending and starts those that are due.

#include <cstdint>
#include <functional>
#include <vector>

#include "core/runtime/hv_mutex.h"
#include "core/runtime/hv_thread.h"

// One invoked function on its own auto-deleting thread ("invoker", or "invoker.<id>" when it
// was delayed).
class HVInvokeTask : public HVThread {
 public:
  using Function0 = std::function<void()>;
  using Function1 = std::function<void(void*)>;

  HVInvokeTask(Function0 run0, Function1 run1, void* data);
  ~HVInvokeTask() override;
  // Calls the function without argument when set, else the one with the user data.
  void Run() override;

  int id = 0;  // 1..65535 for a delayed task
  uint64_t due_mills = 0;
  const Function0 run0;
  const Function1 run1;
  void* const data;
};

class HVInvokePool : public HVThread {
 public:
  // Creates the pool on first use (once, whatever the number of threads asking) and schedules
  // the callable. Returns the task's identifier, or 0 for an immediate task.
  static int Invoke(std::function<void()> run, int delay_mills);
  static int Invoke(std::function<void(void*)> run, void* data, int delay_mills);
  // Cancels a pending task of the pool (when the pool exists); returns 0.
  static int CancelInvoke(int id);
  // The pool, or null before the first Invoke.
  static HVInvokePool* Instance();

  HVInvokePool();
  // Stops the pool thread, then deletes the tasks still pending (none of them started).
  ~HVInvokePool() override;

  // Delay 0 starts the task now and gives 0; otherwise the task waits, and its identifier
  // (1..65535, then 1 again) is returned.
  int Schedule(HVInvokeTask::Function0 run0, HVInvokeTask::Function1 run1, void* data,
               uint32_t delay_mills);
  // Removes and deletes the pending task with that identifier; a task already started or
  // unknown is left alone.
  void Cancel(uint32_t id);
  // The pool thread: every 20 ms, starts the due tasks; ends once none is pending.
  void Run() override;

  // Tasks waiting now.
  size_t PendingCount();

 private:
  HVMutex pool_mutex_;  // guards pending_ and last_id_; the pool thread's end is decided under it
  std::vector<HVInvokeTask*> pending_;
  int last_id_ = 0;
};
