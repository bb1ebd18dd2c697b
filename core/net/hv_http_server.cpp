/*
 * Runs a loopback HTTP server on its own "HTTPD" thread with a libevent base. The primary port and
 * up to 17 extra ports feed accepted sockets to HVHttpdConn records, which live in conns_ and
 * whose waiting ones are queued in waiting_ for eviction. Parsed requests become HVHttpdTask
 * records that a worker pool runs through HandleTask and http_handler. Finished tasks are handed
 * back through control_event and written out by DeliverReplies on the server thread. Run owns the
 * whole lifecycle: it opens, dispatches and tears down, and it schedules a restart when the loop
 * ends unexpectedly.
 */
#include "core/net/hv_http_server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/net/hv_httpd_conn.h"
#include "core/net/hv_httpd_pool.h"
#include "core/net/hv_httpd_wire.h"
#include "core/net/hv_net_socket.h"
#include "core/net/hv_sock_diag.h"
#include "core/runtime/hv_invoke_pool.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_system.h"

namespace {

// Fallback idle and request timeouts, in seconds, used when a setting is missing or out of range.
constexpr double kDefaultTimeout = 30;
constexpr size_t kDefaultConnections = 256;
constexpr size_t kDefaultWorkers = 16;
constexpr size_t kDefaultQueue = 128;
// Descriptors kept free for the rest of the process when the connection cap is worked out.
constexpr size_t kReservedDescriptors = 64;
// Pending-connection backlog passed to each listening socket.
constexpr int kBacklog = 128;

size_t CountSetting(const char* key, size_t fallback, size_t least) {
  const double value = HVSettings::GetNumber(key, static_cast<double>(fallback));
  // Written as a negated comparison so that a NaN setting also falls back to the least value.
  if (!(value >= static_cast<double>(least))) return least;
  // Values above one million are clamped to 1000000.
  return value > 1e6 ? 1000000 : static_cast<size_t>(value);
}

double SecondsSetting(const char* key) {
  const double value = HVSettings::GetNumber(key, kDefaultTimeout);
  // Zero, negative, NaN or very large values fall back to 30 seconds.
  return value > 0 && value < 1e6 ? value : kDefaultTimeout;
}

}  // namespace

// ---- task -------------------------------------------------------------------------------------

HVHttpdTask::HVHttpdTask(HV_HTTPD_HEAD&& head, std::string body_bytes, std::string peer,
                         uint16_t port)
    : method(head.method),
      peer_host(std::move(peer)),
      peer_port(port),
      request_headers(std::move(head.headers)),
      request_body(std::move(body_bytes)),
      minor(head.minor),
      keep_alive(head.keep_alive) {
  // The query list is initialized by hand as an empty tail queue, so the destructor can clear it
  // in every case.
  query.tqh_first = nullptr;
  query.tqh_last = &query.tqh_first;
  body = evbuffer_new();
  // A URI without '?' is kept as is and leaves the query list empty.
  if (head.uri.find('?') == std::string::npos) {
    uri = std::move(head.uri);
    return;
  }
  // The nonconformant flag lets libevent accept URIs that are not strictly valid.
  evhttp_uri* parsed = evhttp_uri_parse_with_flags(head.uri.c_str(), EVHTTP_URI_NONCONFORMANT);
  if (parsed == nullptr) return;
  uri = std::move(head.uri);
  const char* q = evhttp_uri_get_query(parsed);
  if (q != nullptr && evhttp_parse_query_str(q, &query) != 0) {
    // A query that fails to parse leaves the list empty instead of partly filled.
    evhttp_clear_headers(&query);
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV, "%s, evhttp_parse_query_str failed",
               "HVHttpdTask::HVHttpdTask");
  }
  evhttp_uri_free(parsed);
}

HVHttpdTask::~HVHttpdTask() {
  evhttp_clear_headers(&query);
  if (body != nullptr) evbuffer_free(body);
}

void HVHttpdTask::SetHeader(const char* name, const char* value) {
  if (name == nullptr) return;
  // Response headers are kept by exact name; a later SetHeader of the same name overwrites the
  // earlier one, and a null value is stored as "".
  headers[name] = value != nullptr ? value : "";
}

const char* HVHttpdTask::GetRequestHeader(const char* name) const {
  if (name == nullptr) return nullptr;
  // Request header names are compared without case, and the first match is returned.
  for (const auto& [key, value] : request_headers) {
    if (strcasecmp(key.c_str(), name) == 0) return value.c_str();
  }
  return nullptr;
}

std::string hv_httpd_get_param(const evkeyvalq* list, const char* name, const char* fallback) {
  // The const_cast is needed because evhttp_find_header takes a non-const list.
  const char* v = (list != nullptr && name != nullptr)
                      ? evhttp_find_header(const_cast<evkeyvalq*>(list), name)
                      : nullptr;
  if (v != nullptr) return v;
  return fallback != nullptr ? fallback : "";
}

// ---- server -----------------------------------------------------------------------------------

HVHttpServer::HVHttpServer(uint16_t port, uint16_t extra_port_low, uint16_t extra_port_high)
    : HVThread("HTTPD", false),
      port(port),
      extra_port_low(extra_port_low),
      extra_port_high(extra_port_high) {
  // The first callback runs a handler on a worker thread. The second runs when a reply is done and
  // wakes the event loop. event_active from another thread relies on the evthread_use_pthreads
  // call in Run.
  pool_ = std::make_unique<HVHttpdPool>([this](HVHttpdTask* task) { HandleTask(task); },
                                        [this]() {
                                          // A worker's reply is ready: wake the "HTTPD" thread.
                                          event_active(control_event, kControlReply, 0);
                                        });
}

HVHttpServer::~HVHttpServer() {
  // Shutdown joins the thread first; the closes and frees that follow only run on what is left.
  Shutdown();
  CloseAll();
  FreeEvents();
}

void HVHttpServer::Shutdown() {
  {
    HVAutoLock lock(&mutex_);
    // Set under the mutex so that a Run still starting sees it and does not dispatch or schedule a
    // restart.
    destroying_ = true;
  }
  Stop();
  HVThread::Stop();  // waits for Run(), which stops the workers and frees the events
  // The cancel comes after the join, so a restart scheduled by the last Run is also cancelled.
  if (restart_task_ != 0) HVInvokePool::CancelInvoke(restart_task_);
  restart_task_ = 0;
  pool_->Stop();
}

void HVHttpServer::Start() {
  Begin();
}

void HVHttpServer::Stop() {
  HVAutoLock lock(&mutex_);
  if (!running_) return;
  // On the server thread itself the loop is broken directly, because the event could not be
  // handled until the current callback returns.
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
    // Stop does nothing while this is false, which covers the time before the loop is running.
    running_ = false;
  }
  // SIGPIPE is ignored for the whole process, so a write to a closed socket returns an error and
  // does not kill it.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "HVRunLoop:Run() ignore SIGPIPE failed: %s",
               HVSystem::ErrorText(0));
  }
  // Turns on libevent locking, which the cross-thread event_active calls from the worker pool rely
  // on.
  evthread_use_pthreads();
  // Events left over from an earlier run are freed before a new base is made.
  FreeEvents();
  evbase = event_base_new();
  LoadLimits();

  // Open runs only when the base was created. Its result counts only while no destruction has been
  // requested.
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
  // A loop ended by loopbreak or during destruction is a planned stop. Any other end counts as
  // unexpected.
  if ((evbase != nullptr && event_base_got_break(evbase)) || destroying) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[httpd] HTTP Server on port[%d] stoped: %s",
               port.load(), "ondemand");
  } else {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_DEV, "[httpd] HTTP Server on port[%d] stoped: %s",
               port.load(), "*** unexpected ***");
    HVAutoLock lock(&mutex_);
    // A restart is scheduled only if nobody asked to stop the server.
    restart = running_ && !destroying_;
  }
  {
    HVAutoLock lock(&mutex_);
    running_ = false;
  }
  // Handlers still running finish first (they may use the server); their replies are dropped.
  pool_->Stop();
  CloseAll();
  FreeEvents();
  if (restart) {
    // The delayed Start begins the thread again; Shutdown cancels it through restart_task_.
    restart_task_ = HVInvokePool::Invoke([this]() { Start(); }, 500);
  }
}

void HVHttpServer::LoadLimits() {
  idle_timeout_ = SecondsSetting(kHVSettingHttpdIdleTimeout);
  request_timeout_ = SecondsSetting(kHVSettingHttpdRequestTimeout);
  // The cap stays below what the process may open, so that accepting never runs out of
  // descriptors that the rest of the process needs.
  size_t cap = CountSetting(kHVSettingHttpdMaxConnections, kDefaultConnections, 1);
  rlimit limit{};
  // An unlimited descriptor limit leaves the configured cap in place.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const size_t soft = static_cast<size_t>(limit.rlim_cur);
    // The cap keeps 64 descriptors free, or half of the limit when it is small. With a soft limit
    // of 1024 the room is 960 and the cap stays 256; with a limit of 100 the room is 50 and the
    // cap becomes 50.
    const size_t room = soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
    cap = std::min(cap, std::max<size_t>(room, 1));
  }
  max_connections_ = cap;
  // Workers need at least 1 and the queue may be 0.
  pool_->Configure(CountSetting(kHVSettingHttpdWorkers, kDefaultWorkers, 1),
                   CountSetting(kHVSettingHttpdQueue, kDefaultQueue, 0));
}

bool HVHttpServer::Listen(uint16_t at, bool primary) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(at);
  evconnlistener* listener =
      evconnlistener_new_bind(evbase, &HVHttpServer::OnAccept, this,
                              LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
                              kBacklog, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  if (listener == nullptr) return false;
  evconnlistener_set_error_cb(listener, &HVHttpServer::OnAcceptError);
  listeners_.push_back(listener);
  // After the primary bind, port holds the port that was really bound, which covers a requested
  // port of 0.
  if (primary) port = HVNetSocketBase::GetLocalPort(evconnlistener_get_fd(listener));
  return true;
}

bool HVHttpServer::Open() {
  // Without the primary port the server does not start; the extra ports are tried only after it.
  if (!Listen(port.load(), true)) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[httpd] Start HTTPD server failed: %s",
               strerror(errno));
    return false;
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[httpd] Start HTTPD server succeeded: port=%d",
             port.load());
  listening_ = true;

  // control_event has no descriptor; it is fired only through event_active, with kControlReply or
  // kControlClose as its flags.
  control_event = event_new(evbase, -1, EV_PERSIST | EV_READ, &HVHttpServer::OnControlEvent, this);
  // This timer re-enables accepting after a pause taken on an accept error.
  accept_pause_ = evtimer_new(evbase, &HVHttpServer::OnAcceptResume, this);
  // Every connection arms one of two durations: common timeouts keep that cheap.
  auto after = [this](double seconds) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    // The fractional seconds go into microseconds, so 2.5 gives 2 s and 500000 µs.
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    return event_base_init_common_timeout(evbase, &tv);
  };
  idle_after_ = after(idle_timeout_);
  request_after_ = after(request_timeout_);
  // On any failure Run skips the dispatch and frees whatever was created.
  if (idle_after_ == nullptr || request_after_ == nullptr) return false;
  if (control_event == nullptr || accept_pause_ == nullptr) return false;
  event_add(control_event, nullptr);

  if (extra_port_low > 1024 && extra_port_high >= extra_port_low) {
    // Extra ports are used only above 1024, and at most 17 of them are tried: low 2000 with high
    // 2100 gives 2000 to 2016. A failed bind there is logged and skipped.
    const uint32_t last = std::min<uint32_t>(extra_port_high, extra_port_low + 16u);
    for (uint32_t p = extra_port_low; p <= last; ++p) {
      const bool ok = Listen(static_cast<uint16_t>(p), false);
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

void HVHttpServer::OnControlEvent(evutil_socket_t, short what, void* arg) {
  auto* server = static_cast<HVHttpServer*>(arg);
  if (server == nullptr) return;
  // Replies are delivered before a close is handled when both flags arrive together.
  if (what & kControlReply) server->DeliverReplies();
  if (what & kControlClose) server->OnControlClose();
}

// ---- connections ------------------------------------------------------------------------------

void HVHttpServer::OnAccept(evconnlistener*, evutil_socket_t fd, sockaddr* addr, int, void* arg) {
  static_cast<HVHttpServer*>(arg)->Admit(fd, addr);
}

void HVHttpServer::Admit(evutil_socket_t fd, const sockaddr* addr) {
  // At the cap the connection that has waited longest for its request makes room, so that a
  // flood of slow clients cannot keep a real one out.
  if (conns_.size() >= max_connections_ && !Evict()) {
    evutil_closesocket(fd);
    return;
  }
  char text[INET6_ADDRSTRLEN] = "";
  uint16_t peer_port = 0;
  // Only IPv4 peers are named; any other family leaves an empty host and port 0.
  if (addr != nullptr && addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    peer_port = ntohs(in->sin_port);
  }
  auto* conn = new HVHttpdConn(this, ++next_id_, fd, text, peer_port);
  // A record that failed to set up is deleted at once, before it enters conns_.
  if (!conn->Ok()) {
    delete conn;
    return;
  }
  uint32_t uid = 0;
  // The peer's uid is looked up only when lookup_peer_uid is set and the lookup succeeds.
  if (lookup_peer_uid && hv_tcp_peer_uid(fd, &uid)) conn->peer_uid = uid;
  conns_[conn->id] = conn;
  conn->StartWaiting();
}

bool HVHttpServer::Evict() {
  // Only connections still waiting for a request can be evicted. With none, Evict returns false
  // and Admit closes the new socket.
  if (waiting_.empty()) return false;
  HVHttpdConn* oldest = waiting_.front();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
             "[httpd] %zu connections: closed the longest waiting one of %s_%d", conns_.size(),
             oldest->peer.c_str(), oldest->port);
  CloseConn(oldest);
  return true;
}

void HVHttpServer::OnAcceptError(evconnlistener*, void* arg) {
  auto* server = static_cast<HVHttpServer*>(arg);
  const int err = EVUTIL_SOCKET_ERROR();
  HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_DEV, "[httpd] accept() failed: %s; pausing",
             evutil_socket_error_to_string(err));
  // A failing accept (no descriptors left) would fire again at once: pause instead of spinning,
  // and free a descriptor for the next try.
  server->SetListening(false);
  server->Evict();
  // Accepting pauses for 100 ms; OnAcceptResume then enables it again.
  const timeval pause = {0, 100000};
  evtimer_add(server->accept_pause_, &pause);
}

void HVHttpServer::OnAcceptResume(evutil_socket_t, short, void* arg) {
  static_cast<HVHttpServer*>(arg)->SetListening(true);
}

void HVHttpServer::SetListening(bool on) {
  // Repeated calls with the same state leave the listeners alone.
  if (listening_ == on) return;
  listening_ = on;
  for (evconnlistener* listener : listeners_) {
    if (on) {
      evconnlistener_enable(listener);
    } else {
      evconnlistener_disable(listener);
    }
  }
}

void HVHttpServer::CloseConn(HVHttpdConn* conn) {
  // A waiting connection is first unlinked from waiting_ through its stored position, so the queue
  // never keeps a pointer to a deleted record.
  if (conn->in_waiting) waiting_.erase(conn->waiting_pos);
  conns_.erase(conn->id);
  delete conn;
}

void HVHttpServer::CloseAll() {
  while (!conns_.empty()) CloseConn(conns_.begin()->second);
}

void HVHttpServer::Dispatch(HVHttpdConn* conn, std::unique_ptr<HVHttpdTask> task) {
  // A preflight runs no handler: it is answered here. Other requests wait for a worker.
  if (task->method == EVHTTP_REQ_OPTIONS) {
    HandleTask(task.get());
    conn->Reply(*task);
    return;
  }
  // On a successful submit the pool takes the task; DeliverReplies takes ownership back.
  if (pool_->Submit(task.get())) {
    task.release();  // the pool's until the reply comes back
    return;
  }
  // When the pool refuses the task, the request is answered with 503 and "Retry-After: 1". Any
  // headers and body already set are cleared first.
  task->status = 503;
  task->headers.clear();
  task->SetHeader("Retry-After", "1");
  evbuffer_drain(task->body, evbuffer_get_length(task->body));
  conn->Reply(*task);
}

void HVHttpServer::DeliverReplies() {
  for (HVHttpdTask* task : pool_->TakeDone()) {
    std::unique_ptr<HVHttpdTask> owned(task);
    // A reply goes out only if its connection still exists, is busy and is not closing. Otherwise
    // it is dropped, and the unique_ptr frees the task.
    auto it = conns_.find(task->connection);
    if (it != conns_.end() && it->second->state == HVHttpdConn::State::kBusy &&
        !it->second->Closing()) {
      it->second->Reply(*task);
    }
  }
}

// ---- handling ---------------------------------------------------------------------------------

void HVHttpServer::HandleTask(HVHttpdTask* task) {
  // Linux has no SO_NOSIGPIPE: the server ignores SIGPIPE for the process when it starts.
  if (task->method == EVHTTP_REQ_OPTIONS) {
    task->SetHeader("Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, OPTIONS");
    task->SetHeader("Access-Control-Max-Age", "1000");
    task->SetHeader("Access-Control-Allow-Headers",
                    "Content-Type, Authorization, X-Requested-With");
    task->status = 200;
    return;
  }
  // Every non-preflight response allows any origin.
  task->SetHeader("Access-Control-Allow-Origin", "*");
  int status = OnHttpRequest(task, reinterpret_cast<const uint8_t*>(task->request_body.data()),
                             task->request_body.size());
  // A handler result of 0, or a missing handler, becomes 404.
  task->status = status == 0 ? 404 : status;
}

int HVHttpServer::OnHttpRequest(HVHttpdTask* task, const uint8_t* body, size_t length) {
  return http_handler ? http_handler(task, body, length) : 0;
}

// Listeners, the timer and the control event are freed before the base they were created on.
void HVHttpServer::FreeEvents() {
  for (evconnlistener* listener : listeners_) evconnlistener_free(listener);
  listeners_.clear();
  listening_ = false;
  if (accept_pause_ != nullptr) {
    event_free(accept_pause_);
    accept_pause_ = nullptr;
  }
  if (control_event != nullptr) {
    event_free(control_event);
    control_event = nullptr;
  }
  if (evbase != nullptr) {
    event_base_free(evbase);
    evbase = nullptr;
  }
}
