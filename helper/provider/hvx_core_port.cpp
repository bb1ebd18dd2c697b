#include "helper/provider/hvx_core_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net/hv_net_socket.h"
#include "core/net/hv_sock_diag.h"

bool hvx_core_port_trusted(int64_t port, uid_t user) {
  if (port < 1 || port > 65535) return false;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint32_t owner = 0;
  const bool known =
      HVNetSocketTCP::ConnectTimeout(fd, &addr, sizeof(addr), HVX_CORE_PORT_PROBE_SECONDS) == 0 &&
      hv_tcp_peer_uid(fd, &owner);
  close(fd);
  return known && (owner == user || owner == 0);
}
