#pragma once
// Hundreds of concurrent streams through the core's SOCKS5 and CONNECT proxies, driven on one
// thread with poll: each client greets the proxy, is joined to a destination this process
// accepts, and both ends send and check a stream's own bytes. Header only.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/support/hv_test_loopback.h"

namespace hvtest {

// Bytes each way per stream: small, so that the load is the number of streams.
constexpr size_t kStreamLoadBytes = 16 * 1024;
// The first bytes a client sends name its stream to the destination.
constexpr size_t kStreamIdBytes = 4;

// Byte i of a stream's direction (0 up, 1 down): a mix that differs between streams, directions
// and offsets, so that a byte of another stream or a shifted one never matches.
inline uint8_t PatternByte(uint32_t id, uint32_t dir, size_t i) {
  uint32_t x = id * 2654435761u ^ (dir + 1) * 40503u ^ uint32_t(i) * 2246822519u;
  x ^= x >> 15;
  x *= 0x2c1b3c6du;
  x ^= x >> 12;
  return uint8_t(x);
}

// One stream through the core's proxy, from a client socket to an accepted destination socket.
struct Stream {
  enum class State { kConnecting, kGreeting, kAnswer, kRelaying, kServed, kRefused, kBroken };
  uint32_t id = 0;
  bool socks = true;
  State state = State::kConnecting;
  int client = -1;
  int server = -1;
  std::string answer;  // the proxy's answer read so far
  size_t up_sent = 0;  // of kStreamIdBytes + kStreamLoadBytes
  size_t up_got = 0;
  size_t down_sent = 0;
  size_t down_got = 0;
  bool exact = true;
};

// Drives n streams at once on one thread with poll: each client greets the core's proxy, is
// connected to the destination, and both ends send and check kStreamLoadBytes; every stream ends
// served, refused (closed or answered with a failure before it relays), or broken.
class StreamLoad {
 public:
  StreamLoad(uint16_t core_port, size_t n) : core_port_(core_port), streams_(n) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_storage sa;
    bind(listener_, reinterpret_cast<sockaddr*>(&sa), LoopbackAddress(false, 0, &sa));
    listen(listener_, 4096);
    dest_port_ = LocalPortOf(listener_);
    for (size_t i = 0; i < n; ++i) {
      streams_[i].id = uint32_t(i);
      streams_[i].socks = i % 2 == 0;
    }
  }
  ~StreamLoad() {
    Close();
    if (listener_ >= 0) close(listener_);
  }

  // Runs until every stream has ended one way or time is up; false on time-out.
  bool Run(int timeout_ms) {
    for (Stream& s : streams_) Connect(&s);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Open() > 0 && std::chrono::steady_clock::now() < until) Turn();
    return Open() == 0;
  }
  size_t Count(Stream::State state) const {
    return size_t(std::count_if(streams_.begin(), streams_.end(),
                                [state](const Stream& s) { return s.state == state; }));
  }
  void Close() {
    for (Stream& s : streams_) {
      for (int* fd : {&s.client, &s.server}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
      }
    }
    for (const Pending& p : pending_) close(p.fd);
    pending_.clear();
  }

 private:
  // An accepted destination socket that has not yet read its stream's id.
  struct Pending {
    int fd = -1;
    std::string id;
  };

  size_t Open() const {
    return size_t(std::count_if(streams_.begin(), streams_.end(), [](const Stream& s) {
      return s.state != Stream::State::kServed && s.state != Stream::State::kRefused &&
             s.state != Stream::State::kBroken;
    }));
  }

  void Connect(Stream* s) {
    s->client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // From 127.0.0.1 as a browser connects: the kernel may give a client the port of one of
    // the core's own outgoing connections, which must not make the core refuse it.
    sockaddr_storage sa;
    const socklen_t len = LoopbackAddress(false, core_port_, &sa);
    if (s->client < 0 ||
        (connect(s->client, reinterpret_cast<sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS)) {
      End(s, Stream::State::kRefused);
    }
  }

  static void End(Stream* s, Stream::State state) {
    s->state = state;
    if (state == Stream::State::kServed) return;  // kept open until the test closes them
    for (int* fd : {&s->client, &s->server}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  bool SendText(Stream* s, const std::string& text) {
    if (send(s->client, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size())) {
      return true;
    }
    End(s, Stream::State::kRefused);
    return false;
  }

  // The proxy's first words; a short send on a fresh socket counts as a refusal.
  void Greet(Stream* s) {
    if (s->socks) {
      if (SendText(s, std::string("\x05\x01\x00", 3))) s->state = Stream::State::kGreeting;
      return;
    }
    const std::string request = "CONNECT peer.proxy.test:" + std::to_string(dest_port_) +
                                " HTTP/1.1\r\nHost: peer.proxy.test\r\n\r\n";
    if (SendText(s, request)) s->state = Stream::State::kAnswer;
  }

  // Reads the proxy's answers, a byte at a time so that no relayed byte is taken with them.
  void ReadAnswer(Stream* s) {
    for (;;) {
      char c = 0;
      const ssize_t r = recv(s->client, &c, 1, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        End(s, Stream::State::kRefused);
        return;
      }
      if (r < 0) return;
      s->answer += c;
      if (s->state == Stream::State::kGreeting && s->answer.size() == 2) {
        if (s->answer != std::string("\x05\x00", 2)) return End(s, Stream::State::kRefused);
        s->answer.clear();
        const uint8_t req[10] = {
            5, 1, 0, 1, 127, 0, 0, 1, uint8_t(dest_port_ >> 8), uint8_t(dest_port_)};
        if (!SendText(s, std::string(reinterpret_cast<const char*>(req), sizeof(req)))) return;
        s->state = Stream::State::kAnswer;
      } else if (s->state == Stream::State::kAnswer && s->socks && s->answer.size() == 10) {
        if (s->answer[1] != 0) return End(s, Stream::State::kRefused);
        s->state = Stream::State::kRelaying;
        return;
      } else if (s->state == Stream::State::kAnswer && !s->socks && s->answer.size() >= 4 &&
                 s->answer.compare(s->answer.size() - 4, 4, "\r\n\r\n") == 0) {
        if (s->answer.find(" 200 ") == std::string::npos) return End(s, Stream::State::kRefused);
        s->state = Stream::State::kRelaying;
        return;
      }
    }
  }

  // Sends what is left of [from, total) of a direction; the first kStreamIdBytes (up only) name it.
  static bool Pump(int fd, const Stream& s, uint32_t dir, size_t* sent, size_t total) {
    uint8_t buf[8192];
    while (*sent < total) {
      const size_t n = std::min(sizeof(buf), total - *sent);
      for (size_t k = 0; k < n; ++k) {
        const size_t at = *sent + k;
        if (dir == 0 && at < kStreamIdBytes) {
          buf[k] = uint8_t(s.id >> (8 * (kStreamIdBytes - 1 - at)));
        } else {
          buf[k] = PatternByte(s.id, dir, dir == 0 ? at - kStreamIdBytes : at);
        }
      }
      const ssize_t w = send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (w <= 0) return false;
      *sent += size_t(w);
    }
    return true;
  }

  // Reads and checks what has come of a direction; false on an end or failure.
  static bool Drain(int fd, Stream* s, uint32_t dir, size_t* got) {
    uint8_t buf[8192];
    while (*got < kStreamLoadBytes) {
      const ssize_t r = recv(fd, buf, std::min(sizeof(buf), kStreamLoadBytes - *got), MSG_DONTWAIT);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      if (r <= 0) return false;
      for (ssize_t k = 0; k < r; ++k) {
        s->exact = s->exact && buf[k] == PatternByte(s->id, dir, *got + size_t(k));
      }
      *got += size_t(r);
    }
    return true;
  }

  void AcceptAll() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      pending_.push_back(Pending{fd, {}});
    }
  }

  // Reads stream ids from accepted sockets and joins each to its stream.
  void Identify(const std::set<int>& readable) {
    for (size_t i = 0; i < pending_.size();) {
      Pending& p = pending_[i];
      if (readable.count(p.fd) != 0) {
        char c[kStreamIdBytes];
        const ssize_t r = recv(p.fd, c, kStreamIdBytes - p.id.size(), 0);
        if (r > 0) p.id.append(c, size_t(r));
        if (r == 0 || (r < 0 && errno != EAGAIN)) p.id = "x";  // a stream that never named itself
      }
      if (p.id.size() == kStreamIdBytes) {
        uint32_t id = 0;
        for (char ch : p.id) id = id << 8 | uint8_t(ch);
        if (id < streams_.size() && streams_[id].server < 0) {
          streams_[id].server = p.fd;
        } else {
          close(p.fd);
        }
        pending_.erase(pending_.begin() + long(i));
        continue;
      }
      if (p.id == "x") {
        close(p.fd);
        pending_.erase(pending_.begin() + long(i));
        continue;
      }
      ++i;
    }
  }

  void Turn() {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const Pending& p : pending_) fds.push_back({p.fd, POLLIN, 0});
    for (const Stream& s : streams_) {
      if (s.client >= 0 && s.state != Stream::State::kServed) {
        const bool out =
            s.state == Stream::State::kConnecting ||
            (s.state == Stream::State::kRelaying && s.up_sent < kStreamIdBytes + kStreamLoadBytes);
        fds.push_back({s.client, short(POLLIN | (out ? POLLOUT : 0)), 0});
      }
      if (s.server >= 0 && s.state == Stream::State::kRelaying) {
        fds.push_back(
            {s.server, short(POLLIN | (s.down_sent < kStreamLoadBytes ? POLLOUT : 0)), 0});
      }
    }
    if (poll(fds.data(), nfds_t(fds.size()), 200) <= 0) return;
    std::set<int> ready;
    for (const pollfd& p : fds) {
      if (p.revents != 0) ready.insert(p.fd);
    }
    AcceptAll();
    Identify(ready);
    for (Stream& s : streams_) {
      if (s.client < 0 || ready.count(s.client) + ready.count(s.server) == 0) continue;
      Step(&s);
    }
  }

  void Step(Stream* s) {
    if (s->state == Stream::State::kConnecting) {
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(s->client, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return End(s, Stream::State::kRefused);
      Greet(s);
      return;
    }
    if (s->state == Stream::State::kGreeting || s->state == Stream::State::kAnswer) {
      ReadAnswer(s);
      if (s->state != Stream::State::kRelaying) return;
    }
    if (s->state != Stream::State::kRelaying) return;
    if (!Pump(s->client, *s, 0, &s->up_sent, kStreamIdBytes + kStreamLoadBytes) ||
        !Drain(s->client, s, 1, &s->down_got)) {
      return End(s, Stream::State::kBroken);
    }
    if (s->server >= 0 && (!Pump(s->server, *s, 1, &s->down_sent, kStreamLoadBytes) ||
                           !Drain(s->server, s, 0, &s->up_got))) {
      return End(s, Stream::State::kBroken);
    }
    if (s->up_got == kStreamLoadBytes && s->down_got == kStreamLoadBytes) {
      End(s, s->exact ? Stream::State::kServed : Stream::State::kBroken);
    }
  }

  uint16_t core_port_;
  uint16_t dest_port_ = 0;
  int listener_ = -1;
  std::vector<Stream> streams_;
  std::vector<Pending> pending_;
};

}  // namespace hvtest
