#pragma once
// The portal configuration the gateway returns for "sac_get_portal".

#include <cstdint>
#include <memory>
#include <vector>

#include "client/models/hv_auth_server_info.h"
#include "client/models/hv_password_policy.h"
#include "core/runtime/hv_json.h"

class HVPortalInfo {
 public:
  using AuthServerList = std::vector<std::shared_ptr<HVAuthServerInfo>>;

  // Always an object; a null (or non-object) dictionary gives every default.
  static std::shared_ptr<HVPortalInfo> portalWithBrokerRsp(const HVJSON& dict);

  bool registable = false;
  int64_t authHidden = 0;
  int64_t carrierOption = 0;
  int64_t certPolicy = 0;
  bool antivirus = false;
  bool retrievable = false;
  bool vpnipFixed = false;
  HVPasswordPolicy passwordPolicy;
  // Servers with an authid above 0, in the reply's order.
  AuthServerList authServers;
  // The gateway addresses offered to the user, as the reply gave them (a list).
  HVJSON presetAddresses = HVJSON::array();
  // When "combine_auth" is not blank: the servers of authServers (the same objects) whose next
  // step is 9 or 20. The login control may replace it.
  AuthServerList comboAuthList;
  // The upgrade keys the reply holds, each with its value unchanged.
  HVJSON upgradeInfo = HVJSON::object();
};
