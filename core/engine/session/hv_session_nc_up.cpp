// "session_set_ncdata": the tunnel helper reports the tunnel interface up. The tunnel's DNS
// servers enter the filter tables, split DNS is decided and the DNS gateway's public resolvers
// are chosen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_oem.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_udp_gateway.h"
#include "core/net/hv_net_addr.h"
#include "core/net/hv_net_dns.h"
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

// The IPv4 address (dotted text) a DNS server named by host name stands for in the filter
// table, or "" when it is not known. Off the core thread it is looked up; the core thread never
// waits: it takes the cache, and a missed name joins `misses` for the resolver thread.
std::string ServerAddress(const std::string& name, std::vector<std::string>& misses) {
  std::optional<HVNetDNS::CacheOnlyScope> names;
  if (HVTapDock::IsCoreThread()) names.emplace();
  sockaddr_in6 sa{};
  const int len = HVNetDNS::GetAddressByName(reinterpret_cast<sockaddr*>(&sa), name.c_str(), 53,
                                             SOCK_DGRAM, AF_INET);
  if (names && !names->Misses().empty()) misses.push_back(name);
  if (len <= 0 || sa.sin6_family != AF_INET) return std::string();
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, text, sizeof(text));
  return text;
}

// Adds the tunnel's DNS servers to the state, each text once: an address enters the filter
// table of its family, a host name the IPv4 one with the address it resolves to (`addresses`,
// by position; empty when unknown). A server that is neither stays listed all the same.
void AddDnsServers(HV_NC_STATE& s, const std::vector<std::string>& servers,
                   const std::vector<std::string>& addresses) {
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string& server = servers[i];
    const int family = hv_ip_pton(server.c_str(), nullptr);
    if (family == AF_INET6) {
      s.filter.v6.AddRangeText(server.c_str(), nullptr);
    } else if (family == AF_INET) {
      s.filter.v4.AddRangeText(server.c_str(), nullptr);
    } else if (!addresses[i].empty()) {
      s.filter.v4.AddRangeText(addresses[i].c_str(), nullptr);
    }
    if (!Listed(s.dns, server)) s.dns.push_back(server);
  }
  s.SealFilter();
}

// Core thread: a DNS server's name came back from the resolver thread. Its address joins the
// IPv4 filters while the name is still one of the tunnel's DNS servers.
void OnDnsServerResolved(HV_TAP_CTX*, uint32_t, const char* host, int error, const sockaddr* addr,
                         int, const char* ip) {
  HVSession* session = g_hv_session;
  if (session == nullptr || host == nullptr || error != 0 || addr == nullptr ||
      addr->sa_family != AF_INET || ip == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nctun] DNS server %s did not resolve",
               host != nullptr ? host : "");
    return;
  }
  session->NC().Edit([&](HV_NC_STATE& s) {
    if (std::find(s.dns.begin(), s.dns.end(), host) == s.dns.end()) return;
    s.filter.v4.AddRangeText(ip, nullptr);
    s.SealFilter();
  });
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nctun] DNS server %s resolved to %s", host, ip);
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
  std::vector<std::string> addresses(servers.size());
  std::vector<std::string> misses;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (hv_ip_pton(servers[i].c_str(), nullptr) == 0 && !servers[i].empty()) {
      addresses[i] = ServerAddress(servers[i], misses);
    }
  }
  Edit([&](HV_NC_STATE& s) {
    for (const HVJSON& service : hv_json_get_arr(params, "service")) {
      AddServiceAddress(s, service, nullptr);
    }
    AddDnsServers(s, servers, addresses);
  });
  for (const std::string& name : misses) {
    HVTapDock::Resolve(name.c_str(), 53, &OnDnsServerResolved, nullptr, 0);
  }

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
