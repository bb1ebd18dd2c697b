/*
 * Opens and closes the hub's listening sockets through libevent. NewListener turns a host string
 * and a port or name into an IPv4, IPv6 or abstract local address and binds it. Listen pairs an
 * IPv4 (or local) listener with an IPv6 twin on the same bound port. Each TCP listener NewListener
 * opens is reported to hv_tap_note_listen_port with true, and each one CloseListener frees is
 * reported with false, so the set of known core ports follows the open sockets. Listen calls
 * CloseListener first, so an entry can be reopened in place. The remaining overrides are inert
 * defaults for handlers that do not replace them.
 */
#include "core/engine/hub/hv_tap_hub_base.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_access.h"
#include "core/engine/ctx/hv_tap_port_guard.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_system.h"

namespace {

// Close-on-free makes evconnlistener_free close the socket as well; address reuse is removed again
// for local sockets in NewListener.
constexpr unsigned kListenerFlags =
    LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC | LEV_OPT_REUSEABLE;
constexpr int kBacklog = 128;

bool IsAny(const char* host, bool v6) {
  if (host == nullptr) return false;
  if (strcasecmp(host, "any") == 0 || strcmp(host, "0.0.0.0") == 0) return true;
  return v6 && (strcmp(host, "::") == 0 || strcmp(host, "[::]") == 0);
}

// A null or empty text counts as digits, so Listen treats a missing local name as TCP on port 0,
// which lets the kernel pick any free port.
bool IsDigits(const char* text) {
  if (text == nullptr || *text == '\0') return true;
  return hv_str_is_digits(text);
}

// The IPv6 counterpart of an IPv4 listen host.
const char* Ipv6Twin(const char* host) {
  if (host == nullptr || *host == '\0' || strcmp(host, "127.0.0.1") == 0) return "::1";
  if (strcmp(host, "0.0.0.0") == 0) return "::";
  return host;
}

// Reads the port back from the socket, so a request for port 0 yields the one the kernel chose;
// returns 0 on failure and for local sockets, which have no port.
uint16_t BoundPort(evconnlistener* listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return 0;
}

}  // namespace

HVTapHubBase::HVTapHubBase() {
  SetName("HVTapHubBase");
}

HVTapHubBase::~HVTapHubBase() {
  CloseListener(&listener);
}

evconnlistener* HVTapHubBase::NewListener(event_base* base, evconnlistener_cb cb, void* arg,
                                          const char* host, int family, const char* port_or_name) {
  if (cb == nullptr) cb = HVEventHandler::OnListener_AcceptCB;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port =
        htons(static_cast<uint16_t>(atoi(port_or_name != nullptr ? port_or_name : "0")));
    // A host that is not a valid literal, including a name such as "localhost", falls back to
    // loopback and never to the wildcard.
    if (IsAny(host, true)) {
      s6->sin6_addr = in6addr_any;
    } else if (host == nullptr || inet_pton(AF_INET6, host, &s6->sin6_addr) != 1) {
      s6->sin6_addr = in6addr_loopback;
    }
    len = sizeof(sockaddr_in6);
  } else if (family == AF_UNIX) {
    // An abstract socket: the name starts with a zero byte and lives in no folder.
    auto* su = reinterpret_cast<sockaddr_un*>(&ss);
    su->sun_family = AF_UNIX;
    // Example: port_or_name "hub" gives sun_path "_hub" and name_len 4. The leading '_' is then
    // overwritten with '\0', and len counts only those 4 bytes, so no trailing zeros become part
    // of the abstract name.
    snprintf(su->sun_path, sizeof(su->sun_path), "_%s",
             port_or_name != nullptr ? port_or_name : "");
    const size_t name_len = strlen(su->sun_path);
    su->sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_len);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(atoi(port_or_name != nullptr ? port_or_name : "0")));
    if (IsAny(host, false)) {
      s4->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (host == nullptr || inet_pton(AF_INET, host, &s4->sin_addr) != 1) {
      s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    len = sizeof(sockaddr_in);
  }
  unsigned flags = kListenerFlags;
  if (family == AF_UNIX) flags &= ~unsigned(LEV_OPT_REUSEABLE);
  // The IPv6 twin of an IPv4 listener takes the same port: it must not claim IPv4 as well.
  if (family == AF_INET6) flags |= LEV_OPT_BIND_IPV6ONLY;
  evconnlistener* listener = evconnlistener_new_bind(
      base, cb, arg, flags, kBacklog, reinterpret_cast<sockaddr*>(&ss), static_cast<int>(len));
  if (listener != nullptr) hv_tap_port_listener_guard(listener);
  // The connectors must know every port of ours, so that nothing makes the core call itself.
  if (listener != nullptr && family != AF_UNIX) hv_tap_note_listen_port(BoundPort(listener), true);
  return listener;
}

bool HVTapHubBase::Listen(HV_HUB_LISTENER* entry, event_base* base, evconnlistener_cb cb, void* arg,
                          const char* host, bool v4_only, const char* local) {
  if (entry == nullptr) return false;
  // Closing first keeps a reopened entry from leaking its previous listeners; a null host then
  // leaves the entry empty and returns false.
  CloseListener(entry);
  if (host == nullptr) return false;
  const bool tcp = IsDigits(local);
  const char* port_text = local != nullptr && *local != '\0' ? local : "0";
  entry->tcp4 = NewListener(base, cb, arg, host, tcp ? AF_INET : AF_UNIX, port_text);
  if (entry->tcp4 == nullptr) {
    HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS, "[hub] Listening tcpv4 on '%s' failed: %s", host,
               HVSystem::ErrorText(0));
  } else if (!tcp) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[hub] Listening on local: %s", local);
  } else {
    // The IPv6 twin gets the bound port, not port_text, so with port "0" both families end up on
    // the same kernel-chosen port.
    entry->port = BoundPort(entry->tcp4);
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[hub] Listening tcpv4 succeeded: %s:%d", host,
               int(entry->port));
    if (!v4_only) {
      // Eight bytes hold the longest port, "65535", plus its terminator.
      char port6[8];
      snprintf(port6, sizeof(port6), "%u", unsigned(entry->port));
      const char* host6 = Ipv6Twin(host);
      entry->tcp6 = NewListener(base, cb, arg, host6, AF_INET6, port6);
      if (entry->tcp6 != nullptr) {
        HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[hub] Listening tcpv6 succeeded: [%s]:%d", host6,
                   int(entry->port));
      } else {
        HVLogPrint(HV_LOG_ERROR, HV_LOG_TAG_OPS, "[hub] Listening tcpv6 on '%s' failed, errmsg=%s",
                   host6, HVSystem::ErrorText(0));
      }
    }
  }
  // A failed IPv6 twin does not fail the call; the IPv4 listener alone is enough. A failed IPv4
  // listener means no twin is tried.
  return entry->tcp4 != nullptr || entry->tcp6 != nullptr;
}

void HVTapHubBase::CloseListener(HV_HUB_LISTENER* entry) {
  if (entry == nullptr) return;
  for (evconnlistener** slot : {&entry->tcp4, &entry->tcp6}) {
    if (*slot == nullptr) continue;
    // The port is read while the listener still owns its socket; after evconnlistener_free there
    // would be nothing for BoundPort to query.
    hv_tap_note_listen_port(BoundPort(*slot), false);
    evconnlistener_disable(*slot);
    evconnlistener_free(*slot);
    *slot = nullptr;
  }
}

// Defaults for handlers that override nothing: accept returns true and app reads return false. The
// rest do nothing, and GetMappingPort reports 0, which means no mapping.
bool HVTapHubBase::OnTapAccept(HV_TAP_CTX*, evutil_socket_t, const sockaddr*) {
  return true;
}
bool HVTapHubBase::OnTapAppRead(HV_TAP_CTX*, evbuffer*, size_t) {
  return false;
}
void HVTapHubBase::OnTapVpnRead(HV_TAP_CTX*, evbuffer*, size_t) {}
void HVTapHubBase::OnTapVpnEvent(HV_TAP_CTX*, bufferevent*, short) {}
void HVTapHubBase::OnInnerEvent(short) {}
uint16_t HVTapHubBase::GetMappingPort(const char*, uint16_t, uint16_t) {
  return 0;
}
void HVTapHubBase::ClearMappings() {}
void HVTapHubBase::AddListenPort(uint16_t, const char*) {}
void HVTapHubBase::RemoveListenPort(uint16_t) {}
