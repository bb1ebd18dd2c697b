// "session_set_ncdata": the tunnel helper reports the tunnel interface up. The tunnel's DNS
// servers enter the filter tables, split DNS is decided and the DNS gateway's public resolvers
// are chosen.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_oem.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_udp_gateway.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"

namespace {

// Two resolver texts name the same server (address literals compare by address).
bool SameServer(const std::string& a, const std::string& b) {
  HV_IP_ADDR x{};
  HV_IP_ADDR y{};
  if (hv_ip_pton(a.c_str(), &x) != 0 && hv_ip_pton(b.c_str(), &y) != 0) {
    return hv_ip_addr_compare(&x, &y) == 0;
  }
  return a == b;
}

bool Listed(const std::vector<std::string>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return SameServer(item, text); });
}

// The texts of an array member; a missing member or another kind gives none.
std::vector<std::string> Texts(const HVJSON& params, const char* key) {
  std::vector<std::string> out;
  for (const HVJSON& item : hv_json_get_arr(params, key)) {
    if (const auto* text = item.get_ptr<const std::string*>()) out.push_back(*text);
  }
  return out;
}

// Adds the tunnel's DNS servers to the state: address literals only, each once. A name is
// refused: resolving it would wait on the core thread.
void AddDnsServers(HV_NC_STATE& s, const std::vector<std::string>& servers) {
  for (const std::string& server : servers) {
    HV_IP_ADDR ip{};
    const int family = hv_ip_pton(server.c_str(), &ip);
    if (family == 0) {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
                 "[nctun] IFUP skipped a DNS server that is not an "
                 "address: %s",
                 server.c_str());
      continue;
    }
    if (family == AF_INET6) {
      s.filter.v6.AddRangeText(server.c_str(), nullptr);
    } else {
      s.filter.v4.AddRangeText(server.c_str(), nullptr);
    }
    if (!Listed(s.dns, server)) s.dns.push_back(server);
  }
  s.SealFilter();
}

// The list as the DNS gateway takes it: joined by ",", at most 256 characters, whole entries.
std::string JoinResolvers(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& server : list) {
    const size_t need = out.size() + (out.empty() ? 0 : 1) + server.size();
    if (need > 256) break;
    if (!out.empty()) out += ',';
    out += server;
  }
  return out;
}

}  // namespace

void HVSessionNC::IFUP(HVSession& session, const HVJSON& params) {
  IFDown(false);
  const std::string text = hv_json_dump(params);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nctun] IFUP received start command: %.1024s ...",
             text.c_str());
  std::string oem_name = hv_json_get_str(params, "oem_name");
  if (oem_name.empty()) oem_name = g_hv_oem.Name();
  const std::string vpn_host = hv_json_get_str(params, "vpn_host");
  const std::string utun4 = hv_json_get_str(params, "utun_ipv4");
  const std::string utun6 = hv_json_get_str(params, "utun_ipv6");
  bool no_address = false;
  Edit([&](HV_NC_STATE& s) {
    if (hv_ip_pton(utun4.c_str(), nullptr) == AF_INET) s.utun4_text = utun4.substr(0, 19);
    if (hv_ip_pton(utun6.c_str(), nullptr) == AF_INET6) s.utun6_text = utun6.substr(0, 63);
    if (s.utun4_text.empty() && s.utun6_text.empty()) {
      s.utun4 = 0;
      std::memset(s.utun6, 0, sizeof(s.utun6));
      no_address = true;
    }
  });
  if (no_address) return;
  if (g_hv_oem.no_tun_filter.load()) {
    session.SetFlags(HV_SESSION_FLAG_NO_TUN_FILTER);
  } else {
    session.ClearFlags(HV_SESSION_FLAG_NO_TUN_FILTER);
  }
  const std::vector<std::string> servers = Texts(params, "dns");
  Edit([&](HV_NC_STATE& s) {
    for (const HVJSON& service : hv_json_get_arr(params, "service")) {
      AddServiceAddress(s, service, nullptr);
    }
    AddDnsServers(s, servers);
  });

  HVVpnPolicyHosts& policy = session.PolicyHosts();
  bool split = g_hv_oem.dns_gateway.load() || policy.Enabled() ||
               hv_json_get_int(params, "dns_gateway") == 1;
  if (!split) split = hv_is_split_dns_customer(oem_name.c_str(), vpn_host.c_str(), nullptr);
  const HVJSON* domains = hv_json_find(params, "match_domains");
  if (domains != nullptr && domains->is_array()) {
    const std::vector<std::string> names = Texts(params, "match_domains");
    policy.Edit([&](HVPolicyHostList& d) {
      for (const std::string& name : names) d.AddInternalHost(name.c_str(), nullptr);
      if (!domains->empty()) d.Sort();
    });
    split = true;
  }
  std::vector<std::string> resolvers;
  policy.Edit([&](HVPolicyHostList& d) {
    d.active = split || d.enable != 0 ? 1 : 0;
    if (d.active != 0) resolvers = d.public_servers;
  });
  resolvers.push_back(HVSettings::GetString(kHVSettingPublicResolver, kHVPublicResolverDefault));
  const HVNCStatePtr now = State();
  std::vector<std::string> chosen;
  for (const std::string& server : resolvers) {
    if (server.empty() || Listed(now->dns, server) || Listed(chosen, server)) continue;
    chosen.push_back(server);
  }
  Edit([&](HV_NC_STATE& s) { s.public_resolvers = chosen; });
  hv_dns_gateway_reset_resolvers(JoinResolvers(chosen));
  HVTapDock::PostAction(HV_DOCK_ACTION_REFRESH_DNS, nullptr, 0);
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
             "[nctun] IFUP The NC-Tunnel is started: split_dns:%s, filter:%s", split ? "YES" : "NO",
             (session.Flags() & HV_SESSION_FLAG_NO_TUN_FILTER) != 0 ? "NO" : "YES");
  Dump();
  policy.Dump();
}
