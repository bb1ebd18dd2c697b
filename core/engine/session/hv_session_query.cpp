// Destination queries of the core thread: bypass, service identifier, blocking, and the
// proxy-authorization request. They read published tables only: no lock of a writer, and on the
// core thread no waiting for a name (a host query there answers from the DNS cache).

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/gateway/hv_vpn_msg_table.h"
#include "core/net/hv_net_dns.h"
#include "core/runtime/hv_system.h"

namespace {

bool IsIPv4Bypassed(uint32_t a) {
  return (a >> 24) == 127 || a == 1 || (a >> 28) == 0xE;
}

// The first four address bytes as one number (the IPv4 value, or the head of an IPv6 address).
uint32_t HeadWord(const HV_IP_ADDR& ip) {
  // The raw bytes are copied, so the number is in memory order. Callers only log it and test it
  // for zero.
  uint32_t word = 0;
  std::memcpy(&word, &ip.addr, sizeof(word));
  return word;
}

// Completion of the background lookup: it only traces the outcome and stores nothing.
void OnNameCached(HV_TAP_CTX*, uint32_t, const char* host, int error, const sockaddr*, int,
                  const char* ip) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] Resolved %s for a service query: %s",
             host != nullptr ? host : "", error == 0 && ip != nullptr ? ip : "(failed)");
}

// A host name's address: off the core thread a lookup (cache first, then the system resolver).
// The core thread never waits for one: it answers from the cache, also from an older entry, and
// has the dock's resolver fill the cache, so that a later query knows the name.
bool ResolveHost(const char* host, uint16_t port, HV_IP_ADDR* out) {
  if (!HVTapDock::IsCoreThread()) {
    return HVNetDNS::GetHostIPByName(out, host, port, nullptr, 0, SOCK_STREAM) == 1;
  }
  HVNetDNS::CacheOnlyScope names;
  const bool cached = HVNetDNS::GetHostIPByName(out, host, port, nullptr, 0, SOCK_STREAM) == 1;
  // Only a cache miss starts the background lookup, so a cached name, even a stale one, causes no
  // extra resolver work.
  if (!names.Misses().empty()) HVTapDock::Resolve(host, port, &OnNameCached, nullptr, 0);
  return cached;
}

}  // namespace

// Used when no address is known for host. The service table matches by name and port, and 0 means
// no service, leaving out untouched.
uint32_t HVSession::NameWalk(const char* host, uint16_t port, HV_PEER_ADDR* out) const {
  HVServiceTablePtr table = Services();
  const HV_SESSION_SERVICE* s = table->QueryName(host, port);
  if (s == nullptr) return 0;
  // The service's first IPv4 range start (0.0.0.0 when it has none) stands for the host.
  *out = {};
  out->port = port;
  out->ip.family = AF_INET;
  out->ip.addr.ipv4 = s->ipv4.count > 0 ? s->ipv4.ranges[0].start : 0;
  return s->id;
}

bool HVSession::IsBypassAddress(const HV_PEER_ADDR& dst) {
  // Traffic to the VPN gateway's own address and port bypasses in either family, before any table
  // is read.
  const HV_PEER_ADDR gateway = GetVpnPeerAddr();
  if (gateway.port == dst.port && hv_ip_addr_compare(&gateway.ip, &dst.ip) == 0 &&
      (dst.ip.family == AF_INET || dst.ip.family == AF_INET6)) {
    return true;
  }
  if (dst.ip.family == AF_INET) {
    return IsIPv4Bypassed(dst.ip.addr.ipv4) || Bypass()->Contains(dst.ip);
  }
  if (dst.ip.family != AF_INET6) return false;
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(dst.ip.addr.ipv6, kLoopback, 16) == 0) return true;
  HV_PEER_ADDR mapped = dst;
  if (hv_ip_addr_unmap(&mapped.ip)) return IsBypassAddress(mapped);
  return Bypass()->Contains(dst.ip);
}

bool HVSession::IsBlockingExcluded(const HV_PEER_ADDR& dst) const {
  // The table is tested before anything is formatted, so only a match pays for the trace line.
  if (!BlockingExcludes()->Contains(dst.ip)) return false;
  char text[INET6_ADDRSTRLEN];
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[session] Query blocking excludes returns: dst=%s, ret=true",
             hv_ip_addr_format(dst.ip, text, sizeof(text)));
  return true;
}

uint32_t HVSession::QueryServiceIdByAddress(const HV_PEER_ADDR& dst) {
  char text[INET6_ADDRSTRLEN];
  hv_ip_addr_format(dst.ip, text, sizeof(text));
  // Offline, tunnel off and bypassed destinations all give 0 before the service table is read.
  if (!Online() || (Flags() & HV_SESSION_FLAG_TUNNEL) == 0 || IsBypassAddress(dst)) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[session] Query service id by address returns: dst=%s_%d, svcid=0(bypass) ", text,
               dst.port);
    return 0;
  }
  uint32_t svcid = Services()->QueryAddress(dst);
  // Internet blocking only affects destinations no service claims. The tunnel's own address, the
  // NC filter ranges and the blocking excludes stay 0; everything else becomes HV_SVCID_BLOCKED.
  if (svcid == 0 && (Flags() & HV_SESSION_FLAG_INET_BLOCKING) != 0) {
    HVNCStatePtr nc = nc_.State();
    if (!nc->IsUtunAddress(dst.ip) && !nc->filter.Contains(dst.ip) && !IsBlockingExcluded(dst)) {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
                 "[session] Query service id by address returns: dst=%s_%d, "
                 "svcid=0xFFFFFFFF(Blocking)",
                 text, dst.port);
      svcid = HV_SVCID_BLOCKED;
    }
  }
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[session] Query service id by address returns: dst=%s_%d, svcid=%u", text, dst.port,
             svcid);
  return svcid;
}

uint32_t HVSession::QueryServiceIdByHostname(const char* host, uint16_t port, HV_PEER_ADDR* out) {
  if (host == nullptr) host = "";
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "[session] Query service id by hostname: dst=%s_%d",
             host, port);
  if (!Online() || (Flags() & HV_SESSION_FLAG_TUNNEL) == 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[session] Query service id by hostname faield: dst=%s_%d, offline or "
               "tunnel-disabled",
               host, port);
    return 0;
  }
  HV_PEER_ADDR local{};
  HV_PEER_ADDR* addr = out != nullptr ? out : &local;
  addr->port = port;
  // An address literal or a known IP-host pair settles the address without DNS. Names that
  // IsIPInfoHost matches are never resolved here.
  bool known = hv_ip_pton(host, &addr->ip) != 0 || LookupIPHostPair(addr->ip, host, nullptr, 0);
  if (!known && !HVNetDNS::IsIPInfoHost(host)) {
    HV_IP_ADDR ip{};
    known = ResolveHost(host, port, &ip);
    if (known) addr->ip = ip;
  }
  // With an address, the address rules decide, bypass and blocking included. Without one, NameWalk
  // answers from the name alone, as happens for a name not yet cached on the core thread.
  const uint32_t svcid = known ? QueryServiceIdByAddress(*addr) : NameWalk(host, port, addr);
  char text[INET6_ADDRSTRLEN];
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[session] Query service id by hostname returns: dst=%s_%d, ip=%s, svcid=%u", host,
             port, hv_ip_addr_format(addr->ip, text, sizeof(text)), svcid);
  return svcid;
}

uint32_t HVSession::QueryServiceIdByDest(const char* host, uint16_t port, HV_PEER_ADDR* dst) {
  if (host == nullptr) host = "";
  HV_PEER_ADDR local{};
  if (dst == nullptr) dst = &local;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[session] Query service id by address: dst=%s[0x%08X]:%d", host, HeadWord(dst->ip),
             port);
  if (!Online() || (Flags() & HV_SESSION_FLAG_TUNNEL) == 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[session] Query service id by address failed: dst=%s[0x%08X]:%d, offline or "
               "tunnel-disabled",
               host, HeadWord(dst->ip), port);
    return 0;
  }
  // A zero head word means no address was supplied, so the name decides. The zeroed local gives
  // this when dst is null.
  const uint32_t svcid =
      HeadWord(dst->ip) != 0 ? QueryServiceIdByAddress(*dst) : NameWalk(host, port, dst);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "[session] Query service id by address returns: dst=%s[0x%08X]:%d, svcid=%u", host,
             HeadWord(dst->ip), port, svcid);
  return svcid;
}

bool HVSession::BuildProxyAuthRequest(HVTLVMsgPacket& packet, uint32_t svcid,
                                      const HV_PEER_ADDR& dst, const char* hostname) {
  std::shared_ptr<const HV_SESSION_SERVICE> s = FindService(svcid);
  // Unknown services and packets whose attached() is true are refused before the buffer is
  // touched.
  if (s == nullptr || packet.attached()) return false;
  // A packet may be reused: padding bytes are taken from the buffer, so it starts zeroed.
  std::memset(const_cast<uint8_t*>(packet.Data()), 0, packet.Capacity());
  char dst_text[INET6_ADDRSTRLEN];
  hv_ip_addr_format(dst.ip, dst_text, sizeof(dst_text));
  const bool agent = (s->access & HV_SERVICE_ACCESS_AGENT) != 0;
  // The agent access bit picks both the frame type and the field layout below, and the two must
  // stay paired.
  packet.BeginFrame(agent ? 0x11000003u : 0x01000001u);
  uint8_t ticket[32];
  GetTicketBytes(ticket);
  // The ticket field is written only when some byte is non-zero; an all-zero ticket is left out of
  // the frame.
  for (uint8_t b : ticket) {
    if (b != 0) {
      packet.PutBytes(ticket, sizeof(ticket));
      break;
    }
  }
  if (agent) {
    packet.PutU32(svcid);
    packet.PutString(dst_text);
    packet.PutU32(dst.port);
    packet.PutU32(Eid());
    packet.PutU32(s->flags);
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[session] Build the Proxy-Auth request msg: [Agent] dst=%s_%d, eid=%ld, flag=%02X",
               dst_text, dst.port, static_cast<long>(Eid()), s->flags);
  } else {
    // The caller's hostname is sent only when it is a name. An empty one or an address literal
    // falls back to the service's name.
    const bool named =
        hostname != nullptr && *hostname != '\0' && hv_ip_pton(hostname, nullptr) == 0;
    const char* host = named ? hostname : s->name.c_str();
    char port_text[16];
    // The port goes as text, e.g. 'T:443' for port 443.
    std::snprintf(port_text, sizeof(port_text), "T:%d", dst.port);
    packet.PutString(Username());
    packet.PutU32(0);
    packet.PutU32(0);
    packet.PutU32(svcid);
    packet.PutString(host);
    packet.PutString(dst_text);
    packet.PutString(port_text);
    packet.PutU32(s->flags);
    packet.PutU32(0);
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "[session] Build the Proxy-Auth request msg: hostname=%s, dst=%s_%d, flag=%02X",
               host, dst_text, dst.port, s->flags);
  }
  // FinishFrame closes what BeginFrame opened, and true tells the caller the packet holds a
  // complete request.
  packet.FinishFrame();
  return true;
}
