// The owner of the other end of a loopback TCP connection, as the kernel's socket diagnostics
// report it: our own connections, sockets that are no connected TCP stream, and (as root) a
// connection opened by another user.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <thread>

#include "core/net/hv_sock_diag.h"
#include "tests/net/socket_tcp_test_util.h"
#include "tests/support/hv_test_loopback.h"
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

}  // namespace
