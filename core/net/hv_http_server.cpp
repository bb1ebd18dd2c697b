#include "core/net/hv_http_server.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_invoke_pool.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"

// ---- task -------------------------------------------------------------------------------------

HVHttpdTask::HVHttpdTask(evhttp_request* request) {
  query.tqh_first = nullptr;
  query.tqh_last = &query.tqh_first;
  body = evbuffer_new();
  if (request == nullptr) return;
  method = evhttp_request_get_command(request);
  if (const char* u = evhttp_request_get_uri(request)) uri = u;
  const evhttp_uri* parsed = evhttp_request_get_evhttp_uri(request);
  const char* q = parsed != nullptr ? evhttp_uri_get_query(parsed) : nullptr;
  if (q != nullptr && evhttp_parse_query_str(q, &query) != 0) {
    evhttp_clear_headers(&query);
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV, "%s, evhttp_parse_query_str failed",
               hv_pretty_func_name(__PRETTY_FUNCTION__));
  }
  if (evkeyvalq* in = evhttp_request_get_input_headers(request)) {
    for (evkeyval* kv = in->tqh_first; kv != nullptr; kv = kv->next.tqe_next) {
      request_headers.emplace_back(kv->key, kv->value);
    }
  }
  if (evhttp_connection* conn = evhttp_request_get_connection(request)) {
    char* host = nullptr;
    ev_uint16_t p = 0;
    evhttp_connection_get_peer(conn, &host, &p);
    if (host != nullptr) peer_host = host;
    peer_port = p;
  }
  if (evbuffer* in = evhttp_request_get_input_buffer(request)) {
    size_t n = evbuffer_get_length(in);
    request_body.resize(n);
    if (n > 0) evbuffer_copyout(in, request_body.data(), n);
  }
}

HVHttpdTask::~HVHttpdTask() {
  evhttp_clear_headers(&query);
  if (body != nullptr) evbuffer_free(body);
}

void HVHttpdTask::SetHeader(const char* name, const char* value) {
  if (name == nullptr) return;
  headers[name] = value != nullptr ? value : "";
}

const char* HVHttpdTask::GetRequestHeader(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const auto& [key, value] : request_headers) {
    if (strcasecmp(key.c_str(), name) == 0) return value.c_str();
  }
  return nullptr;
}

std::string hv_httpd_get_param(const evkeyvalq* list, const char* name, const char* fallback) {
  const char* v = (list != nullptr && name != nullptr)
                      ? evhttp_find_header(const_cast<evkeyvalq*>(list), name)
                      : nullptr;
  if (v != nullptr) return v;
  return fallback != nullptr ? fallback : "";
}

// ---- worker -----------------------------------------------------------------------------------

HVHttpdDoer::HVHttpdDoer(HVHttpServer* server, evhttp_request* request)
    : HVThread("httpd-doer", false), HVHttpdTask(request), server(server), request(request) {
  reply_event = event_new(server->evbase, -1, EV_PERSIST | EV_READ,
                          &HVHttpServer::OnControlEvent, this);
}

HVHttpdDoer::~HVHttpdDoer() {
  HVThread::Stop();  // Run() uses the task; it has finished before the reply was sent
  if (reply_event != nullptr) event_free(reply_event);
  if (release_timer != nullptr) event_free(release_timer);
}

void HVHttpdDoer::Run() {
  {
    HVAutoLock lock(&mutex_);
    running_ = true;
  }
  server->HandleTask(this);
  event_active(reply_event, HVHttpServer::kControlReply, 0);
  HVAutoLock lock(&mutex_);
  running_ = false;
}

void HVHttpdDoer::SendReply() {
  if (reply_event != nullptr) {
    event_free(reply_event);
    reply_event = nullptr;
  }
  if (request != nullptr) {
    // Done here, not on the worker: libevent's request belongs to this thread.
    evkeyvalq* out = evhttp_request_get_output_headers(request);
    for (const auto& [name, value] : headers) {
      evhttp_add_header(out, name.c_str(), value.c_str());
    }
    // A request whose client went away is only freed by libevent here.
    evhttp_send_reply(request, status, nullptr, body);
    request = nullptr;
  }
}

// ---- server -----------------------------------------------------------------------------------

HVHttpServer::HVHttpServer(uint16_t port, uint16_t extra_port_low, uint16_t extra_port_high)
    : HVThread("HTTPD", false), port(port), extra_port_low(extra_port_low),
      extra_port_high(extra_port_high) {}

HVHttpServer::~HVHttpServer() {
  {
    HVAutoLock lock(&mutex_);
    destroying_ = true;
  }
  Stop();
  HVThread::Stop();  // waits for Run(), which frees the events and the workers on its way out
  if (restart_task_ != 0) HVInvokePool::CancelInvoke(restart_task_);
  FinishDoers();
  FreeEvents();
}

void HVHttpServer::Start() { Begin(); }

void HVHttpServer::Stop() {
  HVAutoLock lock(&mutex_);
  if (!running_) return;
  if (IsSelf()) {
    OnControlClose();
  } else if (control_event != nullptr) {
    // Under the mutex: Run() clears the flag under it before the event is freed.
    event_active(control_event, kControlClose, 0);
  }
}

void HVHttpServer::Run() {
  {
    HVAutoLock lock(&mutex_);
    running_ = false;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "HVRunLoop:Run() ignore SIGPIPE failed: %s",
               HVSystem::ErrorText(0));
  }
  evthread_use_pthreads();
  FreeEvents();
  evbase = event_base_new();

  bool opened = evbase != nullptr && Open();
  {
    HVAutoLock lock(&mutex_);
    running_ = opened && !destroying_;
    opened = running_;
  }
  if (opened) event_base_dispatch(evbase);

  bool restart = false;
  bool destroying = false;
  {
    HVAutoLock lock(&mutex_);
    destroying = destroying_;
  }
  if ((evbase != nullptr && event_base_got_break(evbase)) || destroying) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[httpd] HTTP Server on port[%d] stoped: %s",
               port.load(), "ondemand");
  } else {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_DEV, "[httpd] HTTP Server on port[%d] stoped: %s",
               port.load(), "*** unexpected ***");
    HVAutoLock lock(&mutex_);
    restart = running_ && !destroying_;
  }
  {
    HVAutoLock lock(&mutex_);
    running_ = false;
  }
  FinishDoers();
  FreeEvents();
  if (restart) {
    restart_task_ = HVInvokePool::Invoke([this]() { Start(); }, 500);
  }
}

bool HVHttpServer::Open() {
  http = evhttp_new(evbase);
  if (http == nullptr) return false;
  evhttp_set_gencb(http, &HVHttpServer::OnRequest, this);
  // libevent refuses OPTIONS (the CORS preflight) and PATCH unless they are allowed.
  // Request heads and bodies from outside are bounded.
  evhttp_set_max_headers_size(http, kMaxHeadersSize);
  evhttp_set_max_body_size(http, kMaxBodySize);
  evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD |
                                       EVHTTP_REQ_PUT | EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS |
                                       EVHTTP_REQ_TRACE | EVHTTP_REQ_PATCH);
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http, "127.0.0.1", port.load());
  if (bound == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[httpd] Start HTTPD server failed: %s",
               strerror(errno));
    return false;
  }
  port = HVNetSocketBase::GetLocalPort(evhttp_bound_socket_get_fd(bound));
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[httpd] Start HTTPD server succeeded: port=%d",
             port.load());

  control_event = event_new(evbase, -1, EV_PERSIST | EV_READ, &HVHttpServer::OnControlEvent, this);
  if (control_event == nullptr) return false;
  event_add(control_event, nullptr);

  if (extra_port_low > 1024 && extra_port_high >= extra_port_low) {
    const uint32_t last = std::min<uint32_t>(extra_port_high, extra_port_low + 16u);
    for (uint32_t p = extra_port_low; p <= last; ++p) {
      const bool ok =
          evhttp_bind_socket_with_handle(http, "127.0.0.1", static_cast<uint16_t>(p)) != nullptr;
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[httpd] Bind port %d on HTTPD server %s %s",
                 static_cast<int>(p), ok ? "succeeded" : "failed: ", ok ? "" : strerror(errno));
    }
  }
  return true;
}

void HVHttpServer::OnControlClose() {
  if (evbase == nullptr) return;
  {
    HVAutoLock lock(&mutex_);
    running_ = false;
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s event_base_loopbreak", "OnControlClose");
  event_base_loopbreak(evbase);
}

void HVHttpServer::OnControlEvent(int fd, short what, void* arg) {
  (void)fd;
  if (arg == nullptr) return;
  if (what & kControlReply) {
    auto* doer = static_cast<HVHttpdDoer*>(arg);
    HVHttpServer* server = doer->server;
    doer->SendReply();
    if (doer->release_timer != nullptr) event_free(doer->release_timer);
    doer->release_timer = evtimer_new(server->evbase, &HVHttpServer::OnReleaseTimer, doer);
    const timeval one_second = {1, 0};
    if (doer->release_timer != nullptr) evtimer_add(doer->release_timer, &one_second);
  } else if (what & kControlDelete) {
    auto* doer = static_cast<HVHttpdDoer*>(arg);
    doer->server->DeleteDoer(doer);
  } else if (what & kControlClose) {
    static_cast<HVHttpServer*>(arg)->OnControlClose();
  }
}

void HVHttpServer::OnReleaseTimer(int fd, short what, void* arg) {
  (void)fd;
  (void)what;
  auto* doer = static_cast<HVHttpdDoer*>(arg);
  doer->server->DeleteDoer(doer);
}

void HVHttpServer::OnRequest(evhttp_request* request, void* arg) {
  auto* server = static_cast<HVHttpServer*>(arg);
  if (server == nullptr || evhttp_request_get_uri(request) == nullptr) {
    evhttp_send_error(request, 500, nullptr);
    return;
  }
  auto* doer = new HVHttpdDoer(server, request);
  if (doer->reply_event == nullptr || doer->body == nullptr) {
    delete doer;
    evhttp_send_error(request, 500, nullptr);
    return;
  }
  event_add(doer->reply_event, nullptr);
  server->doers_.insert(doer);
  doer->Begin();
}

void HVHttpServer::HandleTask(HVHttpdTask* task) {
  // Linux has no SO_NOSIGPIPE: the server ignores SIGPIPE for the process when it starts.
  if (task->method == EVHTTP_REQ_OPTIONS) {
    task->SetHeader("Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, OPTIONS");
    task->SetHeader("Access-Control-Max-Age", "1000");
    task->SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
    task->status = 200;
    return;
  }
  task->SetHeader("Access-Control-Allow-Origin", "*");
  int status = OnHttpRequest(task, reinterpret_cast<const uint8_t*>(task->request_body.data()),
                             task->request_body.size());
  task->status = status == 0 ? 404 : status;
}

int HVHttpServer::OnHttpRequest(HVHttpdTask* task, const uint8_t* body, size_t length) {
  return http_handler ? http_handler(task, body, length) : 0;
}

void HVHttpServer::DeleteDoer(HVHttpdDoer* doer) {
  doers_.erase(doer);
  delete doer;
}

void HVHttpServer::FinishDoers() {
  // Workers still running need the base for their reply event: wait for them, then drop them
  // before the base goes. Their requests die with the evhttp server.
  for (HVHttpdDoer* doer : doers_) {
    doer->HVThread::Stop();
    // A request whose client went away belongs to nobody now; one with a connection goes with it.
    if (doer->request != nullptr && evhttp_request_get_connection(doer->request) == nullptr) {
      evhttp_request_free(doer->request);
    }
    doer->request = nullptr;
    delete doer;
  }
  doers_.clear();
}

void HVHttpServer::FreeEvents() {
  if (control_event != nullptr) {
    event_free(control_event);
    control_event = nullptr;
  }
  if (http != nullptr) {
    evhttp_free(http);
    http = nullptr;
  }
  if (evbase != nullptr) {
    event_base_free(evbase);
    evbase = nullptr;
  }
}
