#pragma once
// Loopback helpers for the socket tests: a listener on port 0 and a small thread-run peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/hv_test_loopback.h"

namespace hvtest {

// A listening socket on 127.0.0.1 (or ::1) port 0.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(bool v6 = false, int backlog = 8) {
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage ss{};
    const socklen_t len = LoopbackAddress(v6, 0, &ss);
    bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    listen(fd, backlog);
    port = LocalPortOf(fd);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  int Accept() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// Reads until the header end (CR LF CR LF) or the peer closes; at most 64 KiB.
inline std::string ReadHeader(int fd) {
  std::string text;
  char c;
  while (text.size() < 65536 && read(fd, &c, 1) == 1) {
    text += c;
    if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return text;
}

inline void WriteText(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace hvtest
