/*
 * Serves one client connection of the embedded server on the "HTTPD" thread. OnReadable pulls
 * bytes into in_, and Process parses the head and body a piece at a time; Complete turns a
 * finished request into a task for the server's Dispatch, while Refuse answers a bad one directly.
 * Reply and Refuse fill out_, and Flush drains it; once it is empty the connection either waits
 * for the next request or closes. One timer carries the idle, request and write deadlines and also
 * the deferred close, and in_waiting with waiting_pos keep the server's waiting_ list in step with
 * the state.
 */
#include "core/net/hv_httpd_conn.h"

#include <event2/buffer.h>
#include <event2/http.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/net/hv_http_server.h"
#include "core/runtime/hv_log.h"

namespace {

// Upper bound on the bytes taken from the socket per readable event; a larger request arrives over
// several callbacks.
constexpr int kReadPiece = 16384;

// Response headers that the server writes itself from the body it sends.
bool Framing(const std::string& name) {
  // Reply computes these from its own body and connection decision, so caller-set values are
  // dropped; only "Connection: close" is read, as a request to close afterwards.
  return strcasecmp(name.c_str(), "Content-Length") == 0 ||
         strcasecmp(name.c_str(), "Transfer-Encoding") == 0 ||
         strcasecmp(name.c_str(), "Connection") == 0;
}

// A name or value holding CR or LF could start a new header line or end the head early, so such
// text is rejected.
bool Writable(const std::string& text) {
  return text.find_first_of("\r\n") == std::string::npos;
}

// EINTR is treated like would-block: the loop retries on the next readiness instead of closing.
bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

}  // namespace

HVHttpdConn::HVHttpdConn(HVHttpServer* server, uint64_t id, evutil_socket_t fd, std::string peer,
                         uint16_t port)
    : server(server), id(id), peer(std::move(peer)), port(port), fd_(fd) {
  // The socket is read and written directly from the loop's callbacks, so a blocking call would
  // stall every connection.
  evutil_make_socket_nonblocking(fd_);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  in_ = evbuffer_new();
  out_ = evbuffer_new();
  // Both events are persistent; reading_ and write_wait_ record whether each is currently added,
  // so adds and deletes stay paired.
  read_ev_ = event_new(server->evbase, fd_, EV_READ | EV_PERSIST, &HVHttpdConn::OnReadable, this);
  write_ev_ = event_new(server->evbase, fd_, EV_WRITE | EV_PERSIST, &HVHttpdConn::OnWritable, this);
  timer_ = evtimer_new(server->evbase, &HVHttpdConn::OnTimer, this);
}

HVHttpdConn::~HVHttpdConn() {
  for (event* ev : {read_ev_, write_ev_, timer_}) {
    if (ev != nullptr) event_free(ev);
  }
  if (in_ != nullptr) evbuffer_free(in_);
  if (out_ != nullptr) evbuffer_free(out_);
  evutil_closesocket(fd_);
}

void HVHttpdConn::ArmTimer(const timeval* after) {
  evtimer_add(timer_, after);
}

// The stored iterator makes removal constant-time; in_waiting keeps a stale iterator from being
// erased twice.
void HVHttpdConn::LeaveWaiting() {
  if (!in_waiting) return;
  server->waiting_.erase(waiting_pos);
  in_waiting = false;
}

// Clears every piece of parse state, including the chunk decoder, so the next request starts from
// a fresh head.
void HVHttpdConn::ResetRequest() {
  head_ = HV_HTTPD_HEAD();
  line_seen_ = false;
  head_done_ = false;
  head_bytes_ = 0;
  scanned_ = 0;
  chunked_ = HVHttpdChunked();
  body_.clear();
  continue_sent_ = false;
}

void HVHttpdConn::StartWaiting() {
  state = State::kWaiting;
  ResetRequest();
  if (!in_waiting) {
    waiting_pos = server->waiting_.insert(server->waiting_.end(), this);
    in_waiting = true;
  }
  // evtimer_add on a pending timer re-arms it, so the idle deadline replaces whichever deadline
  // was running.
  ArmTimer(server->idle_after_);
  // After end of file the socket is never polled again.
  if (!reading_ && !peer_done_) {
    event_add(read_ev_, nullptr);
    reading_ = true;
  }
  // A request that is there already (pipelined) is read on the next turn of the loop.
  if (evbuffer_get_length(in_) > 0 || peer_done_) event_active(read_ev_, EV_READ, 1);
}

void HVHttpdConn::OnReadable(evutil_socket_t, short, void* arg) {
  auto* conn = static_cast<HVHttpdConn*>(arg);
  // Events already queued for a connection that is closing are ignored.
  if (conn->closing_) return;
  if (!conn->peer_done_) {
    const int n = evbuffer_read(conn->in_, conn->fd_, kReadPiece);
    if (n == 0) {
      // The client sent its last byte; a request it already sent is still answered.
      conn->peer_done_ = true;
      event_del(conn->read_ev_);
      conn->reading_ = false;
    } else if (n < 0 && !WouldBlock(EVUTIL_SOCKET_ERROR())) {
      conn->server->CloseConn(conn);
      return;
    }
  }
  // Input is parsed only while waiting or reading; while busy or writing, bytes of a pipelined
  // request stay in in_.
  const bool reading = conn->state == State::kWaiting || conn->state == State::kReading;
  if (reading) conn->Process();
  if (conn->closing_) return;
  if (conn->peer_done_ && (conn->state == State::kWaiting || conn->state == State::kReading)) {
    conn->server->CloseConn(conn);  // no request will complete any more
    return;
  }
  // While a request is handled, what the client sends next waits, up to a bound.
  if (!reading && conn->reading_ && evbuffer_get_length(conn->in_) >= kHVHttpdMaxHead) {
    // Reading pauses until StartWaiting re-adds the event, so buffered input stays below
    // kHVHttpdMaxHead plus one read piece.
    event_del(conn->read_ev_);
    conn->reading_ = false;
  }
}

void HVHttpdConn::Process() {
  if (state == State::kWaiting) {
    if (evbuffer_get_length(in_) == 0) return;
    // The deadline of the whole request runs from its first byte; more bytes never extend it.
    state = State::kReading;
    ArmTimer(server->request_after_);
  }
  // Once the head is complete, later calls go straight to the body.
  int result = head_done_ ? 0 : ReadHead();
  if (result == 0) result = ReadBody();
  if (result == 1) {
    // The interim 100 goes out once, only after the head asked for it and while body bytes are
    // still missing; Flush then returns early because the state is not kWriting.
    if (head_done_ && head_.expect_continue && !continue_sent_) {
      continue_sent_ = true;
      // 25 is the exact length of the status line plus the blank line.
      evbuffer_add(out_, "HTTP/1.1 100 Continue\r\n\r\n", 25);
      Flush();
    }
  } else if (result != 0) {
    Refuse(result);
  } else {
    Complete();
  }
}

int HVHttpdConn::ReadHead() {
  while (!head_done_) {
    // Search only the bytes not searched before: a head trickled byte by byte stays linear.
    evbuffer_ptr from;
    if (evbuffer_ptr_set(in_, &from, scanned_, EVBUFFER_PTR_SET) != 0) return 1;
    size_t eol_len = 0;
    const evbuffer_ptr eol = evbuffer_search_eol(in_, &from, &eol_len, EVBUFFER_EOL_CRLF);
    if (eol.pos < 0) {
      scanned_ = evbuffer_get_length(in_);
      // The unterminated tail counts toward the limit, so a head with no line end is refused with
      // 431 once its bytes exceed kHVHttpdMaxHead.
      return head_bytes_ + scanned_ > kHVHttpdMaxHead ? 431 : 1;
    }
    const size_t n = static_cast<size_t>(eol.pos);
    head_bytes_ += n + eol_len;
    if (head_bytes_ > kHVHttpdMaxHead) return 431;
    line_.resize(n);
    evbuffer_remove(in_, line_.data(), n);
    evbuffer_drain(in_, eol_len);
    // The search window restarts at the front, because the finished line was removed.
    scanned_ = 0;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    int status = 0;
    if (!line_seen_) {
      if (line_.empty()) continue;  // blank lines before a request are skipped
      line_seen_ = true;
      status = hv_httpd_request_line(line_, head_);
    } else if (line_.empty()) {
      head_done_ = true;
      // The blank line ends the head; hv_httpd_finish_head then checks the head as a whole against
      // the body limit.
      status = hv_httpd_finish_head(head_, kHVHttpdMaxBody);
    } else {
      status = hv_httpd_header_line(line_, head_);
    }
    if (status != 0) return status;
  }
  return 0;
}

int HVHttpdConn::ReadBody() {
  if (head_.chunked) {
    for (;;) {
      evbuffer_iovec vec;
      // Peeks only the first contiguous segment; the loop moves through the following segments as
      // Feed consumes bytes.
      if (evbuffer_peek(in_, -1, nullptr, &vec, 1) < 1 || vec.iov_len == 0) return 1;
      size_t used = 0;
      const int result = chunked_.Feed(static_cast<const char*>(vec.iov_base), vec.iov_len, &used,
                                       body_, kHVHttpdMaxBody);
      evbuffer_drain(in_, used);
      // Feed returns 1 for a finished chunked body, which is 0 (complete) for the caller.
      if (result == 1) return 0;
      if (result != 0) return result;
    }
  }
  // Without a length or chunking the body is empty and the request is complete.
  if (!head_.has_length || body_.size() >= head_.length) return 0;
  // Takes only this request's bytes: length 100, 60 held and 70 buffered gives take 40, leaving 30
  // for the next pipelined request.
  const size_t take =
      std::min(static_cast<size_t>(head_.length - body_.size()), evbuffer_get_length(in_));
  const size_t at = body_.size();
  body_.resize(at + take);
  evbuffer_remove(in_, body_.data() + at, take);
  return body_.size() < head_.length ? 1 : 0;
}

void HVHttpdConn::Complete() {
  LeaveWaiting();
  evtimer_del(timer_);
  state = State::kBusy;
  // head_ and body_ are moved out; ResetRequest returns them to an empty, usable state.
  auto task = std::make_unique<HVHttpdTask>(std::move(head_), std::move(body_), peer, port);
  task->connection = id;
  task->peer_uid = peer_uid;
  ResetRequest();
  if (task->uri.empty()) {
    // Refuse moves the state from kBusy to kWriting, so nothing is dispatched.
    Refuse(400);  // a target libevent could not parse
    return;
  }
  server->Dispatch(this, std::move(task));
}

void HVHttpdConn::Refuse(int status) {
  LeaveWaiting();
  const char* reason = hv_httpd_reason(status);
  char page[192];
  const int n = snprintf(page, sizeof(page),
                         "<html><head><title>%d %s</title></head><body><h1>%s</h1></body></html>\n",
                         status, reason, reason);
  // A refusal always closes, since the rest of the input can no longer be framed.
  evbuffer_add_printf(out_,
                      "HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n",
                      status, reason, n);
  evbuffer_add(out_, page, static_cast<size_t>(n));
  StartWriting(true);
}

void HVHttpdConn::Reply(const HVHttpdTask& task) {
  const int status = task.status;
  bool close_after = !task.keep_alive;
  bool has_type = false;
  std::string head;
  head.reserve(256);
  char line[96];
  snprintf(line, sizeof(line), "HTTP/1.%d %d %s\r\n", task.minor, status, hv_httpd_reason(status));
  head += line;
  for (const auto& [name, value] : task.headers) {
    // A header that would break the reply's framing or split its lines is not written.
    if (name.empty() || !Writable(name) || !Writable(value)) continue;
    if (Framing(name)) {
      if (strcasecmp(name.c_str(), "Connection") == 0 && strcasecmp(value.c_str(), "close") == 0) {
        close_after = true;
      }
      continue;
    }
    has_type = has_type || strcasecmp(name.c_str(), "Content-Type") == 0;
    head.append(name).append(": ").append(value).append("\r\n");
  }
  const size_t length = task.body != nullptr ? evbuffer_get_length(task.body) : 0;
  if (length > 0 && !has_type) head += "Content-Type: text/html; charset=ISO-8859-1\r\n";
  // 1xx, 204 and 304 replies carry no body, so no Content-Length is written for them.
  if (status >= 200 && status != 204 && status != 304) {
    head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  if (close_after || peer_done_) {
    head += "Connection: close\r\n";
  } else if (task.minor == 0) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  evbuffer_add(out_, head.data(), head.size());
  // A HEAD reply states the body's length but sends none of its bytes.
  if (length > 0 && task.method != EVHTTP_REQ_HEAD) evbuffer_add_buffer(out_, task.body);
  StartWriting(close_after);
}

void HVHttpdConn::StartWriting(bool close_after) {
  state = State::kWriting;
  // After the client's end of file the connection closes once the reply is out.
  close_after_ = close_after || peer_done_;
  // A client that does not read its reply is bounded like one that does not send.
  ArmTimer(server->request_after_);
  Flush();
}

void HVHttpdConn::Flush() {
  while (evbuffer_get_length(out_) > 0) {
    const int n = evbuffer_write(out_, fd_);
    if (n > 0) continue;
    if (n < 0 && !WouldBlock(EVUTIL_SOCKET_ERROR())) {
      CloseSoon();
      return;
    }
    // A zero return or a would-block error leaves the rest for write_ev_.
    break;
  }
  if (evbuffer_get_length(out_) > 0) {
    if (!write_wait_) event_add(write_ev_, nullptr);
    write_wait_ = true;
    return;
  }
  if (write_wait_) event_del(write_ev_);
  write_wait_ = false;
  if (state != State::kWriting) return;  // a "100 Continue" went out
  if (close_after_) {
    CloseSoon();
  } else {
    // StartWaiting also picks up a pipelined request already buffered.
    StartWaiting();
  }
}

void HVHttpdConn::OnWritable(evutil_socket_t, short, void* arg) {
  auto* conn = static_cast<HVHttpdConn*>(arg);
  if (!conn->closing_) conn->Flush();
}

void HVHttpdConn::CloseSoon() {
  closing_ = true;
  LeaveWaiting();
  event_del(read_ev_);
  event_del(write_ev_);
  reading_ = false;
  write_wait_ = false;
  // Deleting the object here would free it under a read or write handler that still uses it;
  // activating the timer defers CloseConn to the next turn of the loop.
  event_active(timer_, EV_TIMEOUT, 1);
}

void HVHttpdConn::OnTimer(evutil_socket_t, short, void* arg) {
  auto* conn = static_cast<HVHttpdConn*>(arg);
  // Both an expired deadline and CloseSoon arrive here; closing_ tells them apart, and the state
  // names which deadline ran out.
  if (!conn->closing_) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[httpd] Closed the connection of %s_%d: %s",
               conn->peer.c_str(), conn->port,
               conn->state == State::kWaiting ? "idle time-out" : "request time-out");
  }
  conn->server->CloseConn(conn);
}
