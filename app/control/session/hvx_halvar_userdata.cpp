// The body of "session_set_userdata" as the online user's data gives it.
#include <any>

#include "app/control/session/hvx_halvar.h"
#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_base64_kit.h"
#include "client/models/hv_user_data.h"

namespace {

// The core receives boolean flags as the texts "1" and "0".
const char* Flag(bool on) {
  return on ? "1" : "0";
}

// The login JSON the login model keeps as the extra "auth_json" (a text or a JSON value).
std::string LoginJson(const HVUserData& userdata) {
  // The text form is checked first; a JSON value is dumped to text before the Base64 encoding, and
  // with neither form "login_json" is "".
  if (const auto* text = userdata.extraValueForKey<std::string>("auth_json")) {
    return HVBase64Kit::encodeString(*text);
  }
  if (const auto* json = userdata.extraValueForKey<HVJSON>("auth_json")) {
    return HVBase64Kit::encodeString(hv_json_dump(*json));
  }
  return "";
}

}  // namespace

HVJSON HVXHalvar::onlineUserdataBody(const HVUserData& userdata) {
  HVJSONObject body;
  // Numeric fields are sent as decimal text.
  body["uid"] = std::to_string(userdata.uid);
  body["eid"] = std::to_string(userdata.eid);
  body["username"] = userdata.username;
  body["ticket"] = userdata.ticket.value_or("");
  body["auth_type"] = std::to_string(userdata.auth_type);
  body["login_json"] = LoginJson(userdata);
  body["oem_name"] = kHVXOEMName;
  body["vpn_version"] = userdata.vpn_version.value_or("");
  body["tunnel_block_tlv"] = Flag(userdata.flag_block_tlv);
  body["sslsmx_enable"] = std::to_string(userdata.flag_sslsmx);
  body["sslsmx_alg_cipher"] = userdata.sslsmx_alg_cipher;
  HVJSONArray services;
  for (const auto& service : userdata.services) {
    // Null service entries are skipped, not sent as null.
    if (service != nullptr) services.push_back(service->coreJson());
  }
  body["service"] = std::move(services);
  // Anything but an array is replaced by an empty array, so the core always gets a list.
  body["loads"] = userdata.loads.is_array() ? userdata.loads : HVJSON(HVJSONArray());
  body["inet_blocking_enable"] = Flag(userdata.inet_blocking);
  HVJSONArray blacks;
  // Exceptions are only listed while blocking is on; otherwise an empty array is sent.
  if (userdata.inet_blocking) {
    for (const auto& range : userdata.inet_exceptions) {
      if (range != nullptr) blacks.emplace_back(range->stringRange());
    }
  }
  body["inet_blocking_blacks"] = std::move(blacks);
  // The table maps each host line's second word to its first: the line is rebuilt in order.
  HVJSONArray hosts;
  for (const auto& [name, address] : userdata.iphosts) hosts.emplace_back(address + " " + name);
  body["hosts"] = std::move(hosts);
  // The vspace feature is always sent as off, with empty lists.
  body["vspace_enable"] = "0";
  body["vspace_whites"] = HVJSONArray();
  body["vspace_blacks"] = HVJSONArray();
  // A dns_split policy that is not an object is sent as an empty object.
  body["policy"] =
      HVJSONObject{{"dns_split", userdata.dns_split_policy.is_object() ? userdata.dns_split_policy
                                                                       : HVJSON(HVJSONObject())}};
  return HVJSON(std::move(body));
}

void HVXHalvar::setOnlineUserdata(const HVUserData& userdata) {
  HVLibHalvar::executeCmdParam("session_set_userdata", hv_json_dump(onlineUserdataBody(userdata)));
}
