/*
 * Parses the gateway's portal reply into the client's portal data. This covers on/off switches and
 * numbers as decimal strings, the connected gateway address, the authentication servers, the
 * password policy, the national-cipher (SMX) settings, upgrade fields and the list of alternative
 * VPN addresses. OnRspSACGetPortal reuses ParseAuthServer and ParsePasswordPolicy for the servers
 * and the policy. A nonzero cipher id also re-selects the hardware token through hv_ssl_smx_reset.
 */
#include <cstdlib>
#include <cstring>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/login/hv_vpn_module.h"
#include "core/login/hv_vpn_module_util.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_string.h"
#include "core/security/hv_smart_key.h"

namespace {

// One "vpninfo_list" item: "vpninfo_ip" may carry its own port after the last ':' (with the host
// in brackets when it is an IPv6 address); a bare address literal keeps "vpninfo_port".
HVJSONObject ParseVpnAddress(const HVJSON& item) {
  std::string host = hv_json_get_str(item, "vpninfo_ip");
  long port = hv_json_get_int(item, "vpninfo_port", 0);
  HV_IP_ADDR ip{};
  const size_t colon = host.rfind(':');
  // The split happens only when hv_ip_pton returns 0 for the whole text and it contains a ':'. For
  // example, "[fe80::1]:8443" gives port 8443 and, once the brackets are stripped, host "fe80::1".
  if (hv_ip_pton(host.c_str(), &ip) == 0 && colon != std::string::npos) {
    port = std::strtol(host.c_str() + colon + 1, nullptr, 10);
    host.resize(colon);
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
  }
  // The port is cut to 16 bits, and 0 becomes 443. So 70000 becomes 4464, and a suffix with no
  // digits (which strtol reads as 0) becomes 443.
  uint16_t port16 = static_cast<uint16_t>(static_cast<unsigned long>(port) & 0xFFFF);
  if (port16 == 0) port16 = 443;
  HVJSONObject out;
  out["host"] = host;
  out["port"] = port16;
  out["name"] = hv_json_get_str(item, "vpninfo_name");
  return out;
}

}  // namespace

void HVVPNModule::OnRspSACGetPortal(const HVJSON& body, HVJSONObject& out) {
  // Each pair is a client key and a gateway key; a missing switch becomes "0".
  static const char* const kSwitches[][2] = {
      {"antivirus", "antivirus"},           {"show_authen", "show_authen"},
      {"cert_policy", "cert_flag"},         {"carrier_option", "terminal_line_type"},
      {"registable", "user_reg"},           {"retrievable", "find_pwd"},
      {"vpn_ip_fixed", "dns_resolve_once"},
  };
  for (const auto& [client, gateway] : kSwitches) {
    out[client] = hv_itoa(hv_json_get_int(body, gateway, 0), scratch, 10);
  }

  char address[128] = {};
  // The gateway address comes from the context's connected peer, not from the reply. It is "" when
  // there is no context or the peer's address family is 0.
  if (context != nullptr && context->vpn_peer.sa.sa_family != 0) {
    hv_sockaddr_ntop(&context->vpn_peer.sa, address, sizeof(address), true);
  }
  out["vpn_ipaddr"] = address;

  HVJSONArray servers;
  // Each AuthList entry is read as one server record; a missing list yields an empty array.
  if (const HVJSON* list = hv_vpn_find_array(body, "AuthList")) {
    for (const HVJSON& item : *list) {
      HVJSONObject server;
      ParseAuthServer(item, server, context);
      servers.emplace_back(std::move(server));
    }
  }
  out["authsvrs"] = std::move(servers);

  HVJSONObject policy;
  // A missing PasswdPolicy yields empty text and therefore the policy defaults.
  ParsePasswordPolicy(policy, hv_json_get_str(body, "PasswdPolicy"));
  out["password_policy"] = std::move(policy);

  const std::string algo_id = hv_json_get_str(body, "sm_enc_algo_id");
  const std::string cipher = hv_json_get_str(body, "sm_enc_algo");
  const std::string container = hv_json_get_str(body, "sm2_container");
  const std::string app = hv_json_get_str(body, "sm2_application");
  const std::string cert = hv_json_get_str(body, "sm_cert");
  HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS,
             "%s[%p] get ssl_smx spec: algo_id=%s, algo_cipher=%s, container=%s, application=%s, "
             "smx_cert_enable=%s",
             "HVVPNModule::OnRspSACGetPortal", static_cast<void*>(context), algo_id.c_str(),
             cipher.c_str(), container.c_str(), app.c_str(), cert.c_str());
  // The id is read again as a number for the client value and the token reset; the text form above
  // is for the log only.
  const int algo = hv_json_get_int(body, "sm_enc_algo_id", 0);
  out["sslsmx_alg_id"] = hv_itoa(algo, scratch, 10);
  out["sslsmx_alg_cipher"] = cipher;
  out["sslsmx_container"] = container;
  out["sslsmx_app"] = app;
  out["sslsmx_cert_enable"] = hv_itoa(hv_json_get_int(body, "sm_cert", 0), scratch, 10);
  // The gateway's national-cipher choice re-selects the hardware token; the outcome does not
  // change the portal.
  if (algo != 0) hv_ssl_smx_reset(cipher.c_str(), nullptr, nullptr, nullptr);

  out["vpn_port_ext"] = hv_itoa(hv_json_get_int(body, "prd_port2", 0), scratch, 10);
  HVJSONArray addresses;
  if (const HVJSON* list = hv_vpn_find_array(body, "vpninfo_list")) {
    long index = 0;
    for (const HVJSON& item : *list) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s, vpninfo_list[%ld]: %s",
                 "HVVPNModule::OnRspSACGetPortal", index++,
                 hv_json_log_text(item, {"vpninfo_ip", "vpninfo_port", "vpninfo_name"}).c_str());
      addresses.emplace_back(ParseVpnAddress(item));
    }
  }
  out["vpn_address_list"] = std::move(addresses);

  out["combine_auth"] = hv_json_get_str(body, "one_step");
  // client_upgrade and download_type stay numbers, unlike the decimal strings above.
  out["client_upgrade"] = hv_json_get_int(body, "client_upgrade", 0);
  out["client_version"] = hv_json_get_str(body, "client_version");
  out["package_name"] = hv_json_get_str(body, "package_name");
  out["upgrade_message"] = hv_json_get_str(body, "upgrade_message");
  out["download_type"] = hv_json_get_int(body, "download_type", 0);
  out["client_download"] = hv_json_get_str(body, "client_download");
}
