#pragma once
// A small embedded HTTP/1.1 server for the loopback interface. Its thread "HTTPD" owns a
// private libevent base with the listeners on 127.0.0.1 (a primary port, 0 = chosen by the
// system, plus optional extra ports) and every connection. Complete requests go to a bounded
// pool of "httpd-doer" workers that run the handler; the finished reply goes back to "HTTPD",
// which alone writes to the connections.
//
// Bounds (settings, see below): each connection must complete its next request within the
// request time-out of its first byte, and sits idle at most the idle time-out; trickled bytes
// extend neither. Open connections are capped below the process's descriptor limit; at the cap
// the connection that has waited longest for its request is closed to make room. Requests wait
// for a worker in a bounded queue; a full queue is answered 503.

#include <event2/keyvalq_struct.h>
#include <event2/util.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/hv_thread.h"

struct event;
struct timeval;
struct event_base;
struct evbuffer;
struct evconnlistener;
struct HV_HTTPD_HEAD;
class HVHttpServer;
class HVHttpdPool;
struct HVHttpdConn;

// Settings (HVSettings): time-outs in seconds, counts as numbers.
inline constexpr const char* kHVSettingHttpdIdleTimeout = "httpd_idle_timeout";        // 30
inline constexpr const char* kHVSettingHttpdRequestTimeout = "httpd_request_timeout";  // 30
inline constexpr const char* kHVSettingHttpdMaxConnections = "httpd_max_connections";  // 256
inline constexpr const char* kHVSettingHttpdWorkers = "httpd_workers";                 // 16
inline constexpr const char* kHVSettingHttpdQueue = "httpd_queue";                     // 128

// One request as a handler sees it: copies made on the "HTTPD" thread, so that a worker never
// touches the connection.
class HVHttpdTask {
 public:
  HVHttpdTask() = default;
  // Takes the request's head and body; peer is the client's address text and port. A target
  // whose query libevent cannot parse as a URI leaves uri empty.
  HVHttpdTask(HV_HTTPD_HEAD&& head, std::string body, std::string peer, uint16_t port);
  virtual ~HVHttpdTask();
  HVHttpdTask(const HVHttpdTask&) = delete;
  HVHttpdTask& operator=(const HVHttpdTask&) = delete;

  // Inserts or replaces a response header; a null value is stored as "".
  void SetHeader(const char* name, const char* value);
  // A request header (case-insensitive name), or null.
  const char* GetRequestHeader(const char* name) const;

  int method = 0;         // evhttp_cmd_type of the request
  std::string uri;        // path and query as received
  std::string peer_host;  // the client's address text
  uint16_t peer_port = 0;
  // The uid owning the client's socket when the server looks it up (lookup_peer_uid), else -1.
  int64_t peer_uid = -1;
  evkeyvalq query;                             // decoded query parameters (evhttp_find_header)
  int32_t status = 0;                          // HTTP status of the reply
  std::map<std::string, std::string> headers;  // response headers, by name
  evbuffer* body = nullptr;                    // response body
  std::vector<std::pair<std::string, std::string>> request_headers;
  std::string request_body;  // the request body, contiguous

  uint64_t connection = 0;  // the connection that waits for the reply ("HTTPD" thread only)
  int minor = 1;            // HTTP/1.<minor> of the request
  bool keep_alive = true;   // the connection may carry another request
};

// The value of name in a libevent header list (case-insensitive), or the fallback.
std::string hv_httpd_get_param(const evkeyvalq* list, const char* name, const char* fallback);

class HVHttpServer : public HVThread {
 public:
  // Control codes carried by the user events.
  static constexpr short kControlClose = 256;
  static constexpr short kControlReply = 512;

  HVHttpServer(uint16_t port, uint16_t extra_port_low, uint16_t extra_port_high);
  // The owner calls Stop() first; a running loop is stopped and waited for here as well.
  ~HVHttpServer() override;

  // Starts the "HTTPD" thread; nothing happens while it runs.
  void Start();
  // Asks the running loop to end; returns at once. Nothing happens when it is not running.
  void Stop();
  // Ends the server for good and waits until no handler runs. A derived server whose handler
  // uses its own members calls it first in its destructor; the base destructor calls it too.
  void Shutdown();

  void Run() override;
  virtual int OnHttpRequest(HVHttpdTask* task, const uint8_t* body, size_t length);

  // Runs on a worker: CORS preflight or the handler.
  void HandleTask(HVHttpdTask* task);

  event_base* evbase = nullptr;
  event* control_event = nullptr;
  std::atomic<uint16_t> port;
  uint16_t extra_port_low;
  uint16_t extra_port_high;
  std::function<int(HVHttpdTask*, const uint8_t*, size_t)> http_handler;
  // Set before Start(): each accepted connection's owner is looked up once (socket diagnostics)
  // and handed to its requests as peer_uid, for handlers that serve only some local accounts.
  bool lookup_peer_uid = false;

 private:
  friend struct HVHttpdConn;
  static void OnControlEvent(evutil_socket_t fd, short what, void* arg);
  static void OnAccept(evconnlistener* listener, evutil_socket_t fd, sockaddr* addr, int len,
                       void* arg);
  static void OnAcceptError(evconnlistener* listener, void* arg);
  static void OnAcceptResume(evutil_socket_t fd, short what, void* arg);
  bool Open();
  bool Listen(uint16_t port, bool primary);
  void OnControlClose();
  void FreeEvents();
  void LoadLimits();

  // Connections ("HTTPD" thread only).
  void Admit(evutil_socket_t fd, const sockaddr* addr);
  bool Evict();
  void CloseConn(HVHttpdConn* conn);
  void CloseAll();
  void Dispatch(HVHttpdConn* conn, std::unique_ptr<HVHttpdTask> task);
  void DeliverReplies();
  void SetListening(bool on);

  std::vector<evconnlistener*> listeners_;
  event* accept_pause_ = nullptr;  // re-enables accepting after a failing accept
  std::unique_ptr<HVHttpdPool> pool_;
  std::unordered_map<uint64_t, HVHttpdConn*> conns_;
  std::list<HVHttpdConn*> waiting_;  // connections waiting for a request, longest first
  uint64_t next_id_ = 0;
  bool listening_ = false;
  size_t max_connections_ = 256;
  double idle_timeout_ = 30;
  double request_timeout_ = 30;
  const timeval* idle_after_ = nullptr;  // the two time-outs as common timeouts of the base
  const timeval* request_after_ = nullptr;
  bool destroying_ = false;  // under mutex_
  int restart_task_ = 0;
};
