/*
 * Serves one JSON-RPC request per connection. OnTapAppRead gathers the length-prefixed request
 * through hv_tap_jrpc_collect into the context's upload buffer, parses it, runs it through
 * HVCmdParser::ExecuteJsonRpc and answers through WriteResponse. WriteResponse frames the reply
 * with a 4-byte big-endian length and re-arms a 10-second timer. Once a request parses, the stage
 * becomes HV_TAP_STAGE_REPLIED and later input is drained. OnTapBackEvent answers from the
 * context's back data, or with an error object carrying the code.
 */
#include "core/engine/tunnel/hv_tap_jrpc.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "core/engine/cmd/hv_cmd_parser.h"
#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/ctx/hv_tap_ctx_ops.h"
#include "core/engine/tunnel/hv_tap_framing.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"

namespace {

constexpr int kAnswerSeconds = 10;

// What the answer's log line may show of it.
std::string Summary(const std::string& text) {
  // The answer is parsed again only for the log. On a parse failure id stays "null" and code falls
  // back to "none".
  HVJSON answer;
  std::string error;
  hv_json_parse_text(answer, text, error);
  std::string id = "null";
  if (const HVJSON* value = hv_json_find(answer, "id")) id = hv_json_dump(*value);
  const HVJSON& failure = hv_json_get_obj(answer, "error");
  // The id is cut to 64 characters so a long id cannot flood the log line.
  return "method=" + hv_json_get_str(answer, "method") + ", id=" + id.substr(0, 64) +
         ", code=" + hv_json_get_str(failure, "code", "none");
}

}  // namespace

HVTapJRPC::HVTapJRPC() {
  SetName("HVTapJRPC");
}

bool HVTapJRPC::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) {
  ctx->owner = this;
  if (ctx->stage == HV_TAP_STAGE_REPLIED) {
    evbuffer_drain(input, len);  // one request per connection
    return true;
  }
  // The length prefix is only logged, and only before collection has begun (no upload yet) and
  // once 4 bytes are there.
  if (ctx->upload == nullptr && len >= 4) {
    uint8_t head[4];
    evbuffer_copyout(input, head, sizeof(head));
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s[jrpc][%p] datalen=%ld, mlen=%u",
               "HVTapJRPC::OnTapAppRead", static_cast<void*>(ctx), static_cast<long>(len),
               hv_be32_get(head));
  }
  const HVFrameStatus status = hv_tap_jrpc_collect(ctx, input);
  if (status == HVFrameStatus::kNeedMore) return false;
  if (status == HVFrameStatus::kTooLarge) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[jrpc][%p] request longer than %u bytes",
               static_cast<void*>(ctx), HV_TAP_JRPC_MAX);
    ctxmgr->DropTap(ctx, "");
    return true;
  }
  HVJSON request;
  std::string error;
  // The text is copied out before hv_tap_ctx_set_upload clears the context's upload, so the
  // request outlives the buffer.
  const std::string text(reinterpret_cast<const char*>(ctx->upload), ctx->upload_len);
  hv_tap_ctx_set_upload(ctx, 0, nullptr);
  if (!hv_json_parse_text(request, text, error)) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[jrpc][%p] received error format json data: %s",
               static_cast<void*>(ctx), error.c_str());
    ctxmgr->DropTap(ctx, "");
    return true;
  }
  // The stage is set before the command runs, so any input arriving afterwards is drained by the
  // check at the top.
  ctx->stage = HV_TAP_STAGE_REPLIED;
  HVJSONObject answer;
  HVCmdParser::ExecuteJsonRpc(request, answer);
  const std::string reply = hv_json_dump(HVJSON(answer));
  WriteResponse(ctx, reply.data(), reply.size());
  return true;
}

void HVTapJRPC::WriteResponse(HV_TAP_CTX* ctx, const char* text, size_t length) {
  // A null text is sent as an empty body with length 0.
  const std::string body(text != nullptr ? text : "", text != nullptr ? length : 0);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s[%p] jsonrpc %s, length=%zu",
             "HVTapJRPC::WriteResponse", static_cast<void*>(ctx), Summary(body).c_str(),
             body.size());
  if (ctx->app_bev != nullptr) {
    uint8_t head[4];
    // The length covers the body only: a 25-byte reply goes out as 29 bytes.
    hv_be32_put(head, static_cast<uint32_t>(body.size()));
    bufferevent_write(ctx->app_bev, head, sizeof(head));
    bufferevent_write(ctx->app_bev, body.data(), body.size());
    bufferevent_flush(ctx->app_bev, EV_WRITE, BEV_FLUSH);
  }
  // The timer is re-armed even when the application side is gone.
  hv_tap_ctx_set_timer(ctx, kAnswerSeconds, 0);
}

void HVTapJRPC::OnTapBackEvent(HV_TAP_CTX* ctx, int errcode) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s[%p] errcode=%d, onback_eventid=%d, length=%u",
             "HVTapJRPC::OnTapBackEvent", static_cast<void*>(ctx), errcode, int(ctx->back_event_id),
             ctx->back_data_len);
  ctx->owner = this;
  if (errcode == 0) {
    // With errcode 0, back_data is sent as the reply text as it stands.
    WriteResponse(ctx, reinterpret_cast<const char*>(ctx->back_data), ctx->back_data_len);
    return;
  }
  HVJSONObject failure;
  // The error answer holds only an error object with the code, for example code 5 and no method or
  // id.
  failure["code"] = errcode;
  HVJSONObject answer;
  answer["error"] = failure;
  const std::string text = hv_json_dump(HVJSON(answer));
  WriteResponse(ctx, text.data(), text.size());
}
