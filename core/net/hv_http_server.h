#pragma once
// A small embedded HTTP server for the loopback interface. Its thread "HTTPD" owns a private
// libevent base and an evhttp server on 127.0.0.1 (a primary port, 0 = chosen by the system,
// plus optional extra ports). Each request is handled on a worker thread "httpd-doer"; the
// finished reply goes back to "HTTPD", which alone touches libevent's request.

#include <event2/keyvalq_struct.h>
#include <event2/util.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/hv_thread.h"

struct event;
struct event_base;
struct evbuffer;
struct evhttp;
struct evhttp_request;
class HVHttpServer;

// One request as a handler sees it. The worker reads only these copies, never libevent's
// request, which the "HTTPD" thread may drop when the client goes away.
class HVHttpdTask {
 public:
  HVHttpdTask(evhttp_request* request);
  virtual ~HVHttpdTask();
  HVHttpdTask(const HVHttpdTask&) = delete;
  HVHttpdTask& operator=(const HVHttpdTask&) = delete;

  // Inserts or replaces a response header; a null value is stored as "".
  void SetHeader(const char* name, const char* value);
  // A request header (case-insensitive name), or null.
  const char* GetRequestHeader(const char* name) const;

  int method = 0;                  // evhttp_cmd_type of the request
  std::string uri;                 // path and query as received
  std::string peer_host;           // the client's address text
  uint16_t peer_port = 0;
  evkeyvalq query;                 // decoded query parameters (evhttp_find_header)
  int32_t status = 0;              // HTTP status of the reply
  std::map<std::string, std::string> headers;  // response headers, by name
  evbuffer* body = nullptr;        // response body
  std::vector<std::pair<std::string, std::string>> request_headers;
  std::string request_body;        // the request body, contiguous
};

// The value of name in a libevent header list (case-insensitive), or the fallback.
std::string hv_httpd_get_param(const evkeyvalq* list, const char* name, const char* fallback);

// Worker of one request; created, replied and deleted on the "HTTPD" thread.
class HVHttpdDoer : public HVThread, public HVHttpdTask {
 public:
  HVHttpdDoer(HVHttpServer* server, evhttp_request* request);
  ~HVHttpdDoer() override;
  void Run() override;
  // On the "HTTPD" thread: copies the headers out, sends the reply, arms the release timer.
  void SendReply();

  HVHttpServer* server;
  event* reply_event = nullptr;
  event* release_timer = nullptr;
  evhttp_request* request;  // touched only on the "HTTPD" thread
};

class HVHttpServer : public HVThread {
 public:
  // Control codes carried by the user events.
  static constexpr short kControlClose = 256;
  static constexpr short kControlReply = 512;
  static constexpr short kControlDelete = 1024;
  // Larger request heads or bodies are refused by libevent (413 for a body).
  static constexpr ev_ssize_t kMaxHeadersSize = 65536;
  static constexpr ev_ssize_t kMaxBodySize = 16777216;

  HVHttpServer(uint16_t port, uint16_t extra_port_low, uint16_t extra_port_high);
  // The owner calls Stop() first; a running loop is stopped and waited for here as well.
  ~HVHttpServer() override;

  // Starts the "HTTPD" thread; nothing happens while it runs.
  void Start();
  // Asks the running loop to end; returns at once. Nothing happens when it is not running.
  void Stop();

  void Run() override;
  virtual int OnHttpRequest(HVHttpdTask* task, const uint8_t* body, size_t length);

  // Runs on the worker thread: CORS preflight or the handler.
  void HandleTask(HVHttpdTask* task);
  // The user events' callback (server: close; worker: reply ready, delete now).
  static void OnControlEvent(int fd, short what, void* arg);

  event_base* evbase = nullptr;
  evhttp* http = nullptr;
  event* control_event = nullptr;
  std::atomic<uint16_t> port;
  uint16_t extra_port_low;
  uint16_t extra_port_high;
  std::function<int(HVHttpdTask*, const uint8_t*, size_t)> http_handler;

 private:
  static void OnRequest(evhttp_request* request, void* arg);
  static void OnReleaseTimer(int fd, short what, void* arg);
  bool Open();
  void OnControlClose();
  void FreeEvents();
  void DeleteDoer(HVHttpdDoer* doer);
  void FinishDoers();

  std::set<HVHttpdDoer*> doers_;  // live workers; "HTTPD" thread only
  bool destroying_ = false;       // under mutex_
  int restart_task_ = 0;
};
