#pragma once
// One authentication method a portal offers, also the next step of a factor chain ("next_auth"
// of an authentication reply).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/hv_json.h"

class HVAuthServerInfo {
 public:
  // From a reply dictionary; a null (or non-object) value gives a fresh object. When "auth_id"
  // reads 0 or less only authid is stored and every other field keeps its fresh value.
  static std::shared_ptr<HVAuthServerInfo> authserverWithBrokerRsp(const HVJSON& dict);

  // True for the sub-types whose factor the user must enter by hand (9, 12, 14, 16), so that a
  // saved login cannot be submitted without the user.
  bool manualLogin() const;

  int64_t authid = 0;
  std::optional<std::string> name;
  int64_t sub_id = 0;
  std::optional<std::string> sub_name;
  uint64_t sub_type = 0;
  std::optional<std::string> sub_uname;
  uint64_t sub_qrcode = 0;
  bool sub_qrcode_push = false;
  uint64_t sub_token = 0;
  uint64_t carry = 0;
  std::optional<std::string> carry_uname;
  std::optional<std::string> carry_passw;
  uint64_t code_option = 0;
  std::optional<std::string> code_target;
  // Fresh objects allow adding a target; a read dictionary without the key does not.
  bool code_target_addible = true;
  std::optional<std::string> vpn_version;
  uint64_t nextAuthType = 0;
};
