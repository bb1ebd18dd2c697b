#pragma once
// The DNS gateway: resolves, through public resolvers outside the tunnel, DNS queries of hosts
// inside it, and puts each answer back into the full tunnel as a UDP packet from the server the
// query was addressed to. Queries come from the tunnel's DNS interception and from local "QDNS"
// clients (whose connection never carries an answer back). One IPv4 and one IPv6 socket, at most
// two public resolvers, and a bounded list of pending queries that expire after 20 s; an answer
// is taken only from a resolver that was asked, with the query's identifier, name and type.
//
// One object lives in the dock; core thread only.

#include <event2/util.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/net/hv_net_addr.h"

// One pending query.
struct HV_DNS_HIJACK_TASK {
  uint64_t expiry;  // dock clock (ms) after which it is dropped
  char qname[128];
  uint16_t id;                 // the query's DNS identifier
  uint16_t qtype;              // the query's question type
  HV_PEER_ADDR source;         // the querier (the answer's destination)
  HV_PEER_ADDR destination;    // the server it asked (the answer's source)
  uint32_t words[2];           // carried from a "QDNS" request, not used
  HV_TAP_CTX* context;         // where the query came from (log lines only); null once dropped
  HV_TAP_SOCKADDR targets[2];  // the resolvers it was sent to (family 0: unused)
};

// One public resolver.
struct HV_DNS_RESOLVER {
  char text[64];
  HV_TAP_SOCKADDR address;  // port 53
  uint32_t address_len;     // 16 or 28
};

class HVTapUDPGateway : public HVTapDelegate {
 public:
  static constexpr size_t kResolversMax = 2;
  static constexpr size_t kPendingMax = 256;
  static constexpr uint64_t kTaskMills = 20000;
  static constexpr int kTickSeconds = 5;
  static constexpr size_t kReceiveCapacity = 4096;
  // Room in front of a received answer for the IPv4 and UDP headers.
  static constexpr size_t kHeadRoom = 28;
  // A "QDNS" request: 48 bytes of endpoints, then the DNS query (at least 15 bytes).
  static constexpr size_t kRequestHeader = 48;
  static constexpr size_t kRequestMin = 63;
  // Longest "QDNS" frame taken (it must fit the local side's read mark).
  static constexpr uint32_t kFrameMax = 0x10000 - 4;

  HVTapUDPGateway();
  ~HVTapUDPGateway() override;

  // Replaces the public resolvers by the first two usable addresses of text (split at ',' and
  // ';'), the fallback resolver appended.
  void ResetPubResolvers(const char* text);
  // Sends the query to resolver (when given) or to the public resolvers and remembers it. Null
  // when nothing could be sent or the pending list is full.
  HV_DNS_HIJACK_TASK* PushDnsQuery(HV_TAP_CTX* ctx, const HV_PEER_ADDR* source,
                                   const HV_PEER_ADDR* destination, const uint8_t* msg, size_t len,
                                   const char* qname, const sockaddr_in6* resolver);
  // One "QDNS" request (48-byte header and the DNS query).
  void OnAppReadRequest(HV_TAP_CTX* ctx, const uint8_t* request, size_t len);
  // A datagram received from `from`: delivered into the tunnel when it answers a pending query.
  void OnAnswer(uint8_t* buffer, size_t len, const sockaddr* from);
  // Pending queries of ctx forget it (also for tunnel contexts that other handlers own).
  void ForgetContext(HV_TAP_CTX* ctx);

  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
  bool OnTapAccept(HV_TAP_CTX* ctx, evutil_socket_t fd, const sockaddr* peer) override;
  void OnTapDropped(HV_TAP_CTX* ctx, uint8_t mode) override;
  // what = 1: the tick (expires pending queries, re-arms).
  void OnInnerEvent(short what) override;
  bool OnDelegateOpen(HVTapCtxManager* mgr, event_base* base, evdns_base* dns) override;
  void OnDelegateClose() override;

  const std::vector<HV_DNS_RESOLVER>& Resolvers() const { return resolvers_; }
  const std::vector<HV_DNS_HIJACK_TASK*>& Pending() const { return pending_; }
  uint16_t Port() const { return port_; }
  // Test seam: where answers go (default: the dock's full tunnel, to its first context).
  using Deliver = std::function<void(const uint8_t* packet, size_t len)>;
  void SetDeliverForTesting(Deliver deliver) { deliver_ = std::move(deliver); }

 private:
  static void OnReadable(evutil_socket_t fd, short what, void* arg);
  void OpenSockets();
  HV_DNS_HIJACK_TASK* TakeTask();
  void ReleaseTask(size_t index);
  void DeliverPacket(const uint8_t* packet, size_t len);

  int fd4_ = -1;
  int fd6_ = -1;
  uint16_t port_ = 0;
  event* read4_ = nullptr;
  event* read6_ = nullptr;
  event* tick_ = nullptr;
  std::vector<HV_DNS_RESOLVER> resolvers_;
  std::vector<HV_DNS_HIJACK_TASK*> pending_;
  std::vector<std::unique_ptr<HV_DNS_HIJACK_TASK[]>> blocks_;
  std::vector<HV_DNS_HIJACK_TASK*> free_;
  std::unique_ptr<uint8_t[]> receive_;
  Deliver deliver_;
};

// Hands a new public resolver list to the dock's DNS gateway: at once on the core thread, else
// as a task for it; nothing without an open dock. Any thread.
void hv_dns_gateway_reset_resolvers(const std::string& list);

// The session's fixed address of a policy host name as a socket address in out (zeroed first):
// 16 bytes for IPv4, 28 for IPv6, or 0 (core port closed, no session, tunnel disabled, host an
// address literal, no such pair, out too small).
int hv_tap_query_host_address(const char* host, uint16_t port, void* out, size_t outlen);
