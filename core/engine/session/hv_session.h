#pragma once
// The process-wide session: the gateway, the online user with ticket, flags and counters, the
// user's services, IP-host pairs and address tables, the tunnel state and the split-DNS
// policy, and the answers to the per-connection questions (bypass? which service? blocked?).
//
// Threads (one rule for every field): command threads write the session while the core thread
// reads it for every packet and connection. Tables the core thread reads (services, pairs,
// bypass and blocking tables, tunnel state, policy hosts) are immutable records built aside
// and published whole through std::atomic_load/store of a shared_ptr<const T>; writers of the
// tables are serialised by tables_mu_ (never taken by a reader). Flags, ids, codes and counters
// are atomics. Texts are read and written through accessors under mutex_, which is held only
// briefly (never across a table build or name resolution). No reader on the core thread waits
// for a writer or for name resolution.
//
// The gateway codec reads this header and links without the engine: what it calls (and what
// construction needs) is inline here; the rest lives in the engine's session files.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/session/hv_session_nc.h"
#include "core/engine/session/hv_session_services.h"
#include "core/engine/session/hv_session_tables.h"
#include "core/engine/session/hv_vpn_policy_hosts.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_codec.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_mutex.h"

class HVTLVMsgPacket;

// Session flag bits (`flags`); bits 12 to 15 are never written.
enum : uint16_t {
  HV_SESSION_FLAG_TUNNEL = 0x0001,
  HV_SESSION_FLAG_TLV_HEAD = 0x0002,
  HV_SESSION_FLAG_INET_BLOCKING = 0x0004,
  HV_SESSION_FLAG_NO_TUN_FILTER = 0x0008,
  HV_SESSION_FLAG_AUTOLOGIN = 0x0010,  // a renew text is kept
  HV_SESSION_FLAG_VSPACE = 0x0020,
  HV_SESSION_FLAG_LOAD_BALANCE = 0x0040,
  HV_SESSION_FLAG_AGENT_MODE = 0x0080,
  HV_SESSION_FLAG_TLS_KIND_MASK = 0x0F00,  // TLS kind << 8; 4 is the national-cipher mode
  HV_SESSION_FLAG_LOGIN_MASK = 0x0FFF,     // what a reset clears
};

// Proxy option bits ("proxy_option" of the user data).
enum : uint8_t {
  HV_PROXY_OPT_AUTH = 0x01,
  HV_PROXY_OPT_NO_BYPASS = 0x02,
  HV_PROXY_OPT_NO_HOOK = 0x04,
  HV_PROXY_OPT_NO_HTTP = 0x08,
  HV_PROXY_OPT_NO_SOCKS4 = 0x10,
  HV_PROXY_OPT_NO_SOCKS5 = 0x20,
};

// Service identifier that means "blocked".
inline constexpr uint32_t HV_SVCID_BLOCKED = 0xFFFFFFFF;

// The offline script that "get_pac" answers while no user is online.
inline constexpr const char* kHVPacOfflineReply =
    "function FindProxyForURL(url,host){return 'DIRECT';}\n";

class HVSession {
 public:
  // Clock of the session (ms since the epoch); tests inject their own (null: the system's).
  using Clock = uint64_t (*)();
  static void SetClockForTesting(Clock clock);

  // ---------------------------------------------------------------- gateway (texts, mutex_)
  // Stores the gateway as given; UpdateVpnServer is the full operation.
  void SetVpnServer(const char* host, uint16_t port, const char* sni) {
    HVAutoLock lock(&mutex_);
    vpn_host_ = Cut(host, 127);
    vpn_port_ = port;
    vpn_sni_ = Cut(sni, 127);
  }
  void GetVpnServer(std::string* host, uint16_t* port, std::string* sni) {
    HVAutoLock lock(&mutex_);
    if (host != nullptr) *host = vpn_host_;
    if (port != nullptr) *port = vpn_port_;
    if (sni != nullptr) *sni = vpn_sni_;
  }
  // Stores the connected gateway's address as the session's gateway peer address.
  void UpdateVpnPeerIP(const sockaddr* sa) {
    char text[64] = {};
    {
      HVAutoLock lock(&mutex_);
      hv_sockaddr_to_peer(sa, &vpn_peer_addr_);
    }
    hv_sockaddr_ntop(sa, text, sizeof(text), false);
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] %s updated vpn_peer_addr to %s",
               "HVSession::UpdateVpnPeerIP", text);
  }
  HV_PEER_ADDR GetVpnPeerAddr() {
    HVAutoLock lock(&mutex_);
    return vpn_peer_addr_;
  }
  // Host (127 characters, "127.0.0.1" for none), port, SNI (trimmed; the host name when empty),
  // the resolved address (at most once per 300 s for the same host and port) and the fixed flag.
  // Resolves on the calling thread without holding a lock.
  void UpdateVpnServer(const char* host, uint16_t port, const char* sni, bool fixed);
  bool Fixed() const { return fixed_.load(); }
  // Resolves host and keeps it as the load-balance gateway (only logged).
  void UpdateLoadBalance(const char* host, uint16_t port);
  void GetLoadBalance(std::string* host, uint16_t* port);
  // host is the gateway host (ignoring case) or an address literal equal to its address.
  bool IsVpnServerHost(const char* host);

  // ------------------------------------------------------------------------- user and login
  uint32_t Uid() const { return uid_.load(); }
  bool Online() const { return Uid() != 0; }
  // Stores uid as it is (SetOnlineUserInfo is the login and logout).
  void SetUid(uint32_t uid) { uid_.store(uid); }
  uint32_t Eid() const { return eid_.load(); }
  uint16_t AuthType() const { return auth_type_.load(); }
  uint64_t LoginTime() const { return login_time_.load(); }
  // The ticket text (at most 65 characters) and its hex decoding (32 bytes, zeros beyond).
  void SetTicket(const char* ticket) {
    HVAutoLock lock(&mutex_);
    ticket_ = Cut(ticket, 65);
    std::memset(ticket_bytes_, 0, sizeof(ticket_bytes_));
    if (!ticket_.empty()) {
      hv_hex_decode(ticket_.c_str(), ticket_bytes_, std::min<size_t>(ticket_.size(), 64));
    }
  }
  std::string Ticket() {
    HVAutoLock lock(&mutex_);
    return ticket_;
  }
  void GetTicketBytes(uint8_t out[32]) {
    HVAutoLock lock(&mutex_);
    std::memcpy(out, ticket_bytes_, 32);
  }
  void SetUsername(const char* name) {
    HVAutoLock lock(&mutex_);
    username_ = Cut(name, 63);
  }
  std::string Username() {
    HVAutoLock lock(&mutex_);
    return username_;
  }

  uint16_t Flags() const { return flags_.load(); }
  void SetFlags(uint16_t bits) { flags_.fetch_or(bits); }
  void ClearFlags(uint16_t bits) { flags_.fetch_and(static_cast<uint16_t>(~bits)); }
  // TLS kind of gateway connections (flag bits 8 to 11).
  uint16_t TlsKind() const { return (Flags() & HV_SESSION_FLAG_TLS_KIND_MASK) >> 8; }

  // Clears what a login sets: login time, flag bits 0-11 (bit 3 := the OEM "no_tun_filter"),
  // auth type, connection parameters, state code and the six counters.
  HVSession* ResetLoginParams();
  // Login (uid != 0) or logout (uid 0); notifies once per change (see hv_session.cpp).
  void SetOnlineUserInfo(uint32_t uid, int eid, const char* oem_name, const char* username,
                         const char* ticket, uint16_t auth_type, const char* login_json);

  // ----------------------------------------------------------------------------- renew text
  // Stores the renew text as it is; the autologin flag follows whether it is empty.
  void SetRenewText(const std::string& json) {
    HVAutoLock lock(&mutex_);
    renew_json_ = json;
    if (json.empty()) {
      ClearFlags(HV_SESSION_FLAG_AUTOLOGIN);
    } else {
      SetFlags(HV_SESSION_FLAG_AUTOLOGIN);
    }
  }
  // True (and the text) when the autologin flag is set.
  bool GetRenewJson(std::string* out) {
    HVAutoLock lock(&mutex_);
    if ((Flags() & HV_SESSION_FLAG_AUTOLOGIN) == 0) return false;
    if (out != nullptr) *out = renew_json_;
    return true;
  }
  // Builds the renew text from a Base64 login JSON with a positive numeric "AuthID".
  void SetRenewJson(const char* login_json);
  // Merges the "extra_*" members of params into the renew text (online only).
  void SetAuthExtra(const HVJSON& params);

  // ------------------------------------------------------------------ connection parameters
  uint16_t SpeedupPort() const { return speedup_port_.load(); }
  uint16_t SmxAlgId() const { return smx_alg_id_.load(); }
  void SetSmxAlg(uint16_t id, const char* cipher) {
    HVAutoLock lock(&mutex_);
    smx_alg_id_.store(id);
    smx_cipher_ = Cut(cipher, 17);
  }
  std::string SmxCipher() {
    HVAutoLock lock(&mutex_);
    return smx_cipher_;
  }
  uint8_t ProxyOptions() const { return proxy_options_.load(); }
  void SetProxyOptions(uint8_t bits) { proxy_options_.store(bits); }
  void SetProxyCredentials(const std::string& user, const std::string& password,
                           const std::string& authorization) {
    HVAutoLock lock(&mutex_);
    proxy_user_ = user;
    proxy_password_ = password;
    proxy_authorization_ = authorization;
  }
  void GetProxyCredentials(std::string* user, std::string* password, std::string* authorization) {
    HVAutoLock lock(&mutex_);
    if (user != nullptr) *user = proxy_user_;
    if (password != nullptr) *password = proxy_password_;
    if (authorization != nullptr) *authorization = proxy_authorization_;
  }

  // --------------------------------------------------------------------------- state codes
  // "whoami_state": 1028, 0x02000404 or 0 (heartbeat, tunnel and proxy results).
  uint32_t WhoamiState() const { return whoami_state_.load(); }
  void SetWhoamiState(uint32_t code) { whoami_state_.store(code); }
  // Error code of the last session renewal.
  uint32_t LastError() const { return last_error_.load(); }
  void SetLastError(uint32_t code) { last_error_.store(code); }
  // 10 while online, 0 after logout.
  uint32_t StateCode() const { return state_code_.load(); }

  // ------------------------------------------------------------- resolvers and policy hosts
  // The system's DNS resolvers of the tunnel routes: the policy's public servers.
  void SetResolvers(std::vector<std::string> list) { policy_.SetPublicServers(std::move(list)); }
  std::vector<std::string> Resolvers() const { return policy_.Snapshot()->public_servers; }
  HVVpnPolicyHosts& PolicyHosts() { return policy_; }
  // Applies the user data's "policy" (its "dns_split"), adds the gateway host and SNI as
  // external hosts and sorts the lists.
  void SetPolicy(const HVJSON& policy);

  // ---------------------------------------------------------------------- address tables
  HVSessionTablesPtr BlockingExcludes() const { return std::atomic_load(&blocking_excludes_); }
  // Replaces the table (sealed here).
  void SetBlockingExcludes(std::shared_ptr<HV_SESSION_TABLES> t) {
    if (!t) t = std::make_shared<HV_SESSION_TABLES>();
    t->Seal();
    std::atomic_store(&blocking_excludes_, HVSessionTablesPtr(std::move(t)));
  }
  HVSessionTablesPtr Bypass() const { return std::atomic_load(&bypass_); }
  void SetBypass(std::shared_ptr<HV_SESSION_TABLES> t) {
    if (!t) t = std::make_shared<HV_SESSION_TABLES>();
    t->Seal();
    std::atomic_store(&bypass_, HVSessionTablesPtr(std::move(t)));
  }
  // Appends the ranges of an address list; a null or empty list empties the tables.
  void SetBlockingExcludes(const char* list);
  void AddBypassAddresses(const char* list);

  HVSessionNC& NC() { return nc_; }

  // ------------------------------------------------------------ services and IP-host pairs
  HVServiceTablePtr Services() const { return std::atomic_load(&services_); }
  HVIPHostPairsPtr Pairs() const { return std::atomic_load(&pairs_); }
  // Rebuilds the services (and the tunnel's filter tables) from the user data's "service".
  void SetServiceList(const HVJSONArray& services, uint32_t eid);
  // Appends one proxy service and returns it (a view that keeps its table alive).
  std::shared_ptr<const HV_SESSION_SERVICE> AddService(uint32_t id, uint16_t type, uint32_t flag,
                                                       const char* server_name,
                                                       const char* server_ip,
                                                       const char* type_port);
  std::shared_ptr<const HV_SESSION_SERVICE> FindService(uint32_t svcid) const;
  std::shared_ptr<const HV_SESSION_SERVICE> GetServiceAt(size_t index) const;
  // {read, written} of the first service with that identifier; zeros when none.
  void GetServiceFlows(uint64_t out[2], uint32_t svcid) const;
  void PutIPHostPair(const char* ip, const char* host);
  bool LookupIPHostPair(HV_IP_ADDR& out, const char* host, char* text, int text_length) const;
  void GetIPHostPairs(std::vector<HVJSON>& out) const;

  // ------------------------------------------------------------------- destination queries
  bool IsBypassAddress(const HV_PEER_ADDR& dst);
  bool IsBlockingExcluded(const HV_PEER_ADDR& dst) const;
  // 0 (direct or tunnel), a service identifier, or HV_SVCID_BLOCKED.
  uint32_t QueryServiceIdByAddress(const HV_PEER_ADDR& dst);
  uint32_t QueryServiceIdByHostname(const char* host, uint16_t port, HV_PEER_ADDR* out);
  uint32_t QueryServiceIdByDest(const char* host, uint16_t port, HV_PEER_ADDR* dst);
  // The proxy-authorization request of a connection to dst through service svcid.
  bool BuildProxyAuthRequest(HVTLVMsgPacket& packet, uint32_t svcid, const HV_PEER_ADDR& dst,
                             const char* hostname);

  // ------------------------------------------------------------------------------ traffic
  // Traffic of a dropped context, by its mode: 3 the local proxies, 4 the full tunnel, any
  // other the rest. Nothing while offline.
  void AddFlows(uint64_t read, uint64_t written, uint8_t mode, uint32_t svcid);
  // Read and written bytes of one kind (0 other, 1 proxy, 2 full tunnel).
  uint64_t FlowsRead(int kind) const { return flows_read_[kind].load(); }
  uint64_t FlowsWritten(int kind) const { return flows_written_[kind].load(); }
  // Zeroes the counters of live contexts (on the core thread) and, online, the session's.
  void ClearVpnFlows();

  // ------------------------------------------------------------------- status, PAC, dump
  // Reports the session's status to the application's callback on a short-lived thread.
  void Notify(int errcode, bool proxy_kind, bool renew, const char* extra_json);
  // Rebuilds the proxy auto-configuration script from the current tables.
  void BuildPacScript();
  std::string PacScript() {
    HVAutoLock lock(&mutex_);
    return pac_script_;
  }
  void Dump();

 private:
  static std::string Cut(const char* text, size_t width) {
    if (text == nullptr) return std::string();
    return std::string(text, strnlen(text, width));
  }
  static uint64_t Now();
  void PublishServices(std::shared_ptr<HVServiceTable> table);
  void PublishPairs(std::shared_ptr<HVIPHostPairs> pairs);
  // PutIPHostPair on tables being edited.
  static void PutIPHostPair(HVIPHostPairs& pairs, HVPolicyHostList& policy, const char* ip,
                            const char* host);
  void ClearLoginState();
  // The name walk of the host-name queries: the first service naming host with port (out :=
  // its first IPv4 range start and port), else 0.
  uint32_t NameWalk(const char* host, uint16_t port, HV_PEER_ADDR* out) const;
  void DumpServices(const HVServiceTable& table);

  HVMutex mutex_;      // texts and small records; held only to copy them
  HVMutex tables_mu_;  // serialises table writers; before the NC's and the policy's
  HVMutex update_mu_;  // serialises UpdateVpnServer, which resolves while holding it
  // Gateway.
  HV_PEER_ADDR vpn_peer_addr_{};
  std::string vpn_host_;
  uint16_t vpn_port_ = 443;
  std::string vpn_sni_;
  std::atomic<bool> fixed_{false};
  std::atomic<uint64_t> last_vpn_update_{0};
  std::string lb_host_;
  uint16_t lb_port_ = 0;
  // User.
  std::atomic<uint32_t> uid_{0};
  std::atomic<uint32_t> eid_{0};
  std::atomic<uint16_t> auth_type_{0};
  std::atomic<uint64_t> login_time_{0};
  std::string username_;
  std::string ticket_;
  uint8_t ticket_bytes_[32] = {};
  std::atomic<uint16_t> flags_{0};
  std::string renew_json_;
  // Connection parameters.
  std::atomic<uint16_t> speedup_port_{0};
  std::atomic<uint16_t> smx_alg_id_{0};
  std::string smx_cipher_;
  std::atomic<uint8_t> proxy_options_{0};
  std::string proxy_user_;
  std::string proxy_password_;
  std::string proxy_authorization_;
  // Codes and counters.
  std::atomic<uint32_t> whoami_state_{0};
  std::atomic<uint32_t> last_error_{0};
  std::atomic<uint32_t> state_code_{0};
  std::atomic<uint64_t> flows_read_[3] = {};
  std::atomic<uint64_t> flows_written_[3] = {};
  // Tables.
  HVServiceTablePtr services_ = std::make_shared<const HVServiceTable>();
  HVIPHostPairsPtr pairs_ = std::make_shared<const HVIPHostPairs>();
  HVSessionTablesPtr blocking_excludes_ = std::make_shared<const HV_SESSION_TABLES>();
  HVSessionTablesPtr bypass_ = std::make_shared<const HV_SESSION_TABLES>();
  HVSessionNC nc_;
  HVVpnPolicyHosts policy_;
  std::string pac_script_;
};

// The one session while the core runs: set before the core thread starts and never cleared
// while it runs, so readers need no lock for the pointer itself.
inline HVSession* g_hv_session = nullptr;
// Creates the session when there is none; deletes it (pointer cleared first).
void hv_session_create();
void hv_session_destroy();

// The application's session callback (topic, JSON text), set by the broker's entry.
using HVSessionCallback = void (*)(const char* topic, const char* json);
inline std::atomic<HVSessionCallback> g_hv_session_callback{nullptr};

// The text "get_pac" answers: the session's script while a user is online, else the offline
// script.
std::string hv_session_pac_reply(HVSession* session);
