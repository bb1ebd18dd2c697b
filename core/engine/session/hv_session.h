#pragma once
// The process-wide session: which gateway the client talks to and which user is online with
// which ticket. Declared here with the members that the gateway codec reads; the engine
// completes it. Header-only so that the codec's library links without the engine.
//
// Threads: command threads write the session while the core thread reads it, so texts are read
// and written through accessors under the session's mutex, flags and ids are atomics, and the
// address tables are immutable snapshots that a writer replaces whole.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/net/hv_ip_table.h"
#include "core/net/hv_net_addr.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_mutex.h"

// Session flag bits (`flags`).
enum : uint16_t {
  HV_SESSION_FLAG_TUNNEL = 0x0001,
  HV_SESSION_FLAG_TLV_HEAD = 0x0002,
  HV_SESSION_FLAG_INET_BLOCKING = 0x0004,
  HV_SESSION_FLAG_NO_TUN_FILTER = 0x0008,
  HV_SESSION_FLAG_AUTOLOGIN = 0x0010,  // a renew text is kept
};

// An IPv4 and an IPv6 table published together.
struct HV_SESSION_TABLES {
  HVIPv4Table v4;
  HVIPv6Table v6;
};
using HVSessionTablesPtr = std::shared_ptr<const HV_SESSION_TABLES>;

// Network-connect (full tunnel) state of the session.
class HVSessionNC {
 public:
  // Clears the tunnel addresses, then keeps each text that parses in its own family.
  void SetUtunAddress(const char* ipv4, const char* ipv6) {
    HVAutoLock lock(&mutex_);
    std::memset(&utun4_, 0, sizeof(utun4_));
    std::memset(&utun6_, 0, sizeof(utun6_));
    utun4_text_.clear();
    utun6_text_.clear();
    HV_IP_ADDR ip{};
    if (ipv4 != nullptr && hv_ip_pton(ipv4, &ip) == AF_INET) {
      utun4_ = ip;
      utun4_text_ = ipv4;
    }
    ip = {};
    if (ipv6 != nullptr && hv_ip_pton(ipv6, &ip) == AF_INET6) {
      utun6_ = ip;
      utun6_text_ = ipv6;
    }
  }
  void GetUtunAddress(HV_IP_ADDR* v4, HV_IP_ADDR* v6) {
    HVAutoLock lock(&mutex_);
    if (v4 != nullptr) *v4 = utun4_;
    if (v6 != nullptr) *v6 = utun6_;
  }
  // Addresses routed into the tunnel.
  HVSessionTablesPtr Filter() const { return std::atomic_load(&filter_); }
  void SetFilter(HVSessionTablesPtr tables) { std::atomic_store(&filter_, std::move(tables)); }

 private:
  HVMutex mutex_;
  HV_IP_ADDR utun4_{};
  HV_IP_ADDR utun6_{};
  std::string utun4_text_;
  std::string utun6_text_;
  HVSessionTablesPtr filter_ = std::make_shared<const HV_SESSION_TABLES>();
};

class HVSession {
 public:
  // Gateway address as configured by "session_set_vpn".
  void SetVpnServer(const char* host, uint16_t port, const char* sni) {
    HVAutoLock lock(&mutex_);
    CopyText(vpn_host_, sizeof(vpn_host_), host);
    vpn_port_ = port;
    CopyText(vpn_sni_, sizeof(vpn_sni_), sni);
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
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "%s updated vpn_peer_addr to %s", "[session]", text);
  }
  HV_PEER_ADDR GetVpnPeerAddr() {
    HVAutoLock lock(&mutex_);
    return vpn_peer_addr_;
  }

  // Online user: id 0 means offline.
  uint32_t Uid() const { return uid_.load(); }
  void SetUid(uint32_t uid) { uid_.store(uid); }
  void SetTicket(const char* ticket) {
    HVAutoLock lock(&mutex_);
    CopyText(ticket_, sizeof(ticket_), ticket);
  }
  std::string Ticket() {
    HVAutoLock lock(&mutex_);
    return ticket_;
  }
  void SetUsername(const char* name) {
    HVAutoLock lock(&mutex_);
    CopyText(username_, sizeof(username_), name);
  }
  std::string Username() {
    HVAutoLock lock(&mutex_);
    return username_;
  }

  uint16_t Flags() const { return flags_.load(); }
  void SetFlags(uint16_t bits) { flags_.fetch_or(bits); }
  void ClearFlags(uint16_t bits) { flags_.fetch_and(static_cast<uint16_t>(~bits)); }

  // The renew text and its flag change together; an empty text clears the flag.
  void SetRenewJson(const std::string& json) {
    HVAutoLock lock(&mutex_);
    renew_json_ = json;
    if (json.empty()) {
      ClearFlags(HV_SESSION_FLAG_AUTOLOGIN);
    } else {
      SetFlags(HV_SESSION_FLAG_AUTOLOGIN);
    }
  }
  // True (and the text) when the renew flag is set.
  bool GetRenewJson(std::string* out) {
    HVAutoLock lock(&mutex_);
    if ((Flags() & HV_SESSION_FLAG_AUTOLOGIN) == 0) return false;
    if (out != nullptr) *out = renew_json_;
    return true;
  }

  // The system's DNS resolver addresses, kept current by the engine.
  void SetResolvers(std::vector<std::string> list) {
    HVAutoLock lock(&mutex_);
    resolvers_ = std::move(list);
  }
  std::vector<std::string> Resolvers() {
    HVAutoLock lock(&mutex_);
    return resolvers_;
  }

  HVSessionTablesPtr BlockingExcludes() const { return std::atomic_load(&blocking_excludes_); }
  void SetBlockingExcludes(HVSessionTablesPtr t) { std::atomic_store(&blocking_excludes_, t); }
  HVSessionTablesPtr Bypass() const { return std::atomic_load(&bypass_); }
  void SetBypass(HVSessionTablesPtr t) { std::atomic_store(&bypass_, std::move(t)); }

  HVSessionNC& NC() { return nc_; }

  // Traffic of a dropped context, by its mode: 3 the local proxies, 4 the full tunnel, any
  // other the rest.
  void AddFlows(uint64_t read, uint64_t written, uint8_t mode, uint32_t svcid) {
    (void)svcid;  // the per-service counters belong to the service table
    const int kind = mode == 3 ? 1 : mode == 4 ? 2 : 0;
    flows_read_[kind].fetch_add(read);
    flows_written_[kind].fetch_add(written);
  }
  // Read and written bytes of one kind (0 other, 1 proxy, 2 full tunnel).
  uint64_t FlowsRead(int kind) const { return flows_read_[kind].load(); }
  uint64_t FlowsWritten(int kind) const { return flows_written_[kind].load(); }

  // Reports a change of the session's status to the application; the engine installs the
  // notifier (g_hv_session_notify_hook), and without it nothing is reported.
  void Notify();

 private:
  static void CopyText(char* dst, size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
  }

  HVMutex mutex_;
  HV_PEER_ADDR vpn_peer_addr_{};
  char vpn_host_[128] = {};
  uint16_t vpn_port_ = 443;
  char vpn_sni_[128] = {};
  std::atomic<uint32_t> uid_{0};
  char ticket_[66] = {};
  char username_[64] = {};
  std::atomic<uint16_t> flags_{0};
  std::string renew_json_;
  std::vector<std::string> resolvers_;
  HVSessionTablesPtr blocking_excludes_ = std::make_shared<const HV_SESSION_TABLES>();
  HVSessionTablesPtr bypass_ = std::make_shared<const HV_SESSION_TABLES>();
  HVSessionNC nc_;
  std::atomic<uint64_t> flows_read_[3] = {};
  std::atomic<uint64_t> flows_written_[3] = {};
};

// The one session while the core runs: set before the core thread starts and cleared after it
// ends, so readers need no lock for the pointer itself.
inline HVSession* g_hv_session = nullptr;

// The application's session callback (topic, JSON text), set by the broker's entry.
using HVSessionCallback = void (*)(const char* topic, const char* json);
inline std::atomic<HVSessionCallback> g_hv_session_callback{nullptr};

// Installed by the engine; starts the one-shot notifier thread when a callback is registered.
inline std::atomic<void (*)(HVSession*)> g_hv_session_notify_hook{nullptr};

inline void HVSession::Notify() {
  if (auto hook = g_hv_session_notify_hook.load()) hook(this);
}
