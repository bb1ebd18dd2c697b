#pragma once
// Network-connect (full tunnel) state of the session: the tunnel interface's addresses, the
// address ranges routed into the tunnel (the filter tables, kept as CIDR blocks) and the
// tunnel's DNS servers. The core thread reads it for every packet, so it is one immutable
// record that writers copy, change and publish whole under the writer mutex.

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/session/hv_published.h"
#include "core/engine/session/hv_session_tables.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_mutex.h"

struct HV_NC_STATE {
  uint32_t utun4 = 0;      // host order; 0 when none
  uint8_t utun6[16] = {};  // all zero when none
  std::string utun4_text;  // at most 19 characters
  std::string utun6_text;  // at most 63 characters
  HV_SESSION_TABLES filter;
  std::vector<std::string> dns;  // without duplicates
  // The public resolvers the DNS gateway uses for names outside the tunnel, as IFUP chose them.
  std::vector<std::string> public_resolvers;

  bool HasUtun6() const {
    for (uint8_t b : utun6) {
      if (b != 0) return true;
    }
    return false;
  }
  // Whether ip is the tunnel interface's own IPv4 or IPv6 address.
  bool IsUtunAddress(const HV_IP_ADDR& ip) const {
    if (ip.family == AF_INET6) return HasUtun6() && std::memcmp(ip.addr.ipv6, utun6, 16) == 0;
    return utun4 != 0 && ip.addr.ipv4 == utun4;
  }
  // Rewrites the filter tables as CIDR blocks and seals them; after every change to them.
  void SealFilter() {
    filter.v4.ToCIDR(0);
    filter.v6.ToCIDR(0);
    filter.Seal();
  }
};
using HVNCStatePtr = std::shared_ptr<const HV_NC_STATE>;

class HVSession;

// Setting (HVSettings): the public resolver always offered to the DNS gateway last.
inline constexpr const char* kHVSettingPublicResolver = "dns_public_resolver";
inline constexpr const char* kHVPublicResolverDefault = "223.5.5.5";

// Receives (address text, host name) of a full-tunnel service host.
using HVHostPairFn = std::function<void(const char* ip, const char* host)>;

class HVSessionNC {
 public:
  // The current record; never null.
  HVNCStatePtr State() const { return state_.Load(); }
  // Copies the record, lets fn change the copy and publishes it (writer mutex held).
  template <typename Fn>
  void Edit(Fn fn) {
    state_.Edit(fn);
  }

  // Clears the tunnel addresses, then keeps each text that parses in its own family.
  void SetUtunAddress(const char* ipv4, const char* ipv6) {
    Edit([&](HV_NC_STATE& s) {
      s.utun4 = 0;
      std::memset(s.utun6, 0, sizeof(s.utun6));
      s.utun4_text.clear();
      s.utun6_text.clear();
      HV_IP_ADDR ip{};
      if (ipv4 != nullptr && hv_ip_pton(ipv4, &ip) == AF_INET) {
        s.utun4 = ip.addr.ipv4;
        s.utun4_text.assign(ipv4, std::min<size_t>(std::strlen(ipv4), 19));
      }
      ip = {};
      if (ipv6 != nullptr && hv_ip_pton(ipv6, &ip) == AF_INET6) {
        std::memcpy(s.utun6, ip.addr.ipv6, 16);
        s.utun6_text.assign(ipv6, std::min<size_t>(std::strlen(ipv6), 63));
      }
    });
  }
  void GetUtunAddress(HV_IP_ADDR* v4, HV_IP_ADDR* v6) const {
    HVNCStatePtr s = State();
    if (v4 != nullptr) {
      *v4 = {};
      if (s->utun4 != 0) {
        v4->family = AF_INET;
        v4->addr.ipv4 = s->utun4;
      }
    }
    if (v6 != nullptr) {
      *v6 = {};
      if (s->HasUtun6()) {
        v6->family = AF_INET6;
        std::memcpy(v6->addr.ipv6, s->utun6, 16);
      }
    }
  }
  // Addresses routed into the tunnel (a view into the current record).
  HVSessionTablesPtr Filter() const {
    HVNCStatePtr s = State();
    return HVSessionTablesPtr(s, &s->filter);
  }
  // Replaces the filter tables (sealed here).
  void SetFilter(std::shared_ptr<HV_SESSION_TABLES> tables) {
    if (!tables) tables = std::make_shared<HV_SESSION_TABLES>();
    tables->Seal();
    Edit([&](HV_NC_STATE& s) { s.filter = *tables; });
  }

  // With clear_all: zeroes the tunnel addresses and empties the filter tables. Always empties
  // the DNS-server list.
  void IFDown(bool clear_all);
  // Adds a service's server ranges to the filter tables (CIDR form) and hands its named host
  // to on_host (when given): its address text, or "" when the parse gave none.
  void AddServiceAddress(const HVJSON& service, const HVHostPairFn& on_host);
  // The same on a record being edited, without the CIDR step (SealFilter after the last one).
  static void AddServiceAddress(HV_NC_STATE& state, const HVJSON& service,
                                const HVHostPairFn& on_host);
  // The tunnel helper's report that the tunnel interface is up ("session_set_ncdata"): its
  // addresses, DNS servers (address literals only) and split DNS, on the session that owns
  // this state.
  void IFUP(HVSession& session, const HVJSON& params);
  // Trace lines of the state ("[nc-tun] ...").
  void Dump() const;

 private:
  HVPublished<HV_NC_STATE> state_;
};
