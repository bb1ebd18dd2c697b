/*
 * Resolves DNS queries through UDP resolvers outside the tunnel and injects each answer into the
 * full tunnel as an IP/UDP packet. The answer appears to come from the server the querier
 * addressed. Queries enter through PushDnsQuery, either directly or from "QDNS" client frames via
 * OnTapAppRead and OnAppReadRequest. Each sent query becomes a task in pending_, appended in
 * creation order and drawn from blocks of recycled tasks. OnReadable and OnAnswer match replies
 * against pending_, build the packet in the receive buffer's head room, deliver it and release the
 * task. A five-second timer expires old tasks from the front of the list. OnDelegateOpen must run
 * before sockets or the timer exist, and OnDelegateClose frees all of it.
 */
#include "core/engine/tunnel/hv_tap_udp_gateway.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/engine/ctx/hv_tap_ctx_manager.h"
#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_tunnel_nc.h"
#include "core/net/hv_net_dns.h"
#include "core/net/hv_net_lists.h"
#include "core/net/hv_net_nat.h"
#include "core/runtime/hv_endian.h"
#include "core/runtime/hv_json.h"
#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_string_list.h"
#include "core/runtime/hv_system.h"

namespace {

constexpr const char* kName = "[dns][gateway]";
constexpr uint16_t kGatewayDnsPort = 53;
// Tasks allocated per block when the free list runs dry.
constexpr size_t kBlockTasks = 8;
// The value of what that OnInnerEvent treats as the tick; the timer callback passes it.
constexpr short kInnerTick = 1;
// Stage after a "QDNS" client's handshake frame; from then on, every frame is a request.
constexpr uint8_t kStageRequests = 6;

// A non-blocking UDP socket of the family bound to port (0: any); -1 on failure (logged).
int OpenUdp(int family, uint16_t port, uint16_t* bound) {
  const char* v = family == AF_INET6 ? "v6" : "v4";
  // SOCK_NONBLOCK keeps the read callback and sendto from blocking the core thread.
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "%s socket%s() failed: %s", kName, v,
               HVSystem::ErrorText(errno));
    return -1;
  }
  HV_TAP_SOCKADDR addr{};
  socklen_t len = sizeof(sockaddr_in);
  if (family == AF_INET6) {
    // Only IPv6 here: the IPv4 socket owns the same port number on the other family.
    const int on = 1;
    // Without V6ONLY, binding the IPv6 socket to the IPv4 socket's port could fail or take IPv4
    // traffic too.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    addr.v6.sin6_family = AF_INET6;
    addr.v6.sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    addr.v4.sin_family = AF_INET;
    addr.v4.sin_port = htons(port);
  }
  if (bind(fd, &addr.sa, len) != 0) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s bind%s() failed: %s", kName, v,
               HVSystem::ErrorText(errno));
    close(fd);
    return -1;
  }
  len = sizeof(addr);
  // Reads the port the system picked when port was 0, so the IPv6 socket can reuse it.
  getsockname(fd, &addr.sa, &len);
  *bound = ntohs(family == AF_INET6 ? addr.v6.sin6_port : addr.v4.sin_port);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s bind%s() on port %d success", kName, v, int(*bound));
  return fd;
}

// The same endpoint (family, address and port).
bool SameEndpoint(const HV_TAP_SOCKADDR& a, const sockaddr* b) {
  // Unused task targets have family 0, so they never match a real sender.
  if (a.sa.sa_family != b->sa_family) return false;
  if (b->sa_family == AF_INET6) {
    const auto* b6 = reinterpret_cast<const sockaddr_in6*>(b);
    return a.v6.sin6_port == b6->sin6_port && std::memcmp(&a.v6.sin6_addr, &b6->sin6_addr, 16) == 0;
  }
  const auto* b4 = reinterpret_cast<const sockaddr_in*>(b);
  return a.v4.sin_port == b4->sin_port && a.v4.sin_addr.s_addr == b4->sin_addr.s_addr;
}

socklen_t SockLen(const HV_TAP_SOCKADDR& a) {
  return a.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// The text of an endpoint's address.
std::string AddressText(const sockaddr* sa) {
  // Empty when the address cannot be formatted.
  char text[64] = "";
  hv_sockaddr_ntop(sa, text, sizeof(text), false);
  return text;
}

// Whether an address may not serve as a public resolver: it would be answered through the
// tunnel itself (its own address or a routed block) while a user is online.
bool InTunnel(const HV_IP_ADDR& ip) {
  HVSession* session = g_hv_session;
  // With no session, or offline, no address counts as in the tunnel.
  if (session == nullptr || !session->Online()) return false;
  const HVNCStatePtr state = session->NC().State();
  return state->IsUtunAddress(ip) || state->filter.Contains(ip);
}

}  // namespace

// One spare byte past kReceiveCapacity, all zeroed.
HVTapUDPGateway::HVTapUDPGateway() : receive_(new uint8_t[kReceiveCapacity + 1]()) {
  resolvers_.reserve(16);
  // pending_ holds at most kPendingMax, so pushes never reallocate it.
  pending_.reserve(kPendingMax);
}

HVTapUDPGateway::~HVTapUDPGateway() {
  // Frees events, sockets and every task block.
  OnDelegateClose();
}

void HVTapUDPGateway::ResetPubResolvers(const char* text) {
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s input=%s", kName, text != nullptr ? text : "");
  HVStringList list(text, ",;");
  const std::string fallback =
      HVSettings::GetString(kHVSettingPublicResolver, kHVPublicResolverDefault);
  // The fallback resolver goes last, so it is used only while fewer than two listed addresses
  // qualify.
  if (!fallback.empty()) list.Append(fallback.c_str());
  list.Unique(true);
  resolvers_.clear();
  for (uint64_t i = 0; i < list.Count(); ++i) {
    const char* piece = list[i];
    HV_IP_ADDR ip{};
    if (resolvers_.size() >= kResolversMax) {
      HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "%s ignores %s because of exceeds limit 2", kName,
                 piece);
    } else if (hv_ip_pton(piece, &ip) == 0) {
      HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "%s %s is not a validated ip address", kName, piece);
    } else if (InTunnel(ip)) {
      HVLogPrint(HV_LOG_DEBUG, HV_LOG_TAG_OPS, "%s %s is in NC tunnel route table", kName, piece);
    } else {
      HV_DNS_RESOLVER entry{};
      snprintf(entry.text, sizeof(entry.text), "%s", piece);
      hv_sockaddr_pton(piece, &entry.address);
      // Anything not parsed as IPv6 is treated as IPv4 and gets port 53.
      if (entry.address.sa.sa_family == AF_INET6) {
        entry.address.v6.sin6_port = htons(kGatewayDnsPort);
        entry.address_len = sizeof(sockaddr_in6);
      } else {
        entry.address.v4.sin_port = htons(kGatewayDnsPort);
        entry.address_len = sizeof(sockaddr_in);
      }
      resolvers_.push_back(entry);
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s adds external pub-dns resolver %s success",
                 kName, piece);
    }
  }
}

HV_DNS_HIJACK_TASK* HVTapUDPGateway::PushDnsQuery(HV_TAP_CTX* ctx, const HV_PEER_ADDR* source,
                                                  const HV_PEER_ADDR* destination,
                                                  const uint8_t* msg, size_t len, const char* qname,
                                                  const sockaddr_in6* resolver) {
  const char* name = qname != nullptr ? qname : "";
  // Under 12 bytes there is no full DNS header, so there is nothing to send or match.
  if (msg == nullptr || len < 12 || source == nullptr || destination == nullptr) return nullptr;
  if (pending_.size() >= kPendingMax) {
    HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "%s[%p] qname[%s] refused: %zu queries pending", kName,
               static_cast<void*>(ctx), name, pending_.size());
    return nullptr;
  }
  HV_TAP_SOCKADDR targets[kResolversMax] = {};
  size_t count = 0;
  if (resolver != nullptr) {
    // Only the bytes of the resolver's own family are copied; the remaining target bytes stay
    // zero.
    std::memcpy(&targets[0], resolver,
                resolver->sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    count = 1;
  } else {
    for (; count < resolvers_.size() && count < kResolversMax; ++count) {
      targets[count] = resolvers_[count].address;
    }
  }
  HV_TAP_SOCKADDR sent[kResolversMax] = {};
  size_t done = 0;
  for (size_t i = 0; i < count; ++i) {
    const int fd = targets[i].sa.sa_family == AF_INET6 ? fd6_ : fd4_;
    // A family without an open socket counts as a failed send with EBADF.
    const ssize_t rc = fd >= 0 ? sendto(fd, msg, len, 0, &targets[i].sa, SockLen(targets[i])) : -1;
    const int err = fd >= 0 ? errno : EBADF;
    // A would-block send still records the resolver as asked, so its reply is accepted later.
    if (rc >= 0 || err == EAGAIN) {
      sent[done++] = targets[i];
    } else {
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s[%p] qname[%s] sendto(%s) failed: %s", kName,
                 static_cast<void*>(ctx), name, AddressText(&targets[i].sa).c_str(),
                 HVSystem::ErrorText(err));
    }
  }
  if (done == 0) return nullptr;
  HV_DNS_HIJACK_TASK* task = TakeTask();
  if (task == nullptr) return nullptr;
  // A reused task keeps old data, so it is cleared. Targets left unset then have family 0.
  std::memset(task, 0, sizeof(*task));
  // With kTaskMills 20000, a task pushed at dock time 1000 ms has expiry 21000 and expires on the
  // first tick after that.
  task->expiry = g_hv_dock_now_ms.load() + kTaskMills;
  task->context = ctx;
  snprintf(task->qname, sizeof(task->qname), "%s", name);
  // The DNS identifier is the query's first two big-endian bytes; OnAnswer matches replies on it.
  task->id = hv_be16_get(msg);
  HV_NET_DNS_QUESTION question{};
  HVNetDNS::ParseQueryQuestion(&question, msg, int(len));
  task->qtype = question.qtype;
  task->source = *source;
  task->destination = *destination;
  for (size_t i = 0; i < done; ++i) task->targets[i] = sent[i];
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS, "%s[%p] qname[%s] push_back task[%p]", kName,
             static_cast<void*>(ctx), task->qname, static_cast<void*>(task));
  // Appended at the back, so pending_ stays in creation order; the tick's front-only expiry scan
  // depends on that.
  pending_.push_back(task);
  return task;
}

HV_DNS_HIJACK_TASK* HVTapUDPGateway::TakeTask() {
  // A fresh block's tasks are pushed in reverse, so its first element is handed out first. Blocks
  // live until OnDelegateClose.
  if (free_.empty()) {
    blocks_.emplace_back(new HV_DNS_HIJACK_TASK[kBlockTasks]());
    for (size_t i = kBlockTasks; i > 0; --i) free_.push_back(&blocks_.back()[i - 1]);
  }
  HV_DNS_HIJACK_TASK* task = free_.back();
  free_.pop_back();
  return task;
}

void HVTapUDPGateway::ReleaseTask(size_t index) {
  HV_DNS_HIJACK_TASK* task = pending_[index];
  // Erasing shifts the later tasks down by one index.
  pending_.erase(pending_.begin() + ptrdiff_t(index));
  // A pending task is never on the free list, so it goes back exactly once.
  free_.push_back(task);
}

bool HVTapUDPGateway::OnTapAppRead(HV_TAP_CTX* ctx, evbuffer* input, size_t) {
  ctx->owner = this;
  // Frames are a 4-byte big-endian length and the body. More than 4 bytes must be buffered before
  // a frame is read, so a lone empty frame waits for more input.
  while (evbuffer_get_length(input) > 4) {
    uint8_t head[4];
    evbuffer_copyout(input, head, sizeof(head));
    const uint32_t n = hv_be32_get(head);
    if (n > kFrameMax) {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "%s[%p] frame of %u bytes refused", kName,
                 static_cast<void*>(ctx), n);
      if (ctxmgr != nullptr) ctxmgr->DropTap(ctx, "[qdns]error frame size");
      return false;
    }
    // An incomplete frame stays whole in input until the rest arrives.
    if (evbuffer_get_length(input) < size_t(n) + 4) break;
    evbuffer_drain(input, 4);
    const uint8_t* body = evbuffer_pullup(input, ev_ssize_t(n));
    if (ctx->stage == kStageRequests) {
      OnAppReadRequest(ctx, body, n);
    } else if (ctx->stage < kStageRequests) {
      const std::string text(reinterpret_cast<const char*>(body), n);
      HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s recv handshake message: %s", kName,
                 text.c_str());
      HVJSON ignored;
      std::string error;
      hv_json_parse_text(ignored, text, error);
      ctx->stage = kStageRequests;
    }
    evbuffer_drain(input, n);
  }
  // Always false: this connection never forwards anything.
  return false;
}

void HVTapUDPGateway::OnAppReadRequest(HV_TAP_CTX* ctx, const uint8_t* request, size_t len) {
  // Byte 0 must be 4 or 6 ((x | 2) == 6 matches only those) and bytes 6–7, the destination port,
  // must be 53. The DNS query starts at byte 48.
  if (request == nullptr || len < kRequestMin || (request[0] | 2) != 6 ||
      hv_be16_get(request + 6) != kGatewayDnsPort) {
    return;
  }
  const uint8_t* msg = request + kRequestHeader;
  const size_t msg_len = len - kRequestHeader;
  HV_NET_DNS_QUESTION question{};
  HVNetDNS::ParseQueryQuestion(&question, msg, int(msg_len));
  // A query without a parsable name is ignored.
  if (question.qname[0] == '\0') return;
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_DEV, "%s recv request: qname=%s, qtype=%d, qclass=%d", kName,
             question.qname, int(question.qtype), int(question.qclass));
  // A name with a fixed address in the session's host table is the tunnel's own to answer.
  sockaddr_in6 known{};
  // Such names get no outside query at all.
  if (hv_tap_query_host_address(question.qname, 80, &known, sizeof(known)) > 0) return;
  const bool v6 = request[0] == 6;
  HV_PEER_ADDR source{};
  HV_PEER_ADDR destination{};
  source.port = hv_be16_get(request + 4);
  destination.port = kGatewayDnsPort;
  source.ip.family = destination.ip.family = v6 ? AF_INET6 : AF_INET;
  if (v6) {
    // Source address at byte 8 and destination at byte 24: 16 bytes each for IPv6, the first 4 for
    // IPv4.
    std::memcpy(source.ip.addr.ipv6, request + 8, 16);
    std::memcpy(destination.ip.addr.ipv6, request + 24, 16);
  } else {
    source.ip.addr.ipv4 = hv_be32_get(request + 8);
    destination.ip.addr.ipv4 = hv_be32_get(request + 24);
  }
  sockaddr_in6 resolver{};
  // A client request goes to the server it named, not to the public resolvers.
  HV_PEER_ADDR server = destination;
  server.port = hv_be16_get(request + 6);
  hv_peer_to_sockaddr(&server, &resolver);
  HV_DNS_HIJACK_TASK* task =
      PushDnsQuery(ctx, &source, &destination, msg, msg_len, question.qname, &resolver);
  if (task != nullptr) {
    // Bytes 40–47 of the request are kept in the task.
    task->words[0] = hv_be32_get(request + 40);
    task->words[1] = hv_be32_get(request + 44);
  }
}

void HVTapUDPGateway::OnReadable(evutil_socket_t fd, short, void* arg) {
  auto* self = static_cast<HVTapUDPGateway*>(arg);
  uint8_t* buffer = self->receive_.get();
  // Zeroed so the head room in front of the answer starts clean.
  std::memset(buffer, 0, kReceiveCapacity);
  HV_TAP_SOCKADDR from{};
  socklen_t from_len = sizeof(from);
  const ssize_t n =
      recvfrom(fd, buffer + kHeadRoom, kReceiveCapacity - kHeadRoom, 0, &from.sa, &from_len);
  // Also drops receive errors (n is -1).
  if (n < 12) return;
  self->OnAnswer(buffer, size_t(n), &from.sa);
}

void HVTapUDPGateway::OnAnswer(uint8_t* buffer, size_t len, const sockaddr* from) {
  uint8_t* msg = buffer + kHeadRoom;
  // The answer must fit behind the head room.
  if (len < 12 || len > kReceiveCapacity - kHeadRoom) return;
  HV_NET_DNS_QUESTION question{};
  HVNetDNS::ParseReplyQuestion(&question, msg, int(len));
  HV_PEER_ADDR peer{};
  hv_sockaddr_to_peer(from, &peer);
  HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
             "%s Received dns reply, src_addr=%s_%d: qname=%s, qtype=%d "
             "flags=[aa:%d|tc:%d|rd:%d|ra:%d|rcode:%d], answers=%d",
             kName, AddressText(from).c_str(), int(peer.port), question.qname, int(question.qtype),
             (msg[2] & 0x04) != 0, (msg[2] & 0x02) != 0, (msg[2] & 0x01) != 0, (msg[3] & 0x80) != 0,
             msg[3] & 0x0F, int(hv_be16_get(msg + 6)));
  const uint16_t id = hv_be16_get(msg);
  size_t index = 0;
  for (; index < pending_.size(); ++index) {
    const HV_DNS_HIJACK_TASK* task = pending_[index];
    // A reply counts only when it came from a resolver the task was sent to and repeats its
    // identifier, type and name.
    const bool asked = SameEndpoint(task->targets[0], from) || SameEndpoint(task->targets[1], from);
    if (asked && task->id == id && task->qtype == question.qtype &&
        std::strcmp(task->qname, question.qname) == 0) {
      break;
    }
  }
  // A reply matching no task is dropped.
  if (index == pending_.size()) return;
  const HV_DNS_HIJACK_TASK* task = pending_[index];
  uint16_t total = 0;
  if (task->destination.ip.family == AF_INET6) {
    sockaddr_in6 src{};
    sockaddr_in6 dst{};
    // The answer's source is the server the querier addressed and its destination is the querier,
    // so it looks like that server's reply.
    hv_peer_to_sockaddr(&task->destination, &src);
    hv_peer_to_sockaddr(&task->source, &dst);
    // The IPv6 header needs 20 more bytes in front than the room kept.
    if (len + 48 <= kReceiveCapacity) {
      // Moved first: the header written in front would cover the answer's first bytes.
      std::memmove(buffer + 48, msg, len);
      // 48 bytes of IPv6 and UDP headers are written in front; for example, a 4000-byte answer
      // needs 4048 and is too large.
      total = HVNetNAT::BuildIPv6UdpPacket(buffer, kReceiveCapacity, nullptr, len, &src, &dst);
    } else {
      HVLogPrint(HV_LOG_INFO, HV_LOG_TAG_OPS, "%s qname=%s dropped: %zu bytes do not fit IPv6",
                 kName, question.qname, len);
    }
  } else {
    // The answer's first two bytes are passed to the IPv4 builder as its identification value.
    uint16_t ident = 0;
    std::memcpy(&ident, msg, 2);
    total = HVNetNAT::BuildIPv4UdpPacket(
        buffer, kReceiveCapacity, ident, nullptr, len, htonl(task->destination.ip.addr.ipv4),
        htons(task->destination.port), htonl(task->source.ip.addr.ipv4), htons(task->source.port));
  }
  if (total > 0) DeliverPacket(buffer, total);
  // A matched task is released even when no packet could be built.
  ReleaseTask(index);
}

void HVTapUDPGateway::DeliverPacket(const uint8_t* packet, size_t len) {
  // The hook set for tests replaces the tunnel.
  if (deliver_) {
    deliver_(packet, len);
    return;
  }
  HVTapDock* dock = HVTapDock::Instance();
  auto* nc = dock != nullptr ? dock->HandlerAs<HVTapTunnelNC>(HVDockSlot::kNC) : nullptr;
  // Nothing is delivered without a docked full tunnel.
  if (nc != nullptr) nc->SendToApp(nullptr, packet, len);
}

void HVTapUDPGateway::ForgetContext(HV_TAP_CTX* ctx) {
  // Tasks stay pending and can still be answered; only their context pointer is cleared.
  for (HV_DNS_HIJACK_TASK* task : pending_) {
    if (task->context == ctx) task->context = nullptr;
  }
}

void HVTapUDPGateway::OnTapDropped(HV_TAP_CTX* ctx, uint8_t) {
  ForgetContext(ctx);
}

void HVTapUDPGateway::OnInnerEvent(short what) {
  if (what != kInnerTick) return;
  const uint64_t now = g_hv_dock_now_ms.load();
  // Stops at the first unexpired task, relying on creation order.
  while (!pending_.empty() && pending_.front()->expiry < now) {
    HVLogPrint(HV_LOG_TRACE, HV_LOG_TAG_OPS,
               "%s trigger a inner event, drops timeout task[%p]: qname=%s", kName,
               static_cast<void*>(pending_.front()), pending_.front()->qname);
    ReleaseTask(0);
  }
  if (tick_ != nullptr) {
    timeval tv{kTickSeconds, 0};
    // The evtimer is one-shot, so each tick re-arms it.
    evtimer_add(tick_, &tv);
  }
}

bool HVTapUDPGateway::OnDelegateOpen(HVTapCtxManager*, event_base* event_base, evdns_base*) {
  // Reopening first releases sockets, events and tasks from any earlier open.
  OnDelegateClose();
  if (event_base == nullptr) return false;
  uint16_t port = 0;
  fd4_ = OpenUdp(AF_INET, 0, &port);
  port_ = fd4_ >= 0 ? port : 0;
  uint16_t port6 = 0;
  // The IPv6 socket takes the IPv4 port, or any port when the IPv4 socket failed and port_ is 0.
  fd6_ = OpenUdp(AF_INET6, port_, &port6);
  if (fd4_ >= 0) {
    read4_ = event_new(event_base, fd4_, EV_READ | EV_PERSIST, &HVTapUDPGateway::OnReadable, this);
    if (read4_ != nullptr) event_add(read4_, nullptr);
  }
  if (fd6_ >= 0) {
    read6_ = event_new(event_base, fd6_, EV_READ | EV_PERSIST, &HVTapUDPGateway::OnReadable, this);
    if (read6_ != nullptr) event_add(read6_, nullptr);
  }
  tick_ = evtimer_new(
      event_base,
      [](evutil_socket_t, short, void* arg) {
        static_cast<HVTapUDPGateway*>(arg)->OnInnerEvent(kInnerTick);
      },
      this);
  if (tick_ != nullptr) {
    timeval tv{kTickSeconds, 0};
    evtimer_add(tick_, &tv);
  }
  // Always false, even when sockets or events were created.
  return false;
}

void HVTapUDPGateway::OnDelegateClose() {
  // Events are freed before their sockets close.
  for (event** ev : {&read4_, &read6_, &tick_}) {
    if (*ev != nullptr) event_free(*ev);
    *ev = nullptr;
  }
  for (int* fd : {&fd4_, &fd6_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  port_ = 0;
  // Pending and free tasks point into blocks_, so all three go together; the resolver list is
  // kept.
  pending_.clear();
  free_.clear();
  blocks_.clear();
}

// The gateway has no gateway connections; these handlers do nothing and accept nothing.
void HVTapUDPGateway::OnTapVpnRead(HV_TAP_CTX*, evbuffer*, size_t) {}
void HVTapUDPGateway::OnTapVpnEvent(HV_TAP_CTX*, bufferevent*, short) {}
bool HVTapUDPGateway::OnTapAccept(HV_TAP_CTX*, evutil_socket_t, const sockaddr*) {
  return false;
}

void hv_dns_gateway_reset_resolvers(const std::string& list) {
  // The list is captured by value, so a posted task keeps its own copy.
  auto apply = [list] {
    HVTapDock* dock = HVTapDock::Instance();
    auto* gateway =
        dock != nullptr ? dock->HandlerAs<HVTapUDPGateway>(HVDockSlot::kUDPGateway) : nullptr;
    if (gateway != nullptr) gateway->ResetPubResolvers(list.c_str());
  };
  if (HVTapDock::IsCoreThread()) {
    apply();
  } else {
    HVTapDock::PostTask(apply, false);
  }
}

int hv_tap_query_host_address(const char* host, uint16_t port, void* out, size_t outlen) {
  HVSession* session = g_hv_session;
  // An address literal as host gives 0: only names are looked up.
  if (g_hv_core_port.load() == 0 || session == nullptr || out == nullptr || host == nullptr ||
      (session->Flags() & HV_SESSION_FLAG_TUNNEL) == 0 || hv_ip_pton(host, nullptr) != 0) {
    return 0;
  }
  HV_IP_ADDR ip{};
  // A pair whose address did not parse gives no address.
  if (!session->LookupIPHostPair(ip, host, nullptr, 0) ||
      (ip.family != AF_INET && ip.family != AF_INET6)) {
    return 0;
  }
  const size_t need = ip.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (outlen < need) return 0;
  // The whole of out is zeroed, not just the bytes written.
  std::memset(out, 0, outlen);
  HV_PEER_ADDR peer{};
  peer.port = port;
  peer.ip = ip;
  sockaddr_in6 sa{};
  hv_peer_to_sockaddr(&peer, &sa);
  std::memcpy(out, &sa, need);
  // 16 for an IPv4 pair and 28 for an IPv6 pair.
  return int(need);
}
