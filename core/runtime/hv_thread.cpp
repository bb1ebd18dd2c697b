#include "core/runtime/hv_thread.h"

#include <event2/event.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"

HVThread::HVThread(const char* name, bool auto_delete, uint64_t stack_size)
    : auto_delete_(auto_delete), stack_size_(stack_size) {
  name_[0] = '\0';
  SetName(name);
  if (auto_delete_ && HVThreadReaper::Exists()) HVThreadReaper::Register(this);
}

HVThread::~HVThread() {
  {
    HVAutoLock lock(&mutex_);
    running_ = false;
  }
  Stop();
  if (!auto_delete_) Collect(true);
  // A thread deleted unstarted (a cancelled task) must not leave its address registered.
  if (auto_delete_ && HVThreadReaper::Exists()) HVThreadReaper::Unregister(this);
}

void HVThread::SetName(const char* name) {
  snprintf(name_, sizeof(name_), "%s", name != nullptr ? name : "");
}

pthread_t HVThread::Self() {
  return pthread_self();
}

pthread_t HVThread::Handle() {
  std::lock_guard<std::mutex> lock(life_mu_);
  return handle_;
}

bool HVThread::IsSelf() {
  const pthread_t handle = Handle();
  return handle != pthread_t{} && pthread_equal(handle, pthread_self());
}

bool HVThread::IsRunning() {
  HVAutoLock lock(&mutex_);
  return running_;
}

void HVThread::Begin() {
  {
    HVAutoLock lock(&mutex_);
    if (running_) return;
  }
  // The previous run of an owned thread has returned (or was stopped and waited for); collect
  // its platform thread before a new one is made. No lock is held: its entry may still need it.
  if (!auto_delete_) Collect(false);

  // Holding the mutex across creation is the start gate: the entry takes it before Run(), so
  // the handle is stored before a fast auto-deleting thread can end and free the object.
  HVAutoLock lock(&mutex_);
  if (running_) return;
  running_ = true;

  pthread_attr_t attr;
  bool detached = false;
  const int init_rc = pthread_attr_init(&attr);
  const bool attr_ok = init_rc == 0;
  if (!attr_ok) {
    errno = init_rc;
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_DEV,
               "Thread[%s] Begin thread, pthread_attr_init() failed: %s", name_,
               HVSystem::ErrorText(0));
  } else {
    int rc;
    if (stack_size_ != 0 && (rc = pthread_attr_setstacksize(&attr, stack_size_)) != 0) {
      errno = rc;
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_DEV,
                 "Thread[%s] Begin thread, pthread_attr_setstacksize() failed: %s", name_,
                 HVSystem::ErrorText(0));
    }
    // Owned threads stay joinable so that Stop() can wait for their Run() to return.
    if (auto_delete_) {
      if ((rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
        errno = rc;
        HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_DEV,
                   "Thread[%s] Begin thread, pthread_attr_setdetachstate() failed: %s", name_,
                   HVSystem::ErrorText(0));
      } else {
        detached = true;
      }
    }
  }
  pthread_t tid{};
  const int rc = pthread_create(&tid, attr_ok ? &attr : nullptr, &HVThread::Entry, this);
  if (attr_ok) pthread_attr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_DEV, "Thread[%s] Begin thread, pthread_create() failed: %s",
               name_, HVSystem::ErrorText(0));
    running_ = false;
    return;
  }
  std::lock_guard<std::mutex> life(life_mu_);
  handle_ = tid;
  if (auto_delete_) {
    // Nobody joins an auto-deleting thread; one left joinable by a failed attribute setup is
    // detached here (it waits at the gate, so tid is still valid).
    if (!detached) pthread_detach(tid);
  } else {
    thread_ = tid;
    has_thread_ = true;
  }
}

void* HVThread::Entry(void* arg) {
  auto* self = static_cast<HVThread*>(arg);
  {
    // Start gate (see Begin). The flag is not set again here: a Stop() that came first wins.
    HVAutoLock gate(&self->mutex_);
  }
  const bool auto_delete = self->auto_delete_;
  self->Run();
  {
    std::lock_guard<std::mutex> life(self->life_mu_);
    if (pthread_equal(self->handle_, pthread_self())) self->handle_ = pthread_t{};
  }
  {
    HVAutoLock lock(&self->mutex_);
    self->running_ = false;
  }
  if (auto_delete) {
    // Nothing touches the object after this: the reaper or this thread deletes it.
    if (!HVThreadReaper::Exists() || !HVThreadReaper::Release(self)) delete self;
  }
  return nullptr;
}

void HVThread::Stop() {
  {
    HVAutoLock lock(&mutex_);
    running_ = false;
  }
  if (auto_delete_) {
    // Never waited for from outside: it deletes itself when Run() returns.
    std::lock_guard<std::mutex> life(life_mu_);
    if (!pthread_equal(handle_, pthread_self())) handle_ = pthread_t{};
    return;
  }
  Collect(false);
}

void HVThread::Collect(bool from_destructor) {
  std::unique_lock<std::mutex> life(life_mu_);
  if (!has_thread_) return;
  if (pthread_equal(thread_, pthread_self())) {
    // A thread cannot wait for itself; it is freed when it ends.
    if (from_destructor) {
      pthread_detach(thread_);
      has_thread_ = false;
      handle_ = pthread_t{};
    }
    return;
  }
  if (joining_) {
    life_cv_.wait(life, [this] { return !joining_; });
    return;
  }
  joining_ = true;
  const pthread_t tid = thread_;
  life.unlock();
  pthread_join(tid, nullptr);
  life.lock();
  has_thread_ = false;
  joining_ = false;
  if (pthread_equal(handle_, tid)) handle_ = pthread_t{};
  life_cv_.notify_all();
}

// ---- thread reaper ----

namespace {

struct HVReaperState {
  HVMutex mutex;
  std::deque<HVThread*> queue;  // owning: each entry is deleted by Drain
  std::unordered_set<HVThread*> registrations;
  event_base* base = nullptr;
  event* user_event = nullptr;
  event* timer = nullptr;
  bool attached = false;
  uint32_t delay_mills = 5000;

  HVReaperState() { registrations.max_load_factor(1.0f); }
};

// Created by the first Attach and never destroyed: threads may end at any time, even at exit.
std::atomic<HVReaperState*> g_hv_reaper{nullptr};

constexpr short kHVReaperDrainCode = 0x100;

void hv_reaper_timer_cb(evutil_socket_t, short, void*) {
  HVThreadReaper::Drain();
}

void hv_reaper_user_cb(evutil_socket_t, short what, void*) {
  if ((what & kHVReaperDrainCode) != 0) HVThreadReaper::Drain();
}

void hv_reaper_unbind(HVReaperState* reaper) {
  reaper->base = nullptr;
  if (reaper->timer != nullptr) {
    event_del(reaper->timer);
    event_free(reaper->timer);
    reaper->timer = nullptr;
  }
  if (reaper->user_event != nullptr) {
    event_free(reaper->user_event);
    reaper->user_event = nullptr;
  }
  reaper->attached = false;
}

}  // namespace

bool HVThreadReaper::Exists() {
  return g_hv_reaper.load(std::memory_order_acquire) != nullptr;
}

bool HVThreadReaper::Attach(event_base* base) {
  HVReaperState* reaper = g_hv_reaper.load(std::memory_order_acquire);
  if (reaper == nullptr) {
    auto* made = new HVReaperState();
    if (g_hv_reaper.compare_exchange_strong(reaper, made, std::memory_order_acq_rel)) {
      reaper = made;
    } else {
      delete made;
    }
  }
  HVAutoLock lock(&reaper->mutex);
  if (reaper->attached) return true;
  if (base == nullptr) {
    hv_reaper_unbind(reaper);
    return false;
  }
  reaper->base = base;
  reaper->user_event = event_new(base, -1, EV_READ | EV_PERSIST, hv_reaper_user_cb, nullptr);
  if (reaper->user_event != nullptr) event_add(reaper->user_event, nullptr);
  reaper->attached = true;
  return true;
}

void HVThreadReaper::Detach() {
  HVReaperState* reaper = g_hv_reaper.load(std::memory_order_acquire);
  if (reaper == nullptr) return;
  HVAutoLock lock(&reaper->mutex);
  hv_reaper_unbind(reaper);
}

void HVThreadReaper::Register(HVThread* thread) {
  HVReaperState* reaper = g_hv_reaper.load(std::memory_order_acquire);
  if (reaper == nullptr || thread == nullptr) return;
  HVAutoLock lock(&reaper->mutex);
  reaper->registrations.insert(thread);
}

void HVThreadReaper::Unregister(HVThread* thread) {
  HVReaperState* reaper = g_hv_reaper.load(std::memory_order_acquire);
  if (reaper == nullptr || thread == nullptr) return;
  HVAutoLock lock(&reaper->mutex);
  reaper->registrations.erase(thread);
}

bool HVThreadReaper::Release(HVThread* thread) {
  HVReaperState* reaper = g_hv_reaper.load(std::memory_order_acquire);
  if (reaper == nullptr || thread == nullptr) return false;
  HVAutoLock lock(&reaper->mutex);
  // A thread made before the reaper existed is not ours to delete; its own entry deletes it.
  if (reaper->registrations.count(thread) == 0) return false;
  reaper->queue.push_back(thread);
  if (!reaper->attached || reaper->base == nullptr) return true;
  if (reaper->timer != nullptr && evtimer_pending(reaper->timer, nullptr)) return true;
  if (reaper->timer == nullptr)
    reaper->timer = evtimer_new(reaper->base, hv_reaper_timer_cb, nullptr);
  if (reaper->timer != nullptr) {
    const struct timeval delay = {static_cast<time_t>(reaper->delay_mills / 1000),
                                  static_cast<suseconds_t>((reaper->delay_mills % 1000) * 1000)};
    evtimer_add(reaper->timer, &delay);
  }
  return true;
}

void HVThreadReaper::Drain() {
  HVReaperState* reaper = g_hv_reaper.load(std::memory_order_acquire);
  if (reaper == nullptr) return;
  HVAutoLock lock(&reaper->mutex);
  while (!reaper->queue.empty()) {
    HVThread* thread = reaper->queue.front();
    reaper->queue.pop_front();
    if (reaper->registrations.erase(thread) != 0) delete thread;
  }
}

void HVThreadReaper::Wake() {
  HVReaperState* reaper = g_hv_reaper.load(std::memory_order_acquire);
  if (reaper == nullptr) return;
  HVAutoLock lock(&reaper->mutex);
  if (reaper->user_event != nullptr) event_active(reaper->user_event, kHVReaperDrainCode, 0);
}

void HVThreadReaper::SetDelayMills(uint32_t mills) {
  HVReaperState* reaper = g_hv_reaper.load(std::memory_order_acquire);
  if (reaper == nullptr) return;
  HVAutoLock lock(&reaper->mutex);
  reaper->delay_mills = mills;
}
