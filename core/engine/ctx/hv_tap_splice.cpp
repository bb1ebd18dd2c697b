#include "core/engine/ctx/hv_tap_splice.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/engine/ctx/hv_event_handler.h"
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/ctx/hv_tap_splice_pipes.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"

namespace {

// Bytes one direction moves per wake-up before the loop serves the other connections.
constexpr size_t kTurnBytes = 16 * HV_TAP_SPLICE_PIPE_BYTES;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Core thread only: reads of a pipe's bytes back into a buffer that are made to fail (tests).
int g_failing_returns = 0;
// Core thread only: writes into a pipe at an urgent mark that are made to fail (tests).
int g_failing_urgent_writes = 0;

}  // namespace

struct HVTapSplice;

namespace {

// One direction: bytes read from `from` wait in the pipe for `to`.
struct Flow {
  HVTapSplice* owner = nullptr;
  bufferevent* from = nullptr;
  bufferevent* to = nullptr;
  int from_fd = -1;
  int to_fd = -1;
  HVTapSplicePipe pipe;
  size_t held = 0;            // bytes in the pipe
  int lost = 0;               // the error that lost bytes taken from `from` (a gap)
  uint64_t* count = nullptr;  // the context's counter of this direction
  event* readable = nullptr;
  event* writable = nullptr;
};

}  // namespace

struct HVTapSplice {
  HV_TAP_CTX* ctx = nullptr;
  Flow up;    // local side to remote side
  Flow down;  // remote side to local side
};

namespace {

bool PlainSocket(bufferevent* bev) {
  return bev != nullptr && bufferevent_getfd(bev) >= 0 &&
         bufferevent_get_underlying(bev) == nullptr && bufferevent_openssl_get_ssl(bev) == nullptr;
}

void FreeEvents(Flow* flow) {
  if (flow->readable != nullptr) event_free(flow->readable);
  if (flow->writable != nullptr) event_free(flow->writable);
  flow->readable = flow->writable = nullptr;
}

// Appends what the pipe holds to the output it was going to; 0, or the error that kept some of
// it in the pipe or lost bytes before it (the stream would go on with a gap).
int ReturnHeld(Flow* flow) {
  evbuffer* out = bufferevent_get_output(flow->to);
  int error = flow->lost;
  if (error == 0 && flow->held > 0 && g_failing_returns > 0) {
    --g_failing_returns;
    error = EIO;
  }
  while (error == 0 && flow->held > 0) {
    const int got = evbuffer_read(out, flow->pipe.out, int(flow->held));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) error = got < 0 && errno != 0 ? errno : EIO;  // empty: the bytes are lost
    if (got > 0) flow->held -= size_t(got);
  }
  hv_tap_splice_give_pipe(&flow->pipe, error == 0);
  flow->held = 0;
  return error;
}

// Writes what the destination's own output held when the relay began (the proxy's reply, bytes
// read before). True once it is empty; false when the socket is full or failed (`*error`).
bool FlushQueued(Flow* flow, int* error) {
  evbuffer* out = bufferevent_get_output(flow->to);
  if (evbuffer_get_length(out) == 0) return true;
  // The buffered event keeps the output's start closed to others; it opens it the same way.
  evbuffer_unfreeze(out, 1);
  const int wrote = evbuffer_write(out, flow->to_fd);
  const int err = errno;
  evbuffer_freeze(out, 1);
  if (wrote < 0 && err != EAGAIN && err != EINTR) *error = err;
  return evbuffer_get_length(out) == 0;
}

enum class Step { kWait, kEnd, kFailed };

// True when the socket's next byte is urgent data: splice(2) stops in front of it and answers
// EAGAIN, and the socket is no longer readable for poll while that byte is all it holds.
bool AtUrgentMark(int fd) {
  int mark = 0;
  return ioctl(fd, SIOCATMARK, &mark) == 0 && mark != 0;
}

// Steps over the urgent byte at the source's mark as a buffered read does: recv(2) at the mark
// skips it and takes what follows, which goes into the (empty) pipe ahead of anything spliced
// after it. A read no larger than PIPE_BUF always fits an empty pipe whole.
Step StepOverUrgent(Flow* flow, size_t* moved, int* error) {
  char buf[PIPE_BUF];
  ssize_t n;
  do {
    n = recv(flow->from_fd, buf, sizeof(buf), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return Step::kEnd;
  if (n < 0) {
    if (errno == EAGAIN) return Step::kWait;  // the urgent byte was all there was
    *error = errno;
    return Step::kEnd;
  }
  ssize_t put = -1;
  if (g_failing_urgent_writes > 0) {
    --g_failing_urgent_writes;
    errno = ENOMEM;
  } else {
    do {
      put = write(flow->pipe.in, buf, size_t(n));
    } while (put < 0 && errno == EINTR);
  }
  if (put != n) {
    // What recv took is gone (and a part may sit in the pipe): the stream can only be reset.
    *error = put < 0 ? errno : EIO;
    flow->lost = *error;
    return Step::kFailed;
  }
  flow->held = size_t(n);
  *flow->count += uint64_t(n);
  *moved += size_t(n);
  return Step::kWait;
}

// Moves bytes of one direction until its source is empty, its destination full, or its share of
// this turn is used. Read and write readiness are watched as the next step needs.
Step Pump(Flow* flow, int* error) {
  size_t moved = 0;
  while (moved < kTurnBytes) {
    if (!FlushQueued(flow, error)) break;
    while (flow->held > 0) {
      const ssize_t n =
          splice(flow->pipe.out, nullptr, flow->to_fd, nullptr, flow->held, kSpliceFlags);
      if (n > 0) {
        flow->held -= size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) *error = errno;
      break;
    }
    if (*error != 0) return Step::kFailed;
    if (flow->held > 0) break;
    const ssize_t n = splice(flow->from_fd, nullptr, flow->pipe.in, nullptr,
                             HV_TAP_SPLICE_PIPE_BYTES, kSpliceFlags);
    if (n > 0) {
      flow->held = size_t(n);
      *flow->count += uint64_t(n);
      moved += size_t(n);
      continue;
    }
    if (n == 0) return Step::kEnd;
    const int err = errno;  // before any other call can change it
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      *error = err;
      return Step::kEnd;
    }
    // Woken for a read that finds nothing: the reason may be an urgent byte, which the stream
    // steps over where it is and goes on through the pipes.
    if (moved > 0 || !AtUrgentMark(flow->from_fd)) return Step::kWait;
    const Step step = StepOverUrgent(flow, &moved, error);
    if (step != Step::kWait) return step;
    if (flow->held == 0) break;
  }
  if (*error != 0) return Step::kFailed;
  // A full destination is waited for, not more bytes, so that a reader that stops holds back
  // the writer at the size of one pipe. A used share simply waits for the next turn.
  const bool full = flow->held > 0 || evbuffer_get_length(bufferevent_get_output(flow->to)) > 0;
  if (full) {
    event_del(flow->readable);
    event_add(flow->writable, nullptr);
  }
  return Step::kWait;
}

HVTapCtxManager* TableOf(HV_TAP_CTX* ctx) {
  if (ctx->owner != nullptr && ctx->owner->ctxmgr != nullptr) return ctx->owner->ctxmgr;
  HVTapDock* dock = HVTapDock::Instance();
  return dock != nullptr ? &dock->CtxMgr() : nullptr;
}

// Both sockets are reset when they close: a peer must see a failed stream, never one that ends
// cleanly with bytes missing in it.
void ResetOnClose(HV_TAP_CTX* ctx) {
  const linger reset{1, 0};
  for (bufferevent* bev : {ctx->app_bev, ctx->vpn_bev}) {
    const evutil_socket_t fd = bufferevent_getfd(bev);
    if (fd >= 0) setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    evbuffer* out = bufferevent_get_output(bev);
    evbuffer_unfreeze(out, 1);
    evbuffer_drain(out, evbuffer_get_length(out));
    evbuffer_freeze(out, 1);
  }
}

// Gives the sockets back to the sides. A pipe whose bytes could not be read back, or bytes lost
// before they reached it, leave the stream with a gap: it is dropped instead (false).
bool Release(HV_TAP_CTX* ctx) {
  HVTapSplice* splice = ctx->splice;
  ctx->splice = nullptr;
  int error = 0;
  for (Flow* flow : {&splice->up, &splice->down}) {
    FreeEvents(flow);
    const int failed = ReturnHeld(flow);
    if (error == 0) error = failed;
  }
  delete splice;
  if (error != 0) {
    HVLogPrint(HV_LOG_WARN, HV_LOG_TAG_OPS,
               "[conn][%p] Splice could not give back the bytes it took: %s",
               static_cast<void*>(ctx), HVSystem::ErrorText(error));
    ResetOnClose(ctx);
    if (HVTapCtxManager* table = TableOf(ctx)) {
      table->DropTap(ctx, "splice hand-back failed");
    } else {
      // No table to drop the record from: its sockets close now, reset, so that neither peer
      // waits on a stream that cannot go on; the record goes with its owner or its timer.
      hv_tap_ctx_free_app_side(ctx);
      hv_tap_ctx_free_vpn_side(ctx);
    }
    return false;
  }
  HVEventHandler::EnableAppSide(ctx);
  HVEventHandler::EnableVpnSide(ctx);
  return true;
}

void OnReady(evutil_socket_t, short what, void* arg) {
  auto* flow = static_cast<Flow*>(arg);
  HV_TAP_CTX* ctx = flow->owner->ctx;
  if ((what & EV_WRITE) != 0) {
    event_del(flow->writable);
    event_add(flow->readable, nullptr);
  }
  int error = 0;
  const Step step = Pump(flow, &error);
  if (step == Step::kWait) return;
  // The sides take over: they see the end of file again on their next read, and a failure to
  // read is told to the side's owner as the side's own read would have told it.
  bufferevent* from = flow->from;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[conn][%p] Splice ended on the %s side: %s",
             static_cast<void*>(ctx), flow == &flow->owner->up ? "local" : "remote",
             error != 0 ? HVSystem::ErrorText(error) : "end of stream");
  if (!Release(ctx)) return;
  if (step == Step::kEnd && error != 0) {
    bufferevent_data_cb read_cb = nullptr;
    bufferevent_data_cb write_cb = nullptr;
    bufferevent_event_cb event_cb = nullptr;
    void* cb_arg = nullptr;
    bufferevent_getcb(from, &read_cb, &write_cb, &event_cb, &cb_arg);
    EVUTIL_SET_SOCKET_ERROR(error);
    if (event_cb != nullptr) event_cb(from, BEV_EVENT_READING | BEV_EVENT_ERROR, cb_arg);
  }
}

bool Prepare(Flow* flow, HVTapSplice* owner, bufferevent* from, bufferevent* to, uint64_t* count) {
  flow->owner = owner;
  flow->from = from;
  flow->to = to;
  flow->from_fd = int(bufferevent_getfd(from));
  flow->to_fd = int(bufferevent_getfd(to));
  flow->count = count;
  event_base* base = bufferevent_get_base(from);
  flow->readable = event_new(base, flow->from_fd, EV_READ | EV_PERSIST, OnReady, flow);
  flow->writable = event_new(base, flow->to_fd, EV_WRITE | EV_PERSIST, OnReady, flow);
  return flow->readable != nullptr && flow->writable != nullptr;
}

}  // namespace

bool hv_tap_splice_start(HV_TAP_CTX* ctx) {
  if (ctx == nullptr || ctx->splice != nullptr || !PlainSocket(ctx->app_bev) ||
      !PlainSocket(ctx->vpn_bev)) {
    return false;
  }
  auto* splice = new HVTapSplice;
  splice->ctx = ctx;
  if (!hv_tap_splice_take_pipes(&splice->up.pipe, &splice->down.pipe)) {
    delete splice;
    return false;
  }
  if (!Prepare(&splice->up, splice, ctx->app_bev, ctx->vpn_bev, &ctx->ul_bytes) ||
      !Prepare(&splice->down, splice, ctx->vpn_bev, ctx->app_bev, &ctx->dl_bytes)) {
    for (Flow* flow : {&splice->up, &splice->down}) {
      FreeEvents(flow);
      hv_tap_splice_give_pipe(&flow->pipe, true);
    }
    delete splice;
    return false;
  }
  // Bytes already read go ahead of everything the pipes will carry.
  evbuffer* app_in = bufferevent_get_input(ctx->app_bev);
  evbuffer* vpn_in = bufferevent_get_input(ctx->vpn_bev);
  ctx->ul_bytes += evbuffer_get_length(app_in);
  ctx->dl_bytes += evbuffer_get_length(vpn_in);
  evbuffer_add_buffer(bufferevent_get_output(ctx->vpn_bev), app_in);
  evbuffer_add_buffer(bufferevent_get_output(ctx->app_bev), vpn_in);
  bufferevent_disable(ctx->app_bev, EV_READ | EV_WRITE);
  bufferevent_disable(ctx->vpn_bev, EV_READ | EV_WRITE);
  ctx->splice = splice;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[conn][%p] Splicing the two sides",
             static_cast<void*>(ctx));
  // Each direction starts at once: one may have queued bytes, and nothing may come to wake it.
  // (An event made active before it is added would never be watched.)
  event_add(splice->up.readable, nullptr);
  event_add(splice->down.readable, nullptr);
  event_active(splice->up.readable, EV_READ, 0);
  event_active(splice->down.readable, EV_READ, 0);
  return true;
}

bool hv_tap_splice_stop(HV_TAP_CTX* ctx) {
  if (ctx == nullptr || ctx->splice == nullptr) return true;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[conn][%p] Splice stopped", static_cast<void*>(ctx));
  return Release(ctx);
}

void hv_tap_splice_fail_returns_for_testing(int count) {
  g_failing_returns = count;
}

void hv_tap_splice_fail_urgent_writes_for_testing(int count) {
  g_failing_urgent_writes = count;
}

size_t hv_tap_splice_held_for_testing(const HV_TAP_CTX* ctx) {
  const HVTapSplice* splice = ctx->splice;
  return splice == nullptr ? 0 : splice->up.held + splice->down.held;
}
