#include "helper/provider/hvx_inner_post.h"

#include <event2/buffer.h>
#include <event2/http.h>

#include <string>

#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"

struct HVXInnerPost::Call {
  Done done;
  bool fired = false;
  // Set while the request is out: the connection, and the callback's own reference to us.
  evhttp_connection* conn = nullptr;
  std::shared_ptr<Call>* holder = nullptr;
};

namespace {

using Call = HVXInnerPost::Call;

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

}  // namespace

std::unique_ptr<HVXInnerPost> HVXInnerPost::send(int64_t port, const std::string& command,
                                                 const HVJSON& param, Done done) {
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
