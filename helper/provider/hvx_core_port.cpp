#include "helper/provider/hvx_core_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/net/hv_sock_diag.h"

namespace {

bool TrustedOwner(uint32_t owner, uid_t user) {
  return owner == user || owner == 0;
}

}  // namespace

bool hvx_core_port_trusted(int64_t port, uid_t user) {
  if (port < 1 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listener, not a connection to it: the server side of a fresh connection may still be in
  // the listener's queue, where the kernel names no owner for it whoever listens.
  uint32_t owner = 0;
  if (!hv_tcp_listener_uid(reinterpret_cast<const sockaddr*>(&addr), &owner)) return false;
  return TrustedOwner(owner, user);
}

bool hvx_core_link_trusted(int fd, uid_t user) {
  uint32_t owner = 0;
  // Accepted already: the process that holds the server side is the one we would talk to.
  if (hv_tcp_peer_uid(fd, &owner)) return TrustedOwner(owner, user);
  // Still in a listener's queue, where it has no owner: judged by the listener at the address
  // it reached. A connection queued at a listener that closed is reset, never handed to the
  // next one there.
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      !hv_tcp_listener_uid(reinterpret_cast<const sockaddr*>(&peer), &owner) ||
      !TrustedOwner(owner, user)) {
    return false;
  }
  // Accepted in between by the listener's earlier owner, who may have left it since.
  if (hv_tcp_peer_uid(fd, &owner)) return TrustedOwner(owner, user);
  return true;
}
