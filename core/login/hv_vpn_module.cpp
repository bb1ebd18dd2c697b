/*
 * Turns client request JSON into gateway request bodies for the portal, authentication, user-data,
 * host-binding, verification-code, QR-code, password, single-sign-on, application-list,
 * agent-login, mail-session, account and logout messages. BuildRequest switches on the message
 * tag. Each case goes either to one OnReq builder or to a short-lived HVVPNMsgSACAuth or
 * HVVPNMsgUserData made around the same context, and the four Build/Parse wrappers reach those two
 * codecs directly. Only the authentication, agent-login and mail-session cases can pass back a
 * nonzero code; every other case returns 0. The QR-code builders fall back to the global session's
 * ticket when the request has none, and ParsePasswordPolicy turns the gateway's policy text into
 * decimal-string keys.
 */
#include "core/login/hv_vpn_module.h"

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_sslvpn_error.h"
#include "core/gateway/hv_vpn_msg_sac_auth.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/gateway/hv_vpn_msg_userdata.h"
#include "core/login/hv_vpn_module_util.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/security/hv_ssl_context.h"

namespace {

// Certificate logins carry a PKCS#12 file in "username".
bool IsCertAuthType(int type) {
  // These are the same two values that HVVPNMsgSACAuth::BuildRequest tests against auth_sub_type
  // for its certificate branch.
  return type == 5 || type == 13;
}

// The session's ticket while a user is online, else "".
std::string OnlineTicket() {
  HVSession* session = g_hv_session;
  // A missing session or a uid of 0 counts as offline and yields "", so each caller decides for
  // itself whether an empty ticket is sent.
  if (session == nullptr || session->Uid() == 0) return std::string();
  return session->Ticket();
}

}  // namespace

int HVVPNModule::BuildRequest(uint32_t msgid, const HVJSON& request, HVJSONObject& out) {
  switch (msgid) {
    case HV_MSG_SAC_GET_PORTAL:
      OnReqSACGetPortal(request, out);
      return 0;
    case HV_MSG_SAC_AUTH:
    case HV_MSG_SAC_AUTH_SUB: {
      // When a context exists, its msgtag rather than msgid chooses between the main and the sub
      // body. A context tagged as sub therefore builds a sub request even for HV_MSG_SAC_AUTH, and
      // only the main body gets DeviceInfo.
      const uint32_t tag = context != nullptr ? context->msgtag : msgid;
      HVVPNMsgSACAuth auth(context);
      return auth.BuildRequest(tag == HV_MSG_SAC_AUTH, request, out);
    }
    case HV_MSG_SAC_GET_USERDATA: {
      HVVPNMsgUserData userdata(context);
      // The user-data builder's result is dropped here, so this case reports 0 whatever
      // BuildUserData would have returned.
      userdata.BuildRequest(request, out);
      return 0;
    }
    case HV_MSG_SAC_BIND_HOST:
      OnReqSACBindHost(request, out);
      return 0;
    case HV_MSG_SAC_LOGOUT:
      OnReqSACLogout(request, out);
      return 0;
    case HV_MSG_SAC_PASSWORD_SET:
      OnReqSACPasswordSet(request, out);
      return 0;
    case HV_MSG_SAC_CODE_SEND:
      OnReqSACCodeSend(request, out);
      return 0;
    case HV_MSG_SAC_APP_LIST:
      OnReqSACAppList(request, out);
      return 0;
    case HV_MSG_AGENT_LOGIN:
      return OnReqAgentLogin(request, out);
    case HV_MSG_SAC_QRCODE_GET:
    case HV_MSG_SAC_QRCODE_GET2:
      OnReqSACQRCodeGet(request, out);
      return 0;
    case HV_MSG_SAC_QRCODE_CHECK:
    case HV_MSG_SAC_QRCODE_CHECK2:
      OnReqSACQRCodeCheck(request, out);
      return 0;
    case HV_MSG_SMAIL_SESSION:
      return OnReqSmailSession(request, out);
    case HV_MSG_SAC_WEBSSO_URL:
      OnReqSACWebSSOUrl(request, out);
      return 0;
    case HV_MSG_SAC_ACCOUNT_UNLOOK:
      OnReqSACAccountUnlook(request, out);
      return 0;
    case HV_MSG_SAC_SINGLE_LOGIN:
      OnReqSACSingleLogin(request, out);
      return 0;
    // An unknown tag adds nothing to out and still returns 0, so the caller cannot tell it apart
    // from a built request.
    default:
      return 0;
  }
}

// This skips the tag lookup in BuildRequest: is_main alone chooses the main or the sub body.
int HVVPNModule::BuildSACAuth(bool is_main, const HVJSON& request, HVJSONObject& out) {
  HVVPNMsgSACAuth auth(context);
  return auth.BuildRequest(is_main, request, out);
}

void HVVPNModule::ParseSACAuth(const HVJSON& reply, HVJSONObject& data) {
  HVVPNMsgSACAuth auth(context);
  auth.ParseResponse(reply, data);
}

int HVVPNModule::BuildUserData(const HVJSON& request, HVJSONObject& out) {
  HVVPNMsgUserData userdata(context);
  return userdata.BuildRequest(request, out);
}

void HVVPNModule::ParseUserData(const HVJSON& reply, HVJSONObject& data) {
  HVVPNMsgUserData userdata(context);
  userdata.ParseResponse(reply, data);
}

int HVVPNModule::OnReqSACGetPortal(const HVJSON& request, HVJSONObject& out) {
  std::string host = hv_json_get_str(request, "hostname");
  // The hostname key wins, and vpn_host is used only when hostname is missing or empty.
  if (host.empty()) host = hv_json_get_str(request, "vpn_host");
  out["hostname"] = host;
  out["port"] = hv_json_get_int(request, "vpn_port", 443);
  out["AccessMethod"] = 22;
  out["package_name"] = hv_json_get_str(request, "package_name");
  out["client_version"] = hv_json_get_str(request, "client_version");
  std::string type = hv_json_get_str(request, "client_type");
  // A missing or empty client_type is sent as "mac".
  out["client_type"] = type.empty() ? "mac" : type;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p] get_portal request: %s",
             static_cast<void*>(context),
             hv_json_log_text(HVJSON(out), {"hostname", "port", "AccessMethod", "package_name",
                                            "client_version", "client_type"})
                 .c_str());
  return 0;
}

int HVVPNModule::OnReqSACCodeSend(const HVJSON& request, HVJSONObject& out) {
  const std::string type = hv_json_get_str(request, "code_type");
  // Maps the client's word to the gateway's number: "sms" becomes 1, "email" becomes 257, and
  // anything else, including a missing value, becomes 0.
  out["type"] = type == "sms" ? 1 : type == "email" ? 257 : 0;
  // The target is always sent under "phone", so an e-mail address also lands there.
  out["phone"] = hv_json_get_str(request, "code_target");
  return 0;
}

int HVVPNModule::OnReqSACBindHost(const HVJSON& request, HVJSONObject& out) {
  out["hostcheck_result"] = 0;
  out["hb_list"] = HVVPNMsgUserData::HostBindList(context, request);
  return 0;
}

int HVVPNModule::OnReqSACLogout(const HVJSON&, HVJSONObject& out) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][%p][vpn] Building logout message",
             static_cast<void*>(context));
  out["hostcheck_result"] = 0;
  return 0;
}

int HVVPNModule::OnReqSACQRCodeGet(const HVJSON& request, HVJSONObject& out) {
  // The client's auth_sub_id is sent as the gateway's authid, with 0 when it is absent.
  out["authid"] = hv_json_get_int(request, "auth_sub_id", 0);
  out["username"] = hv_json_get_str(request, "username");
  std::string ticket = hv_json_get_str(request, "ticket");
  if (ticket.empty()) ticket = OnlineTicket();
  // When neither the request nor the online session has a ticket, the ticket key is left out
  // entirely.
  if (!ticket.empty()) out["ticket"] = ticket;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[msg][qrcode] QRCode request json: %s",
             hv_json_log_text(HVJSON(out), {"authid", "username"}).c_str());
  return 0;
}

int HVVPNModule::OnReqSACQRCodeCheck(const HVJSON& request, HVJSONObject& out) {
  out["version"] = "201804";
  out["authid"] = hv_json_get_int(request, "auth_sub_id", 0);
  out["token"] = hv_json_get_str(request, "token");
  out["username"] = hv_json_get_str(request, "username");
  out["account_type"] = hv_json_get_int(request, "account_type", 0);
  const HVJSON* host = hv_json_find(request, "hostname");
  // hostname is used whenever the key is present and not null, even when it is an empty string.
  // Only a missing or null hostname falls back to vpn_host, unlike the portal builder, which also
  // falls back on an empty one.
  out["hostname"] = host != nullptr && !host->is_null() ? hv_json_get_str(request, "hostname")
                                                        : hv_json_get_str(request, "vpn_host");
  int port = 443;
  // port beats vpn_port. Once either key exists, its value is read with a default of 0, so 443
  // applies only when both keys are absent.
  if (hv_json_find(request, "port") != nullptr) {
    port = hv_json_get_int(request, "port", 0);
  } else if (hv_json_find(request, "vpn_port") != nullptr) {
    port = hv_json_get_int(request, "vpn_port", 0);
  }
  out["port"] = port;
  std::string ticket = hv_json_get_str(request, "ticket");
  if (ticket.empty()) ticket = OnlineTicket();
  // Unlike the QR-code get request, the ticket key is always written here, even when it is empty.
  out["ticket"] = ticket;
  return 0;
}

int HVVPNModule::OnReqSACWebSSOUrl(const HVJSON& request, HVJSONObject& out) {
  out["username"] = hv_json_get_str(request, "username");
  out["password"] = hv_json_get_str(request, "password");
  out["service_id"] = hv_json_get_int(request, "service_id", 0);
  return 0;
}

int HVVPNModule::OnReqSACAccountUnlook(const HVJSON& request, HVJSONObject& out) {
  out["ticket"] = hv_json_get_str(request, "ticket");
  out["user"] = hv_json_get_str(request, "user");
  out["type"] = hv_json_get_int(request, "type", 0);
  out["code"] = hv_json_get_str(request, "code");
  return 0;
}

int HVVPNModule::OnReqSACSingleLogin(const HVJSON& request, HVJSONObject& out) {
  out["ticket"] = hv_json_get_str(request, "ticket");
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[msg][singleLogin] OnRspSACSingleLogin request json: %s",
             hv_json_log_text(HVJSON(out)).c_str());
  return 0;
}

int HVVPNModule::OnReqAgentLogin(const HVJSON& request, HVJSONObject& out) {
  const int type = hv_json_get_int(request, "auth_type", 0);
  const std::string username = hv_json_get_str(request, "username");
  const std::string password = hv_json_get_str(request, "password");
  // In the certificate case, username holds the base64 PKCS#12 text and password is its
  // passphrase.
  if (IsCertAuthType(type)) {
    HVByteBuffer pkcs12(4096, 0);
    hv_base64_decode(pkcs12, username.c_str(), username.size());
    // Agent login always asks for the client TLS context of kind 0, whereas the SAC-auth path
    // takes the kind from the context flags.
    HVSSLCtxPtr ssl = hv_ssl_client_ctx(0);
    // Without a client context there is nowhere to install the certificate.
    int code = ssl != nullptr ? hv_ssl_ctx_use_pkcs12(ssl.get(), pkcs12.Data(), pkcs12.Length(),
                                                      password.c_str())
                              : static_cast<int>(HV_ERR_CERTIFICATE);
    // A failed install stops the request with that code. On success, username and password go out
    // empty because both were used for the TLS context instead.
    if (code != 0) return code;
    out["username"] = "";
    out["password"] = "";
  } else {
    out["username"] = username;
    out["password"] = password;
  }
  out["ClientDesc"] = "Agent";
  out["emark"] = hv_json_get_str(request, "emark");
  return 0;
}

int HVVPNModule::OnReqSmailSession(const HVJSON& request, HVJSONObject& out) {
  HVSession* session = g_hv_session;
  // A logged-in session is required. Without one the request stops with HV_ERR_SESSION_INVALID and
  // out is left untouched.
  if (session == nullptr || session->Uid() == 0) return static_cast<int>(HV_ERR_SESSION_INVALID);
  // The ticket and user name come from the session, never from the request.
  out["ticket"] = session->Ticket();
  out["user_name"] = session->Username();
  // The request's token is sent as the gateway's otp.
  out["otp"] = hv_json_get_str(request, "token");
  out["session"] = hv_json_get_str(request, "session");
  out["service_id"] = 0;
  out["account_type"] = 0;
  return 0;
}

int HVVPNModule::OnReqSACPasswordSet(const HVJSON& request, HVJSONObject& out) {
  if (hv_json_get_str(request, "ticket").empty()) {
    // A fixed placeholder ticket is sent only when the request has none. When the request does
    // carry a ticket, this builder writes no ticket key.
    out["ticket"] = "00000000000000000000000000000000";
  }
  out["username"] = hv_json_get_str(request, "username");
  // UserType 2 matches the UserType that the SAC-auth body sends.
  out["usertype"] = 2;
  out["authserid"] = hv_json_get_int(request, "auth_id", 0);
  out["old_pass"] = hv_json_get_str(request, "password_old");
  out["new_pass"] = hv_json_get_str(request, "password_new");
  out["emark"] = hv_json_get_str(request, "emark");
  return 0;
}

int HVVPNModule::OnReqSACAppList(const HVJSON& request, HVJSONObject& out) {
  out["os"] = "macOS";
  out["app_identify"] = hv_json_get_str(request, "app_identify");
  out["package_name"] = hv_json_get_str(request, "package_name");
  return 0;
}

void HVVPNModule::ParsePasswordPolicy(HVJSONObject& out, const std::string& text) {
  HVJSON policy;
  std::string error;
  hv_json_parse(policy, text.c_str(), error);
  // Text that fails to parse is replaced by an empty object, so every key below falls back to its
  // default: min_len "6", max_len "32" and "0" for the rest.
  if (!error.empty()) hv_json_parse(policy, "{}", error);
  char buffer[72];
  // Each number is converted in the one buffer and copied into out at once, so the buffer can be
  // reused for the next key.
  auto put = [&out, &buffer](const char* key, int value) { out[key] = hv_itoa(value, buffer, 10); };
  // A character class asks for its size only when it is switched on.
  auto sized = [&policy](const char* flag, const char* size) {
    // Worked examples: {"number":1} without number_size gives digit "1";
    // {"number":0,"number_size":3} gives "0".
    return hv_json_get_int(policy, flag, 0) != 0 ? hv_json_get_int(policy, size, 1) : 0;
  };
  put("min_len", hv_json_get_int(policy, "pass_min", 6));
  put("max_len", hv_json_get_int(policy, "pass_max", 32));
  put("digit", sized("number", "number_size"));
  put("lower", sized("low_letter", "low_size"));
  put("upper", sized("up_letter", "up_size"));
  put("special", sized("spe_letter", "spe_size"));
  put("expire_days", hv_json_get_int(policy, "pass_change", 0));
  put("alert_days", hv_json_get_int(policy, "pass_warning", 0));
  put("reset_1st_logon", hv_json_get_int(policy, "first_login", 0));
  put("same_to_old", hv_json_get_int(policy, "same_pass", 0));
}
