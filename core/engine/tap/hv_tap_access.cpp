/*
 * Decides once per tap context whether the local peer may use a privileged channel. The first call
 * asks the kernel for the owner uid of the peer's socket and stores the verdict in
 * ctx->peer_check. Later calls answer from that cached verdict without asking again or logging.
 */
#include "core/engine/tap/hv_tap_access.h"

#include <event2/bufferevent.h>
#include <unistd.h>

#include <cstdint>

#include "core/engine/tap/hv_tap_ctx.h"
#include "core/net/hv_sock_diag.h"
#include "core/runtime/hv_log.h"

bool hv_tap_ctx_peer_allowed(HV_TAP_CTX* ctx, const char* what) {
  if (ctx == nullptr) return false;
  if (ctx->peer_check == HV_TAP_PEER_ALLOWED) return true;
  if (ctx->peer_check == HV_TAP_PEER_REFUSED) return false;
  // A TLS filter reports the socket below it.
  const int fd = ctx->app_bev != nullptr ? static_cast<int>(bufferevent_getfd(ctx->app_bev)) : -1;
  uint32_t uid = 0;
  const bool known = hv_tcp_peer_uid(fd, &uid);
  const uint32_t own = geteuid();
  // Root is allowed alongside the process's effective uid; an unknown owner is refused.
  if (known && (uid == own || uid == 0)) {
    ctx->peer_check = HV_TAP_PEER_ALLOWED;
    return true;
  }
  // A refusal is cached as well, so the log line below appears once per connection.
  ctx->peer_check = HV_TAP_PEER_REFUSED;
  if (known) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[hub][%p] Refused %s from a socket of uid %u: only uid %u and root may use it",
               static_cast<void*>(ctx), what != nullptr ? what : "", uid, own);
  } else {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
               "[hub][%p] Refused %s: the owner of the peer's socket is unknown",
               static_cast<void*>(ctx), what != nullptr ? what : "");
  }
  return false;
}
