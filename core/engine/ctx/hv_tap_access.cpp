/*
 * Tells which local peers may use the core's accepted connections, and recognises the core's own
 * outgoing connections and listeners. The peer check caches a verdict per context, decided by the
 * uid that owns the peer's socket. A process-wide list, kept under one mutex, pairs each noted
 * descriptor with its local endpoint. An accepted peer whose address and port match a live entry
 * is the core connecting to itself. Listen ports are counted as listeners open and close, so an
 * address can be matched against the core's own listeners.
 */
#include "core/engine/ctx/hv_tap_access.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/net/hv_net_addr.h"
#include "core/net/hv_sock_diag.h"
#include "core/runtime/hv_log.h"

namespace {

// An address and port, IPv4-mapped IPv6 addresses taken as IPv4, so that every spelling of one
// endpoint compares equal.
struct Endpoint {
  int family = 0;
  uint8_t addr[16] = {};
  uint16_t port = 0;
  bool operator==(const Endpoint& o) const {
    return family == o.family && port == o.port &&
           std::memcmp(addr, o.addr, family == AF_INET ? 4 : 16) == 0;
  }
};

bool ToEndpoint(const sockaddr* sa, Endpoint* out) {
  if (sa == nullptr) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (sa->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    out->family = AF_INET;
    std::memcpy(out->addr, &s4->sin_addr, 4);
    out->port = ntohs(s4->sin_port);
    return true;
  }
  if (sa->sa_family != AF_INET6) return false;
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  out->port = ntohs(s6->sin6_port);
  if (std::memcmp(s6->sin6_addr.s6_addr, kMapped, 12) == 0) {
    out->family = AF_INET;
    std::memcpy(out->addr, s6->sin6_addr.s6_addr + 12, 4);
  } else {
    out->family = AF_INET6;
    std::memcpy(out->addr, s6->sin6_addr.s6_addr, 16);
  }
  return true;
}

bool LocalEndpoint(int fd, Endpoint* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ToEndpoint(reinterpret_cast<const sockaddr*>(&ss), out);
}

bool RemoteEndpoint(int fd, Endpoint* out) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ToEndpoint(reinterpret_cast<const sockaddr*>(&ss), out);
}

struct OwnConnection {
  int fd;
  Endpoint local;
};

// Entries are not removed when their socket closes: a look-up checks that the descriptor still
// has that endpoint, and the list is swept whenever it grows past a bound.
constexpr size_t kSweepAt = 64;
std::mutex g_mu;
std::vector<OwnConnection> g_own;
std::map<uint16_t, int> g_listen_ports;  // port -> open listeners on it

// A closed descriptor's number may be reused by another socket. The entry counts only while
// getsockname on it still returns the noted endpoint.
bool StillOwn(const OwnConnection& c) {
  Endpoint now;
  return LocalEndpoint(c.fd, &now) && now == c.local;
}

bool IsLoopbackOrAny(const Endpoint& e) {
  if (e.family == AF_INET)
    return e.addr[0] == 127 || (e.addr[0] | e.addr[1] | e.addr[2] | e.addr[3]) == 0;
  static const uint8_t kAny[16] = {};
  static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(e.addr, kAny, 16) == 0 || std::memcmp(e.addr, kOne, 16) == 0;
}

// The port is copied from e so that only the address decides the match. False also when the
// interface list cannot be read.
bool IsInterfaceAddress(const Endpoint& e) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    Endpoint own;
    if (it->ifa_addr == nullptr || !ToEndpoint(it->ifa_addr, &own)) continue;
    own.port = e.port;
    found = own == e;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

// Both verdicts are cached in peer_check, so only the first call asks for the uid and logs a
// refusal. The peer passes when it runs under this process's effective uid or root. An unreadable
// owner is refused.
bool hv_tap_ctx_peer_allowed(HV_TAP_CTX* ctx, const char* what) {
  if (ctx == nullptr) return false;
  if (ctx->peer_check == HV_TAP_PEER_ALLOWED) return true;
  if (ctx->peer_check == HV_TAP_PEER_REFUSED) return false;
  // A TLS filter reports the socket below it.
  const int fd = ctx->app_bev != nullptr ? static_cast<int>(bufferevent_getfd(ctx->app_bev)) : -1;
  uint32_t uid = 0;
  const bool known = hv_tcp_peer_uid(fd, &uid);
  const uint32_t own = geteuid();
  if (known && (uid == own || uid == 0)) {
    ctx->peer_check = HV_TAP_PEER_ALLOWED;
    return true;
  }
  ctx->peer_check = HV_TAP_PEER_REFUSED;
  if (known) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[hub][%p] Refused %s from a socket of uid %u: only uid %u and root may use it",
               static_cast<void*>(ctx), what != nullptr ? what : "", uid, own);
  } else {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[hub][%p] Refused %s: the owner of the peer's socket is unknown",
               static_cast<void*>(ctx), what != nullptr ? what : "");
  }
  return false;
}

// The own-connection test runs first because the core's own connection would pass the uid check.
bool hv_tap_accept_allowed(HV_TAP_CTX* ctx, const sockaddr* peer, const char* what) {
  const int fd = ctx != nullptr && ctx->app_bev != nullptr
                     ? static_cast<int>(bufferevent_getfd(ctx->app_bev))
                     : -1;
  if (hv_tap_is_own_connection(peer, fd)) {
    char text[64] = "";
    hv_sockaddr_ntop(peer, text, sizeof(text), true);
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[hub][%p] Refused %s from %s: a connection that the core opened itself",
               static_cast<void*>(ctx), what != nullptr ? what : "", text);
    return false;
  }
  return hv_tap_ctx_peer_allowed(ctx, what);
}

void hv_tap_note_own_connection(int fd) {
  OwnConnection entry{fd, {}};
  if (!LocalEndpoint(fd, &entry.local)) return;
  std::lock_guard<std::mutex> lock(g_mu);
  // Stale entries are swept only once the list holds 64 of them, which bounds its growth without a
  // check on every call.
  if (g_own.size() >= kSweepAt) {
    std::erase_if(g_own, [](const OwnConnection& c) { return !StillOwn(c); });
  }
  // A descriptor is noted once: its newest connection replaces what it held before.
  std::erase_if(g_own, [fd](const OwnConnection& c) { return c.fd == fd; });
  g_own.push_back(entry);
}

// The erase_if both searches and prunes: matching entries whose descriptor no longer holds that
// endpoint are removed. The accepted socket's local endpoint is read once, at the first live
// match. If it cannot be read, any live match counts as the core's own.
bool hv_tap_is_own_connection(const sockaddr* peer, int accepted_fd) {
  Endpoint e;
  if (!ToEndpoint(peer, &e)) return false;
  std::lock_guard<std::mutex> lock(g_mu);
  bool found = false;
  bool asked = false;
  bool known_to = false;
  Endpoint to;
  std::erase_if(g_own, [&](const OwnConnection& c) {
    if (!(c.local == e)) return false;
    if (!StillOwn(c)) return true;
    // Ours only when it goes where the peer came to (the accepted socket's own endpoint, asked
    // only now: most peers match nothing); a connection still under way has reached no
    // listener of ours yet.
    if (!asked) {
      asked = true;
      known_to = LocalEndpoint(accepted_fd, &to);
    }
    Endpoint remote;
    if (!known_to || (RemoteEndpoint(c.fd, &remote) && remote == to)) found = true;
    return false;
  });
  return found;
}

// Listeners are counted, so a port shared by two listeners stays known until both close. Port 0 is
// ignored.
void hv_tap_note_listen_port(uint16_t port, bool open) {
  if (port == 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  if (open) {
    ++g_listen_ports[port];
  } else if (auto it = g_listen_ports.find(port); it != g_listen_ports.end() && --it->second <= 0) {
    g_listen_ports.erase(it);
  }
}

// The mutex is released before the interface list is read, so getifaddrs never runs under the
// lock.
bool hv_tap_is_core_listener(const sockaddr* addr) {
  Endpoint e;
  if (!ToEndpoint(addr, &e)) return false;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_listen_ports.count(e.port) == 0) return false;
  }
  return IsLoopbackOrAny(e) || IsInterfaceAddress(e);
}
