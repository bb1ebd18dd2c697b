/*
 * Builds the parameters of each gateway message, sends it through HVPortalBroker (blocking,
 * asynchronous or direct) or through an HVBrokerRequest relay frame, and turns the
 * HVPortalBrokerMsgRsp into an HVBrokerRsp whose data is replaced by a model only when the code is
 * 0. Every asynchronous path ends on the main queue. The parameter helpers read bundle constants,
 * settings and machine facts at call time, so nothing is cached between requests.
 */
#include "client/broker/gateway/hv_sac_broker.h"

#include <utility>

#include "client/broker/gateway/hv_broker_request.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_device_facts.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/kits/hv_misc_kit.h"
#include "client/models/hv_portal_info.h"
#include "client/models/hv_user_data.h"
#include "client/models/hv_user_info.h"
#include "core/runtime/hv_settings.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

using Text = HVSACBroker::Text;
using Completion = HVSACBroker::Completion;

// Wraps the parameter object in HVJSON so the portal broker lays it over its transport keys; the
// call blocks, so it must run off the main thread.
HVPortalBrokerMsgRsp Blocking(const std::string& host, int64_t port, const Text& sni,
                              const char* msgid, const HVJSONObject& param) {
  return HVPortalBroker::messageHostPortSniMsgidParam(host, port, sni, msgid, HVJSON(param));
}

// The member of data when it is there, else the default text.
HVJSON Member(const HVJSON& data, const char* key, const char* def) {
  // Only a missing key takes the default; a present member keeps its own type, so a caller's
  // number stays a number.
  const HVJSON* value = hv_json_find(data, key);
  return value != nullptr ? *value : HVJSON(def);
}

// A member of a reply's data: a text as a std::string, another value as HVJSON, none when
// missing.
std::any MemberData(const HVJSON& data, const char* key) {
  const HVJSON* value = hv_json_find(data, key);
  if (value == nullptr) return std::any();
  // Texts are copied out as std::string so callers can std::any_cast to std::string; anything else
  // stays HVJSON.
  if (value->is_string()) return std::any(value->get_ref<const std::string&>());
  return std::any(*value);
}

HVJSONObject PortalParams() {
  HVJSONObject params;
  params["client_version"] = HV_BUNDLE_VERSION;
  params["package_name"] = HV_BUNDLE_IDENTIFIER;
  // Falls back to kHVGatewayClientTypeDefault when the setting is unset.
  params["client_type"] =
      HVSettings::GetString(kHVSettingGatewayClientType, kHVGatewayClientTypeDefault);
  return params;
}

HVBrokerRsp PortalRsp(const HVPortalBrokerMsgRsp& msgrsp) {
  HVBrokerRsp rsp(msgrsp);
  // On failure data is left as HVBrokerRsp built it from the reply, so no HVPortalInfo is made
  // from an error body.
  if (rsp.errcode() == 0) rsp.data = HVPortalInfo::portalWithBrokerRsp(msgrsp.data);
  return rsp;
}

// Port is sent as text. Only the listed keys and "extra_"-prefixed keys survive:
// {"username":"a","extra_x":1,"foo":2} gives username "a", password "", auth_id "1", extra_x 1,
// and "foo" is dropped.
HVJSONObject AuthParams(const std::string& host, int64_t port, bool is_main, const HVJSON& data) {
  HVJSONObject params;
  params["vpn_host"] = host;
  params["vpn_port"] = std::to_string(port);
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"ticket", ""},         {"auth_id", "1"},     {"auth_sub_id", "1"}, {"auth_sub_type", "0"},
      {"auth_sub_uname", ""}, {"username", ""},     {"password", ""},     {"verify_code", ""},
      {"qrcode_flag", "0"},   {"qrcode_token", ""}, {"emark", ""}};
  for (const auto& [key, def] : kDefaults) params[key] = Member(data, key, def);
  if (data.is_object()) {
    for (const auto& [key, value] : data.get_ref<const HVJSONObject&>()) {
      // A key shorter than six characters compares unequal, so it is skipped rather than matched.
      if (key.compare(0, 6, "extra_") == 0) params[key] = value;
    }
  }
  // Set after the caller's keys, so a caller cannot override the app's own version and identifier.
  params["app_version"] = HV_BUNDLE_VERSION;
  params["app_pkgname"] = HV_BUNDLE_IDENTIFIER;
  if (is_main) params["device_info"] = HVSACBroker::deviceInfo();
  return params;
}

// Turns a raw request's outcome into a reply and hands it to the main queue.
HVBrokerRequest::Completion ToMain(Completion completion) {
  return [completion = std::move(completion)](const std::optional<HVJSON>& result,
                                              const std::optional<HVError>& error) {
    // An empty completion means the outcome is dropped before any reply is built.
    if (!completion) return;
    // No error gives code 0 and no description; the data stays unset unless the raw request
    // produced a result.
    auto rsp = std::make_shared<HVBrokerRsp>(error.has_value() ? error->code : 0,
                                             error.has_value() ? error->description : std::nullopt);
    // Only the answer's "url" member is kept, as a std::string when it is text.
    if (result.has_value()) rsp->data = MemberData(*result, "url");
    // The reply is held in a shared_ptr so the main-queue task can copy the capture cheaply and
    // still see the same data.
    HVDispatch::asyncMain([completion, rsp] { completion(*rsp); });
  };
}

}  // namespace

HVJSON HVSACBroker::deviceInfo() {
  HVJSONObject info;
  info["os"] = HVMiscKit::osName();
  info["os_version"] = HVMiscKit::macosVersion();
  info["wifi_address"] = HVMiscKit::primaryMacAddress();
  // These keys are always sent, each as an empty text.
  for (const char* key : {"name", "serial", "devid", "product", "model", "rooted", "imei"}) {
    info[key] = "";
  }
  // The maker comes from the DMI "sys_vendor" field.
  info["manufacturer"] = HVDeviceFacts().dmi("sys_vendor");
  info["package_name"] = HV_BUNDLE_IDENTIFIER;
  info["antivirus"] = "1";
  return HVJSON(std::move(info));
}

std::shared_ptr<HVPortalBrokerMsgReq> HVSACBroker::asyncGetPortalHostPortSniCompletion(
    const std::string& host, int64_t port, const Text& sni, Completion completion) {
  // The inner lambda runs on the main thread, as the portal broker delivers completions there, and
  // is skipped entirely once the returned request is aborted.
  return HVPortalBroker::messageHostPortSniMsgidParamCompletion(
      host, port, sni, "sac_get_portal", HVJSON(PortalParams()),
      [completion = std::move(completion)](const HVPortalBrokerMsgRsp& msgrsp) {
        if (completion) completion(PortalRsp(msgrsp));
      });
}

HVBrokerRsp HVSACBroker::getPortalHostPortSni(const std::string& host, int64_t port,
                                              const Text& sni) {
  return PortalRsp(Blocking(host, port, sni, "sac_get_portal", PortalParams()));
}

HVBrokerRsp HVSACBroker::authenHostPortSniIsMainData(const std::string& host, int64_t port,
                                                     const Text& sni, bool is_main,
                                                     const std::optional<HVJSON>& data) {
  // An absent dictionary becomes an empty object, so every default below is sent.
  const HVJSON given = data.value_or(HVJSON(HVJSONObject()));
  const HVPortalBrokerMsgRsp msgrsp =
      Blocking(host, port, sni, is_main ? "sac_auth" : "sac_auth_sub",
               AuthParams(host, port, is_main, given));
  HVBrokerRsp rsp(msgrsp);
  // Only data the gateway sent makes a user: the login model tells a password answer that
  // carries one from a bare failure by it. A failed step's data may say why (attempts left,
  // a message).
  if (!msgrsp.data.is_object() || msgrsp.data.get_ref<const HVJSONObject&>().empty()) return rsp;
  // A reply with no data, or an empty object, returns the bare code and message with no user
  // attached.
  std::shared_ptr<HVUserInfo> user = HVUserInfo::userinfoWithBrokerRsp(msgrsp.data);
  // Password and auth_type come from the caller's own dictionary, not the defaults: a missing
  // "auth_sub_type" is read by the kit, not taken as "0".
  user->password = HVDictionaryKit::dictionaryStringForKey(given, "password").value_or("");
  user->auth_type = HVDictionaryKit::dictionaryIntegerForKey(given, "auth_sub_type");
  rsp.data = user;
  return rsp;
}

HVBrokerRsp HVSACBroker::requestVerificationCodeHostPortSniTicketTypeTarget(
    const std::string& host, int64_t port, const Text& sni, const Text& ticket, const Text& type,
    const Text& target) {
  HVJSONObject params;
  params["vpn_host"] = host;
  params["vpn_port"] = std::to_string(port);
  params["ticket"] = ticket.value_or("");
  params["code_type"] = type.value_or("");
  params["code_target"] = target.value_or("");
  return HVBrokerRsp(Blocking(host, port, sni, "sac_code_send", params));
}

HVBrokerRsp HVSACBroker::getUserdataHostPortSniTicketUsernamePassword(const std::string& host,
                                                                      int64_t port, const Text& sni,
                                                                      const Text& ticket,
                                                                      const Text& username,
                                                                      const Text& password) {
  HVJSONObject params;
  params["vpn_host"] = host;
  params["vpn_port"] = std::to_string(port);
  // Overrides the global data time-out for these messages only, because the caller's parameters
  // are laid over the transport keys.
  params["vpn_timeout_data"] = "300";
  params["ticket"] = ticket.value_or("");
  params["username"] = username.value_or("");
  // The same params, including this single-address list, are reused unchanged for the bind and the
  // second fetch.
  params["hostbinds"] = HVJSONArray{HVJSON(HVMiscKit::primaryMacAddress())};
  HVPortalBrokerMsgRsp msgrsp = Blocking(host, port, sni, "sac_get_userdata", params);
  // The bind is tried only after a successful first fetch whose data asks for it with a positive
  // "hostbind_needs".
  if (msgrsp.errcode == 0 &&
      HVDictionaryKit::dictionaryIntegerForKey(msgrsp.data, "hostbind_needs") > 0) {
    HVLog(2, "[trace][vpncli]Needs Hostbind");
    msgrsp = Blocking(host, port, sni, "sac_bind_host", params);
    // A failed bind leaves its own reply as the result; the second fetch runs only on a bind code
    // of 0.
    if (msgrsp.errcode == 0) msgrsp = Blocking(host, port, sni, "sac_get_userdata", params);
  }
  HVBrokerRsp rsp(msgrsp);
  if (rsp.errcode() == 0) {
    std::shared_ptr<HVUserData> user =
        HVUserData::userdataWithBrokerRspVpnHostVpnPortPasswordTicket(
            msgrsp.data, host, port, password, ticket.value_or(""));
    // Host, port and ticket are assigned again after the model is built, so the model holds the
    // request's values whatever it parsed.
    user->vpn_host = host;
    user->vpn_port = port;
    user->ticket = ticket;
    rsp.data = user;
  }
  return rsp;
}

HVBrokerRsp HVSACBroker::qrcodeAuthenHostPortSniUsernameAuthSubIDToken(
    const std::string& host, int64_t port, const Text& sni, const Text& username,
    int64_t auth_sub_id, const Text& token) {
  // An empty token counts as none, so it selects "sac_qrcode_get"; "token" is sent either way, as
  // "" when absent.
  const bool check = token.has_value() && !token->empty();
  HVJSONObject params;
  params["auth_sub_id"] = std::to_string(auth_sub_id);
  params["username"] = username.value_or("");
  params["token"] = token.value_or("");
  const HVPortalBrokerMsgRsp msgrsp =
      Blocking(host, port, sni, check ? "sac_qrcode_check" : "sac_qrcode_get", params);
  HVBrokerRsp rsp(msgrsp);
  if (rsp.errcode() == 0) {
    std::shared_ptr<HVAuthQRCodeInfo> info = HVAuthQRCodeInfo::qrcodeWithBrokerRsp(msgrsp.data);
    // Only a check carries the token into the model; a fresh fetch keeps what the model parsed.
    if (check) info->token = token;
    rsp.data = info;
  }
  return rsp;
}

HVBrokerRsp HVSACBroker::logoutHostPortSniTicket(const std::string& host, int64_t port,
                                                 const Text& sni, const Text& ticket) {
  HVJSONObject params;
  params["ticket"] = ticket.value_or("");
  // Buffer size 0 makes the direct entry read no reply bytes, so the result carries only what that
  // entry reports; it throws HVNetworkOnMainThreadException when called on the main thread.
  return HVBrokerRsp(HVPortalBroker::messageBrokerHostPortSniMsgidParamBufsize(
      host, port, sni, "sac_logout", HVJSON(params), 0));
}

HVBrokerRsp HVSACBroker::passwordResetHostPortSniData(const std::string& host, int64_t port,
                                                      const Text& sni,
                                                      const std::optional<HVJSON>& data) {
  // The optional dictionary is passed as is; an absent one goes out with no caller parameters.
  return HVBrokerRsp(
      HVPortalBroker::messageHostPortSniMsgidParam(host, port, sni, "sac_password_set", data));
}

void HVSACBroker::getWebSSOURLHostPortSniTicketUsernamePasswordSvcidCompletion(
    const std::string& host, int64_t port, const Text& sni, const Text& ticket,
    const Text& username, const Text& password, int64_t svcid, Completion completion) {
  HVJSONObject params;
  params["ticket"] = ticket.value_or("");
  params["username"] = username.value_or("");
  params["password"] = password.value_or("");
  params["service_id"] = std::to_string(svcid);
  // The returned request is discarded, so this call cannot be aborted; the request keeps itself
  // alive until it ends.
  HVPortalBroker::messageHostPortSniMsgidParamCompletion(
      host, port, sni, "sac_websso_url", HVJSON(params),
      [completion = std::move(completion)](const HVPortalBrokerMsgRsp& msgrsp) {
        if (!completion) return;
        HVBrokerRsp rsp(msgrsp);
        // Only the "web_sso_url" member is kept as data.
        if (rsp.errcode() == 0) rsp.data = MemberData(msgrsp.data, "web_sso_url");
        completion(rsp);
      });
}

void HVSACBroker::getAccountUnlookHostPortSniTicketUsernameTypeCodeCompletion(
    const std::string& host, int64_t port, const Text& sni, const Text& ticket,
    const Text& username, int64_t type, const Text& code, Completion completion) {
  HVJSONObject params;
  params["ticket"] = ticket.value_or("");
  params["user"] = username.value_or("");
  params["type"] = std::to_string(type);
  params["code"] = code.value_or("");
  HVPortalBroker::messageHostPortSniMsgidParamCompletion(
      host, port, sni, "sac_account_unlook", HVJSON(params),
      [completion = std::move(completion)](const HVPortalBrokerMsgRsp& msgrsp) {
        if (!completion) return;
        auto rsp = std::make_shared<HVBrokerRsp>(msgrsp);
        if (rsp->errcode() == 0) rsp->data = MemberData(msgrsp.data, "account_unlook");
        // The completion is queued again on the main queue, so it runs on a later turn than the
        // reply's delivery.
        HVDispatch::asyncMain([completion, rsp] { completion(*rsp); });
      });
}

void HVSACBroker::getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
    const std::string& host, int64_t port, const Text& sni, const Text& ticket,
    const Text& username, const Text& password, Completion completion) {
  // The relay completion is adapted by ToMain, which keeps only the answer's "url".
  HVBrokerRequest::create()->getSSO4APortalWithHostPortSniTicketUsernamePasswordCompletion(
      host, port, sni, ticket, username, password, ToMain(std::move(completion)));
}

void HVSACBroker::getSSODYCodeAppIdWithHostPortSniTicketUsernameCompletion(
    const std::string& host, int64_t port, const Text& sni, const Text& ticket, const Text&,
    Completion completion) {
  // The user-name parameter is unnamed and never sent.
  HVBrokerRequest::create()->getSSODYCodeAndAppIdWithHostPortSniTicketCompletion(
      host, port, sni, ticket, ToMain(std::move(completion)));
}
