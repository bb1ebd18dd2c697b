// Session status notification: the "session_status" report and the thread that delivers it.

#include "core/engine/session/hv_notify_thread.h"

#include <utility>

#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"

// created_ counts constructions, not threads that ran, and never decreases.
HVNotifyThread::HVNotifyThread(uint32_t uid, uint32_t errcode, bool renew, bool proxy_kind,
                               HVJSONObject extras)
    : HVThread("HVNotifyThread", true),
      uid_(uid),
      errcode_(errcode),
      renew_(renew),
      proxy_kind_(proxy_kind),
      extras_(std::move(extras)) {
  created_.fetch_add(1);
}

// An offline report holds only the state and two zero codes, without extras; an online one starts
// from extras, whose members the fixed keys below overwrite.
std::string HVNotifyThread::BuildStatus(uint32_t uid, uint32_t errcode, bool renew, bool proxy_kind,
                                        const HVJSONObject& extras) {
  HVJSONObject status;
  if (uid == 0) {
    status["session_state"] = "offline";
    status["proxy_tunnel_errcode"] = "0";
    status["nc_tunnel_errcode"] = "0";
    return hv_json_dump(HVJSON(std::move(status)));
  }
  status = extras;
  status["session_state"] = "online";
  status["proxy_tunnel_errcode"] = "0";
  status["proxy_tunnel_errmsg"] = "";
  // Only the tunnel named by proxy_kind gets the code; e.g. errcode 5 with proxy_kind false adds
  // nc_tunnel_errcode "5" and its catalogue text while proxy_tunnel_errcode stays "0", and
  // 0xFFFFFFFF is written as "-1".
  if (errcode != 0) {
    const int code = static_cast<int32_t>(errcode);
    char text[65];
    const char* prefix = proxy_kind ? "proxy_tunnel_" : "nc_tunnel_";
    status[std::string(prefix) + "errcode"] = hv_itoa(code, text, 10);
    status[std::string(prefix) + "errmsg"] = HVSSLVPNError::GetMessage(code);
  }
  status["session_renew"] = renew ? "1" : "0";
  return hv_json_dump(HVJSON(std::move(status)));
}

void HVNotifyThread::Run() {
  HVSessionCallback callback = g_hv_session_callback.load();
  // The callback is read when the thread runs, so one cleared after Notify drops the report.
  if (callback == nullptr) return;
  const std::string text = BuildStatus(uid_, errcode_, renew_, proxy_kind_, extras_);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] Notifing status: %s", text.c_str());
  callback("session_status", text.c_str());
}

void HVSession::Notify(int errcode, bool proxy_kind, bool renew, const char* extra_json) {
  // The early check only spares the parse and the thread; Run checks the callback again.
  if (g_hv_session_callback.load() == nullptr) return;
  HVJSONObject extras;
  // Extra text that is empty, not JSON or not an object gives no extras; the report still goes
  // out.
  if (extra_json != nullptr && *extra_json != '\0') {
    HVJSON parsed;
    std::string error;
    if (hv_json_parse_text(parsed, extra_json, error) && parsed.is_object()) {
      extras = parsed.get_ref<const HVJSONObject&>();
    }
  }
  // The uid is taken now, so the report says online or offline as of this call, not of when the
  // thread runs.
  auto* thread = new HVNotifyThread(Uid(), static_cast<uint32_t>(errcode), renew, proxy_kind,
                                    std::move(extras));
  // The pointer is not kept here; Begin starts the thread and Notify returns without waiting.
  thread->Begin();
}
