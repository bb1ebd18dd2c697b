#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/net/hv_net_socket.h"
#include "tests/net/socket_tcp_test_util.h"
#include "tests/support/hv_test_loopback.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::Listener;

// A one-connection HTTP proxy in a thread: records the request header, answers with reply, and
// then echoes whatever comes through the tunnel.
class FakeProxy {
 public:
  // With echo false the proxy closes right after its reply.
  explicit FakeProxy(std::string reply, bool echo = true) : reply_(std::move(reply)) {
    thread_ = std::thread([this, echo] {
      int fd = listener_.Accept();
      request_ = hvtest::ReadHeader(fd);
      hvtest::WriteText(fd, reply_);
      char buf[256];
      ssize_t n;
      while (echo && (n = read(fd, buf, sizeof(buf))) > 0) {
        hvtest::WriteText(fd, std::string(buf, n));
      }
      close(fd);
    });
  }
  ~FakeProxy() { Join(); }
  void Join() {
    if (thread_.joinable()) {
      // Unblocks an accept that never came.
      shutdown(listener_.fd, SHUT_RDWR);
      thread_.join();
    }
  }
  uint16_t port() const { return listener_.port; }
  const std::string& request() const { return request_; }

 private:
  Listener listener_;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

TEST(SocketTCPProxy, TunnelsAfterHttp11Ok) {
  FakeProxy proxy("HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n");
  HV_SOCKET fd = HVNetSocketTCP::ConnectViaProxy("gw.example", 443, "127.0.0.1", proxy.port(),
                                                 "https", "user", "pa:ss");
  ASSERT_GT(fd, 0);
  // Nothing after the reply header was swallowed: the tunnel carries our bytes both ways.
  ASSERT_EQ(5, send(fd, "hello", 5, MSG_NOSIGNAL));
  char buf[8] = {0};
  ASSERT_EQ(5, recv(fd, buf, 5, MSG_WAITALL));
  EXPECT_STREQ("hello", buf);
  close(fd);
  proxy.Join();
  EXPECT_EQ(
      "CONNECT gw.example:443 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n",
      proxy.request());
}

TEST(SocketTCPProxy, RequestForms) {
  std::string long_host = std::string(200, 'h') + ".example";
  std::string long_password(300, 'p');
  struct Case {
    const char* host;
    const char* scheme;
    const char* user;
    const char* password;
    std::string line;
  };
  const Case cases[] = {
      {"2001:db8::1", "ssl", nullptr, nullptr, "CONNECT ssl://[2001:db8::1]:8443 HTTP/1.1"},
      {"10.0.0.1", "sslsmx", "", "", "CONNECT sslsmx://10.0.0.1:8443 HTTP/1.1"},
      // Long names and credentials are sent whole.
      {long_host.c_str(), "tcp", "u", long_password.c_str(),
       "CONNECT " + long_host + ":8443 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    FakeProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    HV_SOCKET fd = HVNetSocketTCP::ConnectViaProxy(c.host, 8443, "127.0.0.1", proxy.port(),
                                                   c.scheme, c.user, c.password);
    EXPECT_GT(fd, 0) << c.line;
    close(fd);
    proxy.Join();
    EXPECT_EQ(0u, proxy.request().find(c.line + "\r\nProxy-Authorization: Basic ")) << c.line;
  }
}

TEST(SocketTCPProxy, RefusedReplies) {
  const std::string replies[] = {
      "HTTP/1.0 200 Connection established\r\n\r\n",
      "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
      "HTTP/1.1 200 OK\r\n" + std::string(300, 'x') + "\r\n\r\n",  // no end within 256 bytes
      "HTTP/1.1 200 OK\r\n",                                       // closed before the end
  };
  for (const auto& reply : replies) {
    FakeProxy proxy(reply, false);
    EXPECT_EQ(-1, HVNetSocketTCP::ConnectViaProxy("gw.example", 443, "127.0.0.1", proxy.port(),
                                                  nullptr, "u", "p"))
        << reply.substr(0, 20);
  }
  uint16_t closed;
  {
    Listener l;
    closed = l.port;
  }
  EXPECT_EQ(-1, HVNetSocketTCP::ConnectViaProxy("gw.example", 443, "127.0.0.1", closed, nullptr,
                                                "u", "p"));
}

// tinyproxy with basic authentication. It answers CONNECT with "HTTP/1.0 200", which the
// handshake does not take as agreement; the destination still shows whether the proxy let the
// request through.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::filesystem::path& dir) {
    {
      Listener probe;
      port_ = probe.port;
    }
    conf_ = (dir / "tinyproxy.conf").string();
    std::ofstream(conf_) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 4\n"
                         << "BasicAuth hvuser hvpass\nLogLevel Info\n";
    pid_ = hvtest::Spawn({"tinyproxy", "-d", "-c", conf_}, nullptr, hvtest::Stderr::kDiscard);
    // Ready once it accepts a connection.
    auto accepts = [this] { return hvtest::ListeningOnLoopback(port_); };
    ready_ = pid_ > 0 && hvtest::WaitFor(accepts, 10000, 20);
  }
  ~Tinyproxy() { hvtest::Stop(pid_); }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  std::string conf_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
};

bool Accepted(const Listener& l, int timeout_ms) {
  pollfd p{l.fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return false;
  close(l.Accept());
  return true;
}

TEST(SocketTCPProxyIntegration, TinyproxyWithBasicAuth) {
  char tmpl[] = "/tmp/hv_proxy_XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  {
    Tinyproxy proxy(dir);
    ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
    Listener dst;
    // Right credentials: the proxy connects to the destination; its HTTP/1.0 reply is refused.
    EXPECT_EQ(-1, HVNetSocketTCP::ConnectViaProxy("127.0.0.1", dst.port, "127.0.0.1", proxy.port(),
                                                  nullptr, "hvuser", "hvpass"));
    EXPECT_TRUE(Accepted(dst, 5000));
    // Wrong credentials: refused, and the destination sees nothing.
    EXPECT_EQ(-1, HVNetSocketTCP::ConnectViaProxy("127.0.0.1", dst.port, "127.0.0.1", proxy.port(),
                                                  nullptr, "hvuser", "wrong"));
    EXPECT_FALSE(Accepted(dst, 300));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
