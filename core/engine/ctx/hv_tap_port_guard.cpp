#include "core/engine/ctx/hv_tap_port_guard.h"

#include <event2/listener.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/ctx/hv_tap_splice_pipes.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"

namespace {

constexpr double kDefaultContexts = 1000;
constexpr double kDefaultHeadMax = 16 * 1024;
constexpr double kDefaultBodyMax = 1024 * 1024;
constexpr double kDefaultPendingMax = 16 * 1024 * 1024;
// Descriptors left to the rest of the process (remote sides, files, the resolver) at the cap.
constexpr size_t kSpareDescriptors = 64;

// Core thread only: what incomplete requests hold, and the descriptor kept for a failing accept.
size_t g_held = 0;
int g_reserve_fd = -1;

size_t CountSetting(const char* key, double fallback) {
  const double value = HVSettings::GetNumber(key, fallback);
  return value >= 1 ? static_cast<size_t>(value) : static_cast<size_t>(fallback);
}

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

bool Unclassified(const HV_TAP_CTX* ctx) {
  return ctx->mode == HV_TAP_MODE_NEW && ctx->deadline_ms != 0;
}

// Closes the unclassified context accepted first; false when there is none.
bool DropOldestUnclassified(HVTapCtxManager* table, const char* reason) {
  HV_TAP_CTX* oldest = nullptr;
  table->ForEach([&oldest](HV_TAP_CTX* ctx) {
    if (Unclassified(ctx) && (oldest == nullptr || ctx->deadline_ms < oldest->deadline_ms)) {
      oldest = ctx;
    }
  });
  if (oldest == nullptr) return false;
  table->DropTap(oldest, reason);
  return true;
}

void OpenReserve() {
  if (g_reserve_fd < 0) g_reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

size_t hv_tap_port_context_cap() {
  size_t cap = CountSetting(kHVSettingCorePortMaxConnections, kDefaultContexts);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // The relay's pipes take descriptors from the same limit.
    const size_t pipes = hv_tap_splice_descriptors();
    const auto soft = static_cast<size_t>(limit.rlim_cur) - std::min<size_t>(pipes, limit.rlim_cur);
    const size_t room = soft > 2 * kSpareDescriptors ? soft - kSpareDescriptors : soft / 2;
    cap = std::min(cap, std::max<size_t>(room, 1));
  }
  return cap;
}

size_t hv_tap_port_head_max() {
  return CountSetting(kHVSettingCorePortHeadMax, kDefaultHeadMax);
}

size_t hv_tap_port_body_max() {
  return CountSetting(kHVSettingCorePortBodyMax, kDefaultBodyMax);
}

void hv_tap_ctx_start_deadline(HV_TAP_CTX* ctx) {
  ctx->deadline_ms = MonotonicMs() + HV_TAP_FIRST_BYTES_MS;
  hv_tap_ctx_set_timer(ctx, 0, HV_TAP_FIRST_BYTES_MS);
}

void hv_tap_ctx_arm_within_deadline(HV_TAP_CTX* ctx, int ms) {
  if (ctx->deadline_ms != 0) {
    const uint64_t now = MonotonicMs();
    const uint64_t left = ctx->deadline_ms > now ? ctx->deadline_ms - now : 1;
    ms = static_cast<int>(std::min<uint64_t>(uint64_t(ms), left));
  }
  hv_tap_ctx_set_timer(ctx, 0, std::max(ms, 1));
}

void hv_tap_ctx_end_deadline(HV_TAP_CTX* ctx) {
  ctx->deadline_ms = 0;
  hv_tap_ctx_set_timer(ctx, 0, 0);
  hv_tap_ctx_release_hold(ctx);
}

bool hv_tap_port_make_room(HVTapCtxManager* table) {
  const size_t cap = hv_tap_port_context_cap();
  if (table->LiveCount() < cap) return true;
  if (DropOldestUnclassified(table, "oldest unclassified at the connection cap")) return true;
  HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "[hub] %zu connections open: a new one is refused", cap);
  return false;
}

void hv_tap_port_accept_error(evconnlistener* listener, void* arg) {
  const int err = EVUTIL_SOCKET_ERROR();
  HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "[hub] accept() failed: %s",
             evutil_socket_error_to_string(err));
  // The relay's spare pipes go first: the waiting connection is then taken on the next turn.
  if ((err == EMFILE || err == ENFILE) && hv_tap_splice_close_spares() > 0) {
    HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS,
               "[hub] closed the relay's spare pipes for descriptors");
    return;
  }
  auto* owner = static_cast<HVTapDelegate*>(arg);
  if (owner != nullptr && owner->ctxmgr != nullptr) {
    DropOldestUnclassified(owner->ctxmgr, "descriptors exhausted");
  }
  // The waiting connection would fail the same way on the loop's next turn: it is taken with
  // the reserved descriptor and closed, so the loop waits for the next one instead.
  if (g_reserve_fd >= 0) {
    close(g_reserve_fd);
    g_reserve_fd = -1;
  }
  const int fd = accept4(evconnlistener_get_fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) close(fd);
  OpenReserve();
}

void hv_tap_port_listener_guard(evconnlistener* listener) {
  OpenReserve();
  evconnlistener_set_error_cb(listener, hv_tap_port_accept_error);
}

bool hv_tap_ctx_hold(HV_TAP_CTX* ctx, size_t bytes) {
  const size_t others = g_held - ctx->held;
  if (others + bytes > CountSetting(kHVSettingCorePortPendingMax, kDefaultPendingMax)) {
    return false;
  }
  g_held = others + bytes;
  ctx->held = static_cast<uint32_t>(bytes);
  return true;
}

void hv_tap_ctx_release_hold(HV_TAP_CTX* ctx) {
  g_held -= std::min<size_t>(g_held, ctx->held);
  ctx->held = 0;
}

size_t hv_tap_port_held_bytes() {
  return g_held;
}
