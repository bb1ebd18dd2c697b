#include "core/net/hv_sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The network namespace the calling thread is in now; false when /proc cannot say.
bool ThreadNetNamespace(dev_t* dev, ino_t* ino) {
  struct stat st{};
  if (stat("/proc/thread-self/ns/net", &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

// One netlink socket per thread, opened on first use and kept: a look-up per accepted
// connection then costs one request and one answer, not a socket of its own. Answers are told
// apart by their sequence number, so one left over from a failed look-up is skipped. A socket
// answers for the namespace it was opened in: a thread that moved to another one opens anew.
struct NetlinkSocket {
  int fd = -1;
  uint32_t seq = 0;
  dev_t ns_dev = 0;
  ino_t ns_ino = 0;
  ~NetlinkSocket() { Reset(); }
  bool Open() {
    dev_t dev = 0;
    ino_t ino = 0;
    const bool known = ThreadNetNamespace(&dev, &ino);
    if (fd >= 0 && (!known || (dev == ns_dev && ino == ns_ino))) return true;
    Reset();
    ns_dev = dev;
    ns_ino = ino;
    fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    // The kernel answers at once; the time-out only guards against a kernel that never does.
    const timeval limit = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return true;
  }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

thread_local NetlinkSocket t_netlink;

// NLMSG_OK and NLMSG_NEXT in unsigned sizes (the macros compare the header's unsigned length
// with a signed count): a whole message lies in the `left` bytes at h.
bool WholeMessage(const nlmsghdr* h, size_t left) {
  return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}

// The message after h; `left` loses h's padded length, never more than it holds.
nlmsghdr* NextMessage(nlmsghdr* h, size_t* left) {
  const size_t step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), *left);
  *left -= step;
  return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
}

// The kernel's state of a connection still in a listener's queue; the C library's list of TCP
// states ends before it.
constexpr uint8_t kTcpNewSynRecv = 12;

// What the kernel says of the one socket a request names.
struct SocketFacts {
  uint32_t uid = 0;
  uint32_t inode = 0;
  uint8_t state = 0;
};

// The socket that `request` names, from the kernel's answer; false when there is none or the
// exchange failed (the netlink socket is then opened afresh next time).
bool AskSocket(NetlinkSocket& nl, nlmsghdr* header, size_t len, const inet_diag_req_v2& req,
               SocketFacts* facts) {
  if (!nl.Open()) return false;
  header->nlmsg_seq = ++nl.seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.fd, header, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(len)) {
    nl.Reset();
    return false;
  }
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t got;
    do {
      got = recv(nl.fd, buf, sizeof(buf), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      nl.Reset();
      return false;
    }
    auto left = static_cast<size_t>(got);
    bool ours = false;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); WholeMessage(h, left);
         h = NextMessage(h, &left)) {
      if (h->nlmsg_seq != header->nlmsg_seq) continue;
      ours = true;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only the socket asked for counts: its ends must be exactly the two asked for.
      if (msg->id.idiag_sport != req.id.idiag_sport || msg->id.idiag_dport != req.id.idiag_dport) {
        continue;
      }
      facts->uid = msg->idiag_uid;
      facts->inode = msg->idiag_inode;
      facts->state = msg->idiag_state;
      return true;
    }
    if (ours) return false;
  }
}

// Whether a process holds the socket. The kernel keeps a socket on after its last descriptor
// closed (an orphan finishing its close, a time-wait remnant whose state may read FIN_WAIT2) and
// before any exists (a connection in a listener's queue): such a socket has no inode, and its
// uid reads 0 whoever made it.
bool Held(const SocketFacts& facts) {
  if (facts.inode == 0) return false;
  switch (facts.state) {
    case TCP_TIME_WAIT:
    case TCP_SYN_RECV:
    case kTcpNewSynRecv:
    case TCP_CLOSE:
      return false;
    default:
      return true;
  }
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 req;
};

void StartRequest(DiagRequest* request, int family) {
  *request = DiagRequest{};
  request->header.nlmsg_len = sizeof(*request);
  request->header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request->header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up exactly
  request->req.sdiag_family = static_cast<uint8_t>(family);
  request->req.sdiag_protocol = IPPROTO_TCP;
  request->req.idiag_states = ~0u;
  request->req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request->req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// Copies a socket address into the id's address and port words (network order, as the kernel
// keeps them).
bool PutAddress(const sockaddr_storage& ss, __be32 addr[4], __be16* port) {
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    addr[0] = v4->sin_addr.s_addr;
    *port = v4->sin_port;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(addr, &v6->sin6_addr, 16);
    *port = v6->sin6_port;
    return true;
  }
  return false;
}

}  // namespace

bool hv_tcp_peer_uid(int fd, uint32_t* uid) {
  if (fd < 0 || uid == nullptr) return false;
  int type = 0;
  socklen_t type_len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
    return false;
  }
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_len = sizeof(local);
  socklen_t peer_len = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      local.ss_family != peer.ss_family) {
    return false;
  }
  DiagRequest request;
  StartRequest(&request, local.ss_family);
  // The socket wanted is the peer's: its own end is our peer address, its remote end ours.
  if (!PutAddress(peer, request.req.id.idiag_src, &request.req.id.idiag_sport) ||
      !PutAddress(local, request.req.id.idiag_dst, &request.req.id.idiag_dport)) {
    return false;
  }
  SocketFacts facts;
  if (!AskSocket(t_netlink, &request.header, sizeof(request), request.req, &facts) ||
      !Held(facts)) {
    return false;
  }
  *uid = facts.uid;
  return true;
}

bool hv_tcp_listener_uid(const sockaddr* addr, uint32_t* uid) {
  if (addr == nullptr || uid == nullptr) return false;
  sockaddr_storage where{};
  if (addr->sa_family == AF_INET) {
    std::memcpy(&where, addr, sizeof(sockaddr_in));
  } else if (addr->sa_family == AF_INET6) {
    std::memcpy(&where, addr, sizeof(sockaddr_in6));
  } else {
    return false;
  }
  DiagRequest request;
  StartRequest(&request, where.ss_family);
  // With no remote end named, no connection matches and the kernel's own look-up for an
  // arriving connection answers: the listener it would hand that connection to.
  if (!PutAddress(where, request.req.id.idiag_src, &request.req.id.idiag_sport)) return false;
  SocketFacts facts;
  if (!AskSocket(t_netlink, &request.header, sizeof(request), request.req, &facts) ||
      facts.state != TCP_LISTEN || facts.inode == 0) {
    return false;
  }
  *uid = facts.uid;
  return true;
}
