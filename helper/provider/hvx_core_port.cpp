#include "helper/provider/hvx_core_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/net/hv_sock_diag.h"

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
  return owner == user || owner == 0;
}
