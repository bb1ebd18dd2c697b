// The session's life cycle: creation, login and logout, the gateway address, the renew text,
// the policy and the traffic counters.

#include "core/engine/session/hv_session.h"

#include <strings.h>

#include <algorithm>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_oem.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_byte_buffer.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_string.h"
#include "core/runtime/hv_string_list.h"
#include "core/runtime/hv_system.h"

namespace {

// Test hook for the session clock; null means HVSystem::NowMills. It is atomic because Now() may
// run on any thread while a test swaps it.
std::atomic<HVSession::Clock> g_session_clock{nullptr};

// 300 s, used two ways: as the DNS cache TTL of a gateway host that is not pinned, and as the
// shortest interval after which UpdateVpnServer resolves the same host and port again.
constexpr int64_t kGatewayTTLMills = 300000;

// Deployment values: gateway hosts whose address never expires from the DNS cache, and host
// suffixes whose address is pinned (comma-separated; empty by default).
constexpr const char* kSettingPinnedHosts = "session_pinned_gateway_hosts";
constexpr const char* kSettingPinnedSuffixes = "session_pinned_gateway_suffixes";

// Reads the setting on every call, so a changed value takes effect on the next login or gateway
// update. An empty setting or an empty host is never a match.
bool InList(const char* key, const std::string& host, bool suffix) {
  const std::string list = HVSettings::GetString(key, "");
  if (list.empty() || host.empty()) return false;
  HVStringList items(list.c_str(), ", ");
  for (uint64_t i = 0; i < items.Count(); ++i) {
    // Suffix mode matches the end of host (for example item "example.org" against host
    // "gw.example.org"). Otherwise the whole name must match, ignoring case.
    if (suffix ? hv_str_ends_with(host.c_str(), items[i])
               : strcasecmp(host.c_str(), items[i]) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

void HVSession::SetClockForTesting(Clock clock) {
  g_session_clock.store(clock);
}

uint64_t HVSession::Now() {
  Clock clock = g_session_clock.load();
  // Every session time (login time, last gateway update) goes through here, so an injected clock
  // controls the 300 s re-resolution window.
  return clock != nullptr ? clock() : HVSystem::NowMills();
}

void hv_session_create() {
  // Only creates a session when there is none; an existing session is kept.
  if (g_hv_session == nullptr) g_hv_session = new HVSession();
}

void hv_session_destroy() {
  HVSession* session = g_hv_session;
  // The global is cleared before the delete, so code that reads it afterwards sees null rather
  // than a freed object.
  g_hv_session = nullptr;
  delete session;
}

// ------------------------------------------------------------------------ login and logout

HVSession* HVSession::ResetLoginParams() {
  login_time_.store(0);
  // The mask covers bits 0 to 11, so this also drops the tunnel, autologin and TLS kind bits. Bit
  // 3 is then set again when the OEM asks for no tunnel filter.
  ClearFlags(HV_SESSION_FLAG_LOGIN_MASK);
  if (g_hv_oem.no_tun_filter.load()) SetFlags(HV_SESSION_FLAG_NO_TUN_FILTER);
  auth_type_.store(0);
  speedup_port_.store(0);
  // SetSmxAlg and SetProxyCredentials take mutex_, so callers must not hold it here.
  SetSmxAlg(0, nullptr);
  proxy_options_.store(0);
  SetProxyCredentials("", "", "");
  whoami_state_.store(0);
  for (int i = 0; i < 3; ++i) {
    flows_read_[i].store(0);
    flows_written_[i].store(0);
  }
  return this;
}

void HVSession::ClearLoginState() {
  // Holding tables_mu_ keeps these empty publications from interleaving with another table writer.
  // The bypass table is not reset here.
  HVAutoLock lock(&tables_mu_);
  PublishPairs(std::make_shared<HVIPHostPairs>());
  SetBlockingExcludes(std::make_shared<HV_SESSION_TABLES>());
  PublishServices(std::make_shared<HVServiceTable>());
}

void HVSession::SetOnlineUserInfo(uint32_t uid, int eid, const char* oem_name, const char* username,
                                  const char* ticket, uint16_t auth_type, const char* login_json) {
  (void)oem_name;
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
             "[session] Set online user info: uid=%u, username=%s, auth_type=%d, "
             "renew_json_len=%ld",
             uid, username != nullptr ? username : "", auth_type,
             static_cast<long>(login_json != nullptr ? strlen(login_json) : 0));
  {
    HVAutoLock lock(&mutex_);
    // The load-balance gateway is forgotten on both login and logout.
    lb_host_.clear();
    lb_port_ = 0;
  }
  SetUsername(nullptr);
  SetTicket(nullptr);
  // Computed before uid changes: a logout while already offline (0 to 0) sends no notification,
  // while any login or a real logout does.
  const bool notify = uid != 0 || Uid() != 0;
  last_error_.store(0);
  state_code_.store(0);
  SetRenewText(std::string());
  // The tunnel interface and the user data go down before the reset, so nothing of the previous
  // user survives into the new state.
  nc_.IFDown(true);
  policy_.Clear();
  ResetLoginParams();
  // The previous user's tables go before the new uid is visible.
  ClearLoginState();
  // eid is stored before uid, so a reader that sees the new uid also sees its eid.
  eid_.store(static_cast<uint32_t>(eid));
  uid_.store(uid);

  std::string host;
  // Read after the reset: the gateway text is not touched by login, only by UpdateVpnServer.
  GetVpnServer(&host, nullptr, nullptr);
  if (uid != 0) {
    login_time_.store(Now());
    SetFlags(HV_SESSION_FLAG_TUNNEL);
    state_code_.store(10);
    SetUsername(username);
    SetTicket(ticket);
    auth_type_.store(auth_type);
    if (login_json != nullptr && *login_json != '\0') SetRenewJson(login_json);
    // A fixed gateway or a listed pinned host gets TTL 0, which keeps its address in the DNS
    // cache. Other gateway hosts get the 300 s TTL.
    const bool pinned = Fixed() || InList(kSettingPinnedHosts, host, false);
    HVNetDNS::UpdateCacheTTL(host.c_str(), pinned ? 0 : kGatewayTTLMills);
  } else {
    // On logout the dock drops its address mappings. The PAC script is rebuilt from the now empty
    // tables, and the gateway host returns to the normal TTL.
    HVTapDock::PostAction(HV_DOCK_ACTION_CLEAR_MAPPINGS, nullptr, 0);
    BuildPacScript();
    HVNetDNS::UpdateCacheTTL(host.c_str(), kGatewayTTLMills);
  }
  if (notify) Notify(0, true, false, "{}");
}

// --------------------------------------------------------------------------------- gateway

void HVSession::UpdateVpnServer(const char* host, uint16_t port, const char* sni, bool fixed) {
  HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS,
             "[session] Updating the vpn server: address=%s_%d, sni=%s, fixed=%s",
             host != nullptr ? host : "", port, sni != nullptr ? sni : "", fixed ? "YES" : "NO");
  // update_mu_ serialises whole updates, including name resolution. mutex_ is taken only for the
  // short copies, so readers never wait on resolution.
  HVAutoLock update(&update_mu_);
  std::string text = Cut(host, 127);
  if (text.empty()) text = "127.0.0.1";
  std::string old_host;
  uint16_t old_port = 0;
  GetVpnServer(&old_host, &old_port, nullptr);
  const uint64_t now = Now();
  // The unsigned difference is huge while last_vpn_update_ is still 0, so the first call always
  // resolves. Later, for example, an update 100 s after the last one with the same host and port
  // skips resolution.
  if (now - last_vpn_update_.load() > static_cast<uint64_t>(kGatewayTTLMills) || text != old_host ||
      port != old_port) {
    HVNetDNS::UpdateCacheTTL(text.c_str(), -1000);
    last_vpn_update_.store(now);
    {
      HVAutoLock lock(&mutex_);
      vpn_host_ = text;
      vpn_port_ = port;
      // While resolution runs, readers see a zero peer address rather than the old gateway's
      // address.
      vpn_peer_addr_ = {};
    }
    // Resolved without a lock held: readers keep the zero address meanwhile.
    HV_PEER_ADDR peer{};
    char resolved[64] = {};
    // A result of 0 is treated as failure, and the zero address is then kept with the new port.
    if (HVNetDNS::GetHostIPByName(&peer.ip, text.c_str(), port, resolved, sizeof(resolved),
                                  SOCK_STREAM) == 0) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
                 "[session] Updating vpn server invoke GetHostIPByName(%s_%d) failed", text.c_str(),
                 port);
      peer.ip = {};
    }
    peer.port = port;
    {
      HVAutoLock lock(&mutex_);
      vpn_peer_addr_ = peer;
    }
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "[session] Updated the vpn address to %s(%s):%d",
               text.c_str(), resolved, port);
  }

  std::string current;
  GetVpnServer(&current, nullptr, nullptr);
  const std::string oem = g_hv_oem.Name();
  // Pinning is recomputed on every call from the argument, two OEM names and the suffix setting,
  // so a later call can also unpin the gateway.
  const bool pin = fixed || strcasecmp(oem.c_str(), "corvith") == 0 ||
                   strcasecmp(oem.c_str(), "dravelmo") == 0 ||
                   InList(kSettingPinnedSuffixes, current, true);
  fixed_.store(pin);
  if (pin) HVNetDNS::UpdateCacheTTL(current.c_str(), 0);

  std::string server_name = sni != nullptr ? sni : "";
  hv_string_trim(server_name);
  // hv_ip_pton returning 0 means the host is not an address literal. Only a host name serves as
  // the default SNI, so a literal gateway with no SNI keeps an empty one.
  if (server_name.empty() && hv_ip_pton(current.c_str(), nullptr) == 0) {
    server_name = current;
    hv_string_trim(server_name);
  }
  HVAutoLock lock(&mutex_);
  vpn_sni_ = server_name.substr(0, 127);
}

void HVSession::UpdateLoadBalance(const char* host, uint16_t port) {
  std::string old_host;
  uint16_t old_port = 0;
  GetLoadBalance(&old_host, &old_port);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[session] Update the load-banance address: '%s_%d' -> '%s_%d'", old_host.c_str(),
             old_port, host != nullptr ? host : "", port);
  HV_IP_ADDR ip{};
  char text[64] = {};
  // On an empty host, a zero port or a failed resolution, the previous load-balance values stay.
  // On success the resolved address text, not the name, is stored.
  if (host == nullptr || *host == '\0' || port == 0 ||
      HVNetDNS::GetHostIPByName(&ip, host, port, text, sizeof(text), SOCK_STREAM) == 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[session] Update the load-banance address:: %s_%d failed: GetHostIPByName error",
               host != nullptr ? host : "", port);
    return;
  }
  HVAutoLock lock(&mutex_);
  lb_host_ = text;
  lb_port_ = port;
}

void HVSession::GetLoadBalance(std::string* host, uint16_t* port) {
  HVAutoLock lock(&mutex_);
  if (host != nullptr) *host = lb_host_;
  if (port != nullptr) *port = lb_port_;
}

bool HVSession::IsVpnServerHost(const char* host) {
  if (host == nullptr) return false;
  HV_IP_ADDR ip{};
  // The literal is parsed before the lock, keeping the time under mutex_ short.
  const bool literal = hv_ip_pton(host, &ip) != 0;
  HVAutoLock lock(&mutex_);
  if (strcasecmp(host, vpn_host_.c_str()) == 0) return true;
  // A literal matches only the resolved peer address, which is zero while UpdateVpnServer is
  // resolving.
  return literal && hv_ip_addr_compare(&ip, &vpn_peer_addr_.ip) == 0;
}

// ------------------------------------------------------------------------------ renew text

void HVSession::SetRenewJson(const char* login_json) {
  // Cleared first, so every early return below leaves no renew text and the autologin flag off.
  SetRenewText(std::string());
  HVByteBuffer decoded;
  hv_base64_decode(decoded, login_json != nullptr ? login_json : "", 0);
  HVJSON login;
  std::string error;
  const HVJSON* id = nullptr;
  if (login_json != nullptr && *login_json != '\0' &&
      hv_json_parse_text(login, std::string_view(decoded.CStr(), decoded.Length()), error)) {
    id = hv_json_find(login, "AuthID");
  }
  // The login must decode and parse, and its AuthID must be a number greater than 0. A missing,
  // textual or zero AuthID disables autologin.
  if (id == nullptr || !id->is_number() || hv_json_get_double(login, "AuthID") <= 0) {
    ClearFlags(HV_SESSION_FLAG_AUTOLOGIN);
    return;
  }
  // Ticket() takes mutex_, so it is read before the renew text is stored under the same lock.
  const std::string ticket = Ticket();
  login["Renew"] = 1;
  login["ticket"] = ticket;
  login["Ticket"] = ticket;
  login["proto_version"] = "2";
  // SetRenewText with the non-empty dump sets the autologin flag again.
  SetRenewText(hv_json_dump(login));
}

void HVSession::SetAuthExtra(const HVJSON& params) {
  if (!Online() || !params.is_object()) return;
  HVAutoLock lock(&mutex_);
  HVJSON renew;
  std::string error;
  // An unparsable or non-object renew text is left as it is.
  if (!hv_json_parse_text(renew, renew_json_, error) || !renew.is_object()) return;
  for (const auto& [name, value] : params.items()) {
    // Only names starting with "extra_" are copied: "extra_device" overwrites or adds a member,
    // while "device" is ignored.
    if (name.size() >= 6 && name.compare(0, 6, "extra_") == 0) renew[name] = value;
  }
  renew_json_ = hv_json_dump(renew);
}

// ---------------------------------------------------------------------------------- policy

void HVSession::SetPolicy(const HVJSON& policy) {
  const HVJSON* split = hv_json_find(policy, "dns_split");
  // The split is logged up to 512 characters.
  const std::string text = split != nullptr ? hv_json_dump(*split) : "null";
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] %s Set the policy dns_split: %.512s ...",
             "HVSession::SetPolicy", text.c_str());
  std::string host;
  std::string sni;
  // Gateway host and SNI are copied before Edit, so mutex_ is not held inside the policy's edit.
  GetVpnServer(&host, nullptr, &sni);
  policy_.Edit([&](HVPolicyHostList& d) {
    // A missing or non-object dns_split keeps the existing lists, but the gateway names are still
    // added and the lists sorted.
    if (split != nullptr && split->is_object()) d.SetPolicyJson(*split);
    d.AddExternalHost(host.c_str());
    d.AddExternalHost(sni.c_str());
    d.Sort();
  });
}

// -------------------------------------------------------------------------------- traffic

void HVSession::AddFlows(uint64_t read, uint64_t written, uint8_t mode, uint32_t svcid) {
  if (!Online()) return;
  // Mode 4 counts as full tunnel (index 2), mode 3 as proxy (index 1), and every other mode as
  // index 0.
  if (mode == 4) {
    flows_read_[2].fetch_add(read);
    flows_written_[2].fetch_add(written);
    return;
  }
  if (mode != 3) {
    flows_read_[0].fetch_add(read);
    flows_written_[0].fetch_add(written);
    return;
  }
  flows_read_[1].fetch_add(read);
  flows_written_[1].fetch_add(written);
  if (svcid == 0) return;
  // The snapshot keeps the service table alive while its per-service counters are added to, even
  // if a new table is published meanwhile.
  HVServiceTablePtr table = Services();
  const HV_SESSION_SERVICE* s = table->Find(svcid);
  if (s != nullptr && s->flows) {
    s->flows->read.fetch_add(read);
    s->flows->written.fetch_add(written);
  }
}

void HVSession::ClearVpnFlows() {
  // Context counters belong to the core thread: zero them there.
  HVTapDock::PostTask(
      [] {
        HVTapDock* dock = HVTapDock::Instance();
        if (dock == nullptr) return;
        HVTapCtxManager& table = dock->CtxMgr();
        HVAutoLock lock(table.Mutex());
        table.ForEach([](HV_TAP_CTX* ctx) {
          // Contexts with any bypass kind keep their counters.
          if (hv_tap_ctx_bypass(ctx) != HV_TAP_BYPASS_NONE) return;
          ctx->dl_bytes = 0;
          ctx->ul_bytes = 0;
        });
      },
      false);
  // The session's own counters are zeroed only while a user is online.
  if (!Online()) return;
  for (int i = 0; i < 3; ++i) {
    flows_read_[i].store(0);
    flows_written_[i].store(0);
  }
}

// ------------------------------------------------------------------------------------ dump

void HVSession::DumpServices(const HVServiceTable& table) {
  const auto& records = table.Records();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] proxy service list, count=%ld",
             static_cast<long>(records.size()));
  // At most 64 services are listed, each with up to 16 address and 16 port ranges. For example, 70
  // services log 64 entries and then "[6] more".
  const size_t shown = std::min<size_t>(records.size(), 64);
  for (size_t i = 0; i < shown; ++i) {
    const HV_SESSION_SERVICE& s = records[i];
    // Access 0 is shown as "proxy", 1 as "nc", and any other value as empty text.
    const char* kind = s.access == 0 ? "proxy" : s.access == 1 ? "nc" : "";
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[session]     [%ld]svc - [%d]%s, access=%d(%s), type=%d", static_cast<long>(i),
               static_cast<int>(s.id), s.name.c_str(), s.access, kind, s.type);
    for (uint32_t r = 0; r < s.ipv4.count && r < 16; ++r) {
      HV_IP_ADDR a{AF_INET, {}};
      HV_IP_ADDR b{AF_INET, {}};
      a.addr.ipv4 = s.ipv4.ranges[r].start;
      b.addr.ipv4 = s.ipv4.ranges[r].end;
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session]         ip[%ld]:   %s-%s",
                 static_cast<long>(r), hv_ip_addr_text(a).c_str(), hv_ip_addr_text(b).c_str());
    }
    for (uint32_t r = 0; r < s.ports.count && r < 16; ++r) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session]         port[%ld]: %d - %d",
                 static_cast<long>(r), s.ports.ranges[r].from, s.ports.ranges[r].to);
    }
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session]     [%ld]svc - - - - - - - - ",
               static_cast<long>(i));
  }
  if (records.size() > 64) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session]     [%ld] more ... ",
               static_cast<long>(records.size() - 64));
  }
}

void HVSession::Dump() {
  static const char* kHead = "[session] -=== Session Data ===- ";
  std::string host;
  uint16_t port = 0;
  GetVpnServer(&host, &port, nullptr);
  // Flags are loaded once, so both dumped bits come from the same value.
  const uint16_t flags = Flags();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s", kHead);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] vpn_address : %s_%d", host.c_str(), port);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] userinfo    : [%u]%s", Uid(),
             Username().c_str());
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] smx_ssl     : %02x", TlsKind());
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] agent_mode  : %d",
             (flags & HV_SESSION_FLAG_AGENT_MODE) != 0 ? 1 : 0);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] autologin   : %d",
             (flags & HV_SESSION_FLAG_AUTOLOGIN) != 0 ? 1 : 0);
  DumpServices(*Services());
  // Each table is taken once as a snapshot, so the dump reads stable tables while writers publish
  // new ones.
  HVSessionTablesPtr blocking = BlockingExcludes();
  HVSessionTablesPtr bypass = Bypass();
  blocking->v4.Dump("inet_blocking excludes ipv4", true);
  blocking->v6.Dump("inet_blocking excludes ipv6", true);
  bypass->v4.Dump("bypass address ipv4", true);
  bypass->v6.Dump("bypass address ipv6", true);
  nc_.Dump();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] Policy-Host ");
  policy_.Dump();
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s", kHead);
}
