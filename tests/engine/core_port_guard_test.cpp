// The core port against its own proxies and against web pages: no proxy route reaches one of
// the core's own ports, a connection from a local endpoint the core itself opened is refused,
// reverse-proxy members never become the headers that a page must not set, a head with two
// "Host" lines is refused, and proxied request lines are logged without query values.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/engine/ctx/hv_tap_access.h"
#include "tests/engine/proxy_fixture.h"
#include "tests/engine/proxy_peers.h"
#include "tests/support/hv_test_loopback.h"

namespace {

using hvtest::Bytes;
using hvtest::EchoServer;
using hvtest::HttpPeer;
using hvtest::kPeerName;
using hvtest::LocalClient;
using hvtest::PortBytes;

class CorePortGuardIntegration : public hvtest::ProxyCore {
 protected:
  size_t Refusals() const { return Log().Lines("one of the core's own ports").size(); }
};

std::string Socks5Greeting() {
  return Bytes({5, 1, 0});
}

TEST_F(CorePortGuardIntegration, NoProxyRouteReachesTheCoresOwnPort) {
  const std::string port = std::to_string(port_);
  const std::string hex_port = PortBytes(port_);
  const std::string inner = "/get_pac";
  auto reverse = [&](const std::string& host) {
    return "GET /_proxy/" +
           hvtest::HexText("{\"url\": \"http://" + host + ":" + port + inner + "\"}") +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };
  struct Case {
    const char* name;
    bool socks5;         // the greeting goes first, then `request`
    std::string request;
  } cases[] = {
      {"SOCKS5 to 127.0.0.1", true, Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + hex_port},
      {"SOCKS5 to 0.0.0.0", true, Bytes({5, 1, 0, 1, 0, 0, 0, 0}) + hex_port},
      {"SOCKS5 to a name of 127.0.0.1", true,
       Bytes({5, 1, 0, 3, int(strlen(kPeerName))}) + kPeerName + hex_port},
      {"SOCKS5 to ::ffff:127.0.0.1", true,
       Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}) + hex_port},
      {"SOCKS4a to a name of 127.0.0.1", false,
       Bytes({4, 1}) + hex_port + Bytes({0, 0, 0, 1, 'u', 0}) + kPeerName + Bytes({0})},
      {"SOCKS4 to 127.0.0.1", false, Bytes({4, 1}) + hex_port + Bytes({127, 0, 0, 1, 0})},
      {"absolute URI at 127.1", false, "GET http://127.1:" + port + inner + " HTTP/1.1\r\n\r\n"},
      {"absolute URI at 0.0.0.0", false,
       "GET http://0.0.0.0:" + port + inner + " HTTP/1.1\r\n\r\n"},
      {"absolute URI at ::ffff:127.0.0.1", false,
       "GET http://[::ffff:127.0.0.1]:" + port + inner + " HTTP/1.1\r\n\r\n"},
      {"Host header of a name", false,
       "GET " + inner + " HTTP/1.1\r\nHost: " + kPeerName + ":" + port + "\r\n\r\n"},
      {"CONNECT to 127.1", false, "CONNECT 127.1:" + port + " HTTP/1.1\r\n\r\n"},
      {"CONNECT to a name", false,
       "CONNECT " + std::string(kPeerName) + ":" + port + " HTTP/1.1\r\n\r\n"},
      {"reverse proxy to 0.0.0.0", false, reverse("0.0.0.0")},
      {"reverse proxy to a name", false, reverse(kPeerName)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Refusals();
    LocalClient client(port_);
    if (c.socks5) {
      ASSERT_TRUE(client.Send(Socks5Greeting()));
      ASSERT_EQ(client.Read(2), Bytes({5, 0}));
    }
    ASSERT_TRUE(client.Send(c.request));
    std::string answer;
    EXPECT_TRUE(client.WaitClosed(10000, &answer));
    // Whatever the route answers on a failure, nothing of the core's own service comes back.
    EXPECT_EQ(answer.find("FindProxyForURL"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
    EXPECT_NE(answer.substr(0, 2), Bytes({5, 0}));
    EXPECT_NE(answer.substr(0, 2), Bytes({0, 0x5A}));
    EXPECT_EQ(Refusals(), before + 1);
  }

  // The user's own SOCKS5 to a loopback server that is not the core still goes through.
  EchoServer echo;
  LocalClient own(port_);
  ASSERT_TRUE(own.Send(Socks5Greeting()));
  ASSERT_EQ(own.Read(2), Bytes({5, 0}));
  ASSERT_TRUE(own.Send(Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(echo.Port())));
  EXPECT_EQ(own.Read(10), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(own.Send("ping"));
  EXPECT_EQ(own.Read(4), "ping");
}

// The first IPv4 address of an interface other than loopback, or "" when the host has none.
std::string InterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (const ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if ((ntohl(s4->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &s4->sin_addr, text, sizeof(text));
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// Every spelling of a loopback, unspecified or local address at the core's own port, on every
// proxy route: nothing of the core's own service answers, whatever the route does instead.
TEST_F(CorePortGuardIntegration, EverySpellingOfTheCoresOwnPortIsRefusedOnEveryRoute) {
  const std::string port = std::to_string(port_);
  const std::string inner = "/_inner/control/sys_get_error";
  struct Spelling {
    std::string name;      // as a SOCKS4a/SOCKS5 name and inside brackets-free text
    std::string url_host;  // as a URI or CONNECT authority writes it
    std::string binary;    // SOCKS5 address type and bytes of a literal, or ""
  };
  std::vector<Spelling> spellings = {
      {"127.1", "127.1", ""},
      {"127.0.0.1", "127.0.0.1", Bytes({1, 127, 0, 0, 1})},
      {"0x7f.1", "0x7f.1", ""},
      {"2130706433", "2130706433", ""},
      // SOCKS5 reads an IPv4-compatible ::1 as 0.0.0.1, which is no local address: no literal.
      {"::1", "[::1]", ""},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]",
       Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1})},
      {"localhost", "localhost", ""},
      {"0", "0", ""},
      {"0.0.0.0", "0.0.0.0", Bytes({1, 0, 0, 0, 0})},
      {"127.3.4.5", "127.3.4.5", Bytes({1, 127, 3, 4, 5})},
  };
  if (const std::string own = InterfaceAddress(); !own.empty()) {
    in_addr a{};
    inet_pton(AF_INET, own.c_str(), &a);
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    spellings.push_back({own, own, Bytes({1, b[0], b[1], b[2], b[3]})});
  }
  for (const Spelling& s : spellings) {
    const std::string socks_name = Bytes({3, int(s.name.size())}) + s.name;
    std::vector<std::pair<std::string, std::string>> routes = {
        {"SOCKS5 name", Bytes({5, 1, 0}) + socks_name + PortBytes(port_)},
        {"SOCKS4a",
         Bytes({4, 1}) + PortBytes(port_) + Bytes({0, 0, 0, 1, 'u', 0}) + s.name + Bytes({0})},
        {"CONNECT", "CONNECT " + s.url_host + ":" + port + " HTTP/1.1\r\n\r\n"},
        {"absolute URI", "GET http://" + s.url_host + ":" + port + inner + " HTTP/1.1\r\n\r\n"},
        {"absolute URI, Host header", "POST http://" + s.url_host + ":" + port + inner +
                                          " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                          "\r\nContent-Length: 0\r\n\r\n"},
        {"reverse proxy",
         "GET /_proxy/" +
             hvtest::HexText("{\"url\": \"http://" + s.url_host + ":" + port + inner + "\"}") +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };
    if (!s.binary.empty()) {
      routes.push_back({"SOCKS5 literal", Bytes({5, 1, 0}) + s.binary + PortBytes(port_)});
      // A SOCKS4 address 0.0.0.x announces a SOCKS4a name.
      if (s.binary[0] == 1 && s.binary[1] != 0) {
        routes.push_back(
            {"SOCKS4", Bytes({4, 1}) + PortBytes(port_) + s.binary.substr(1) + Bytes({0})});
      }
    }
    for (const auto& [route, request] : routes) {
      SCOPED_TRACE(route + " to " + s.name);
      const size_t before = Refusals();
      LocalClient client(port_);
      if (route.rfind("SOCKS5", 0) == 0) {
        ASSERT_TRUE(client.Send(Socks5Greeting()));
        ASSERT_EQ(client.Read(2), Bytes({5, 0}));
      }
      ASSERT_TRUE(client.Send(request));
      std::string answer;
      EXPECT_TRUE(client.WaitClosed(10000, &answer));
      EXPECT_EQ(Refusals(), before + 1);
      // A command reply is JSON; a SOCKS or CONNECT success would carry the core's bytes next.
      EXPECT_EQ(answer.find('{'), std::string::npos) << answer;
      EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
      EXPECT_NE(answer.substr(0, 2), Bytes({5, 0})) << answer;
      EXPECT_NE(answer.substr(0, 2), Bytes({0, 0x5A})) << answer;
    }
  }
}

// A socket of this process bound to a loopback address of family `family`, its local endpoint
// noted as one of the core's own outgoing connections when `own`.
int BoundSocket(int family, bool own) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &s6->sin6_addr);
    len = sizeof(*s6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*s4);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  if (own) hv_tap_note_own_connection(fd);
  return fd;
}

bool ConnectTo(int fd, int family, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &s6->sin6_addr);
    len = sizeof(*s6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*s4);
  }
  return connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

// What the core answers on fd to a "TPCONN" preface before it closes (at most 3 s).
std::string PrefaceAnswer(int fd) {
  const std::string preface = "TPCONN\r\n\r\n";
  if (send(fd, preface.data(), preface.size(), MSG_NOSIGNAL) != ssize_t(preface.size())) return "";
  std::string got;
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buf[64];
  while (got.size() < 14) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

TEST_F(CorePortGuardIntegration, AConnectionFromAnEndpointTheCoreOpenedIsRefused) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "127.0.0.1" : "::ffff:127.0.0.1");
    const size_t before = Log().Lines("opened itself").size();
    const int own = BoundSocket(family, true);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(ConnectTo(own, family, port_));
    EXPECT_EQ(PrefaceAnswer(own), "");
    EXPECT_EQ(Log().Lines("opened itself").size(), before + 1);
    close(own);

    // The same endpoint, once that socket is gone, is anyone's again.
    const int other = BoundSocket(family, false);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(ConnectTo(other, family, port_));
    EXPECT_EQ(PrefaceAnswer(other), "TPCONN/1.0 200");
    close(other);
  }
}

// The kernel may give a client the local port of one of the core's own connections when that
// one goes elsewhere: only the connection that comes back to the core is refused.
TEST_F(CorePortGuardIntegration, AClientSharingAPortWithTheCoresOwnConnectionIsServed) {
  const int elsewhere = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage sa;
  ASSERT_EQ(
      bind(elsewhere, reinterpret_cast<sockaddr*>(&sa), hvtest::LoopbackAddress(false, 0, &sa)), 0);
  ASSERT_EQ(listen(elsewhere, 4), 0);
  const uint16_t elsewhere_port = hvtest::LocalPortOf(elsewhere);

  const int one = 1;
  auto shared_port_socket = [&](uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_storage from;
    const socklen_t len = hvtest::LoopbackAddress(false, port, &from);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  const int own = shared_port_socket(0);
  ASSERT_GE(own, 0);
  ASSERT_TRUE(ConnectTo(own, AF_INET, elsewhere_port));
  hv_tap_note_own_connection(own);

  const int client = shared_port_socket(hvtest::LocalPortOf(own));
  ASSERT_GE(client, 0);
  ASSERT_TRUE(ConnectTo(client, AF_INET, port_));
  EXPECT_EQ(PrefaceAnswer(client), "TPCONN/1.0 200");
  for (const int fd : {client, own, elsewhere}) close(fd);
}

TEST_F(CorePortGuardIntegration, ReverseProxyMembersNeverSetTheHeadersAPageMustNotSet) {
  HttpPeer peer;
  ASSERT_NE(peer.Port(), 0);
  const std::vector<std::string> refused = {
      "Host",       "Origin",     "Sec-Fetch-Site",  "sec-fetch-mode",   "Content-Length",
      "Transfer-Encoding", "Connection", "Upgrade", "Proxy-Authorization", "proxy-x"};
  std::string json = "{\"url\": \"http://" + std::string(kPeerName) + ":" +
                     std::to_string(peer.Port()) + "/r\", \"X-Kept\": \"k\"";
  for (const std::string& name : refused) json += ", \"" + name + "\": \"1\"";
  json += "}";
  LocalClient client(port_);
  ASSERT_TRUE(client.Send("POST /_proxy/" + hvtest::HexText(json) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"));
  std::string answer;
  EXPECT_TRUE(client.WaitClosed(10000, &answer));
  EXPECT_NE(answer.find("got 3 "), std::string::npos) << answer;
  const auto records = peer.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(HttpPeer::Header(records[0], "X-Kept"), "k");
  EXPECT_EQ(HttpPeer::Header(records[0], "Host"),
            std::string(kPeerName) + ":" + std::to_string(peer.Port()));
  EXPECT_EQ(HttpPeer::Header(records[0], "Content-Length"), "3");
  EXPECT_EQ(HttpPeer::Header(records[0], "Connection"), "close");
  for (const char* gone :
       {"Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Transfer-Encoding", "Upgrade",
        "Proxy-Authorization", "Proxy-X"}) {
    bool present = true;
    HttpPeer::Header(records[0], gone, &present);
    EXPECT_FALSE(present) << gone;
  }
  for (const std::string& name : refused) {
    EXPECT_TRUE(Log().Contains("dropped the member \"" + name + "\"")) << name;
  }
}

TEST_F(CorePortGuardIntegration, AHeadWithTwoHostLinesIsRefused) {
  HttpPeer peer;
  ASSERT_NE(peer.Port(), 0);
  const std::string at = std::string(kPeerName) + ":" + std::to_string(peer.Port());
  const std::string cases[] = {
      "GET /get_pac HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.test\r\n\r\n",
      "POST /_inner/control/sys_get_error HTTP/1.1\r\nHost: evil.test\r\nhost: 127.0.0.1\r\n"
      "Content-Length: 2\r\n\r\n{}",
      "GET http://" + at + "/x HTTP/1.1\r\nHost: " + at + "\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /x HTTP/1.0\r\nHost: " + at + "\r\nHOST: 127.0.0.1\r\n\r\n",
      "CONNECT " + at + " HTTP/1.1\r\nHost: " + at + "\r\nHost: 127.0.0.1\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(request));
    std::string answer;
    EXPECT_TRUE(client.WaitClosed(5000, &answer));
    EXPECT_EQ(answer.substr(9, 15), "400 Bad Request") << answer;
  }
  EXPECT_TRUE(peer.Records().empty());
}

TEST_F(CorePortGuardIntegration, ProxiedRequestLinesAreLoggedWithoutQueryValues) {
  HttpPeer peer;
  ASSERT_NE(peer.Port(), 0);
  const std::string at = std::string(kPeerName) + ":" + std::to_string(peer.Port());
  const std::string query = "/a/b?token=SECRET1&plain&next=SECRET2#SECRET3";
  const std::string requests[] = {
      "GET http://who:SECRET0@" + at + query + " HTTP/1.1\r\n\r\n",
      "GET /_proxy/" + hvtest::HexText("{\"url\": \"http://who:SECRET0@" + at + query + "\"}") +
          " HTTP/1.1\r\n\r\n",
  };
  for (const std::string& request : requests) {
    LocalClient client(port_);
    ASSERT_TRUE(client.Send(request));
    EXPECT_TRUE(client.WaitClosed(10000));
  }
  ASSERT_EQ(peer.Records().size(), 2u);
  EXPECT_EQ(Log().Lines("/a/b?token&plain&next").size(), 2u);
  EXPECT_TRUE(Log().Lines("SECRET").empty()) << Log().Lines("SECRET")[0];
  EXPECT_TRUE(Log().Lines("who").empty()) << Log().Lines("who")[0];
}

}  // namespace
