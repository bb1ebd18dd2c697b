/*
 * Checks the TCP socket class against loopback peers: refused and unresolvable connects, connect
 * and read time-outs taken from the caller or the process-wide settings, data exchange over IPv4
 * and IPv6, the keep-alive options set on an opened socket, the static port and blocking helpers,
 * and who closes a wrapped descriptor. A scripted subclass drives the base class's WriteAll and
 * ReadAll loops with chosen per-call results, so short transfers, zero and errors can be checked
 * without a network. Tests that set a time-out setting remove it at their end so later tests see
 * the default.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/net/hv_net_socket.h"
#include "core/runtime/hv_settings.h"
#include "core/runtime/hv_system.h"
#include "tests/net/socket_tcp_test_util.h"

namespace {

using hvtest::Listener;

TEST(SocketTCP, RefusedConnectReportsSystemText) {
  // A listener that is bound and then destroyed leaves a loopback port with nothing behind it, so
  // a connect to it is refused.
  uint16_t closed;
  {
    Listener l;
    closed = l.port;
  }
  // The refusal must give the same system error text whether the time-out is 0 or 1.5 seconds.
  for (float timeout : {0.0f, 1.5f}) {
    HVNetSocketTCP s;
    EXPECT_FALSE(s.Open("127.0.0.1", closed, timeout));
    EXPECT_FALSE(s.IsValid());
    EXPECT_STREQ(HVSystem::ErrorText(ECONNREFUSED), s.LastError()) << timeout;
  }
}

TEST(SocketTCP, UnresolvableHostFails) {
  HVNetSocketTCP s;
  // An empty host name cannot resolve, so Open fails and the socket stays invalid.
  EXPECT_FALSE(s.Open("", 80, 1));
  EXPECT_FALSE(s.IsValid());
}

// A listener whose accept queue is full drops further SYNs, so a connect stays pending.
TEST(SocketTCP, ConnectTimesOut) {
  // Backlog 0 and no accept calls let the accept queue fill after very few connections.
  Listener l(false, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(l.port);
  std::vector<int> fillers;
  bool pending = false;
  // Opens up to 16 non-blocking connects; the first one still unanswered after 200 ms shows the
  // queue is full and ends the loop. A connect that completes is kept open as a filler so the
  // queue stays full.
  for (int i = 0; i < 16 && !pending; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    pending = poll(&p, 1, 200) == 0;
  }
  // The caller's time-out, else the process-wide one (no connect waits without end).
  HVSettings::SetString(kHVSettingNetConnectTimeout, "0.4");
  // With 0.3 the caller's value must bound the wait (at least 290 ms); with 0 the 0.4 setting must
  // (at least 390 ms). The 10 ms of slack covers timer rounding.
  for (float timeout : {0.3f, 0.0f}) {
    if (!pending) break;
    HVNetSocketTCP s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.Open("127.0.0.1", l.port, timeout));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(timeout > 0 ? 290 : 390)) << timeout;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_STREQ(HVSystem::ErrorText(ETIMEDOUT), s.LastError());
  }
  // Removed before the skip, so a skipped run still leaves no setting behind for later tests.
  HVSettings::Remove(kHVSettingNetConnectTimeout);
  for (int fd : fillers) close(fd);
  // The checks in the loop ran only when some connect stayed pending, so without one the test is
  // reported as skipped.
  if (!pending) GTEST_SKIP() << "the kernel accepted every connection";
}

// A peer that takes the connection and then says nothing: a read gives up after the caller's
// data time-out, else the process-wide one, with a time-out as its error.
TEST(SocketTCP, ReadsWaitNoLongerThanTheDataTimeout) {
  Listener l;
  HVSettings::SetString(kHVSettingNetDataTimeout, "0.4");
  struct {
    float own;
    int at_least_ms;
  } cases[] = {{0, 390}, {0.2f, 190}};
  for (const auto& c : cases) {
    HVNetSocketTCP s;
    s.SetDataTimeout(c.own);
    ASSERT_TRUE(s.Open("127.0.0.1", l.port, 2)) << s.LastError();
    // Kept only as a silent peer end; closing it after each case frees the queue slot for the next
    // connection.
    const int peer = l.Accept();
    char buf[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, s.Read(buf, sizeof(buf)));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.at_least_ms)) << c.own;
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    EXPECT_STREQ(HVSystem::ErrorText(ETIMEDOUT), s.LastError());
    close(peer);
  }
  // A wrapped descriptor is bounded as well.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(l.port);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
  const int peer = l.Accept();
  // The second argument true makes this object close fd when destroyed, as the ownership test
  // shows; no own data time-out is set, so the 0.4 setting must still bound the read.
  HVNetSocketTCP wrapped(fd, true, false);
  char buf[8];
  EXPECT_EQ(-1, wrapped.Read(buf, sizeof(buf)));
  EXPECT_STREQ(HVSystem::ErrorText(ETIMEDOUT), wrapped.LastError());
  close(peer);
  HVSettings::Remove(kHVSettingNetDataTimeout);
}

TEST(SocketTCP, ConnectsOverIPv4AndIPv6AndExchangesData) {
  for (bool v6 : {false, true}) {
    Listener l(v6);
    // The peer reads exactly 4 bytes, answers with them plus "-ok" and closes, so the client sees
    // 7 bytes and then end of stream.
    std::thread peer([&] {
      int fd = l.Accept();
      char buf[4];
      ASSERT_EQ(4, recv(fd, buf, 4, MSG_WAITALL));
      hvtest::WriteText(fd, std::string(buf, 4) + "-ok");
      close(fd);
    });
    HVNetSocketTCP s(-1, true, true);
    ASSERT_TRUE(s.Open(v6 ? "::1" : "127.0.0.1", l.port, 2)) << s.LastError();
    EXPECT_TRUE(s.IsValid());
    // The local port is the ephemeral one the kernel chose; the peer port must be the listener's.
    EXPECT_NE(0, s.GetLocalPort());
    EXPECT_EQ(l.port, HVNetSocketBase::GetPeerPort(s.Fd()));
    EXPECT_EQ(4, s.WriteAll("ping", 4));
    char buf[16] = {0};
    // The peer sends 7 bytes and closes: ReadAll returns what arrived.
    EXPECT_EQ(7, s.ReadAll(buf, 10));
    EXPECT_STREQ("ping-ok", buf);
    // After the peer's close, Read returns 0 rather than an error.
    EXPECT_EQ(0, s.Read(buf, 1));
    peer.join();
    s.Close();
    EXPECT_FALSE(s.IsValid());
    // After Close the port query gives 0, as it does for an invalid descriptor in StaticHelpers.
    EXPECT_EQ(0, s.GetLocalPort());
  }
}

TEST(SocketTCP, KeepAliveSettings) {
  Listener l;
  HVNetSocketTCP s(-1, true, true);
  // Open must set every option listed below on the new descriptor.
  ASSERT_TRUE(s.Open("127.0.0.1", l.port, 0));
  struct Want {
    int level, name, value;
  };
  // TCP_USER_TIMEOUT is in milliseconds, while the keep-alive idle time and interval are in
  // seconds.
  const Want wants[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},         {IPPROTO_TCP, TCP_KEEPCNT, 4},
                        {IPPROTO_TCP, TCP_KEEPIDLE, 10},       {IPPROTO_TCP, TCP_KEEPINTVL, 2},
                        {IPPROTO_TCP, TCP_USER_TIMEOUT, 5000}, {IPPROTO_TCP, TCP_NODELAY, 1}};
  for (const auto& w : wants) {
    int v = -1;
    socklen_t len = sizeof(v);
    ASSERT_EQ(0, getsockopt(s.Fd(), w.level, w.name, &v, &len));
    EXPECT_EQ(w.value, v) << w.name;
  }
  HVNetSocketTCP::KeepAlive(-1);  // refused, logged
}

TEST(SocketTCP, StaticHelpers) {
  Listener l;
  // A listener has a local port but no peer, so GetPeerPort gives 0; a descriptor of -1 gives 0 as
  // well.
  EXPECT_EQ(l.port, HVNetSocketBase::GetLocalPort(l.fd));
  EXPECT_EQ(0, HVNetSocketBase::GetLocalPort(-1));
  EXPECT_EQ(0, HVNetSocketBase::GetPeerPort(l.fd));
  // Toggling O_NONBLOCK must leave FD_CLOEXEC, set by the Listener, in place.
  HVNetSocketBase::SetNonBlocking(l.fd, true);
  EXPECT_NE(0, fcntl(l.fd, F_GETFL) & O_NONBLOCK);
  HVNetSocketBase::SetNonBlocking(l.fd, false);
  EXPECT_EQ(0, fcntl(l.fd, F_GETFL) & O_NONBLOCK);
  EXPECT_NE(0, fcntl(l.fd, F_GETFD) & FD_CLOEXEC) << "other flags kept";
}

TEST(SocketTCP, WrappedDescriptorStaysOpenWhenNotOwned) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  { HVNetSocketTCP borrowed(fds[0], false, false); }
  EXPECT_EQ(1, write(fds[0], "x", 1));
  { HVNetSocketTCP owner(fds[0], true, false); }
  EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
  close(fds[1]);
}

// The loops of the base class against scripted results.
class ScriptedSocket : public HVNetSocketBase {
 public:
  // Each Write or Read takes the next scripted result, clamped to the requested length; once the
  // script runs out every call returns 0.
  std::vector<int> results;
  size_t next = 0;
  bool Open(const char*, uint16_t, float) override { return true; }
  void Close() override {}
  int Write(const void*, int length) override { return Take(length); }
  int Read(void* buf, int size) override {
    int n = Take(size);
    // Fills the bytes counted as read so the buffer holds defined data.
    if (n > 0) memset(buf, 'r', static_cast<size_t>(n));
    return n;
  }
  bool IsValid() override { return true; }

 private:
  int Take(int length) {
    int n = next < results.size() ? results[next++] : 0;
    return n > length ? length : n;
  }
};

TEST(SocketBase, WriteAllAndReadAllLoops) {
  struct Case {
    std::vector<int> script;
    int write_all;
    int read_all;
  };
  // For {3, -1} WriteAll returns the error while ReadAll keeps the 3 bytes it already has; for
  // {-1} ReadAll reports 0 bytes.
  const Case cases[] = {
      {{3, 3, 4}, 10, 10},  // all sent / read in pieces
      {{4, 0}, 4, 4},       // the peer takes 4 bytes, then nothing
      {{3, -1}, -1, 3},     // an error is returned unchanged by WriteAll
      {{-1}, -1, 0},
  };
  // Separate sockets for the write and read loops so each starts at the head of the same script.
  for (const auto& c : cases) {
    ScriptedSocket w;
    w.results = c.script;
    EXPECT_EQ(c.write_all, w.WriteAll("0123456789", 10));
    ScriptedSocket r;
    r.results = c.script;
    char buf[10];
    EXPECT_EQ(c.read_all, r.ReadAll(buf, 10));
  }
  ScriptedSocket s;
  // SetError keeps at most 127 characters, so a 300-character text comes back cut to 127.
  s.SetError(std::string(300, 'e').c_str());
  EXPECT_EQ(127u, strlen(s.LastError()));
}

}  // namespace
