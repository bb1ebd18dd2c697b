#pragma once
// Load for the proxy throughput run (bench_proxy.cpp): a discarding sink, helper programs that
// tell their port, clients that open a stream through a SOCKS5 proxy, an HTTP CONNECT proxy or a
// plain relay, and the bulk and connection-rate measurements on top of them. Header only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hv_test_process.h"

extern char** environ;

namespace hvbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

inline sockaddr_in Loopback(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

inline int ConnectTo(const char* ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = Loopback(ip, port);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

inline bool SendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= size_t(put);
  }
  return true;
}

inline bool RecvAll(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

// A free loopback port (taken and given back at once).
inline uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback("127.0.0.1", 0);
  socklen_t len = sizeof(sa);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

inline bool WaitListening(const char* ip, uint16_t port, int timeout_ms = 10000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    const int fd = ConnectTo(ip, port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Accepts on ip:0 and reads everything it is sent, counting the bytes.
class Sink {
 public:
  explicit Sink(const char* ip) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sa = Loopback(ip, 0);
    socklen_t len = sizeof(sa);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 1024);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~Sink() {
    stop_.store(true);
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  uint64_t Bytes() const { return bytes_.load(); }

 private:
  void Accept() {
    while (!stop_.load()) {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::thread([this, conn] {
        std::vector<uint8_t> buf(1 << 18);
        for (;;) {
          const ssize_t got = recv(conn, buf.data(), buf.size(), 0);
          if (got <= 0) break;
          bytes_.fetch_add(uint64_t(got), std::memory_order_relaxed);
        }
        close(conn);
      }).detach();
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

// A helper program; its port comes from a "PORT n" first line when it prints one.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args, bool reads_port = false) {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    pipe2(out, O_CLOEXEC);
    pipe2(in, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    if (reads_port && pid_ > 0) ReadPort();
  }
  ~Program() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }
  // Waits for the program to end; its exit status, or -1.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void ReadPort() {
    const std::string line = hvtest::ReadFirstLine(out_, 20000);
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "PORT %u", &port) == 1 && port < 65536) port_ = uint16_t(port);
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  uint16_t port_ = 0;
};

enum class Via { kSocks5, kConnect, kPlain };

// A stream to ip:port through the proxy (or, kPlain, to the relay itself); -1 on failure.
inline int Dial(Via via, uint16_t proxy, const char* ip, uint16_t port) {
  const int fd = ConnectTo("127.0.0.1", proxy);
  if (fd < 0 || via == Via::kPlain) return fd;
  bool ok = false;
  if (via == Via::kSocks5) {
    uint8_t reply[10];
    uint8_t request[10] = {5, 1, 0, 1, 0, 0, 0, 0, uint8_t(port >> 8), uint8_t(port & 0xFF)};
    inet_pton(AF_INET, ip, request + 4);
    const uint8_t greeting[3] = {5, 1, 0};
    ok = SendAll(fd, greeting, 3) && RecvAll(fd, reply, 2) && reply[1] == 0 &&
         SendAll(fd, request, sizeof(request)) && RecvAll(fd, reply, 10) && reply[1] == 0;
  } else {
    char request[128];
    const int n =
        std::snprintf(request, sizeof(request), "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\n\r\n", ip,
                      port, ip, port);
    std::string head;
    char c;
    ok = SendAll(fd, request, size_t(n));
    while (ok && head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
      ok = recv(fd, &c, 1, 0) == 1;
      head.push_back(c);
    }
    ok = ok && head.find(" 200") != std::string::npos;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Bytes per second that `streams` parallel streams deliver to the sink in `seconds`.
inline double Bulk(Via via, uint16_t proxy, const char* ip, uint16_t port, const Sink& sink,
                   int streams, double seconds) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    const int fd = Dial(via, proxy, ip, port);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  if (int(fds.size()) != streams) {
    for (int fd : fds) close(fd);
    return 0;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int fd : fds) {
    senders.emplace_back([fd, &stop] {
      std::vector<uint8_t> chunk(65536, 0x5A);
      while (!stop.load(std::memory_order_relaxed) && SendAll(fd, chunk.data(), chunk.size())) {
      }
    });
  }
  // Measured at the sink, after a short warm-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t from = sink.Bytes();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double rate = double(sink.Bytes() - from) / Seconds(start);
  stop.store(true);
  for (int fd : fds) shutdown(fd, SHUT_RDWR);
  for (auto& t : senders) t.join();
  for (int fd : fds) close(fd);
  return rate;
}

// Streams opened (handshake answered) and closed per second by `workers` clients.
inline double Rate(Via via, uint16_t proxy, const char* ip, uint16_t port, int workers,
                   double seconds) {
  std::atomic<uint64_t> done{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        const int fd = Dial(via, proxy, ip, port);
        if (fd < 0) continue;
        close(fd);
        done.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  return double(done.load()) / Seconds(start);
}

// CPU time (user and system) the process has used so far, in seconds.
inline double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which ends at the last ')': utime and stime are the 12th and
  // 13th of them.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Resident memory in MiB: now, at its peak, and the process's own part of it now (without the
// pages of mapped program and library files, which other processes share).
inline void Memory(pid_t pid, double* rss, double* peak, double* own) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  *rss = *peak = *own = 0;
  while (status >> key) {
    double kb = 0;
    if (key == "VmRSS:" && status >> kb) *rss = kb / 1024;
    if (key == "VmHWM:" && status >> kb) *peak = kb / 1024;
    if (key == "RssAnon:" && status >> kb) *own = kb / 1024;
  }
}

}  // namespace hvbench
