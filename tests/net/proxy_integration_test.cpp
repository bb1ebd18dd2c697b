// The upstream proxy handshakes against real proxies, each forwarding to a loopback echo server.
#include <event2/buffer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/net/hv_proxy_handshake.h"
#include "tests/net/http_test_peer.h"

namespace {

using hvtest::WaitFor;

class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    listen(fd_, 16);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0 || !hvtest::SendAll(c, std::string(buf, static_cast<size_t>(n)))) break;
          }
          close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

bool Flush(int fd, evbuffer* out) {
  std::string bytes(evbuffer_get_length(out), '\0');
  evbuffer_remove(out, bytes.data(), bytes.size());
  return hvtest::SendAll(fd, bytes);
}

// Drives the handshake the way a caller does and checks the tunnel with an echo. True when the
// echo came back.
bool TunnelEcho(const char* proxy_url, const char* host, uint16_t port) {
  HV_HTTP_PROXY proxy;
  hv_http_proxy_parse(&proxy, proxy_url);
  int fd = hvtest::ConnectLoopback(proxy.port);
  if (fd < 0) return false;
  evbuffer* out = evbuffer_new();
  evbuffer* in = evbuffer_new();
  int stage = proxy.type == HV_PROXY_SOCKS5 ? HV_PROXY_SOCKS5_GREET : 0;
  bool ok = hv_http_proxy_send(out, &proxy, stage, host, port) && Flush(fd, out);
  int result = HV_PROXY_MORE;
  while (ok) {
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    evbuffer_add(in, buf, static_cast<size_t>(n));
    // A reply may hold the answer to more than one stage; read until it runs dry.
    while ((result = hv_http_proxy_recv(in, evbuffer_get_length(in), &proxy, stage)) ==
               HV_PROXY_SOCKS5_AUTH ||
           result == HV_PROXY_SOCKS5_CONNECT) {
      stage = result;
      if (!hv_http_proxy_send(out, &proxy, stage, host, port) || !Flush(fd, out)) ok = false;
    }
    if (result == HV_PROXY_DONE || result == HV_PROXY_FAILED) break;
  }
  bool echoed = false;
  if (ok && result == HV_PROXY_DONE) {
    const std::string ping = "ping through the proxy";
    hvtest::SendAll(fd, ping);
    std::string got(evbuffer_get_length(in), '\0');
    evbuffer_remove(in, got.data(), got.size());
    while (got.size() < ping.size()) {
      char buf[512];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    echoed = got == ping;
  }
  evbuffer_free(out);
  evbuffer_free(in);
  close(fd);
  return echoed;
}

std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(ProxyIntegration, Socks5WithAndWithoutUser) {
  HV_ASSERT_PROGRAMS("microsocks");
  EchoServer echo;
  const uint16_t open_port = hvtest::FreePort();
  hvtest::Child open_proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(open_port)});
  const uint16_t auth_port = hvtest::FreePort();
  hvtest::Child auth_proxy({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(auth_port), "-u",
                            "alice", "-P", "s3cret"});
  ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(open_port); }));
  ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(auth_port); }));

  const std::string open_url = "socks5://127.0.0.1:" + std::to_string(open_port);
  EXPECT_TRUE(TunnelEcho(open_url.c_str(), "127.0.0.1", echo.port()));
  EXPECT_TRUE(TunnelEcho(open_url.c_str(), "localhost", echo.port()));  // name resolved remotely

  const std::string auth = "127.0.0.1:" + std::to_string(auth_port);
  EXPECT_TRUE(TunnelEcho(("socks5://alice:s3cret@" + auth).c_str(), "127.0.0.1", echo.port()));
  EXPECT_FALSE(TunnelEcho(("socks5://alice:wrong@" + auth).c_str(), "127.0.0.1", echo.port()));
  EXPECT_FALSE(TunnelEcho(("socks5://" + auth).c_str(), "127.0.0.1", echo.port()));
}

TEST(ProxyIntegration, DanteSocks4And5) {
  HV_ASSERT_PROGRAMS("danted");
  EchoServer echo;
  const uint16_t port = hvtest::FreePort();
  const std::string conf = WriteFile(
      "danted.conf",
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
      "external: 127.0.0.1\n"
      "clientmethod: none\n"
      "socksmethod: none\n"
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n");
  hvtest::Child dante({"danted", "-f", conf, "-p", testing::TempDir() + "/danted.pid"});
  ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(port); }, 10000));

  const std::string base = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(TunnelEcho(("socks4://" + base).c_str(), "127.0.0.1", echo.port()));
  EXPECT_TRUE(TunnelEcho(("socks5://" + base).c_str(), "127.0.0.1", echo.port()));
  EXPECT_TRUE(TunnelEcho(("socks5://" + base).c_str(), "localhost", echo.port()));
  // A port nobody listens on is refused by the proxy, and the reader reports it.
  EXPECT_FALSE(TunnelEcho(("socks4://" + base).c_str(), "127.0.0.1", hvtest::FreePort()));
  EXPECT_FALSE(TunnelEcho(("socks5://" + base).c_str(), "127.0.0.1", hvtest::FreePort()));
}

TEST(ProxyIntegration, Socks4aByName) {
  // Dante speaks SOCKS4 but not 4a: a scripted stdlib server stands in.
  EchoServer echo;
  const uint16_t port = hvtest::FreePort();
  hvtest::Child proxy({"python3", hvtest::SourceDir() + "/tests/net/socks4a_server.py",
                       std::to_string(port)});
  ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(port); }, 10000));
  const std::string url = "socks4://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(TunnelEcho(url.c_str(), "localhost", echo.port()));
  EXPECT_TRUE(TunnelEcho(url.c_str(), "127.0.0.1", echo.port()));
  EXPECT_FALSE(TunnelEcho(url.c_str(), "localhost", hvtest::FreePort()));
}

TEST(ProxyIntegration, TinyproxyConnect) {
  HV_ASSERT_PROGRAMS("tinyproxy");
  EchoServer echo;
  const uint16_t port = hvtest::FreePort();
  const std::string conf = WriteFile(
      "tinyproxy.conf",
      "Port " + std::to_string(port) + "\n"
      "Listen 127.0.0.1\n"
      "Timeout 30\n"
      "User nobody\n"
      "Group nogroup\n"
      "Allow 127.0.0.1\n"
      "ConnectPort " + std::to_string(echo.port()) + "\n");
  hvtest::Child proxy({"tinyproxy", "-d", "-c", conf});
  ASSERT_TRUE(WaitFor([&] { return hvtest::PortAccepts(port); }, 10000));

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(TunnelEcho(url.c_str(), "127.0.0.1", echo.port()));
  // A port outside ConnectPort is refused with an error status.
  EXPECT_FALSE(TunnelEcho(url.c_str(), "127.0.0.1", static_cast<uint16_t>(echo.port() + 1)));
}

}  // namespace
