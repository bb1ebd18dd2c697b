#pragma once
// The full tunnel: the tunnel helper's "PTUN" stream on one side, the gateway's tunnel
// connection on the other. The helper sends one length-prefixed JSON request; the handler
// connects to the session's gateway, performs the tunnel handshake (retried a bounded number of
// times while the gateway cannot be reached) and writes the gateway's answer back; from then on
// IP packets flow both ways. Packets going up are inspected first (the policy of the tunnel:
// what may enter it, DNS answered locally or through public resolvers, TCP refused with a
// reset, control datagrams of the gateway); DNS answers coming down are marked authoritative.
//
// One object lives in the dock; it runs on the core thread only. Its three frame buffers are
// shared by all its contexts: every frame is copied into an output buffer before the next one
// is built.

#include <event2/util.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine/ctx/hv_tap_ctx.h"
#include "core/engine/ctx/hv_tap_delegate.h"
#include "core/engine/tunnel/hv_tap_msg_handler.h"
#include "core/net/hv_net_dns.h"
#include "core/net/hv_net_nat.h"

class HVVpnPolicyHosts;
class HVPolicyHostList;

// Context `proto` of a full tunnel whose local peer speaks gateway frames (a relayed tunnel).
constexpr uint16_t HV_TAP_PROTO_RELAYED_NC = 10;

// Split-DNS decisions of HVTapTunnelNC::GetDnsPolicy.
enum : int {
  HV_DNS_POLICY_EXTERNAL = 0,  // resolve through the public resolvers
  HV_DNS_POLICY_TUNNEL = 1,    // leave it to the tunnel
  HV_DNS_POLICY_LOCAL = 3,     // answer locally with the answer address
};

class HVTapTunnelNC : public HVTapTunnelBase {
 public:
  static constexpr size_t kUpCapacity = 4096;
  static constexpr size_t kDownCapacity = 16384;
  static constexpr size_t kScratchCapacity = 1024;
  // Bytes waiting for the gateway above which reading the helper's packets pauses.
  static constexpr size_t kUpOutputHigh = 256 << 10;
  // Accepted up frames: length word 25..1502, packets of 21..1498 bytes.
  static constexpr uint32_t kUpFrameMin = 25;
  static constexpr uint32_t kUpFrameMax = 1502;
  // Longest handshake request of the helper (it must fit the local side's read mark).
  static constexpr uint32_t kRequestMax = 0x10000 - 4;
  static constexpr int kRetryLimit = 5;
  static constexpr int kRetrySeconds = 5;
  // Host checks of control datagrams waiting for the resolver at one time.
  static constexpr size_t kHostChecksMax = 16;

  HVTapTunnelNC();
  ~HVTapTunnelNC() override;

  // Stage 0: the handshake request; stage 6: up frames. True when a packet went to the gateway.
  bool OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // Stage 5: the handshake answer; stage 6: down frames; other stages discard whole frames.
  void OnTapVpnRead(HV_TAP_CTX* ctx, evbuffer* input, size_t len) override;
  // Connected: the handshake goes out; broken: retry before stage 6, drop in it.
  void OnTapVpnEvent(HV_TAP_CTX* ctx, bufferevent* bev, short events) override;
  // A dropped tunnel's pending host checks and DNS-gateway queries forget it.
  void OnTapDropped(HV_TAP_CTX* ctx, uint8_t mode) override;
  // what = 1: the retry timer (reconnects the first tunnel context).
  void OnInnerEvent(short what) override;
  void OnDelegateClose() override;

  void ConnectVpn(HV_TAP_CTX* ctx);
  // Counts a retry; after kRetryLimit retries the helper gets 0x0FFFFFFF and the tunnel ends.
  void TryAgain(HV_TAP_CTX* ctx, int delay_seconds);
  // One handshake answer frame (u32 length, text) to the local side.
  void WriteAppRsp(HV_TAP_CTX* ctx, const char* text, size_t len);
  // The local error answer for code, then a graceful drop with the gateway side first.
  void WriteAppError(HV_TAP_CTX* ctx, int code);
  // One down frame: u32 n + 4, the version byte, 3 reserved bytes, the packet.
  void WriteAppPacket(HV_TAP_CTX* ctx, const uint8_t* packet, size_t len, uint8_t version);
  // Delivers a packet to the local side of a tunnel context (null: the first tunnel context):
  // a gateway tunnel-data frame for a relayed tunnel, else a down frame.
  void SendToApp(HV_TAP_CTX* ctx, const uint8_t* packet, size_t len);

  // --- Packet inspection (hv_tap_tunnel_nc_filter.cpp).
  // True: forward the packet to the gateway; false: answered locally or dropped. The packet may
  // be rewritten in place (a TCP reset), so len bytes must be writable.
  bool InspectAppPacket(HV_TAP_CTX* ctx, uint8_t* packet, size_t len);
  // Always true; sets the authoritative flag of a DNS answer in place where the policy says so.
  bool InspectVpnPacket(uint8_t* packet, size_t len);
  // True when the DNS query was answered here or handed to the DNS gateway.
  bool HijackDnsIPPacket(HV_TAP_CTX* ctx, const HV_IP_QUINTUPLE* q,
                         const HV_NET_DNS_QUESTION* question, const uint8_t* packet, size_t len);
  // The split-DNS decision for the question's name; LOCAL fills answer (family 0 otherwise).
  static int GetDnsPolicy(const HVPolicyHostList& policy, const HV_NET_DNS_QUESTION* question,
                          HV_TAP_SOCKADDR* answer, int flag);

  // Unused by the system: renews the session with the saved login, then retries the tunnel.
  bool Reauthorize();
  void OnReauthReply(HV_TAP_CTX* ctx, int code, const char* json);

  // Test seam: the pause between handshake retries in milliseconds (<= 0: kRetrySeconds).
  static void SetRetryMillsForTesting(int mills);

 private:
  struct HostCheck {
    uint32_t id = 0;
    HV_TAP_CTX* ctx = nullptr;  // the tunnel the datagram came up
    bufferevent* app_bev = nullptr;
    uint16_t port = 0;
    HV_PEER_ADDR querier{};
  };

  bool ReadRequest(HV_TAP_CTX* ctx, evbuffer* input, size_t len);
  bool ReadUpFrames(HV_TAP_CTX* ctx, evbuffer* input);
  void SendHandshake(HV_TAP_CTX* ctx);
  // False when the tunnel ended (a failed answer or an overlong one).
  bool ReadHandshakeAnswer(HV_TAP_CTX* ctx, evbuffer* input);
  void ReadDownFrames(HV_TAP_CTX* ctx, evbuffer* input);
  void Drop(HV_TAP_CTX* ctx, const char* reason);

  // Control datagrams ("SFL3VPN") to 1.1.1.1:1111; true when consumed.
  bool OnControlDatagram(HV_TAP_CTX* ctx, const HV_IP_QUINTUPLE* q, const uint8_t* payload,
                         size_t len);
  void AnswerHostCheck(HV_TAP_CTX* ctx, const HV_PEER_ADDR& querier, uint32_t code);
  static void OnHostCheckResolved(HV_TAP_CTX* ctx, uint32_t value, const char* host, int error,
                                  const sockaddr* addr, int addr_len, const char* ip);
  void FinishHostCheck(uint32_t id, const char* ip);
  // Whether ip may enter the tunnel: the tunnel's own address or a filter block.
  static bool Routed(const HV_IP_ADDR& ip);

  std::unique_ptr<uint8_t[]> up_;
  std::unique_ptr<uint8_t[]> down_;
  std::unique_ptr<uint8_t[]> scratch_;
  event* retry_timer_ = nullptr;
  HV_TAP_SOCKADDR reply_src_{};
  HV_TAP_SOCKADDR reply_dst_{};
  HV_TAP_SOCKADDR answer_{};
  HVTapMsgFunctor<HVTapTunnelNC> reauth_;
  std::vector<HostCheck> host_checks_;
  uint32_t next_check_id_ = 0;
};
