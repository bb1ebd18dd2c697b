/*
 * Keeps listener mappings from loopback ports to service destinations and carries connections on
 * those ports into the gateway through the tunnel proxy. GetMappingPort asks the session for the
 * service behind a host name. On the core thread it reuses or creates the mapping directly. Any
 * other thread queues a Pending, posts a task whose OnInnerEvent call fills it in, and waits on
 * the condition variable. OnTapAccept maps an accepted socket's local port back to its entry and
 * hands it to the tunnel proxy's ConnectService. The free functions at the end query a
 * destination's service and forward redirects to the hub.
 */
#include "core/engine/hub/hv_tap_hub_mapping.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/engine/ctx/hv_tap_access.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hub/hv_tap_hub_proxy.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_proxy.h"
#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_log.h"

namespace {

constexpr size_t kHostMax = 127;
constexpr const char* kLoopback = "127.0.0.1";

bool SameEndpoint(const HV_PEER_ADDR& a, const HV_PEER_ADDR& b) {
  return a.port == b.port && hv_ip_addr_compare(&a.ip, &b.ip) == 0;
}

// The session must be online and its tunnel flag set; without a session the tunnel counts as
// disabled.
bool TunnelEnabled(HVSession* session) {
  return session != nullptr && session->Online() &&
         (session->Flags() & HV_SESSION_FLAG_TUNNEL) != 0;
}

// The local port of an accepted socket in host order, for IPv4 or IPv6; 0 when getsockname fails.
uint16_t LocalPortOf(evutil_socket_t fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

HVTapHubProxyMapping* DockMapping() {
  HVTapDock* dock = HVTapDock::Instance();
  return dock != nullptr ? dock->HandlerAs<HVTapHubProxyMapping>(HVDockSlot::kMapping) : nullptr;
}

}  // namespace

HVTapHubProxyMapping::HVTapHubProxyMapping() {
  SetName("HVTapHubProxyMapping");
  active_.reserve(kMaxActive);
}

HVTapHubProxyMapping::~HVTapHubProxyMapping() {
  for (Entry& entry : active_) CloseListener(&entry.listen);
}

bool HVTapHubProxyMapping::OnDelegateOpen(HVTapCtxManager*, event_base*, evdns_base*) {
  return true;
}

void HVTapHubProxyMapping::OnDelegateClose() {
  Clear();
}

const HVTapHubProxyMapping::Entry* HVTapHubProxyMapping::Find(const HV_PEER_ADDR& endpoint,
                                                              const char* host) const {
  // active_ is newest first, so the newest match wins. Entries without a listening port are passed
  // over.
  for (const Entry& entry : active_) {
    if (!SameEndpoint(entry.endpoint, endpoint) || entry.listen.port == 0) continue;
    // Two names that a service's name walk maps to one address are two destinations.
    if (host != nullptr && strcasecmp(entry.host.c_str(), host) != 0) continue;
    return &entry;
  }
  return nullptr;
}

uint16_t HVTapHubProxyMapping::FindByAddress(const HV_PEER_ADDR& endpoint, const char* host) const {
  const Entry* entry = Find(endpoint, host);
  return entry != nullptr ? entry->listen.port : 0;
}

uint16_t HVTapHubProxyMapping::GetMappingPort(const char* host, uint16_t port,
                                              uint16_t local_port) {
  HVSession* session = g_hv_session;
  // An empty host, no session, no service or a blocked service all give 0, and no mapping is made
  // for them.
  if (host == nullptr || *host == '\0' || session == nullptr) return 0;
  HV_PEER_ADDR endpoint{};
  const uint32_t svcid = session->QueryServiceIdByHostname(host, port, &endpoint);
  if (svcid == 0 || svcid == HV_SVCID_BLOCKED) return 0;
  // The host is cut to 127 characters before it is stored or compared.
  const std::string name(host, strnlen(host, kHostMax));
  if (HVTapDock::IsCoreThread()) {
    const uint16_t existing = FindByAddress(endpoint, name.c_str());
    return existing != 0 ? existing
                         : CreateMapping(svcid, endpoint, name.c_str(), local_port, kLoopback);
  }
  std::shared_ptr<Pending> request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An equal request that is still queued is shared instead of being queued twice, so both
    // callers wait on the same answer.
    for (const auto& pending : pending_) {
      if (SameEndpoint(pending->endpoint, endpoint) && strcasecmp(pending->host.c_str(), host) == 0)
        request = pending;
    }
    if (request == nullptr) {
      request = std::make_shared<Pending>();
      request->svcid = svcid;
      request->endpoint = endpoint;
      request->host = name;
      request->loopback = kLoopback;
      request->local_port = local_port;
      pending_.push_back(request);
    }
  }
  // The core thread takes the request from the list; a closed dock refuses the task.
  HVTapDock::PostTask(
      [] {
        if (HVTapHubProxyMapping* mapping = DockMapping()) mapping->OnInnerEvent(0);
      },
      false);
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits at most kWaitMs for done. On a time-out the request stays queued and the core thread
  // still creates the mapping, which a later call then finds; this call returns port 0. The
  // shared_ptr keeps the Pending alive whichever side lets go first.
  answered_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return request->done; });
  return request->port;
}

void HVTapHubProxyMapping::OnInnerEvent(short) {
  std::vector<std::shared_ptr<Pending>> work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is taken whole under the lock, so listeners are created without holding it and new
    // requests can queue meanwhile.
    work.swap(pending_);
  }
  for (const auto& request : work) {
    uint16_t port = FindByAddress(request->endpoint, request->host.c_str());
    if (port == 0) {
      port = CreateMapping(request->svcid, request->endpoint, request->host.c_str(),
                           request->local_port, request->loopback.c_str());
    }
    // Each answer is written under the mutex that the waiter's predicate reads; a single notify
    // wakes all waiters once the batch is done.
    std::lock_guard<std::mutex> lock(mutex_);
    request->port = port;
    request->done = true;
  }
  if (!work.empty()) answered_.notify_all();
}

uint16_t HVTapHubProxyMapping::CreateMapping(uint32_t svcid, const HV_PEER_ADDR& endpoint,
                                             const char* host, uint16_t local_port,
                                             const char* loopback) {
  if (loopback == nullptr || *loopback == '\0') loopback = kLoopback;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "Prepare a lisntener mapping: hostname=%s, loopback=%s:%d",
             host != nullptr ? host : "", loopback, int(local_port));
  Entry entry;
  entry.svcid = svcid;
  entry.endpoint = endpoint;
  entry.host.assign(host != nullptr ? host : "", host != nullptr ? strnlen(host, kHostMax) : 0);
  char text[8];
  // Eight bytes hold any port as text, up to "65535".
  std::snprintf(text, sizeof(text), "%u", unsigned(local_port));
  bool listening =
      local_port != 0 && Listen(&entry.listen, base, nullptr, this, loopback, true, text);
  // When the asked port is 0 or cannot be bound, the system picks any free port.
  if (!listening) listening = Listen(&entry.listen, base, nullptr, this, loopback, true, "0");
  if (!listening) return 0;
  // At kMaxActive entries the oldest, at the back, is closed and removed before the new one goes
  // to the front, so the list never holds more than 32.
  if (active_.size() >= kMaxActive) {
    CloseListener(&active_.back().listen);
    active_.pop_back();
  }
  active_.insert(active_.begin(), entry);
  return entry.listen.port;
}

bool HVTapHubProxyMapping::OnTapAccept(HV_TAP_CTX* ctx, evutil_socket_t fd,
                                       const sockaddr* peer) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[%p] is in comming from mapping connection, will be accepted",
             static_cast<void*>(ctx));
  // A mapping carries its client into the intranet as the user: the core port's rule holds.
  if (!hv_tap_accept_allowed(ctx, peer, "a mapping connection")) return false;
  if (!TunnelEnabled(g_hv_session)) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[%p] mapping-incmoning accepts failed: the proxy tunnel is disabled",
               static_cast<void*>(ctx));
    return false;
  }
  const uint16_t port = LocalPortOf(fd);
  const Entry* found = nullptr;
  // The listening port identifies the entry. The search runs to the end, so the last entry with
  // that port is the one used.
  for (const Entry& entry : active_) {
    if (entry.listen.port == port) found = &entry;
  }
  HVTapDock* dock = HVTapDock::Instance();
  auto* proxy = dock != nullptr ? dock->HandlerAs<HVTapTunnelProxy>(HVDockSlot::kProxy) : nullptr;
  if (found == nullptr || proxy == nullptr) return false;
  HVNetSocketBase::SetNoSigPipe(fd);
  return proxy->ConnectService(ctx, found->endpoint, found->svcid, found->host.c_str());
}

void HVTapHubProxyMapping::Clear() {
  for (Entry& entry : active_) CloseListener(&entry.listen);
  active_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  // Queued requests are marked done without a port, so their waiters wake now and get 0.
  for (const auto& request : pending_) request->done = true;
  pending_.clear();
  answered_.notify_all();
}

uint16_t hv_tap_core_port() {
  return g_hv_core_port.load();
}

namespace {

// Unlike the mapping's own check, this one does not test whether the session is online: only the
// core port, the session's existence and the tunnel flag gate the lookup.
uint32_t QueryService(const HV_PEER_ADDR& dst) {
  HVSession* session = g_hv_session;
  if (g_hv_core_port.load() == 0 || session == nullptr ||
      (session->Flags() & HV_SESSION_FLAG_TUNNEL) == 0) {
    return 0;
  }
  return session->QueryServiceIdByAddress(dst);
}

// The IPv4 address is stored as given, in host order.
HV_PEER_ADDR V4(uint32_t ipv4, uint16_t port) {
  HV_PEER_ADDR peer{};
  peer.port = port;
  peer.ip.family = AF_INET;
  peer.ip.addr.ipv4 = ipv4;
  return peer;
}

HV_PEER_ADDR V6(const uint8_t ipv6[16], uint16_t port) {
  HV_PEER_ADDR peer{};
  peer.port = port;
  peer.ip.family = AF_INET6;
  std::memcpy(peer.ip.addr.ipv6, ipv6, 16);
  return peer;
}

// Does nothing when there is no dock or no hub handler.
void Redirect(const HV_PEER_ADDR& src, const HV_PEER_ADDR& dst, uint32_t svcid, const char* host) {
  HVTapDock* dock = HVTapDock::Instance();
  auto* hub = dock != nullptr ? dock->HandlerAs<HVTapHubProxy>(HVDockSlot::kHub) : nullptr;
  if (hub != nullptr) hub->RedirectConnection(src, dst, svcid, host);
}

}  // namespace

uint32_t hv_tap_query_service_v4(uint32_t ipv4, uint16_t port) {
  return QueryService(V4(ipv4, port));
}

uint32_t hv_tap_query_service_v6(const uint8_t ipv6[16], uint16_t port) {
  return QueryService(V6(ipv6, port));
}

void hv_tap_redirect_v4(uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
                        uint32_t svcid, const char* host) {
  Redirect(V4(src, src_port), V4(dst, dst_port), svcid, host);
}

void hv_tap_redirect_v6(const uint8_t src[16], uint16_t src_port, const uint8_t dst[16],
                        uint16_t dst_port, uint32_t svcid, const char* host) {
  Redirect(V6(src, src_port), V6(dst, dst_port), svcid, host);
}
