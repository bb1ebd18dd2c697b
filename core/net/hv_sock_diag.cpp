#include "core/net/hv_sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Closes the netlink socket on every path.
struct NetlinkSocket {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  ~NetlinkSocket() {
    if (fd >= 0) close(fd);
  }
};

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

  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up exactly
  request.header.nlmsg_seq = 1;
  request.req.sdiag_family = static_cast<uint8_t>(local.ss_family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  // The socket wanted is the peer's: its own end is our peer address, its remote end ours.
  if (!PutAddress(peer, request.req.id.idiag_src, &request.req.id.idiag_sport) ||
      !PutAddress(local, request.req.id.idiag_dst, &request.req.id.idiag_dport)) {
    return false;
  }
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  NetlinkSocket nl;
  if (nl.fd < 0) return false;
  // The kernel answers at once; the time-out only guards against a kernel that never does.
  const timeval limit = {1, 0};
  setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
    return false;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t got;
  do {
    got = recv(nl.fd, buf, sizeof(buf), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  int len = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return false;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the socket asked for counts: its ends must be exactly the two asked for.
    if (msg->id.idiag_sport != request.req.id.idiag_sport ||
        msg->id.idiag_dport != request.req.id.idiag_dport) {
      continue;
    }
    *uid = msg->idiag_uid;
    return true;
  }
  return false;
}
