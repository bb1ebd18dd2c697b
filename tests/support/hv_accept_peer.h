#pragma once
// A server child that prints "ACCEPT <host>:<port>" as its first line (openssl s_server and the
// test servers written in its manner); it ends when its standard input closes, or by SIGTERM.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/hv_test_process.h"

namespace hvtest {

class AcceptPeer {
 public:
  explicit AcceptPeer(const std::vector<std::string>& args) {
    pid_ = Spawn(args, &out_, Stderr::kDiscard, &in_);
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && out_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      char buf[512];
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      const size_t at = text.find("ACCEPT ");
      const size_t eol = at == std::string::npos ? at : text.find('\n', at);
      if (eol != std::string::npos) port_ = atoi(text.c_str() + text.rfind(':', eol) + 1);
    }
  }
  ~AcceptPeer() {
    if (in_ >= 0) close(in_);
    Stop(pid_);
    if (out_ >= 0) close(out_);
  }
  AcceptPeer(const AcceptPeer&) = delete;
  AcceptPeer& operator=(const AcceptPeer&) = delete;

  // 0 when it did not say where it listens.
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int port_ = 0;
};

}  // namespace hvtest
