#pragma once
// The generic event layer: the libevent callbacks of listeners, of both sides of every
// context and of context timers. It does what is the same for every handler (flow control
// between the sides, byte counting, connect bookkeeping, pin checks, orderly TLS shutdown,
// error logging) and raises the owner's HVTapDelegate operations for the rest. Core thread.

#include <event2/bufferevent.h>
#include <event2/util.h>
#include <sys/socket.h>

#include <cstdint>

struct evconnlistener;
struct bufferevent;
struct HV_TAP_CTX;

// The local side's read high-water mark, and the output level above which remote reading
// pauses; the local write callback resumes it at the low mark.
constexpr size_t HV_TAP_APP_READ_HIGH = 65536;
constexpr size_t HV_TAP_APP_OUTPUT_HIGH = 65536;
constexpr size_t HV_TAP_APP_OUTPUT_LOW = 0x3FF0;
// The longest wait of a graceful drop for pending output, in seconds.
constexpr int HV_TAP_GRACEFUL_SECONDS = 30;
// Options of every buffered event of a context. Callbacks run deferred and without the event's
// own lock held: a handler that touches both sides from one side's callback then never holds
// two of these locks at once.
constexpr int HV_TAP_BEV_OPTIONS =
    BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS;
// Error code of a remote certificate that does not match its pin.
constexpr int HV_TAP_ERR_FINGERPRINT = 0x0F0000F0;

class HVEventHandler {
 public:
  // arg: the owning handler (HVTapDelegate*) or null.
  static void OnListener_AcceptCB(evconnlistener* listener, evutil_socket_t fd, sockaddr* addr,
                                  int len, void* arg);
  // arg: the context.
  static void OnApp_ReadCB(bufferevent* bev, void* arg);
  static void OnApp_WriteCB(bufferevent* bev, void* arg);
  static void OnApp_EventCB(bufferevent* bev, short events, void* arg);
  static void OnVpn_ReadCB(bufferevent* bev, void* arg);
  static void OnVpn_WriteCB(bufferevent* bev, void* arg);
  static void OnVpn_EventCB(bufferevent* bev, short events, void* arg);
  static void OnTimerCB(evutil_socket_t fd, short what, void* arg);
  static void OnClose_WriteCB(bufferevent* bev, void* arg);
  // arg: the handler.
  static void OnInner_EventCB(evutil_socket_t fd, short what, void* arg);
  // Answer of HVTapDelegate::AsyncResolve.
  static void OnNameResolvedCB(HV_TAP_CTX* ctx, uint32_t value, const char* host, int error,
                               const sockaddr* addr, int addr_len, const char* ip);
  // Answer of a connector's resolution; value is the side (1 local, 2 remote).
  static void OnConnect_ResolvedCB(HV_TAP_CTX* ctx, uint32_t side, const char* host, int error,
                                   const sockaddr* addr, int addr_len, const char* ip);

  // Sets up the local side for reading and writing with the layer's callbacks.
  static void EnableAppSide(HV_TAP_CTX* ctx);
  // Sets up the remote side for reading and writing with the layer's callbacks (stage 4).
  static void EnableVpnSide(HV_TAP_CTX* ctx);
};
