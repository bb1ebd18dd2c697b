#pragma once
// A loopback client that runs as another user: a forked child drops to the given uid and gid,
// connects to 127.0.0.1 (or ::1), sends its bytes and copies what it receives to the parent
// until the peer closes or its time is up; and a loopback listener of another user. Need root. The
// child makes only system calls (the test process has threads, so nothing that may take a lock
// after fork).

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/support/hv_test_loopback.h"

namespace hvtest {

// The unprivileged account of Debian ("nobody").
constexpr uint32_t kOtherUid = 65534;
constexpr uint32_t kOtherGid = 65534;

struct OtherUidResult {
  int status = -1;       // 0 the peer closed, 1 still open when the time was up, 2 no connection,
                         // 3 could not change user, -1 the child did not end normally
  std::string received;  // what the peer sent
};

class OtherUidClient {
 public:
  OtherUidClient() = default;
  ~OtherUidClient() { Finish(); }
  OtherUidClient(const OtherUidClient&) = delete;
  OtherUidClient& operator=(const OtherUidClient&) = delete;

  // Starts the child; false when fork or pipe failed.
  bool Start(uint16_t port, const std::string& send, int wait_ms, bool ipv6 = false,
             uint32_t uid = kOtherUid, uint32_t gid = kOtherGid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const char* data = send.data();
    const size_t len = send.size();
    pid_ = fork();
    if (pid_ < 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
    if (pid_ == 0) {
      close(fds[0]);
      _exit(Child(fds[1], port, data, len, wait_ms, ipv6, uid, gid));
    }
    close(fds[1]);
    out_ = fds[0];
    return true;
  }

  // Waits for the child and collects what it received.
  OtherUidResult Finish() {
    OtherUidResult result;
    if (pid_ <= 0) return result;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.received.append(buf, static_cast<size_t>(n));
    }
    close(out_);
    out_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
  }

 private:
  static int Child(int out, uint16_t port, const char* data, size_t len, int wait_ms, bool ipv6,
                   uint32_t uid, uint32_t gid) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 3;
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 2;
    sockaddr_storage ss;
    const socklen_t ss_len = LoopbackAddress(ipv6, port, &ss);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) return 2;
    size_t off = 0;
    while (off < len) {
      const ssize_t n = send(fd, data + off, len - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    char buf[4096];
    int left = wait_ms;
    while (left > 0) {
      pollfd pfd{fd, POLLIN, 0};
      const int step = left < 50 ? left : 50;
      left -= step;
      if (poll(&pfd, 1, step) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return 0;
      if (write(out, buf, static_cast<size_t>(n)) != n) return 1;
    }
    return 1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

// A loopback TCP listener held by a forked child that runs as another user, optionally with
// TCP_DEFER_ACCEPT (a connection then stays in the listener's queue until its first bytes). It
// never accepts, or with hand_over it accepts one connection, then closes the listener and keeps
// the accepted socket (the port is free for the next listener while that account still holds
// the connection). It ends when the object goes. Needs root; the child makes only system calls.
class OtherUidListener {
 public:
  explicit OtherUidListener(bool defer_accept, uint32_t uid = kOtherUid, uint32_t gid = kOtherGid,
                            bool hand_over = false) {
    int report[2];
    int hold[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;
    if (pipe2(hold, O_CLOEXEC) != 0) {
      close(report[0]);
      close(report[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(hold[1]);
      _exit(Child(report[1], hold[0], defer_accept, uid, gid, hand_over));
    }
    close(report[1]);
    close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
    uint16_t port = 0;
    if (ReadAll(&port, sizeof(port))) port_ = port;
  }
  ~OtherUidListener() {
    if (report_ >= 0) close(report_);
    if (hold_ >= 0) close(hold_);  // the child's read ends: it exits
    if (pid_ > 0) {
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  OtherUidListener(const OtherUidListener&) = delete;
  OtherUidListener& operator=(const OtherUidListener&) = delete;

  // 0 when the child could not listen.
  uint16_t Port() const { return port_; }
  // With hand_over: waits until the child accepted a connection and closed its listener.
  bool WaitHandedOver() {
    char byte = 0;
    return ReadAll(&byte, 1);
  }

 private:
  bool ReadAll(void* to, size_t n) {
    ssize_t got;
    do {
      got = read(report_, to, n);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(n);
  }
  static int Child(int report, int hold, bool defer_accept, uint32_t uid, uint32_t gid,
                   bool hand_over) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 3;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 2;
    const int seconds = 30;
    if (defer_accept) setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
    const int on = 1;
    if (hand_over) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage ss;
    const socklen_t ss_len = LoopbackAddress(false, 0, &ss);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0 || listen(fd, 8) != 0) return 2;
    socklen_t len = ss_len;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 2;
    const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (write(report, &port, sizeof(port)) != ssize_t(sizeof(port))) return 2;
    if (hand_over) {
      const int accepted = accept(fd, nullptr, nullptr);
      close(fd);
      const char byte = 1;
      if (accepted < 0 || write(report, &byte, 1) != 1) return 2;
    }
    char byte;
    while (read(hold, &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int hold_ = -1;
  uint16_t port_ = 0;
};

}  // namespace hvtest
