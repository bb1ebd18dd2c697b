// The full tunnel's packet inspection: what may enter the tunnel, DNS queries answered here or
// resolved outside it, TCP connections refused with a reset, the gateway's control datagrams;
// and the authoritative mark on DNS answers coming down.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_msg.h"
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"
#include "core/engine/tunnel/hv_tap_udp_gateway.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/net/hv_net_lists.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_system.h"

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kControlPort = 1111;
constexpr uint32_t kControlAddress = 0x01010101;  // 1.1.1.1
constexpr char kControlMagic[8] = "SFL3VPN";
constexpr size_t kControlReplyLen = 24;
constexpr size_t kUdpHeader = 8;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeANY = 255;
constexpr uint16_t kClassIN = 1;

// The bytes of the IP packet itself (its own length, bounded by what is there); 0 when the
// flow key could not be read.
size_t PacketLength(const HV_IP_QUINTUPLE& q, const uint8_t* packet, size_t len) {
  if (q.version == 4) return std::min<size_t>(hv_be16_get(packet + 2), len);
  if (q.version == 6) return std::min<size_t>(40 + size_t(hv_be16_get(packet + 4)), len);
  return 0;
}

const HVPolicyHostList& EmptyPolicy() {
  static const HVPolicyHostList empty;
  return empty;
}

void LogDnsFlags(const char* what, const char* family, const HV_NET_DNS_QUESTION& q,
                 const uint8_t* dns, int answers) {
  const int aa = (dns[2] & 0x04) != 0;
  const int tc = (dns[2] & 0x02) != 0;
  const int rd = (dns[2] & 0x01) != 0;
  const int ra = (dns[3] & 0x80) != 0;
  const int rcode = dns[3] & 0x0F;
  if (answers < 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
               "[nc]%s %s Dns-Query qname=%s, qtype=%d, falgs=[aa:%d|tc:%d|rd:%d|ra:%d|rcode:%d]",
               what, family, q.qname, int(q.qtype), aa, tc, rd, ra, rcode);
  } else {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
               "[nc]%s %s Dns-Reply qname=%s, qtype=%d, [aa:%d|tc:%d|rd:%d|ra:%d|rcode:%d], "
               "answers=%d",
               what, family, q.qname, int(q.qtype), aa, tc, rd, ra, rcode, answers);
  }
}

std::string PeerText(const HV_PEER_ADDR& peer) {
  return hv_ip_addr_text(peer.ip);
}

HVTapUDPGateway* DnsGateway() {
  HVTapDock* dock = HVTapDock::Instance();
  return dock != nullptr ? dock->HandlerAs<HVTapUDPGateway>(HVDockSlot::kUDPGateway) : nullptr;
}

}  // namespace

bool HVTapTunnelNC::Routed(const HV_IP_ADDR& ip) {
  HVSession* session = g_hv_session;
  if (session == nullptr || (ip.family != AF_INET && ip.family != AF_INET6)) return false;
  const HVNCStatePtr state = session->NC().State();
  return state->IsUtunAddress(ip) || state->filter.Contains(ip);
}

bool HVTapTunnelNC::InspectAppPacket(HV_TAP_CTX* ctx, uint8_t* packet, size_t len) {
  HVSession* session = g_hv_session;
  if (session != nullptr && (session->Flags() & HV_SESSION_FLAG_NO_TUN_FILTER) != 0) return true;
  HV_IP_QUINTUPLE q;
  HVNetNAT::ParseQuintuple(&q, packet, len, 0);
  const size_t ip_len = PacketLength(q, packet, len);
  const size_t hl = q.header_length;
  if (q.protocol == kProtoUDP && q.destination.port == kDnsPort) {
    if (ip_len > hl + 14) {
      const uint8_t* dns = packet + hl + kUdpHeader;
      HV_NET_DNS_QUESTION question{};
      HVNetDNS::ParseQueryQuestion(&question, dns, int(ip_len - hl - kUdpHeader));
      LogDnsFlags("Send", q.version == 6 ? "IPv6" : "IPv4", question, dns, -1);
      if (session != nullptr && session->PolicyHosts().Active() &&
          HijackDnsIPPacket(ctx, &q, &question, packet, ip_len)) {
        return false;
      }
    }
  } else if (q.protocol == kProtoUDP && q.destination.port == kControlPort &&
             q.destination.ip.family == AF_INET && q.destination.ip.addr.ipv4 == kControlAddress &&
             ip_len > hl + kUdpHeader) {
    if (OnControlDatagram(ctx, &q, packet + hl + kUdpHeader, ip_len - hl - kUdpHeader)) {
      return false;
    }
  }
  if (q.protocol != kProtoTCP) return Routed(q.destination.ip);
  if ((q.tcp_flags & kTcpSyn) == 0 || Routed(q.destination.ip)) return true;
  // A connection that may not enter the tunnel is refused at once rather than left to time out.
  hv_peer_to_sockaddr(&q.destination, &reply_src_);
  hv_peer_to_sockaddr(&q.source, &reply_dst_);
  const size_t reset = HVNetNAT::MakeTcpReset(packet, len, &q, &reply_src_.sa, &reply_dst_.sa);
  if (reset > 0) SendToApp(ctx, packet, reset);
  return false;
}

bool HVTapTunnelNC::HijackDnsIPPacket(HV_TAP_CTX* ctx, const HV_IP_QUINTUPLE* q,
                                      const HV_NET_DNS_QUESTION* question, const uint8_t* packet,
                                      size_t len) {
  const size_t hl = q->header_length;
  if ((len & 0xFFFF) <= hl + 14) return false;
  HVSession* session = g_hv_session;
  const HVPolicyHostsPtr policy =
      session != nullptr ? session->PolicyHosts().Snapshot() : HVPolicyHostsPtr();
  std::memset(&answer_, 0, sizeof(answer_));
  const int decision = GetDnsPolicy(policy ? *policy : EmptyPolicy(), question, &answer_, 0);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s hijacking qname=%s, policy=%d", "[nc]",
             question->qname, decision);
  const uint8_t* dns = packet + hl + kUdpHeader;
  const size_t dns_len = len - hl - kUdpHeader;
  if (decision == HV_DNS_POLICY_EXTERNAL) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
               "[nc]dns hijacked external qname=%s, qtype=%d, %s_%d->%s_%d", question->qname,
               int(question->qtype), PeerText(q->source).c_str(), int(q->source.port),
               PeerText(q->destination).c_str(), int(q->destination.port));
    if (HVTapUDPGateway* gateway = DnsGateway()) {
      gateway->PushDnsQuery(ctx, &q->source, &q->destination, dns, dns_len, question->qname,
                            nullptr);
    }
    return true;
  }
  if (decision != HV_DNS_POLICY_LOCAL) return false;
  const int family = answer_.sa.sa_family;
  const bool fits = question->qtype == kTypeANY ||
                    (question->qtype == kTypeA && family == AF_INET) ||
                    (question->qtype == kTypeAAAA && family == AF_INET6);
  if (question->qclass != kClassIN || !fits) return false;
  HV_PEER_ADDR answer{};
  hv_sockaddr_to_peer(&answer_.sa, &answer);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV,
             "[nc]dns hijacked internal qname=%s, qtype=%d, %s_%d->%s_%d, ipaddr=%s",
             question->qname, int(question->qtype), PeerText(q->source).c_str(),
             int(q->source.port), PeerText(q->destination).c_str(), int(q->destination.port),
             PeerText(answer).c_str());
  uint8_t* out = scratch_.get();
  std::memset(out, 0, kScratchCapacity);
  const size_t at = (q->version == 6 ? 40 : 20) + kUdpHeader;
  const int msg_len = HVNetDNS::BuildDnsAnswer(out + at, hv_be16_get(dns), question, &answer.ip);
  size_t total = 0;
  if (q->version == 6) {
    hv_peer_to_sockaddr(&q->destination, &reply_src_);
    hv_peer_to_sockaddr(&q->source, &reply_dst_);
    total = HVNetNAT::BuildIPv6UdpPacket(out, kScratchCapacity, nullptr, size_t(msg_len),
                                         &reply_src_.v6, &reply_dst_.v6);
  } else {
    // The IP identification repeats the DNS identifier, as the bytes stand.
    uint16_t ident = 0;
    std::memcpy(&ident, dns, 2);
    total = HVNetNAT::BuildIPv4UdpPacket(
        out, kScratchCapacity, ident, nullptr, size_t(msg_len), htonl(q->destination.ip.addr.ipv4),
        htons(q->destination.port), htonl(q->source.ip.addr.ipv4), htons(q->source.port));
  }
  if (total > 0) SendToApp(ctx, out, total);
  return true;
}

int HVTapTunnelNC::GetDnsPolicy(const HVPolicyHostList& policy, const HV_NET_DNS_QUESTION* question,
                                HV_TAP_SOCKADDR* answer, int) {
  char name[sizeof(question->qname)];
  const size_t n = strnlen(question->qname, sizeof(name) - 1);
  for (size_t i = 0; i < n; ++i) {
    const char c = question->qname[i];
    name[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  name[n] = '\0';
  if (policy.MatchExternal(name)) return HV_DNS_POLICY_EXTERNAL;
  if (policy.active == 0) return HV_DNS_POLICY_TUNNEL;
  return policy.MatchHost(name, answer != nullptr ? &answer->sa : nullptr);
}

bool HVTapTunnelNC::InspectVpnPacket(uint8_t* packet, size_t len) {
  HV_IP_QUINTUPLE q;
  HVNetNAT::ParseQuintuple(&q, packet, len, 0);
  if (q.protocol != kProtoUDP || q.source.port != kDnsPort) return true;
  const size_t ip_len = PacketLength(q, packet, len);
  const size_t hl = q.header_length;
  if (ip_len <= hl + 14) return true;
  uint8_t* dns = packet + hl + kUdpHeader;
  const size_t dns_len = ip_len - hl - kUdpHeader;
  HV_NET_DNS_QUESTION question{};
  HVNetDNS::ParseReplyQuestion(&question, dns, int(dns_len));
  // Seven bytes pass the length rule; the answer count needs the eighth.
  const int answers = dns_len >= 8 ? hv_be16_get(dns + 6) : 0;
  LogDnsFlags("Recv", q.version == 6 ? "IPv6" : "IPv4", question, dns, answers);
  if ((dns[2] & 0x80) == 0 || answers == 0 || (dns[2] & 0x04) != 0) return true;
  HVSession* session = g_hv_session;
  const HVPolicyHostsPtr policy =
      session != nullptr ? session->PolicyHosts().Snapshot() : HVPolicyHostsPtr();
  if (GetDnsPolicy(policy ? *policy : EmptyPolicy(), &question, nullptr, 0) ==
      HV_DNS_POLICY_EXTERNAL) {
    return true;
  }
  dns[2] |= 0x04;
  if (q.version == 6) {
    HVNetNAT::IPv6Translate(packet, ip_len, nullptr, nullptr);
  } else {
    HVNetNAT::IPv4Translate(packet, ip_len, nullptr, nullptr);
  }
  return true;
}

bool HVTapTunnelNC::OnControlDatagram(HV_TAP_CTX* ctx, const HV_IP_QUINTUPLE* q,
                                      const uint8_t* payload, size_t len) {
  const size_t shown = std::min<size_t>(len, 1024);
  const uint32_t type = len >= 12 ? hv_be32_get(payload + 8) : 0;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[nc] forward tunnel reciver: %.*s, len=%d",
             int(strnlen(reinterpret_cast<const char*>(payload), shown)),
             reinterpret_cast<const char*>(payload), int(len));
  if (len < sizeof(kControlMagic) ||
      std::memcmp(payload, kControlMagic, sizeof(kControlMagic)) != 0)
    return false;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "[nc] forward ack magic: %s type: %d", kControlMagic,
             int(type));
  if (type == 4) {
    HVExeCmd("session_set_userdata", "{\"uid\":\"0\"}", nullptr, 0);
    return true;
  }
  if (type != 3) return false;
  const char* text = len > 20 ? reinterpret_cast<const char*>(payload + 20) : "";
  const std::string host(text, len > 20 ? strnlen(text, len - 20) : 0);
  HVSession* session = g_hv_session;
  if (session == nullptr || host.empty()) {
    AnswerHostCheck(ctx, q->source, 2);
    return true;
  }
  std::string gateway;
  session->GetVpnServer(&gateway, nullptr, nullptr);
  if (host == gateway) {
    AnswerHostCheck(ctx, q->source, 1);
    return true;
  }
  // Never a blocking lookup here: a literal or a fresh cache entry answers now, anything else
  // the resolver thread later.
  HV_TAP_SOCKADDR addr{};
  char ip[64] = "";
  if (hv_sockaddr_pton(host.c_str(), &addr) != 0 ||
      HVNetDNS::LookupCache(host.c_str(), 0, &addr.sa, HVSystem::NowMills()) > 0) {
    hv_sockaddr_ntop(&addr.sa, ip, sizeof(ip), false);
    AnswerHostCheck(ctx, q->source, gateway == ip ? 1 : 2);
    return true;
  }
  const uint32_t id = ++next_check_id_;
  if (host_checks_.size() < kHostChecksMax &&
      HVTapDock::Resolve(host.c_str(), 0, &HVTapTunnelNC::OnHostCheckResolved, nullptr, id) !=
          nullptr) {
    host_checks_.push_back({id, ctx, ctx->app_bev, ctx->port, q->source});
    return true;
  }
  AnswerHostCheck(ctx, q->source, 2);
  return true;
}

void HVTapTunnelNC::OnHostCheckResolved(HV_TAP_CTX*, uint32_t value, const char*, int error,
                                        const sockaddr*, int, const char* ip) {
  HVTapDock* dock = HVTapDock::Instance();
  auto* self = dock != nullptr ? dock->HandlerAs<HVTapTunnelNC>(HVDockSlot::kNC) : nullptr;
  if (self != nullptr) self->FinishHostCheck(value, error == 0 ? ip : nullptr);
}

void HVTapTunnelNC::FinishHostCheck(uint32_t id, const char* ip) {
  auto it = std::find_if(host_checks_.begin(), host_checks_.end(),
                         [id](const HostCheck& c) { return c.id == id; });
  if (it == host_checks_.end()) return;
  const HostCheck check = *it;
  host_checks_.erase(it);
  HV_TAP_CTX* ctx = check.ctx;
  // The tunnel the datagram came up, if it is still the same connection.
  if (ctx->mode != HV_TAP_MODE_NC || ctx->app_bev != check.app_bev || ctx->port != check.port ||
      ctx->app_bev == nullptr) {
    return;
  }
  std::string gateway;
  if (HVSession* session = g_hv_session) session->GetVpnServer(&gateway, nullptr, nullptr);
  AnswerHostCheck(ctx, check.querier, ip != nullptr && gateway == ip ? 1 : 2);
}

void HVTapTunnelNC::AnswerHostCheck(HV_TAP_CTX* ctx, const HV_PEER_ADDR& querier, uint32_t code) {
  if (querier.ip.family != AF_INET) return;
  uint8_t* out = scratch_.get();
  std::memset(out, 0, 28 + kControlReplyLen);
  std::memcpy(out + 28, kControlMagic, sizeof(kControlMagic));
  hv_be32_put(out + 28 + 8, code);
  const size_t total = HVNetNAT::BuildIPv4UdpPacket(
      out, kScratchCapacity, 0, nullptr, kControlReplyLen, htonl(kControlAddress),
      htons(kControlPort), htonl(querier.ip.addr.ipv4), htons(querier.port));
  if (total > 0) SendToApp(ctx, out, total);
}

bool HVTapTunnelNC::Reauthorize() {
  HVTapDock* dock = HVTapDock::Instance();
  auto* msg = dock != nullptr ? dock->HandlerAs<HVTapTunnelMsg>(HVDockSlot::kMsg) : nullptr;
  HV_TAP_CTX* ctx = msg != nullptr
                        ? msg->PerformJsonRequest("hv_vpn_session_renew", "{}", &reauth_, nullptr)
                        : nullptr;
  if (ctx == nullptr) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s", "[nc]connect vpn fail");
    return false;
  }
  return true;
}

void HVTapTunnelNC::OnReauthReply(HV_TAP_CTX* ctx, int code, const char* /*json*/) {
  if (ctx == nullptr || ctx->msgtag != HV_MSG_SAC_AUTH) return;
  HV_TAP_CTX* tunnel = nullptr;
  if (ctxmgr != nullptr) {
    ctxmgr->ForEach([&](HV_TAP_CTX* c) {
      if (tunnel == nullptr && c->mode == HV_TAP_MODE_NC && c->owner == this) tunnel = c;
    });
  }
  if (code == 0) {
    if (HVSession* session = g_hv_session) session->SetWhoamiState(0);
    if (tunnel != nullptr) TryAgain(tunnel, 1);
  } else if (tunnel != nullptr) {
    WriteAppError(tunnel, static_cast<int>(HV_ERR_SESSION_INVALID));
  }
  Drop(ctx, "[nc]error authorization");
}
