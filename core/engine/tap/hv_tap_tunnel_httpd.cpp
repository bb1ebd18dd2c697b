#include "core/engine/tap/hv_tap_tunnel_httpd.h"

#include <event2/buffer.h>

#include "core/engine/tap/hv_tap_ctx.h"
#include "core/engine/tap/hv_tap_ctx_manager.h"
#include "core/runtime/hv_log.h"

HVTapTunnelHTTPD::HVTapTunnelHTTPD() {
  SetName("HVTapTunnelHTTPD");
}

void HVTapTunnelHTTPD::AcceptRequest(HV_TAP_CTX* ctx, evbuffer* input) {
  ctx->owner = this;
  ctx->upload_pos = 0;
  OnTapAppRead(ctx, input, evbuffer_get_length(input));
}

bool HVTapTunnelHTTPD::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer*, size_t) {
  // This build serves no local HTTP path yet: the connection is closed without an answer.
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[httpd][%p] No local HTTP path is served",
             static_cast<void*>(ctx));
  if (ctxmgr != nullptr) ctxmgr->DropTap(ctx, "[httpd]not served");
  return false;
}
