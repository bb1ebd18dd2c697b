// The owner of the other end of a loopback TCP connection, and of the listener a connection
// would reach, as the kernel's socket diagnostics report them: our own connections, sockets that
// are no connected TCP stream, sockets that no process holds (no owner, never root), and (as
// root) sockets of another user.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <thread>

#include "core/net/hv_sock_diag.h"
#include "tests/net/socket_tcp_test_util.h"
#include "tests/support/hv_test_loopback.h"
#include "tests/support/hv_test_netns.h"
#include "tests/support/hv_test_other_uid.h"

namespace {

int ConnectTo(int family, uint16_t port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  const socklen_t len = hvtest::LoopbackAddress(family == AF_INET6, port, &ss);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(HVSockDiag, BothEndsOfOurOwnConnectionAreOurs) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    hvtest::Listener server(family == AF_INET6);
    ASSERT_NE(server.port, 0);
    const int client = ConnectTo(family, server.port);
    ASSERT_GE(client, 0);
    const int accepted = server.Accept();
    ASSERT_GE(accepted, 0);
    uint32_t uid = 12345;
    EXPECT_TRUE(hv_tcp_peer_uid(accepted, &uid));
    EXPECT_EQ(uid, geteuid());
    uid = 12345;
    EXPECT_TRUE(hv_tcp_peer_uid(client, &uid));
    EXPECT_EQ(uid, geteuid());
    close(accepted);
    close(client);
  }
}

TEST(HVSockDiag, NoAnswerForWhatIsNoConnectedTcpStream) {
  hvtest::Listener server;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int unix_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unix_pair), 0);
  struct Case {
    const char* what;
    int fd;
  } cases[] = {{"a pipe", pipe_fds[0]},
               {"a UDP socket", udp},
               {"an unconnected socket", unconnected},
               {"a listener", server.fd},
               {"a local stream pair", unix_pair[0]},
               {"no descriptor", -1}};
  for (const Case& c : cases) {
    uint32_t uid = 777;
    EXPECT_FALSE(hv_tcp_peer_uid(c.fd, &uid)) << c.what;
    EXPECT_EQ(uid, 777u) << c.what;
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], udp, unconnected, unix_pair[0], unix_pair[1]}) close(fd);
}

// A peer's socket that no process holds is answered by the kernel with uid 0 and no inode:
// closed after it sent (an orphan finishing its close, then a time-wait remnant), or a
// connection still in a listener's queue. It has no owner; it must never read as root's.
TEST(HVSockDiag, APeerThatNoProcessHoldsHasNoOwner) {
  {
    SCOPED_TRACE("the client closed after sending");
    hvtest::Listener server;
    const int client = ConnectTo(AF_INET, server.port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(send(client, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
    const int accepted = server.Accept();
    ASSERT_GE(accepted, 0);
    uint32_t uid = 777;
    EXPECT_TRUE(hv_tcp_peer_uid(accepted, &uid));
    close(client);
    uid = 777;
    EXPECT_FALSE(hv_tcp_peer_uid(accepted, &uid));
    EXPECT_EQ(uid, 777u);
    // Its end of file read here, it may be a time-wait remnant by now: still no owner.
    char buf[64];
    while (recv(accepted, buf, sizeof(buf), 0) > 0) {
    }
    EXPECT_FALSE(hv_tcp_peer_uid(accepted, &uid));
    EXPECT_EQ(uid, 777u);
    close(accepted);
  }
  for (const bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "the server side waits for bytes in the listener's queue"
                       : "the server side is queued, not yet accepted");
    hvtest::Listener server;
    const int seconds = 30;
    if (defer) {
      ASSERT_EQ(setsockopt(server.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds)), 0);
    }
    const int client = ConnectTo(AF_INET, server.port);
    ASSERT_GE(client, 0);
    uint32_t uid = 777;
    EXPECT_FALSE(hv_tcp_peer_uid(client, &uid));
    EXPECT_EQ(uid, 777u);
    if (!defer) {
      // Accepted, the socket is held: its owner is known from then on.
      const int accepted = server.Accept();
      ASSERT_GE(accepted, 0);
      EXPECT_TRUE(hv_tcp_peer_uid(client, &uid));
      EXPECT_EQ(uid, geteuid());
      close(accepted);
    }
    close(client);
  }
}

sockaddr_storage Loopback(bool v6, uint16_t port, socklen_t* len = nullptr) {
  sockaddr_storage ss{};
  const socklen_t n = hvtest::LoopbackAddress(v6, port, &ss);
  if (len != nullptr) *len = n;
  return ss;
}

TEST(HVSockDiag, TheListenerAConnectionWouldReachNamesItsOwner) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    hvtest::Listener server(v6);
    const int seconds = 30;
    // Its owner is known whatever waits in its queue, even a connection it holds back.
    ASSERT_EQ(setsockopt(server.fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds)), 0);
    const int queued = ConnectTo(v6 ? AF_INET6 : AF_INET, server.port);
    ASSERT_GE(queued, 0);
    sockaddr_storage at = Loopback(v6, server.port);
    uint32_t uid = 777;
    EXPECT_TRUE(hv_tcp_listener_uid(reinterpret_cast<sockaddr*>(&at), &uid));
    EXPECT_EQ(uid, geteuid());
    close(queued);
  }
  {
    SCOPED_TRACE("a listener on every address answers for the loopback one");
    const int any = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ASSERT_EQ(bind(any, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(any, 4), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(any, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    sockaddr_storage at = Loopback(false, ntohs(addr.sin_port));
    uint32_t uid = 777;
    EXPECT_TRUE(hv_tcp_listener_uid(reinterpret_cast<sockaddr*>(&at), &uid));
    EXPECT_EQ(uid, geteuid());
    close(any);
  }
  {
    SCOPED_TRACE("nothing listens: a port just closed, a bound socket that does not listen");
    uint16_t closed = 0;
    {
      hvtest::Listener gone;
      closed = gone.port;
    }
    const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage mine = Loopback(false, 0);
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&mine), sizeof(sockaddr_in)), 0);
    for (const uint16_t port : {closed, hvtest::LocalPortOf(bound)}) {
      sockaddr_storage at = Loopback(false, port);
      uint32_t uid = 777;
      EXPECT_FALSE(hv_tcp_listener_uid(reinterpret_cast<sockaddr*>(&at), &uid)) << port;
      EXPECT_EQ(uid, 777u);
    }
    close(bound);
  }
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Each thread keeps one kernel socket for its look-ups: many look-ups, from two threads at once,
// all answer right and leave no descriptor behind but those.
TEST(HVSockDiag, LookUpsInARowAnswerRightOnOneKernelSocketPerThread) {
  hvtest::Listener server;
  const int client = ConnectTo(AF_INET, server.port);
  ASSERT_GE(client, 0);
  const int accepted = server.Accept();
  ASSERT_GE(accepted, 0);
  const size_t before = OpenDescriptors();
  auto look_ups = [&](int* right) {
    for (int i = 0; i < 200; ++i) {
      uint32_t uid = 12345;
      if (hv_tcp_peer_uid(i % 2 == 0 ? accepted : client, &uid) && uid == geteuid()) ++*right;
    }
  };
  int right_here = 0;
  int right_there = 0;
  std::thread other(look_ups, &right_there);
  look_ups(&right_here);
  other.join();
  EXPECT_EQ(right_here, 200);
  EXPECT_EQ(right_there, 200);
  // The other thread's socket went with it; this thread's stays (at most one more).
  EXPECT_LE(OpenDescriptors(), before + 1);
  close(accepted);
  close(client);
}

class HVSockDiagRoot : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to open a connection as another user";
  }
};

TEST_F(HVSockDiagRoot, AConnectionFromAnotherUserNamesThatUser) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    hvtest::Listener server(family == AF_INET6);
    hvtest::OtherUidClient child;
    ASSERT_TRUE(child.Start(server.port, "x", 10000, family == AF_INET6));
    const int accepted = server.Accept();
    ASSERT_GE(accepted, 0);
    uint32_t uid = 0;
    EXPECT_TRUE(hv_tcp_peer_uid(accepted, &uid));
    EXPECT_EQ(uid, hvtest::kOtherUid);
    close(accepted);  // the child sees the close and ends
    EXPECT_EQ(child.Finish().status, 0);
  }
}

// Another user's listener is that user's in every state of the connections in its queue; the
// server side of a connection to it, still queued, has no owner at all (never root).
TEST_F(HVSockDiagRoot, AListenerOfAnotherUserNamesThatUser) {
  hvtest::OtherUidListener listener(true);
  ASSERT_NE(listener.Port(), 0);
  const int client = ConnectTo(AF_INET, listener.Port());
  ASSERT_GE(client, 0);
  sockaddr_storage at = Loopback(false, listener.Port());
  uint32_t uid = 0;
  EXPECT_TRUE(hv_tcp_listener_uid(reinterpret_cast<sockaddr*>(&at), &uid));
  EXPECT_EQ(uid, hvtest::kOtherUid);
  uid = 777;
  EXPECT_FALSE(hv_tcp_peer_uid(client, &uid));
  EXPECT_EQ(uid, 777u);
  close(client);
}

// A thread that moves to another network namespace gets that namespace's answers, though its
// kernel socket for the look-ups was opened in the first one.
TEST_F(HVSockDiagRoot, LookUpsFollowTheThreadIntoAnotherNetworkNamespace) {
  hvtest::Listener outer;
  sockaddr_storage outer_at = Loopback(false, outer.port);
  uint32_t uid = 777;
  ASSERT_TRUE(hv_tcp_listener_uid(reinterpret_cast<sockaddr*>(&outer_at), &uid));
  {
    hvtest::ThreadNamespaces ns;
    const std::string entered = ns.Enter(CLONE_NEWNET);
    ASSERT_EQ(entered, "");
    hvtest::Listener inner;
    ASSERT_NE(inner.port, outer.port);
    sockaddr_storage inner_at = Loopback(false, inner.port);
    uid = 777;
    EXPECT_TRUE(hv_tcp_listener_uid(reinterpret_cast<sockaddr*>(&inner_at), &uid));
    EXPECT_EQ(uid, geteuid());
    EXPECT_FALSE(hv_tcp_listener_uid(reinterpret_cast<sockaddr*>(&outer_at), &uid));
  }
  uid = 777;
  EXPECT_TRUE(hv_tcp_listener_uid(reinterpret_cast<sockaddr*>(&outer_at), &uid));
  EXPECT_EQ(uid, geteuid());
}

}  // namespace
