#pragma once
// Worker-thread base class and the thread reaper.
//
// A subclass implements Run(); loops in Run() test IsRunning() on every pass and return when it
// is false. Stop() clears the flag and waits until Run() has returned (unless it is called on
// the thread itself), so a subclass whose Run() uses its own members must call Stop() in its
// own destructor, before those members go.
//
// An auto-deleting thread deletes itself once Run() has returned: on its own thread, or, when
// the reaper is attached to the core thread's event loop, on the core thread a few seconds
// later. Nothing outside may delete or Stop-and-wait an auto-deleting thread.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/runtime/hv_mutex.h"

struct event_base;

class HVThread {
 public:
  // The name is cut to 127 characters. stack_size 0 is the platform default.
  HVThread(const char* name, bool auto_delete = false, uint64_t stack_size = 0);
  virtual ~HVThread();

  HVThread(const HVThread&) = delete;
  HVThread& operator=(const HVThread&) = delete;

  // Starts the thread; does nothing while the running flag is set. A failure is logged and
  // leaves the flag clear.
  void Begin();
  // Clears the running flag; for an owned thread, waits until Run() has returned.
  void Stop();
  // The running flag, read under the object's mutex.
  bool IsRunning();
  // The body of the thread, called once per Begin() on the new thread.
  virtual void Run() = 0;

  // Platform identifier of the calling thread, to compare with Handle().
  static pthread_t Self();
  // Platform identifier of the running thread; 0 when no thread is held.
  pthread_t Handle();
  // True when called on this object's running thread.
  bool IsSelf();

  const char* Name() const { return name_; }
  bool AutoDelete() const { return auto_delete_; }
  // Renames the thread (cut to 127 characters); only before Begin().
  void SetName(const char* name);

 protected:
  HVMutex mutex_;  // guards running_
  bool running_ = false;

 private:
  static void* Entry(void* arg);
  // Waits for the platform thread of an earlier Begin() of an owned thread; on that thread
  // itself it waits for nothing (and, from the destructor, detaches it).
  void Collect(bool from_destructor);

  char name_[128];
  const bool auto_delete_;
  const uint64_t stack_size_;

  // Life of the platform thread: guarded by life_mu_, not by the running flag's mutex, so that
  // a waiter never holds a lock that the ending thread needs.
  std::mutex life_mu_;
  std::condition_variable life_cv_;
  pthread_t thread_{};
  bool has_thread_ = false;  // a joinable thread of ours exists (owned threads only)
  bool joining_ = false;
  pthread_t handle_{};  // the running thread, 0 once Run() has returned
};

// Deletes finished auto-deleting threads on the core thread. Attached by the core thread to its
// event loop; a thread that ends is queued and a 5-second timer deletes the queue. Only threads
// registered at construction (created while the reaper existed) are deleted by it.
class HVThreadReaper {
 public:
  // Creates the reaper on first call and binds it to `base`. A null base detaches and gives
  // false; already attached gives true. Core thread only.
  static bool Attach(event_base* base);
  // Forgets the base and frees the timer and the user event; queue and registrations stay.
  static void Detach();
  // Whether the reaper has been created.
  static bool Exists();
  // Called by HVThread for an auto-deleting thread constructed while the reaper exists.
  static void Register(HVThread* thread);
  // Called by HVThread's destructor: forgets a registration (a thread deleted unstarted).
  static void Unregister(HVThread* thread);
  // Called by the thread entry after Run() returned. True when the reaper took the object (it
  // was registered); false when the caller must delete it itself.
  static bool Release(HVThread* thread);
  // Deletes every queued thread; runs on the event loop's thread.
  static void Drain();
  // Activates the user event with code 0x100, so that the loop drains the queue now.
  static void Wake();
  // Delay of the drain timer in milliseconds (5000; tests shorten it).
  static void SetDelayMills(uint32_t mills);
};
