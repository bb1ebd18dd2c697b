#include "core/engine/ctx/hv_tap_name_resolver.h"

#include <event2/event.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"

namespace {

constexpr size_t kPoolBlock = 8;

// What a delivery needs, copied out of the task so that the callback runs without the lock.
struct Answer {
  HV_NS_CALLBACK callback = nullptr;
  HV_TAP_CTX* ctx = nullptr;
  uint32_t value = 0;
  char host[128] = {};
  sockaddr_storage address{};
  uint32_t address_len = 0;
  char ip[64] = {};
};

void CopyAnswer(Answer* out, const HV_NS_ASYNC_REQUEST* task) {
  out->callback = task->callback;
  out->ctx = task->ctx;
  out->value = task->value;
  std::memcpy(out->host, task->host, sizeof(out->host));
  out->address = task->address;
  out->address_len = task->address_len;
  std::memcpy(out->ip, task->ip, sizeof(out->ip));
}

void Deliver(const Answer& answer) {
  if (answer.callback == nullptr) return;
  answer.callback(answer.ctx, answer.value, answer.host, answer.address_len != 0 ? 0 : -1,
                  reinterpret_cast<const sockaddr*>(&answer.address),
                  static_cast<int>(answer.address_len), answer.ip);
}

}  // namespace

HVTapNameResolver::HVTapNameResolver()
    : HVThread("NameResolver", false, 0), log_(HV_LOG_TAG_OPS, "[dns][resolver]") {}

HVTapNameResolver::~HVTapNameResolver() {
  Shutdown();
}

HV_NS_ASYNC_REQUEST* HVTapNameResolver::TakeTask() {
  if (free_.empty()) {
    std::unique_ptr<HV_NS_ASYNC_REQUEST[]> block(new HV_NS_ASYNC_REQUEST[kPoolBlock]());
    for (size_t i = 0; i < kPoolBlock; ++i) {
      block[i].resolver = this;
      free_.push_back(&block[i]);
    }
    blocks_.push_back(std::move(block));
  }
  HV_NS_ASYNC_REQUEST* task = free_.back();
  free_.pop_back();
  return task;
}

void HVTapNameResolver::Recycle(HV_NS_ASYNC_REQUEST* task) {
  auto it = std::find(queue_.begin(), queue_.end(), task);
  if (it != queue_.end()) queue_.erase(it);
  const uint32_t generation = task->generation + 1;
  std::memset(static_cast<void*>(task), 0, sizeof(*task));
  task->resolver = this;
  task->generation = generation;
  free_.push_back(task);
}

HV_NS_ASYNC_REQUEST* HVTapNameResolver::Resolve(event_base* base, const char* host, uint16_t port,
                                                FN_OnNameResolved callback, HV_TAP_CTX* ctx,
                                                uint32_t value) {
  // A name that does not fit is refused: cut, it would be another name.
  if (host == nullptr || host[0] == '\0' ||
      std::strlen(host) >= sizeof(HV_NS_ASYNC_REQUEST::host)) {
    log_.Info("%s refused hostname of %zu characters", "HVTapNameResolver::Resolve",
              host != nullptr ? std::strlen(host) : size_t(0));
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mu_);
  HV_NS_ASYNC_REQUEST* task = TakeTask();
  task->port = port;
  std::snprintf(task->host, sizeof(task->host), "%s", host);
  task->ctx = ctx;
  task->value = value;
  task->callback = callback;
  if (base != nullptr) task->fire_event = event_new(base, -1, 0, FireEvent, task);
  task->state = HV_NS_PENDING;
  queue_.push_back(task);
  log_.Trace("%s tap[%p] pends hostname=%s, task[%p], callback=%p", "HVTapNameResolver::Resolve",
             static_cast<void*>(ctx), task->host, static_cast<void*>(task),
             reinterpret_cast<void*>(callback));
  stopping_ = false;
  cv_.notify_one();
  // Under mu_: the worker tests the queue and clears its running flag under it too, so a task
  // queued here is either seen by it or finds it ended and starts it again.
  Begin();
  return task;
}

void HVTapNameResolver::Cancel(HV_NS_ASYNC_REQUEST* request) {
  if (request == nullptr) return;
  event* fire = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_.Trace("%s task[%p]", "HVTapNameResolver::Cancel", static_cast<void*>(request));
    fire = request->fire_event;
    request->fire_event = nullptr;
    request->callback = nullptr;
    switch (request->state) {
      case HV_NS_RESOLVING:
        request->state = HV_NS_CANCELLED;  // the worker recycles it when its lookup returns
        break;
      case HV_NS_PENDING:
      case HV_NS_RESOLVED:
      case HV_NS_FAILED:
        Recycle(request);
        break;
      default:
        break;
    }
  }
  // Freed outside the lock: freeing waits for a delivery running on the core thread, which
  // needs the lock.
  if (fire != nullptr) event_free(fire);
}

HV_NS_ASYNC_REQUEST* HVTapNameResolver::NextPending() {
  for (auto it = queue_.begin(); it != queue_.end();) {
    HV_NS_ASYNC_REQUEST* task = *it;
    if (task->state == HV_NS_CANCELLED) {
      ++it;
      continue;  // still being resolved; recycled when its lookup returns
    }
    if (task->state == HV_NS_PENDING) return task;
    ++it;
  }
  return nullptr;
}

void HVTapNameResolver::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    HV_NS_ASYNC_REQUEST* task = nullptr;
    const bool woke = cv_.wait_for(lock, std::chrono::milliseconds(idle_mills_.load()), [&] {
      task = NextPending();
      return task != nullptr || stopping_ || !IsRunning();
    });
    if (stopping_ || !IsRunning()) break;
    if (!woke) {
      // Idle: the running flag is cleared under mu_ while the queue is known to be empty.
      HVAutoLock flag(&mutex_);
      running_ = false;
      break;
    }
    task->state = HV_NS_RESOLVING;
    lock.unlock();
    ResolveRequest(task);
    lock.lock();
  }
}

void HVTapNameResolver::ResolveRequest(HV_NS_ASYNC_REQUEST* task) {
  // host and port are not changed while the task is being resolved.
  log_.Trace("%s task[%p] %s", "HVTapNameResolver::ResolveRequest", static_cast<void*>(task),
             task->host);
  sockaddr_storage address{};
  const int len =
      HVNetDNS::GetAddressByName(reinterpret_cast<sockaddr*>(&address), task->host,
                                 task->port != 0 ? task->port : 80, SOCK_STREAM, AF_UNSPEC);
  log_.Trace("%s task[%p] %s, returns salen=%d", "HVTapNameResolver::ResolveRequest",
             static_cast<void*>(task), task->host, len);
  std::unique_lock<std::mutex> lock(mu_);
  if (task->state != HV_NS_RESOLVING) {
    Recycle(task);  // cancelled meanwhile: nobody hears of it
    return;
  }
  task->address = address;
  task->address_len = len > 0 ? static_cast<uint32_t>(len) : 0;
  task->state = len > 0 ? HV_NS_RESOLVED : HV_NS_FAILED;
  if (len > 0)
    hv_sockaddr_ntop(reinterpret_cast<sockaddr*>(&address), task->ip, sizeof(task->ip), false);
  if (task->fire_event != nullptr) {
    event_active(task->fire_event, EV_READ, 0);
    return;
  }
  lock.unlock();
  FireResponse(task);
}

void HVTapNameResolver::FireEvent(evutil_socket_t, short, void* arg) {
  auto* task = static_cast<HV_NS_ASYNC_REQUEST*>(arg);
  task->resolver->FireResponse(task);
}

void HVTapNameResolver::FireResponse(HV_NS_ASYNC_REQUEST* task) {
  Answer answer;
  event* fire = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (task->state != HV_NS_RESOLVED && task->state != HV_NS_FAILED) return;
    log_.Trace("%s, task[%p], pfn=%p", "HVTapNameResolver::FireResponse", static_cast<void*>(task),
               reinterpret_cast<void*>(task->callback));
    CopyAnswer(&answer, task);
    fire = task->fire_event;
    task->fire_event = nullptr;
    // The context forgets the handle before the task can be used again.
    if (answer.ctx != nullptr && answer.ctx->ns_request == task && fire != nullptr) {
      answer.ctx->ns_request = nullptr;
    }
    Recycle(task);
  }
  if (fire != nullptr) event_free(fire);
  Deliver(answer);
}

void HVTapNameResolver::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  Stop();
  std::vector<event*> events;
  {
    std::lock_guard<std::mutex> lock(mu_);
    while (!queue_.empty()) {
      HV_NS_ASYNC_REQUEST* task = queue_.front();
      if (task->fire_event != nullptr) events.push_back(task->fire_event);
      task->fire_event = nullptr;
      Recycle(task);
    }
    stopping_ = false;
  }
  for (event* ev : events) event_free(ev);
}

size_t HVTapNameResolver::PoolSizeForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_.size() * kPoolBlock;
}

size_t HVTapNameResolver::QueuedForTesting() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}
