/*
 * Turns the gateway's JSON reply bodies for login-side messages into the object the caller
 * receives under "data". ParseResponse picks a handler by message id: auth and user-data replies
 * go to their own message classes built around the same context, and the rest go to OnRsp* members
 * of this module. Each handler fills a fresh object that ParseResponse always stores as
 * out["data"]. Most numbers are turned into decimal text through hv_itoa and the module's scratch
 * buffer.
 */
#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/gateway/hv_vpn_msg_sac_auth.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/gateway/hv_vpn_msg_userdata.h"
#include "core/login/hv_vpn_module.h"
#include "core/login/hv_vpn_module_util.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"

// Every path through the switch reaches the final store. Logout, single login and unlisted ids
// therefore still give out an empty "data" object rather than no member.
void HVVPNModule::ParseResponse(uint32_t msgid, const HVJSON& body, HVJSONObject& out) {
  HVJSONObject data;
  switch (msgid) {
    case HV_MSG_SAC_GET_PORTAL:
      OnRspSACGetPortal(body, data);
      break;
    case HV_MSG_SAC_AUTH:
    // Both auth ids share one parser, and that parser object lives only for this call.
    case HV_MSG_SAC_AUTH_SUB: {
      HVVPNMsgSACAuth auth(context);
      auth.ParseResponse(body, data);
      break;
    }
    case HV_MSG_SAC_GET_USERDATA: {
      HVVPNMsgUserData userdata(context);
      userdata.ParseResponse(body, data);
      break;
    }
    // A logout reply has nothing to read, so this case only leaves a trace line.
    case HV_MSG_SAC_LOGOUT:
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p][vpn] Parsing logout message",
                 static_cast<void*>(context));
      break;
    case HV_MSG_SAC_HEARTBEAT:
      OnRspSACHeartbeat(body, data);
      break;
    case HV_MSG_SAC_APP_LIST:
      OnRspSACAppList(body, data);
      break;
    case HV_MSG_AGENT_LOGIN:
      OnRspAgentLogin(body, data);
      break;
    case HV_MSG_SAC_QRCODE_GET:
    // Both QR code fetch ids share one handler, and so do both check ids below.
    case HV_MSG_SAC_QRCODE_GET2:
      OnRspSACQRCodeGet(body, data);
      break;
    case HV_MSG_SAC_QRCODE_CHECK:
    case HV_MSG_SAC_QRCODE_CHECK2:
      OnRspSACQRCodeCheck(body, data);
      break;
    case HV_MSG_SMAIL_SESSION:
      OnRspSmailSession(body, data);
      break;
    case HV_MSG_SAC_WEBSSO_URL:
      OnRspSACWebSSOUrl(body, data);
      break;
    case HV_MSG_SAC_SINGLE_LOGIN:
      OnRspSACSingleLogin(body, data);
      break;
    default:
      break;
  }
  // data is moved in last, after the handler has finished with it.
  out["data"] = std::move(data);
}

void HVVPNModule::OnRspSACLogout(const HVJSON&, HVJSONObject&) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p][vpn] Parsing logout message",
             static_cast<void*>(context));
}

// A heartbeat reply carries only load lines, and the shared ParseLoadLines reads them.
void HVVPNModule::OnRspSACHeartbeat(const HVJSON& body, HVJSONObject& out) {
  HVJSONArray loads;
  ParseLoadLines(body, loads);
  out["loads"] = std::move(loads);
}

// uid and eid become decimal text, with 0 passed as the fallback value.
void HVVPNModule::OnRspAgentLogin(const HVJSON& body, HVJSONObject& out) {
  out["uid"] = hv_itoa(hv_json_get_int(body, "uid", 0), scratch, 10);
  out["eid"] = hv_itoa(hv_json_get_int(body, "eid", 0), scratch, 10);
  out["ticket"] = hv_json_get_str(body, "ticket");
  // This is "1" only for the exact text RSA-SM4-SHA1. A missing or different algorithm gives "0".
  out["sslsmx_enable"] = hv_json_get_str(body, "sm_enc_algo") == "RSA-SM4-SHA1" ? "1" : "0";
  HVJSONArray services;
  // A missing servicelist, or one that is not an array, leaves "services" as an empty array
  // instead of failing.
  if (const HVJSON* list = hv_vpn_find_array(body, "servicelist")) {
    for (const HVJSON& item : *list) {
      HVJSONObject service;
      service["id"] = hv_itoa(hv_json_get_int(item, "id", 0), scratch, 10);
      // type falls back to 1, unlike the other numbers here, which fall back to 0.
      service["type"] = hv_itoa(hv_json_get_int(item, "type", 1), scratch, 10);
      service["ip"] = hv_json_get_str(item, "ip");
      service["port"] = hv_json_get_str(item, "port");
      services.emplace_back(std::move(service));
    }
  }
  out["services"] = std::move(services);
  HVJSONArray loads;
  ParseLoadLines(body, loads);
  out["loads"] = std::move(loads);
}

// The reply's qr_url and qr_data are renamed to qrcode_url and qrcode_data. status becomes text.
void HVVPNModule::OnRspSACQRCodeGet(const HVJSON& body, HVJSONObject& out) {
  out["status"] = hv_itoa(hv_json_get_int(body, "status", 0), scratch, 10);
  out["message"] = hv_json_get_str(body, "message");
  out["sid"] = hv_json_get_str(body, "sid");
  out["qrcode_url"] = hv_json_get_str(body, "qr_url");
  out["qrcode_data"] = hv_json_get_str(body, "qr_data");
  out["token"] = hv_json_get_str(body, "token");
}

void HVVPNModule::OnRspSACQRCodeCheck(const HVJSON& body, HVJSONObject& out) {
  out["status"] = hv_itoa(hv_json_get_int(body, "status", 0), scratch, 10);
  out["message"] = hv_json_get_str(body, "message");
  out["uid"] = hv_json_get_str(body, "uid");
  out["session_id"] = hv_json_get_str(body, "session_id");
}

void HVVPNModule::OnRspSACWebSSOUrl(const HVJSON& body, HVJSONObject& out) {
  out["web_sso_url"] = hv_json_get_str(body, "redirect_uri");
}

void HVVPNModule::OnRspSmailSession(const HVJSON& body, HVJSONObject& out) {
  out["session"] = hv_json_get_str(body, "session");
}

// Several keys are renamed on the way out: app_size becomes file_size, remark becomes comment,
// download_count becomes downloads, time becomes pub_time and app_name becomes app_file.
void HVVPNModule::OnRspSACAppList(const HVJSON& body, HVJSONObject& out) {
  HVJSONArray apps;
  if (const HVJSON* list = hv_vpn_find_array(body, "applist")) {
    for (const HVJSON& item : *list) {
      HVJSONObject app;
      app["id"] = hv_itoa(hv_json_get_int(item, "id", 0), scratch, 10);
      app["package_name"] = hv_json_get_str(item, "package_name");
      app["title"] = hv_json_get_str(item, "title");
      app["version"] = hv_json_get_str(item, "version");
      app["mtime"] = hv_itoa(hv_json_get_int(item, "mtime", 0), scratch, 10);
      app["file_size"] = hv_itoa(hv_json_get_int(item, "app_size", 0), scratch, 10);
      app["comment"] = hv_json_get_str(item, "remark");
      app["downloads"] = hv_itoa(hv_json_get_int(item, "download_count", 0), scratch, 10);
      app["pub_time"] = hv_itoa(hv_json_get_int(item, "time", 0), scratch, 10);
      app["app_identify"] = hv_json_get_str(item, "app_identify");
      app["app_file"] = hv_json_get_str(item, "app_name");
      app["icon_path"] = hv_json_get_str(item, "icon_path");
      app["launchers"] = hv_json_get_str(item, "launchers");
      apps.emplace_back(std::move(app));
    }
  }
  out["applist"] = std::move(apps);
}

// The body is only logged, and out is left untouched, so the caller sees an empty data object.
void HVVPNModule::OnRspSACSingleLogin(const HVJSON& body, HVJSONObject&) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][singleLogin] OnRspSACSingleLogin response json: %s",
             hv_json_log_text(body).c_str());
}
