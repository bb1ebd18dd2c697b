#pragma once
// The interface of every connection handler of the core. The generic event layer
// (HVEventHandler) raises these operations for the contexts whose `owner` the handler is; a
// handler lives in the tap dock and runs on the core thread only.

#include <event2/util.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct event;
struct event_base;
struct evdns_base;
struct evbuffer;
struct bufferevent;
struct HV_TAP_CTX;
struct HV_NS_ASYNC_REQUEST;
class HVTapCtxManager;

// Buffered-event flags as the handlers receive them (libevent's BEV_EVENT_* values); log texts
// spell them "01RD|02WR|10EF|20ER|80CN".
enum : short {
  HV_TAP_EV_READING = 0x01,
  HV_TAP_EV_WRITING = 0x02,
  HV_TAP_EV_EOF = 0x10,
  HV_TAP_EV_ERROR = 0x20,
  HV_TAP_EV_CONNECTED = 0x80,
};

class HVTapDelegate {
 public:
  HVTapDelegate();
  virtual ~HVTapDelegate();
  HVTapDelegate(const HVTapDelegate&) = delete;
  HVTapDelegate& operator=(const HVTapDelegate&) = delete;

  // Local side: connected (0x80, after reading and writing are enabled), or end of file /
  // error (0x10, 0x20) after the pending input was offered and before the side is dropped.
  virtual void OnTapAppEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events);
  // Input of the local side (also offered again when the remote side drained). True: stop
  // reading the local side until the remote side has drained.
  virtual bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) = 0;
  // Input of the remote side; what the handler removes from `input` counts as downloaded.
  virtual void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) = 0;
  // Remote side events after the layer's own handling; also resolution or connect failures
  // (0x20).
  virtual void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) = 0;
  // A connection accepted by one of the handler's listeners; false drops its context.
  virtual bool OnTapAccept(HV_TAP_CTX* ctx, evutil_socket_t fd, const sockaddr* peer) = 0;
  // Answer of AsyncResolve; addr_len 0 means the name did not resolve.
  virtual void OnTapDnsResolved(HV_TAP_CTX* ctx, const sockaddr* addr, int addr_len, const char* ip,
                                const char* host);
  // The remote certificate does not match its pin (code 0x0F0000F0). True: handled, only the
  // remote side goes; false: the whole context is dropped.
  virtual bool OnTapVpnFailed(HV_TAP_CTX* ctx, int code);
  // The context is being dropped (mode is the one it had); nothing is released yet. Every
  // pointer to the context that the handler keeps must be forgotten here.
  virtual void OnTapDropped(HV_TAP_CTX* ctx, uint8_t mode);
  // The handler's own event fired (what = its result bits), or a caller raised it directly.
  virtual void OnInnerEvent(short what) = 0;
  // Nothing raises it; back_event_id and back_data of the context belong to it.
  virtual void OnTapBackEvent(HV_TAP_CTX* ctx, int event_id);
  // Open: true asks for the inner event.
  virtual bool OnDelegateOpen(HVTapCtxManager* mgr, event_base* base, evdns_base* dns);
  virtual void OnDelegateClose();

  // Keeps the three pointers and calls OnDelegateOpen; on true creates the inner event once.
  // Returns what OnDelegateOpen returned.
  bool Open(HVTapCtxManager* mgr, event_base* base, evdns_base* dns);
  // OnDelegateClose, then frees the inner event.
  void Close();
  // Copies at most 31 characters; null keeps the old name. Returns the name.
  const char* SetName(const char* text);
  const char* Name() const { return name; }
  // Resolves host on the dock's resolver; the answer comes as OnTapDnsResolved of the
  // context's owner on the core thread. The handle is kept in ctx->ns_request (null without a
  // dock).
  HV_NS_ASYNC_REQUEST* AsyncResolve(HV_TAP_CTX* ctx, const char* host, uint16_t port);

  HVTapCtxManager* ctxmgr = nullptr;  // not owned
  event_base* base = nullptr;         // not owned
  evdns_base* dns_base = nullptr;     // not owned
  event* inner_event = nullptr;       // owned
  char name[32] = {};
};

// The tunnels' defaults for the operations every handler must have.
class HVTapTunnelBase : public HVTapDelegate {
 public:
  HVTapTunnelBase();
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
  bool OnTapAccept(HV_TAP_CTX* ctx, evutil_socket_t fd, const sockaddr* peer) override;
  void OnInnerEvent(short what) override;
};
