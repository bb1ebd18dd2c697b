/*
 * Builds HVUserInfo objects, either by reading the fields of an authentication reply's dictionary
 * or by wrapping a chosen authentication server as the first step of a factor chain.
 */
#include "client/models/hv_user_info.h"

#include "client/kits/hv_dictionary_kit.h"

std::shared_ptr<HVUserInfo> HVUserInfo::userinfoWithBrokerRsp(const HVJSON& dict) {
  auto info = std::make_shared<HVUserInfo>();
  // A non-object dictionary returns before any read, so authsvr stays null here, unlike with
  // userinfoWithAuthSvr.
  if (!dict.is_object()) return info;
  using Kit = HVDictionaryKit;
  // A key with no string value yields an empty text, so these optional fields always hold a value
  // after a parsed dictionary.
  auto text = [&dict](const char* key) {
    return Kit::dictionaryStringForKey(dict, key).value_or("");
  };
  info->uid = static_cast<uint64_t>(Kit::dictionaryIntegerForKey(dict, "uid"));
  info->eid = static_cast<uint64_t>(Kit::dictionaryIntegerForKey(dict, "eid"));
  info->username = text("username");
  info->ticket = text("ticket");
  if (const HVJSON* extra = Kit::dictionaryDictionaryForKey(dict, "extra")) info->extra = *extra;
  const HVJSON* next = Kit::dictionaryDictionaryForKey(dict, "next_auth");
  // Without a "next_auth" dictionary a null JSON is passed on, and auth_type then follows whatever
  // sub_type that server carries.
  info->authsvr = HVAuthServerInfo::authserverWithBrokerRsp(next != nullptr ? *next : HVJSON());
  info->auth_type = static_cast<int64_t>(info->authsvr->sub_type);
  info->auth_json = text("login_json");
  // Only a positive integer counts as resettable; zero, negative or absent gives false.
  info->pass_resetable = Kit::dictionaryIntegerForKey(dict, "pass_resetable") > 0;
  info->pass_error_lefts = Kit::dictionaryIntegerForKey(dict, "pass_error_lefts");
  info->errorMessage = text("error_message");
  return info;
}

std::shared_ptr<HVUserInfo> HVUserInfo::userinfoWithAuthSvr(
    std::shared_ptr<HVAuthServerInfo> server) {
  auto info = std::make_shared<HVUserInfo>();
  info->authsvr = server ? std::move(server) : std::make_shared<HVAuthServerInfo>();
  return info;
}
