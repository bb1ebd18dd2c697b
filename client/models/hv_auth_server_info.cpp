/*
 * Fills an HVAuthServerInfo from a broker reply through the HVDictionaryKit readers. It stops
 * before reading any field when the reply is not an object, and after reading only authid when
 * that is not positive. Unsigned reinterprets the signed integer reader's result for the flag and
 * type fields. Some fields are read only when a related flag is set, and otherwise keep their
 * fresh values.
 */
#include "client/models/hv_auth_server_info.h"

#include "client/kits/hv_dictionary_kit.h"

namespace {

uint64_t Unsigned(const HVJSON& dict, const char* key) {
  // A negative integer becomes a large unsigned value; -1 reads as 0xFFFFFFFFFFFFFFFF, which is
  // nonzero for every flag test below.
  return static_cast<uint64_t>(HVDictionaryKit::dictionaryIntegerForKey(dict, key));
}

}  // namespace

std::shared_ptr<HVAuthServerInfo> HVAuthServerInfo::authserverWithBrokerRsp(const HVJSON& dict) {
  auto info = std::make_shared<HVAuthServerInfo>();
  if (!dict.is_object()) return info;
  using Kit = HVDictionaryKit;
  info->authid = Kit::dictionaryIntegerForKey(dict, "auth_id");
  if (info->authid <= 0) return info;
  info->name = Kit::dictionaryStringForKey(dict, "auth_name");
  info->sub_id = Kit::dictionaryIntegerForKey(dict, "auth_sub_id");
  info->sub_name = Kit::dictionaryStringForKey(dict, "auth_sub_name");
  info->sub_type = Unsigned(dict, "auth_sub_type");
  info->sub_uname = Kit::dictionaryStringForKey(dict, "auth_sub_uname");
  info->sub_qrcode = Unsigned(dict, "auth_qrcode_flag");
  // When the QR-code flag is 0 the push flag stays false, whatever the reply holds.
  if (info->sub_qrcode != 0) {
    // Only exactly 1 means push; 2 or -1 give false.
    info->sub_qrcode_push = Kit::dictionaryIntegerForKey(dict, "auth_qrcode_push") == 1;
  }
  info->sub_token = Unsigned(dict, "auth_token_flag");
  info->carry = Unsigned(dict, "auth_carry");
  // Carried credentials are read only when the carry flag is set. Otherwise they stay absent; when
  // read, an absent text is stored as "".
  if (info->carry != 0) {
    info->carry_uname = Kit::dictionaryStringForKey(dict, "auth_carry_uname").value_or("");
    info->carry_passw = Kit::dictionaryStringForKey(dict, "auth_carry_passw").value_or("");
  }
  info->code_option = Unsigned(dict, "verify_code_option");
  info->code_target = Kit::dictionaryStringForKey(dict, "verify_code_target").value_or("");
  info->code_target_addible = Kit::dictionaryIntegerForKey(dict, "verify_code_target_addible") != 0;
  info->vpn_version = Kit::dictionaryStringForKey(dict, "vpn_version").value_or("");
  info->nextAuthType = Unsigned(dict, "auth_next_sub_type");
  return info;
}

bool HVAuthServerInfo::manualLogin() const {
  // Any other sub-type, including the fresh 0, gives false.
  return sub_type == 9 || sub_type == 12 || sub_type == 14 || sub_type == 16;
}
