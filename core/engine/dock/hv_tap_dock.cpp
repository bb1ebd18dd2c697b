/*
 * Holds the one process-wide dock that owns every core-thread handler, and carries work from other
 * threads onto the core thread's event loop. The dock lives in a shared pointer under g_dock_mu,
 * with a raw copy for the core thread; Open, Destroy and Publish replace it. PostAction, PostTask
 * and the helpers built on them wrap the work in a Posted record kept in posted_ and fire an event
 * on the dock's base. OnPosted takes the record back out and runs it, while Close drops every
 * record still waiting. InnerOpen opens the handlers in kOpenOrder and only then accepts posts,
 * and Close undoes this in kCloseOrder.
 */
#include "core/engine/dock/hv_tap_dock.h"

#include <event2/dns.h>
#include <event2/event.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/hub/hv_tap_hub_base.h"
#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_system.h"

// One piece of work waiting for the core thread. posted_ owns it from Post until OnPosted takes it
// out or Close drops it; ev is the event whose callback gets the record's own address, and dock
// lets that callback find the list again.
struct HVTapDock::Posted {
  HVTapDock* dock = nullptr;
  event* ev = nullptr;
  uint32_t action = 0;
  std::vector<uint8_t> data;  // a copy of what was posted; no action reads it
  Task task;                  // set for a task, empty for an action
};

namespace {

// 50 polls of 20 ms give IsOpened about one second of waiting.
constexpr int kOpenPolls = 50;
constexpr int kOpenPollMills = 20;

// The holder: other threads take a reference under the mutex and never see a dock being freed.
// The raw pointer serves the core thread, which alone replaces the dock.
std::mutex g_dock_mu;
std::shared_ptr<HVTapDock> g_dock;
// Stored in the same locked step as g_dock, so it never names a dock the holder has already let
// go.
std::atomic<HVTapDock*> g_dock_raw{nullptr};

// Per thread, so each thread sees false until MarkCoreThread runs on it.
thread_local bool t_core_thread = false;

// Test overrides; while null, HVNetDNS::GetResolves and usleep are used.
std::atomic<std::string (*)()> g_system_resolvers{nullptr};
std::atomic<void (*)(int)> g_sleep{nullptr};

std::array<HVTapDock::HandlerFactory, kHVDockSlotCount>& Factories() {
  // Built once from the default factories on first use; callers read or change it only under
  // g_dock_mu.
  static std::array<HVTapDock::HandlerFactory, kHVDockSlotCount> factories = [] {
    std::array<HVTapDock::HandlerFactory, kHVDockSlotCount> out{};
    hv_tap_dock_default_factories(out);
    return out;
  }();
  return factories;
}

std::shared_ptr<HVTapDock> Current() {
  std::lock_guard<std::mutex> lock(g_dock_mu);
  return g_dock;
}

void Publish(std::shared_ptr<HVTapDock> dock) {
  // The old dock is moved into a local that is declared outside the lock's scope, so its
  // destructor, which may close it, runs after g_dock_mu is released.
  std::shared_ptr<HVTapDock> old;
  {
    std::lock_guard<std::mutex> lock(g_dock_mu);
    old = std::move(g_dock);
    g_dock = std::move(dock);
    g_dock_raw.store(g_dock.get());
  }
}

void SleepMills(int mills) {
  if (auto fn = g_sleep.load()) {
    fn(mills);
  } else {
    // usleep takes microseconds, so 20 ms becomes 20000.
    usleep(static_cast<useconds_t>(mills) * 1000);
  }
}

// Open and close orders: the hub listens after every tunnel it hands connections to is open,
// and stops first; the heartbeat starts last.
constexpr HVDockSlot kOpenOrder[] = {
    HVDockSlot::kBypass, HVDockSlot::kProxy, HVDockSlot::kNC,         HVDockSlot::kMsg,
    HVDockSlot::kHttpd,  HVDockSlot::kRelay, HVDockSlot::kHttpClient, HVDockSlot::kLinkPair,
    HVDockSlot::kJRPC,   HVDockSlot::kHub,   HVDockSlot::kMapping,    HVDockSlot::kUDPGateway,
    HVDockSlot::kLoad};
constexpr HVDockSlot kCloseOrder[] = {
    HVDockSlot::kHub,       HVDockSlot::kMapping,    HVDockSlot::kBypass,   HVDockSlot::kProxy,
    HVDockSlot::kNC,        HVDockSlot::kMsg,        HVDockSlot::kHttpd,    HVDockSlot::kRelay,
    HVDockSlot::kLoad,      HVDockSlot::kHttpClient, HVDockSlot::kLinkPair, HVDockSlot::kJRPC,
    HVDockSlot::kUDPGateway};

}  // namespace

// ---- holder and static entries

void HVTapDock::Open(event_base* base, evdns_base* dns_base, bool reuse) {
  std::shared_ptr<HVTapDock> dock = Current();
  // Reuse keeps the same object and its handlers, closing them before the reopen; otherwise the
  // current dock is closed and unpublished before a new one with freshly built handlers is
  // published.
  if (dock != nullptr && reuse) {
    dock->Close();
  } else {
    Destroy();
    dock = std::make_shared<HVTapDock>();
    Publish(dock);
  }
  dock->InnerOpen(base, dns_base);
}

void HVTapDock::Destroy() {
  std::shared_ptr<HVTapDock> dock = Current();
  if (dock == nullptr) return;
  // Closed first, so that a reference another thread still holds keeps nothing of the loop.
  dock->Close();
  std::lock_guard<std::mutex> lock(g_dock_mu);
  // Cleared only if no other dock was published between the read above and this lock.
  if (g_dock == dock) {
    g_dock.reset();
    g_dock_raw.store(nullptr);
  }
}

HVTapDock* HVTapDock::Instance() {
  return g_dock_raw.load();
}

bool HVTapDock::IsCoreThread() {
  return t_core_thread;
}

void HVTapDock::MarkCoreThread() {
  t_core_thread = true;
}

void HVTapDock::UnmarkCoreThreadForTesting() {
  t_core_thread = false;
}

bool HVTapDock::IsOpened(bool wait) {
  auto opened = [] {
    std::shared_ptr<HVTapDock> dock = Current();
    return dock != nullptr && dock->Opened();
  };
  bool result = opened();
  // Waiting on the core thread could only ever time out: the dock opens on that thread.
  if (!wait || IsCoreThread()) return result;
  // Polling stops as soon as a dock is seen open, or after 50 tries.
  for (int i = 0; !result && i < kOpenPolls; ++i) {
    SleepMills(kOpenPollMills);
    result = opened();
  }
  return result;
}

uint16_t HVTapDock::GetLocalPort(const char* host, uint16_t port, uint16_t local_port) {
  std::shared_ptr<HVTapDock> dock = Current();
  if (dock == nullptr || !dock->Opened()) return 0;
  // Both a non-empty host and a non-zero port are needed for a mapping; anything less asks for the
  // core port.
  if (host != nullptr && *host != '\0' && port != 0) {
    auto* mapping = dynamic_cast<HVTapHubBase*>(dock->Handler(HVDockSlot::kMapping));
    return mapping != nullptr ? mapping->GetMappingPort(host, port, local_port) : 0;
  }
  return g_hv_core_port.load();
}

void HVTapDock::PostAction(uint32_t action, const void* data, size_t len) {
  std::shared_ptr<HVTapDock> dock = Current();
  if (dock == nullptr) return;
  // On the core thread the action runs at once and no record or event is made.
  if (IsCoreThread()) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[dock] Performing action %04X directly", action);
    dock->PerformAction(action);
    return;
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[dock] Performing action %04X by event", action);
  auto posted = std::make_unique<Posted>();
  posted->action = action;
  if (data != nullptr && len > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    posted->data.assign(bytes, bytes + len);
  }
  dock->Post(std::move(posted));
}

bool HVTapDock::PostTask(Task task, bool wait) {
  // IsOpened may wait, but the dock can still close before Post, which checks again under
  // post_mu_.
  if (!task || !IsOpened(wait)) return false;
  std::shared_ptr<HVTapDock> dock = Current();
  if (dock == nullptr) return false;
  auto posted = std::make_unique<Posted>();
  posted->task = std::move(task);
  return dock->Post(std::move(posted));
}

bool HVTapDock::PostTask(void (*task)(void* arg), void* arg, bool wait) {
  if (task == nullptr) return false;
  return PostTask([task, arg] { task(arg); }, wait);
}

bool HVTapDock::Post(std::unique_ptr<Posted> posted) {
  std::lock_guard<std::mutex> lock(post_mu_);
  // Checked under the same lock with which Close clears opened_ and takes the list, so no record
  // can be added after Close has taken it.
  if (!opened_.load() || base_ == nullptr) return false;
  Posted* raw = posted.get();
  raw->dock = this;
  raw->ev = event_new(base_, -1, EV_READ | EV_PERSIST, OnPosted, raw);
  if (raw->ev == nullptr) return false;
  // The record is listed before the event is activated, so OnPosted always finds it unless Close
  // took it first.
  event_add(raw->ev, nullptr);
  posted_.push_back(std::move(posted));
  event_active(raw->ev, static_cast<short>(raw->action & HV_DOCK_ACTION_MASK), 0);
  return true;
}

void HVTapDock::OnPosted(evutil_socket_t, short, void* arg) {
  auto* raw = static_cast<Posted*>(arg);
  HVTapDock* dock = raw->dock;
  std::unique_ptr<Posted> posted;
  {
    std::lock_guard<std::mutex> lock(dock->post_mu_);
    auto it = std::find_if(dock->posted_.begin(), dock->posted_.end(),
                           [raw](const std::unique_ptr<Posted>& p) { return p.get() == raw; });
    // Missing means Close already took the record and freed its event; nothing runs.
    if (it == dock->posted_.end()) return;
    posted = std::move(*it);
    dock->posted_.erase(it);
  }
  // The record leaves the list under the lock, but the task runs outside it, so a task may post
  // further work.
  event_free(posted->ev);
  posted->ev = nullptr;
  if (posted->task) {
    posted->task();
  } else {
    dock->PerformAction(posted->action);
  }
}

void HVTapDock::SetTunnelOption(uint32_t ipv4, uint16_t port, bool two_way, bool ssl_smx) {
  auto prepare = [ipv4, port, two_way, ssl_smx] {
    HVTapDock* dock = Instance();
    if (dock == nullptr) return;
    HV_TAP_CTX* ctx = dock->CtxMgr().GetTap(ipv4, port, true);
    if (ctx == nullptr) return;
    // The two-way bit and the whole TLS kind field are cleared first, so a call without them
    // undoes an earlier one.
    uint16_t flags = ctx->flags & ~uint16_t(HV_TAP_FLAG_TWOWAY | HV_TAP_FLAG_SSL_KIND_MASK);
    if (two_way) flags |= HV_TAP_FLAG_TWOWAY;
    if (ssl_smx) flags |= uint16_t(HV_TAP_SSL_KIND_SMX << 4);
    ctx->flags = flags;
    hv_tap_ctx_set_timer(ctx, 5, 0);
  };
  if (IsCoreThread()) {
    prepare();
  } else {
    PostTask(prepare, false);
  }
}

HV_NS_ASYNC_REQUEST* HVTapDock::Resolve(const char* host, uint16_t port,
                                        HVTapNameResolver::FN_OnNameResolved callback,
                                        HV_TAP_CTX* ctx, uint32_t value) {
  std::shared_ptr<HVTapDock> dock = Current();
  if (dock == nullptr) return nullptr;
  // The core thread calls without the lock: only that thread closes the dock, so it cannot close
  // midway.
  if (IsCoreThread()) return dock->resolver_.Resolve(dock->base_, host, port, callback, ctx, value);
  // Elsewhere only while open: closing stops the resolver, which must not be restarted then.
  std::lock_guard<std::mutex> lock(dock->post_mu_);
  if (!dock->opened_.load()) return nullptr;
  return dock->resolver_.Resolve(dock->base_, host, port, callback, ctx, value);
}

void HVTapDock::CancelResolve(HV_NS_ASYNC_REQUEST* request) {
  // The request is cancelled through its own resolver, so this works even after the dock that
  // started it is gone.
  if (request != nullptr && request->resolver != nullptr) request->resolver->Cancel(request);
}

namespace {

// Runs fn with the hub on the core thread.
void WithHub(std::function<void(HVTapHubBase*)> fn) {
  // Posted without waiting, so nothing runs while no dock is open; the hub is looked up when the
  // task runs, on whichever dock is current then.
  HVTapDock::PostTask(
      [fn = std::move(fn)] {
        HVTapDock* dock = HVTapDock::Instance();
        auto* hub = dock != nullptr ? dynamic_cast<HVTapHubBase*>(dock->Handler(HVDockSlot::kHub))
                                    : nullptr;
        if (hub != nullptr) fn(hub);
      },
      false);
}

}  // namespace

void HVTapDock::AddListenPort(uint16_t port) {
  WithHub([port](HVTapHubBase* hub) { hub->AddListenPort(port, nullptr); });
}

void HVTapDock::RemoveListenPort(uint16_t port) {
  WithHub([port](HVTapHubBase* hub) { hub->RemoveListenPort(port); });
}

void HVTapDock::SetHandlerFactory(HVDockSlot slot, HandlerFactory factory) {
  // Under the lock the constructor copies the array with, so a dock being built sees each factory
  // either before or after the change.
  std::lock_guard<std::mutex> lock(g_dock_mu);
  Factories()[static_cast<size_t>(slot)] = factory;
}

void HVTapDock::SetSystemResolversForTesting(std::string (*source)()) {
  g_system_resolvers.store(source);
}

void HVTapDock::SetSleepForTesting(void (*sleeper)(int mills)) {
  g_sleep.store(sleeper);
}

// ---- the dock itself (core thread)

HVTapDock::HVTapDock() {
  std::array<HandlerFactory, kHVDockSlotCount> factories;
  {
    std::lock_guard<std::mutex> lock(g_dock_mu);
    factories = Factories();
  }
  for (size_t i = 0; i < kHVDockSlotCount; ++i) {
    if (factories[i] != nullptr) handlers_[i] = factories[i]();
  }
}

HVTapDock::~HVTapDock() {
  // Normally closed already by Destroy on the core thread.
  if (inner_opened_ || opened_.load()) Close();
}

void HVTapDock::ArmTimer() {
  // A timer left from an earlier open is freed before a new one is made.
  if (timer_ != nullptr) event_free(timer_);
  timer_ = evtimer_new(base_, OnTimer, this);
  if (timer_ == nullptr) return;  // the dock works without its periodic duties
  const timeval one_second = {1, 0};
  evtimer_add(timer_, &one_second);
}

void HVTapDock::InnerOpen(event_base* base, evdns_base* dns_base) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[dock] InnerOpen() is beginning");
  base_ = base;
  dns_base_ = dns_base;
  thread_ = pthread_self();
  inner_opened_ = true;
  ArmTimer();
  g_hv_dock_now_ms.store(HVSystem::NowMills());
  // Handlers open before opened_ is set, so no posted task or action runs against a handler that
  // is not yet open.
  for (HVDockSlot slot : kOpenOrder) {
    if (HVTapDelegate* handler = Handler(slot)) handler->Open(&ctxmgr_, base_, dns_base_);
  }
  // Clearing the saved text makes RefreshResolvers apply the list again instead of taking it as
  // unchanged.
  resolvers_.clear();
  RefreshResolvers(nullptr);
  {
    std::lock_guard<std::mutex> lock(post_mu_);
    opened_.store(true);
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[dock] InnerOpen() has finished");
}

void HVTapDock::Close() {
  std::list<std::unique_ptr<Posted>> pending;
  {
    std::lock_guard<std::mutex> lock(post_mu_);
    opened_.store(false);
    pending.swap(posted_);
  }
  // Contexts are cleared before the handlers close.
  ctxmgr_.Clear();
  // Handlers are closed only after an InnerOpen, so a second Close closes them only once.
  if (inner_opened_) {
    inner_opened_ = false;
    for (HVDockSlot slot : kCloseOrder) {
      if (HVTapDelegate* handler = Handler(slot)) handler->Close();
    }
  }
  g_hv_core_port.store(0);
  // Posted work that never ran is dropped with its event.
  for (auto& posted : pending) {
    if (posted->ev != nullptr) event_free(posted->ev);
  }
  pending.clear();
  resolver_.Shutdown();
  if (timer_ != nullptr) {
    event_free(timer_);
    timer_ = nullptr;
  }
}

void HVTapDock::OnTimer(evutil_socket_t, short what, void* arg) {
  // The timer has no persist flag; it is removed and added again after each tick, so the next tick
  // comes one second after this one ends.
  if ((what & EV_TIMEOUT) == 0) return;
  auto* dock = static_cast<HVTapDock*>(arg);
  evtimer_del(dock->timer_);
  dock->OnTimerTick(HVSystem::NowMills());
  const timeval one_second = {1, 0};
  evtimer_add(dock->timer_, &one_second);
}

void HVTapDock::OnTimerTick(uint64_t now_ms) {
  g_hv_dock_now_ms.store(now_ms);
  // Only whole seconds divisible by ten go on. For example, 1234567890 ms is second 1234567, which
  // leaves 7 and returns, while 1234570000 ms is second 1234570 and refreshes and flushes.
  if ((now_ms / 1000) % 10 != 0) return;
  RefreshResolvers(nullptr);
  HVLogging::Flush(now_ms);
}

void HVTapDock::PerformAction(uint32_t action) {
  // Bits outside 0x7F00 are ignored; 0x8100, for example, clears the mappings like 0x0100.
  switch (action & HV_DOCK_ACTION_MASK) {
    case HV_DOCK_ACTION_CLEAR_MAPPINGS:
      if (auto* mapping = dynamic_cast<HVTapHubBase*>(Handler(HVDockSlot::kMapping))) {
        mapping->ClearMappings();
      }
      break;
    case HV_DOCK_ACTION_DROP_PROXIES:
      if (HVTapDelegate* hub = Handler(HVDockSlot::kHub))
        hub->OnInnerEvent(HV_DOCK_ACTION_DROP_PROXIES);
      break;
    case HV_DOCK_ACTION_REFRESH_DNS:
      RefreshResolvers(nullptr);
      break;
    default:
      break;  // 0x0400 and anything else: nothing to do
  }
}

std::vector<std::string> hv_dock_resolver_list(const std::string& text,
                                               const std::string& fallbacks) {
  std::vector<std::string> out;
  auto add_pieces = [&out](const std::string& source, bool unique) {
    size_t pos = 0;
    while (pos < source.size()) {
      // Both a comma and a space end a piece, so "a, b" leaves an empty piece between them, which
      // is skipped.
      size_t end = source.find_first_of(", ", pos);
      if (end == std::string::npos) end = source.size();
      if (end > pos) {
        std::string piece = source.substr(pos, end - pos);
        if (!unique || std::find(out.begin(), out.end(), piece) == out.end()) {
          out.push_back(std::move(piece));
        }
      }
      pos = end + 1;
    }
  };
  // Pieces of the text keep their duplicates, and a fallback is added only when it is not already
  // in the list. Text "a, b" with fallbacks "b,c" gives a, b, c.
  add_pieces(text, false);
  add_pieces(fallbacks, true);
  return out;
}

void HVTapDock::RefreshResolvers(const char* extra) {
  if (dns_base_ == nullptr) return;
  auto source = g_system_resolvers.load();
  std::string text = extra != nullptr ? extra : "";
  text += source != nullptr ? source() : HVNetDNS::GetResolves();
  // The text is extra followed by the system's list, so a change in either one reapplies
  // everything.
  if (!resolvers_.empty() && resolvers_ == text) return;  // nothing changed
  // Servers are cleared only when earlier ones were applied; the resume below ends that suspension
  // and is called on the first apply as well.
  if (!resolvers_.empty()) evdns_base_clear_nameservers_and_suspend(dns_base_);
  resolvers_ = text;
  const std::string fallbacks =
      HVSettings::GetString(kHVSettingDockFallbackResolvers, kHVDockFallbackResolversDefault);
  resolver_list_.clear();
  for (const std::string& server : hv_dock_resolver_list(text, fallbacks)) {
    // Only address literals are added; a server the DNS base refuses is left out of
    // resolver_list_.
    if (hv_ip_pton(server.c_str(), nullptr) == 0) continue;
    if (evdns_base_nameserver_ip_add(dns_base_, server.c_str()) == 0) {
      resolver_list_.push_back(server);
    }
  }
  evdns_base_resume(dns_base_);
}
