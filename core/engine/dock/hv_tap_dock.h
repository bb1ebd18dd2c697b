#pragma once
// The tap dock: the container of everything that lives on the core thread - the context
// table, the name resolver, the listener handlers (the hub of the core port and the listener
// mappings) and every tunnel handler - and its 1-second timer (DNS servers, log flush).
//
// Threads: the core thread opens, closes and destroys the dock and runs every handler, timer,
// action and task. Other threads use only the static entries IsOpened, GetLocalPort,
// PostAction, PostTask, SetTunnelOption, Resolve and CancelResolve; the process-wide holder
// is a shared pointer under a mutex, so they never touch a dock that is being freed, and a
// closed dock accepts no more posts. Anything that waits for the core thread refuses to wait
// on it.

#include <event2/util.h>
#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/ctx/hv_tap_name_resolver.h"

struct event;
struct event_base;
struct evdns_base;

// The handlers of the dock, in the order they are built.
enum class HVDockSlot : uint8_t {
  kHub,         // HVTapHubProxy: the core port and its first-bytes dispatch
  kMapping,     // HVTapHubProxyMapping: loopback listeners that forward to a remote host
  kBypass,      // HVTapTunnelBypass
  kProxy,       // HVTapTunnelProxy
  kNC,          // HVTapTunnelNC: the full tunnel
  kMsg,         // HVTapTunnelMsg: gateway messages
  kHttpd,       // HVTapTunnelHTTPD: the local HTTP handler
  kRelay,       // HVTapTunnelRelay
  kLoad,        // HVTapTunnelLoad: the heartbeat
  kHttpClient,  // HVTapHttpClient
  kLinkPair,    // HVTapLinkPair
  kJRPC,        // HVTapJRPC
  kUDPGateway,  // HVTapUDPGateway: the DNS gateway
  kCount,
};
constexpr size_t kHVDockSlotCount = static_cast<size_t>(HVDockSlot::kCount);

// Dock action codes (only the bits 0x7F00 count).
enum : uint32_t {
  HV_DOCK_ACTION_CLEAR_MAPPINGS = 0x0100,
  HV_DOCK_ACTION_DROP_PROXIES = 0x0200,
  HV_DOCK_ACTION_SMAIL_MAPPING = 0x0400,  // accepted; does nothing
  HV_DOCK_ACTION_REFRESH_DNS = 0x0800,
  HV_DOCK_ACTION_MASK = 0x7F00,
};

// The core port: the hub's listener port while the hub is open, else 0. Written by the hub.
inline std::atomic<uint16_t> g_hv_core_port{0};
// Milliseconds of the dock's last open or timer tick; a coarse clock of the core thread.
inline std::atomic<uint64_t> g_hv_dock_now_ms{0};

// Setting (HVSettings): the resolvers that follow the system's own in the core's DNS base, as
// comma-separated address literals.
inline constexpr const char* kHVSettingDockFallbackResolvers = "dock_fallback_resolvers";
inline constexpr const char* kHVDockFallbackResolversDefault =
    "223.5.5.5,114.114.114.114,4.2.2.2,8.8.8.8,9.9.9.9";

class HVTapDock {
 public:
  // Builds the handler of a slot (null leaves the slot empty).
  using HandlerFactory = std::unique_ptr<HVTapDelegate> (*)();
  using Task = std::function<void()>;

  // --- Core thread.
  // With reuse and a dock: closes and reopens it; else replaces any dock by a new one. Then
  // opens it on the two bases.
  static void Open(event_base* base, evdns_base* dns_base, bool reuse);
  // Closes and deletes the dock, if any.
  static void Destroy();
  // The dock on the core thread (null when none); never use it from another thread.
  static HVTapDock* Instance();

  // --- Any thread.
  // True when a dock exists and is open. With wait (never on the core thread), polls every
  // 20 ms, at most 50 times.
  static bool IsOpened(bool wait);
  // 0 while the dock is closed. With a host and a port: a loopback listener port that forwards
  // to host:port (bound to local_port, 0 = any); else the core port.
  static uint16_t GetLocalPort(const char* host, uint16_t port, uint16_t local_port);
  // Performs a dock action on the core thread: at once on it, else through an event. Nothing
  // when there is no open dock. The data bytes are copied and not read.
  static void PostAction(uint32_t action, const void* data, size_t len);
  // Runs task on the core thread; false when the dock is not open (after waiting with wait).
  // A task still pending when the dock closes is dropped without running.
  static bool PostTask(Task task, bool wait);
  static bool PostTask(void (*task)(void* arg), void* arg, bool wait);
  // Prepares the context of the local peer ipv4:port (through PostTask): two-way TLS and the
  // national-cipher kind as given, a 5-second timer; a connection from that port within the
  // 5 s is accepted into it.
  static void SetTunnelOption(uint32_t ipv4, uint16_t port, bool two_way, bool ssl_smx);
  // The dock's resolver with the dock's base; null / nothing without an open dock.
  static HV_NS_ASYNC_REQUEST* Resolve(const char* host, uint16_t port,
                                      HVTapNameResolver::FN_OnNameResolved callback,
                                      HV_TAP_CTX* ctx, uint32_t value);
  static void CancelResolve(HV_NS_ASYNC_REQUEST* request);
  // Re-arms the heartbeat's timer (any thread; elsewhere than the core thread through a task):
  // for its interval, or soon for an early heartbeat.
  static void RearmHeartbeat(bool soon);
  // Extra listen ports of the hub (not used by the system).
  static void AddListenPort(uint16_t port);
  static void RemoveListenPort(uint16_t port);
  // True on the core thread.
  static bool IsCoreThread();
  // Marks the calling thread as the core thread (the run loop does, once per thread).
  static void MarkCoreThread();
  static void UnmarkCoreThreadForTesting();

  // Replaces the factory of a slot; used by docks built afterwards (tests install their own
  // handlers; the defaults come from hv_tap_dock_handlers.cpp).
  static void SetHandlerFactory(HVDockSlot slot, HandlerFactory factory);
  // Replaces the source of the system's resolver list (null: HVNetDNS::GetResolves).
  static void SetSystemResolversForTesting(std::string (*source)());
  // Replaces the sleep between the polls of IsOpened (null: usleep).
  static void SetSleepForTesting(void (*sleeper)(int mills));

  HVTapDock();
  ~HVTapDock();
  HVTapDock(const HVTapDock&) = delete;
  HVTapDock& operator=(const HVTapDock&) = delete;

  void InnerOpen(event_base* base, evdns_base* dns_base);
  void Close();
  // Applies `extra` and the system's resolvers, then the fallbacks, to the DNS base when the
  // text changed.
  void RefreshResolvers(const char* extra);
  // One timer pass at now_ms: the coarse clock, and every tenth second the resolver refresh
  // and the log flush.
  void OnTimerTick(uint64_t now_ms);
  // Runs one action now.
  void PerformAction(uint32_t action);

  bool Opened() const { return opened_.load(); }
  event_base* Base() const { return base_; }
  evdns_base* DnsBase() const { return dns_base_; }
  HVTapCtxManager& CtxMgr() { return ctxmgr_; }
  HVTapNameResolver& Resolver() { return resolver_; }
  HVTapDelegate* Handler(HVDockSlot slot) { return handlers_[static_cast<size_t>(slot)].get(); }
  template <typename T>
  T* HandlerAs(HVDockSlot slot) {
    return dynamic_cast<T*>(Handler(slot));
  }
  // The resolver text last applied, and the servers it gave.
  const std::string& ResolverText() const { return resolvers_; }
  const std::vector<std::string>& ResolverList() const { return resolver_list_; }

 private:
  struct Posted;
  static void OnTimer(evutil_socket_t fd, short what, void* arg);
  static void OnPosted(evutil_socket_t fd, short what, void* arg);
  // Adds a posted record on the core thread's base under post_mu_; false when closed.
  bool Post(std::unique_ptr<Posted> posted);
  void ArmTimer();

  std::atomic<bool> opened_{false};
  bool inner_opened_ = false;  // InnerOpen ran and Close has not
  event_base* base_ = nullptr;
  evdns_base* dns_base_ = nullptr;
  pthread_t thread_{};
  HVTapCtxManager ctxmgr_;
  event* timer_ = nullptr;
  std::string resolvers_;
  std::vector<std::string> resolver_list_;
  HVTapNameResolver resolver_;
  std::array<std::unique_ptr<HVTapDelegate>, kHVDockSlotCount> handlers_;
  // Posted actions and tasks not yet run; guarded by post_mu_ together with the open state
  // as other threads see it.
  std::mutex post_mu_;
  std::list<std::unique_ptr<Posted>> posted_;
};

// The default handler factories of the slots (hv_tap_dock_handlers.cpp).
void hv_tap_dock_default_factories(std::array<HVTapDock::HandlerFactory, kHVDockSlotCount>& out);

// Turns a resolver text into the list applied to the DNS base: the pieces split at ',' and ' '
// (empty ones skipped), then each fallback not yet present, in order.
std::vector<std::string> hv_dock_resolver_list(const std::string& text,
                                               const std::string& fallbacks);
