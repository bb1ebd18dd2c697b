// The login record that "session_set_userdata" takes when the facade logs a user in.
#include <utility>

#include "client/facade/hv_lib_halvar.h"
#include "client/kits/hv_base64_kit.h"
#include "client/kits/hv_dictionary_kit.h"
#include "client/models/hv_service_info.h"
#include "client/models/hv_user_info.h"
#include "core/engine/hv_core_entry.h"

namespace {

// options[key] as it stands, or the default text.
HVJSON OptionOr(const HVJSON& options, const char* key, const char* def) {
  // A key that is missing or holds JSON null gets the default text; any other value passes through
  // with its own JSON type, so a numeric "uid" stays a number. Example: {"tunnel_block_tlv": null}
  // gives "0".
  const HVJSON* value = hv_json_find(options, key);
  return value != nullptr && !value->is_null() ? *value : HVJSON(def);
}

// One text per entry of the list at key: entry[first], the joiner, entry[second].
HVJSONArray JoinedPairs(const HVJSON& options, const char* key, const char* first,
                        const char* joiner, const char* second) {
  HVJSONArray texts;
  const HVJSON* list = HVDictionaryKit::dictionaryArrayForKey(options, key);
  if (list == nullptr) return texts;
  for (const HVJSON& entry : *list) {
    texts.emplace_back(hv_json_get_str(entry, first) + joiner + hv_json_get_str(entry, second));
  }
  return texts;
}

void SendLoginRecord(HVJSONObject record, const std::optional<std::string>& json,
                     const std::vector<std::shared_ptr<HVServiceInfo>>& services,
                     const std::optional<HVJSON>& options_arg, const HVJSON& loads) {
  // Absent options become an empty object, so every lookup below falls back to its default.
  const HVJSON options = options_arg.value_or(HVJSON(HVJSONObject()));
  // The login JSON goes as Base64; absent or empty JSON becomes empty text.
  record["login_json"] =
      json.has_value() && !json->empty() ? HVBase64Kit::encodeString(*json) : std::string();
  record["tunnel_block_tlv"] = OptionOr(options, "tunnel_block_tlv", "0");
  // The option name and the record key differ here: "smx_encrypt_algorithm" feeds
  // "sslsmx_alg_cipher".
  record["sslsmx_alg_cipher"] = OptionOr(options, "smx_encrypt_algorithm", "");
  record["oem_name"] = OptionOr(options, "oem_name", "");
  record["vpn_version"] = OptionOr(options, "vpn_version", "");
  HVJSONArray items;
  for (const auto& service : services) {
    // Null service entries are skipped, so the list can be shorter than services.
    if (service != nullptr) items.push_back(service->coreJson());
  }
  record["service"] = std::move(items);
  HVJSONArray balances;
  // Loads that are not an array leave "loads" as an empty list.
  if (loads.is_array()) {
    for (const HVJSON& entry : loads) {
      HVJSONObject item;
      item["host"] = hv_json_get_str(entry, "host");
      // Port and load go as decimal text, like the other integers in the record.
      item["port"] = std::to_string(HVDictionaryKit::dictionaryIntegerForKey(entry, "port"));
      item["load"] = std::to_string(HVDictionaryKit::dictionaryIntegerForKey(entry, "load"));
      balances.emplace_back(std::move(item));
    }
  }
  record["loads"] = std::move(balances);
  record["loadbalance_disable"] = "0";
  record["inet_blocking_enable"] = OptionOr(options, "inet_blocking", "0");
  // The blacklist is filled only when "inet_blocking" reads as a nonzero integer, while
  // "inet_blocking_enable" above copies the option's raw value.
  record["inet_blocking_blacks"] =
      HVDictionaryKit::dictionaryIntegerForKey(options, "inet_blocking") != 0
          ? JoinedPairs(options, "inet_blocking_blacks", "ip_start", "-", "ip_end")
          : HVJSONArray();
  record["hosts"] = JoinedPairs(options, "iphost", "ip", " ", "host");
  // The vspace fields are always sent disabled with empty lists, whatever the options hold.
  record["vspace_enable"] = "0";
  record["vspace_whites"] = HVJSONArray();
  record["vspace_blacks"] = HVJSONArray();
  // "policy" is copied only when the key exists, and then as it stands.
  if (const HVJSON* policy = hv_json_find(options, "policy")) record["policy"] = *policy;
  const std::string text = hv_json_dump(HVJSON(std::move(record)));
  // No reply buffer is given, so the caller learns nothing of the command's outcome.
  HVExeCmd("session_set_userdata", text.c_str(), nullptr, 0);
}

}  // namespace

void HVLibHalvar::setLoginUserJsonProxyServiceListOptionsLoads(
    const std::shared_ptr<HVUserInfo>& user, const std::optional<std::string>& json,
    const std::vector<std::shared_ptr<HVServiceInfo>>& services,
    const std::optional<HVJSON>& options, const HVJSON& loads) {
  // A null user sends no login record; the session is logged out instead.
  if (user == nullptr) {
    setLogout();
    return;
  }
  HVJSONObject record;
  // Numeric fields of the user go as decimal text; an absent username or ticket becomes empty
  // text.
  record["uid"] = std::to_string(user->uid);
  record["eid"] = std::to_string(user->eid);
  record["username"] = user->username.value_or("");
  record["ticket"] = user->ticket.value_or("");
  record["auth_type"] = std::to_string(user->auth_type);
  SendLoginRecord(std::move(record), json, services, options, loads);
}

void HVLibHalvar::setLoginUserJsonProxyServiceListOptionsLoads(
    const std::optional<HVJSON>& user, const std::optional<std::string>& json,
    const std::vector<std::shared_ptr<HVServiceInfo>>& services,
    const std::optional<HVJSON>& options, const HVJSON& loads) {
  // An absent user or a JSON null logs out instead of sending a record.
  if (!user.has_value() || user->is_null()) {
    setLogout();
    return;
  }
  HVJSONObject record;
  // Fields missing from the dictionary get "0" or empty text; present ones pass through unchanged.
  record["uid"] = OptionOr(*user, "uid", "0");
  record["eid"] = OptionOr(*user, "eid", "0");
  record["username"] = OptionOr(*user, "username", "");
  record["ticket"] = OptionOr(*user, "ticket", "");
  record["auth_type"] = OptionOr(*user, "auth_type", "0");
  SendLoginRecord(std::move(record), json, services, options, loads);
}
