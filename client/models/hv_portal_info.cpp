/*
 * Turns the gateway's portal reply into an HVPortalInfo. Flags and numbers are read from their own
 * keys, the password policy goes to HVPasswordPolicy and each server to HVAuthServerInfo. The
 * combo list is drawn from the servers already kept, so it must be built after the server loop and
 * shares their objects.
 */
#include "client/models/hv_portal_info.h"

#include "client/kits/hv_dictionary_kit.h"
#include "client/models/hv_model_text.h"

std::shared_ptr<HVPortalInfo> HVPortalInfo::portalWithBrokerRsp(const HVJSON& dict) {
  auto portal = std::make_shared<HVPortalInfo>();
  // Returning here keeps every default, including the empty address list and upgrade object.
  if (!dict.is_object()) return portal;
  using Kit = HVDictionaryKit;
  portal->authHidden = Kit::dictionaryIntegerForKey(dict, "show_authen");
  portal->carrierOption = Kit::dictionaryIntegerForKey(dict, "carrier_option");
  portal->certPolicy = Kit::dictionaryIntegerForKey(dict, "cert_policy");
  // Only the exact value 1 sets these flags; 2 or any other nonzero number leaves them false.
  portal->registable = Kit::dictionaryIntegerForKey(dict, "registable") == 1;
  portal->retrievable = Kit::dictionaryIntegerForKey(dict, "retrievable") == 1;
  portal->vpnipFixed = Kit::dictionaryIntegerForKey(dict, "vpn_ip_fixed") == 1;
  portal->antivirus = false;

  const HVJSON* policy = Kit::dictionaryDictionaryForKey(dict, "password_policy");
  // A missing "password_policy" passes a null JSON, which gives the fresh 6-to-32 policy rather
  // than a zeroed one.
  portal->passwordPolicy = HVPasswordPolicy::policyWithBrokerRsp(policy ? *policy : HVJSON());

  if (const HVJSON* servers = Kit::dictionaryArrayForKey(dict, "authsvrs")) {
    for (const HVJSON& item : *servers) {
      auto server = HVAuthServerInfo::authserverWithBrokerRsp(item);
      // Servers whose authid is 0 or negative are dropped, so they never reach comboAuthList
      // either.
      if (server->authid > 0) portal->authServers.push_back(std::move(server));
    }
  }

  // Only whether "combine_auth" says anything matters; its content is not read.
  const std::string combine =
      hv_model_trim(Kit::dictionaryStringForKey(dict, "combine_auth").value_or(""));
  if (!combine.empty()) {
    for (const auto& server : portal->authServers) {
      if (server->nextAuthType == 9 || server->nextAuthType == 20) {
        portal->comboAuthList.push_back(server);
      }
    }
  }

  if (const HVJSON* addresses = Kit::dictionaryArrayForKey(dict, "vpn_address_list")) {
    portal->presetAddresses = *addresses;
  }
  for (const char* key : {"client_upgrade", "client_download", "client_version", "download_type",
                          "upgrade_message"}) {
    // Only keys present in the reply are copied; an absent key stays absent rather than null.
    if (const HVJSON* value = hv_json_find(dict, key)) portal->upgradeInfo[key] = *value;
  }
  return portal;
}
