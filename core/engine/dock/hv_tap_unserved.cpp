/*
 * Handles connections for a missing handler by logging each first read and dropping the connection
 * through the context manager.
 */
#include "core/engine/dock/hv_tap_unserved.h"

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/runtime/hv_log.h"

HVTapUnserved::HVTapUnserved(const char* name) {
  SetName(name);
}

bool HVTapUnserved::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer*, size_t) {
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[%s][%p] This connection is not served", Name(),
             static_cast<void*>(ctx));
  if (ctxmgr != nullptr) ctxmgr->DropTap(ctx, "not served");
  return false;
}
