#pragma once
// A server child that says where it listens in its output: by default a first line
// "ACCEPT <host>:<port>" (openssl s_server and the test servers written in its manner), or any
// other marker followed by "<host>:<port>" (socat -d -d says "listening on AF=2 <host>:<port>"
// on its standard error). It ends when its standard input closes, or by SIGTERM. Tests may
// talk to it in lines: commands on its standard input, answers from its output.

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
  explicit AcceptPeer(const std::vector<std::string>& args, const std::string& marker = "ACCEPT ",
                      Stderr err = Stderr::kDiscard, bool own_group = false) {
    pid_ = Spawn(args, &out_, err, &in_, own_group);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && out_ >= 0 && std::chrono::steady_clock::now() < end) {
      if (!Fill(50)) break;
      const size_t at = text_.find(marker);
      const size_t eol = at == std::string::npos ? at : text_.find('\n', at);
      if (eol != std::string::npos) {
        port_ = atoi(text_.c_str() + text_.rfind(':', eol) + 1);
        text_.erase(0, eol + 1);
      }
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
  // Its process; with own_group it leads a process group of its own.
  pid_t pid() const { return pid_; }

  // Sends one line (a newline is added) to its standard input.
  bool WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = write(in_, text.data() + off, text.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Takes the next whole line of its output without waiting; false when none is there yet.
  bool TryReadLine(std::string* line) {
    Fill(0);
    const size_t eol = text_.find('\n');
    if (eol == std::string::npos) return false;
    *line = text_.substr(0, eol);
    text_.erase(0, eol + 1);
    return true;
  }

 private:
  // Reads what is there within timeout_ms; false at the end of its output.
  bool Fill(int timeout_ms) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) return false;
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int port_ = 0;
  std::string text_;  // output read and not yet taken
};

}  // namespace hvtest
