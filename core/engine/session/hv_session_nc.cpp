/*
 * Changes and reports the network-connect tunnel state, which lives in one published record. Every
 * writer goes through Edit, which hands a copy to a lambda and publishes it whole, so readers on
 * the core thread never see a half-changed record. The code here tears the tunnel down, adds a
 * service's server ranges to the routed filter, and dumps one snapshot to the trace log.
 */
#include "core/engine/session/hv_session_nc.h"

#include "core/engine/session/hv_session_services.h"
#include "core/net/hv_net_lists.h"
#include "core/runtime/hv_log.h"

void HVSessionNC::IFDown(bool clear_all) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] %s", "HVSessionNC::IFDown");
  // IFUP calls this with false, so new interface data replaces only the DNS list. A full clear
  // also resets the filter to default-constructed tables.
  Edit([&](HV_NC_STATE& s) {
    if (clear_all) {
      s.utun4 = 0;
      std::memset(s.utun6, 0, sizeof(s.utun6));
      s.utun4_text.clear();
      s.utun6_text.clear();
      s.filter = HV_SESSION_TABLES();
    }
    s.dns.clear();
  });
}

void HVSessionNC::AddServiceAddress(HV_NC_STATE& state, const HVJSON& service,
                                    const HVHostPairFn& on_host) {
  std::vector<HV_IP_RANGE4> v4;
  std::vector<HV_IP_RANGE6> v6;
  HV_IP_ADDR address{};
  const std::string host =
      HVVpnAddrUtil::ParseIP(v4, v6, hv_json_get_str(service, "orig_servername").c_str(),
                             hv_json_get_str(service, "orig_serverip").c_str(), true, &address);
  // Ranges are appended unmerged. This static overload leaves the CIDR rewrite and sealing to its
  // caller, while the other overload seals right after the call.
  auto& r4 = state.filter.v4.Ranges();
  auto& r6 = state.filter.v6.Ranges();
  r4.insert(r4.end(), v4.begin(), v4.end());
  r6.insert(r6.end(), v6.begin(), v6.end());
  // Only a plain host name reaches on_host. An empty result, an address literal or a text
  // containing '/' is skipped.
  if (!host.empty() && hv_ip_pton(host.c_str(), nullptr) == 0 &&
      host.find('/') == std::string::npos && on_host) {
    on_host(hv_ip_addr_text(address).c_str(), host.c_str());
  }
}

void HVSessionNC::AddServiceAddress(const HVJSON& service, const HVHostPairFn& on_host) {
  Edit([&](HV_NC_STATE& s) {
    AddServiceAddress(s, service, on_host);
    s.SealFilter();
  });
}

void HVSessionNC::Dump() const {
  // One snapshot serves every line, so the dump stays consistent even if a writer publishes a new
  // record meanwhile.
  HVNCStatePtr s = State();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nc-tun] --- NC-Tunnel ----");
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nc-tun] utun_ip=%s,%s", s->utun4_text.c_str(),
             s->utun6_text.c_str());
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nc-tun] + filters");
  s->filter.v4.Dump("[nc-tun]", false);
  s->filter.v6.Dump("[nc-tun]", false);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nc-tun] + dns count=%ld",
             static_cast<long>(s->dns.size()));
  for (const std::string& d : s->dns) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nc-tun]   - %s", d.c_str());
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[nc-tun] ----");
}
