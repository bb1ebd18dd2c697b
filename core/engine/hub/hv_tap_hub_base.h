#pragma once
// Base of the listener handlers (the hub of the core port and the listener mappings): opens a
// TCP listener on IPv4 with its IPv6 twin, or a local socket, and closes them. Core thread.

#include <event2/listener.h>

#include <cstdint>

#include "core/engine/ctx/hv_tap_delegate.h"

// One listen entry.
struct HV_HUB_LISTENER {
  uint16_t port;         // the port the IPv4 listener got (host order)
  evconnlistener* tcp4;  // IPv4 or local-socket listener, or null
  evconnlistener* tcp6;  // IPv6 listener, or null
};

class HVTapHubBase : public HVTapDelegate {
 public:
  HVTapHubBase();
  ~HVTapHubBase() override;

  // A listener with close-on-free, close-on-exec, address reuse and a backlog of 128; the
  // callback defaults to HVEventHandler::OnListener_AcceptCB. family AF_INET6: `host` as an
  // IPv6 literal, the any-address for "any", "0.0.0.0", "::" and "[::]", else ::1. AF_UNIX: an
  // abstract socket named "_" + port_or_name. Else IPv4: `host` as a literal, the any-address
  // for "any" and "0.0.0.0", else 127.0.0.1. Null on failure.
  static evconnlistener* NewListener(event_base* base, evconnlistener_cb cb, void* arg,
                                     const char* host, int family, const char* port_or_name);
  // Closes the entry's listeners, then (host not null) opens tcp4 on `local` (TCP when null,
  // empty or all digits: the port, 0 for any; else a local socket) and, for TCP and unless
  // v4_only, tcp6 on the same port. True when at least one listener is open.
  static bool Listen(HV_HUB_LISTENER* entry, event_base* base, evconnlistener_cb cb, void* arg,
                     const char* host, bool v4_only, const char* local);
  // Frees both listeners of the entry (null is ignored).
  static void CloseListener(HV_HUB_LISTENER* entry);

  bool OnTapAccept(HV_TAP_CTX* ctx, evutil_socket_t fd, const sockaddr* peer) override;
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
  void OnInnerEvent(short what) override;

  // What the dock asks of its two listener handlers; the hub and the listener mappings
  // override the ones that are theirs, the rest do nothing.
  // Listener mappings: a loopback port that forwards to host:port (any thread; 0 = none).
  virtual uint16_t GetMappingPort(const char* host, uint16_t port, uint16_t local_port);
  // Listener mappings: closes every mapping (core thread).
  virtual void ClearMappings();
  // Hub: an extra listen port on host (null: 127.0.0.1), and its removal (core thread).
  virtual void AddListenPort(uint16_t port, const char* host);
  virtual void RemoveListenPort(uint16_t port);

  HV_HUB_LISTENER listener{};
};
