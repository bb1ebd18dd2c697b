#pragma once
// The result of one authentication step ("sac_auth" or "sac_auth_sub"): who was authenticated,
// the ticket, the password state and the authentication server of the next step, if any.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/models/hv_auth_server_info.h"
#include "core/runtime/hv_json.h"

class HVUserInfo {
 public:
  // From the "data" of an authentication reply, failed ones included; a null (or non-object)
  // dictionary gives a fresh object. password is not in the reply: the request facade sets it.
  static std::shared_ptr<HVUserInfo> userinfoWithBrokerRsp(const HVJSON& dict);
  // An object whose only content is the auth server (a fresh one when null): the first
  // element of a factor chain when the user picks an authentication method.
  static std::shared_ptr<HVUserInfo> userinfoWithAuthSvr(std::shared_ptr<HVAuthServerInfo> server);

  uint64_t uid = 0;
  uint64_t eid = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> ticket;
  int64_t auth_type = 0;
  bool pass_resetable = false;
  // Password attempts left.
  int64_t pass_error_lefts = 0;
  // The reply's "extra" dictionary, or null.
  HVJSON extra;
  // "login_json" of the reply.
  std::optional<std::string> auth_json;
  // The next step; authid 0 when there is none.
  std::shared_ptr<HVAuthServerInfo> authsvr;
  std::optional<std::string> errorMessage;
};
