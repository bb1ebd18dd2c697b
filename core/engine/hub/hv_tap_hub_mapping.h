#pragma once
// Listener mappings: a loopback port per service destination. A program that cannot speak a
// proxy protocol connects to the port and is carried to the destination through the gateway
// as if it had asked the proxy for it. At most 32 mappings live at once (the oldest goes).
//
// Threads: the active list and the listeners belong to the core thread. GetMappingPort may run
// on any thread: off the core thread it queues a pending request (under the mutex), has the
// core thread create the mapping, and waits a bounded time for the port, which the core thread
// writes into the pending request itself.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/hub/hv_tap_hub_base.h"
#include "core/net/hv_net_addr.h"

class HVTapHubProxyMapping : public HVTapHubBase {
 public:
  static constexpr size_t kMaxActive = 32;
  // How long a thread other than the core thread waits for its mapping.
  static constexpr int kWaitMs = 200;

  HVTapHubProxyMapping();
  ~HVTapHubProxyMapping() override;

  // Any thread. The loopback port that forwards to host:port of a service, or 0 (no service,
  // offline, tunnel disabled, or no mapping within kWaitMs). local_port 0: any port.
  uint16_t GetMappingPort(const char* host, uint16_t port, uint16_t local_port) override;
  // Core thread: closes and forgets every mapping.
  void ClearMappings() override { Clear(); }
  void Clear();
  // Core thread: listens on loopback (local_port, else any) and makes that the newest mapping;
  // the port, or 0 when no listener could be opened.
  uint16_t CreateMapping(uint32_t svcid, const HV_PEER_ADDR& endpoint, const char* host,
                         uint16_t local_port, const char* loopback);
  // Core thread: the port of the mapping for endpoint (and host, when given), or 0.
  uint16_t FindByAddress(const HV_PEER_ADDR& endpoint, const char* host = nullptr) const;
  size_t ActiveCount() const { return active_.size(); }

  // A connection to a mapping's port: carried through the gateway while the session is online
  // with its tunnel enabled; refused otherwise.
  bool OnTapAccept(HV_TAP_CTX* ctx, evutil_socket_t fd, const sockaddr* peer) override;
  // Creates the pending mappings.
  void OnInnerEvent(short what) override;
  bool OnDelegateOpen(HVTapCtxManager* mgr, event_base* base, evdns_base* dns) override;
  void OnDelegateClose() override;

 private:
  struct Entry {
    uint32_t svcid = 0;
    HV_PEER_ADDR endpoint{};
    std::string host;
    HV_HUB_LISTENER listen{};
  };
  struct Pending {
    uint32_t svcid = 0;
    HV_PEER_ADDR endpoint{};
    std::string host;
    std::string loopback;
    uint16_t local_port = 0;
    bool done = false;
    uint16_t port = 0;  // the answer, written by the core thread under mutex_
  };
  const Entry* Find(const HV_PEER_ADDR& endpoint, const char* host) const;

  std::vector<Entry> active_;  // newest first
  std::mutex mutex_;           // guards pending_ and every Pending's answer
  std::condition_variable answered_;
  std::vector<std::shared_ptr<Pending>> pending_;
};

// Helpers that nothing in the system calls: the core port; the service of an IPv4 (host order)
// or IPv6 destination while the core port is open and the tunnel is enabled (else 0); and the
// hub's redirect preparation for IPv4 or IPv6 endpoints (core thread).
uint16_t hv_tap_core_port();
uint32_t hv_tap_query_service_v4(uint32_t ipv4, uint16_t port);
uint32_t hv_tap_query_service_v6(const uint8_t ipv6[16], uint16_t port);
void hv_tap_redirect_v4(uint32_t src, uint16_t src_port, uint32_t dst, uint16_t dst_port,
                        uint32_t svcid, const char* host);
void hv_tap_redirect_v6(const uint8_t src[16], uint16_t src_port, const uint8_t dst[16],
                        uint16_t dst_port, uint32_t svcid, const char* host);
