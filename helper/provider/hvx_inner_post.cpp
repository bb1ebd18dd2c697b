#include "helper/provider/hvx_inner_post.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/http.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"

struct HVXInnerPost::Call {
  Done done;
  bool fired = false;
  // Set while the request is out: the connection, and the callback's own reference to us.
  evhttp_connection* conn = nullptr;
  std::shared_ptr<Call>* holder = nullptr;
  // The check, and the connection's own callbacks that it stands in front of until the
  // connection's first event.
  Check check;
  bufferevent_data_cb read_cb = nullptr;
  bufferevent_data_cb write_cb = nullptr;
  bufferevent_event_cb event_cb = nullptr;
  void* cb_arg = nullptr;
};

namespace {

using Call = HVXInnerPost::Call;
using Check = HVXInnerPost::Check;

// Completes the call once, whichever path gets there first.
void Finish(const std::shared_ptr<Call>& call, const HVJSON& reply) {
  if (call->fired) return;
  call->fired = true;
  if (call->done) call->done(reply);
}

void FinishLater(const std::shared_ptr<Call>& call) {
  std::weak_ptr<Call> weak = call;
  HVDispatch::asyncMain([weak] {
    if (auto c = weak.lock()) Finish(c, nullptr);
  });
}

void OnReply(evhttp_request* req, void* arg) {
  std::unique_ptr<std::shared_ptr<Call>> holder(static_cast<std::shared_ptr<Call>*>(arg));
  const std::shared_ptr<Call> call = *holder;
  // The connection frees itself after this callback.
  call->conn = nullptr;
  call->holder = nullptr;
  // A request without a status never reached an answer: refused, reset or timed out.
  if (req == nullptr || evhttp_request_get_response_code(req) == 0) {
    Finish(call, nullptr);
    return;
  }
  evbuffer* in = evhttp_request_get_input_buffer(req);
  const size_t n = evbuffer_get_length(in);
  std::string body(n, '\0');
  if (n > 0) evbuffer_copyout(in, body.data(), n);
  HVJSON reply;
  std::string error;
  if (!hv_json_parse_text(reply, body, error)) reply = nullptr;
  Finish(call, reply);
}

// The connection's first event (opened, failed or timed out). An opened connection the check
// refuses goes on as one reset at once: the request fails, none of it is written, and the
// connection frees itself as after any failed request (the connection-refused path would not).
void OnFirstEvent(bufferevent* bev, short what, void* arg) {
  auto* call = static_cast<Call*>(arg);
  // The connection's own callbacks take over; the call may be gone once they ran.
  const bufferevent_event_cb event_cb = call->event_cb;
  void* const cb_arg = call->cb_arg;
  const Check check = std::move(call->check);
  bufferevent_setcb(bev, call->read_cb, call->write_cb, event_cb, cb_arg);
  if ((what & BEV_EVENT_CONNECTED) != 0 && check && !check(bufferevent_getfd(bev))) {
    shutdown(bufferevent_getfd(bev), SHUT_RDWR);
    errno = ECONNRESET;
    what = static_cast<short>(BEV_EVENT_ERROR | BEV_EVENT_WRITING);
  }
  if (event_cb != nullptr) event_cb(bev, what, cb_arg);
}

}  // namespace

std::unique_ptr<HVXInnerPost> HVXInnerPost::send(int64_t port, const std::string& command,
                                                 const HVJSON& param, Done done, Check check) {
  auto call = std::make_shared<Call>();
  call->done = std::move(done);
  std::unique_ptr<HVXInnerPost> handle(new HVXInnerPost(call));
  auto queue = std::dynamic_pointer_cast<HVEventMainQueue>(HVDispatch::main());
  evhttp_connection* conn = nullptr;
  if (queue != nullptr && port > 0 && port <= 65535) {
    conn = evhttp_connection_base_new(queue->base(), nullptr, "127.0.0.1",
                                      static_cast<uint16_t>(port));
  }
  if (conn == nullptr) {
    FinishLater(call);
    return handle;
  }
  evhttp_connection_set_timeout(conn, static_cast<int>(HVX_INNER_POST_TIMEOUT.count()));
  evhttp_connection_set_retries(conn, 0);
  evhttp_connection_set_max_body_size(conn, HVX_INNER_POST_MAX_REPLY);
  auto* holder = new std::shared_ptr<Call>(call);
  evhttp_request* req = evhttp_request_new(OnReply, holder);
  evkeyvalq* headers = evhttp_request_get_output_headers(req);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  evhttp_add_header(headers, "Host", host.c_str());
  evhttp_add_header(headers, "Content-Type", "application/json");
  evhttp_add_header(headers, "Connection", "close");
  const std::string body = hv_json_dump(param);
  evbuffer_add(evhttp_request_get_output_buffer(req), body.data(), body.size());
  const std::string uri = "/_inner/control/" + command;
  if (evhttp_make_request(conn, req, EVHTTP_REQ_POST, uri.c_str()) != 0) {
    // The failed call freed the request, having called it back or not; the holder goes with
    // the callback when it ran, else here.
    if (!call->fired) delete holder;
    evhttp_connection_free(conn);
    FinishLater(call);
    return handle;
  }
  call->conn = conn;
  call->holder = holder;
  // The request has started the connect; the check goes in front of its outcome.
  if (check) {
    bufferevent* bev = evhttp_connection_get_bufferevent(conn);
    call->check = std::move(check);
    bufferevent_getcb(bev, &call->read_cb, &call->write_cb, &call->event_cb, &call->cb_arg);
    bufferevent_setcb(bev, call->read_cb, call->write_cb, OnFirstEvent, call.get());
  }
  // The connection frees itself once this one request has ended.
  evhttp_connection_free_on_completion(conn);
  return handle;
}

HVXInnerPost::~HVXInnerPost() {
  if (call_->conn == nullptr) {
    call_->fired = true;
    return;
  }
  // Freeing the connection drops its request without calling it back.
  evhttp_connection_free(call_->conn);
  delete call_->holder;
  call_->conn = nullptr;
  call_->holder = nullptr;
  call_->fired = true;
}
