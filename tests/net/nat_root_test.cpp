// The kernel's own TCP/IP stack judges the packets: a TUN device in a network namespace made for
// the test carries a real connect() SYN out and our reset back in, and built or translated
// packets in towards bound sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/net/hv_net_nat.h"
#include "tests/net/packet_kit.h"
#include "tests/support/hv_test_process.h"

namespace {

using hvtest::Bytes;

class HVNetNATRoot : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    // Only this thread moves into the new namespace; TearDown moves it back.
    saved_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(saved_ns_, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(tun_, 0) << strerror(errno);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strcpy(ifr.ifr_name, "hvtest0");
    ASSERT_EQ(ioctl(tun_, TUNSETIFF, &ifr), 0) << strerror(errno);
    // Children inherit the calling thread's namespace.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "set", "hvtest0", "up"},
        {"ip", "addr", "add", "10.77.0.1/24", "dev", "hvtest0"},
        {"ip", "-6", "addr", "add", "fd00:77::1/64", "dev", "hvtest0", "nodad"}};
    for (const auto& argv : setup) ASSERT_EQ(hvtest::Run(argv), 0);
    // Packets sent to the IPv6 address before it is ready would be dropped as not ours.
    ASSERT_TRUE(hvtest::WaitForLocalIPv6("fd00:77::1")) << "fd00:77::1 never became local";
  }

  void TearDown() override {
    if (tun_ >= 0) close(tun_);
    if (saved_ns_ >= 0) {
      EXPECT_EQ(setns(saved_ns_, CLONE_NEWNET), 0);
      close(saved_ns_);
    }
  }

  // Reads packets from the device until one satisfies want (true) or 10 s pass (false).
  bool ReadPacket(Bytes* out, const std::function<bool(const Bytes&)>& want) {
    for (int i = 0; i < 1000; ++i) {
      pollfd pfd{tun_, POLLIN, 0};
      if (poll(&pfd, 1, 10) <= 0) continue;
      uint8_t buf[2048];
      ssize_t n = read(tun_, buf, sizeof(buf));
      if (n <= 0) continue;
      out->assign(buf, buf + n);
      if (want(*out)) return true;
    }
    return false;
  }

  void Write(const uint8_t* p, size_t n) {
    ASSERT_EQ(write(tun_, p, n), ssize_t(n)) << strerror(errno);
  }

  // Waits up to 10 s for a datagram on fd (a loaded machine can be slow to deliver).
  static ssize_t Receive(int fd, uint8_t* buf, size_t size, sockaddr_in6* from) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 10000) != 1) return -1;
    socklen_t len = sizeof(*from);
    return recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(from), &len);
  }

  static int BoundUdp(int family, const char* addr, uint16_t* port) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    socklen_t len = 0;
    if (family == AF_INET) {
      sockaddr_in s4 = hvtest::Sin(addr, 0);
      memcpy(&sa, &s4, sizeof(s4));
      len = sizeof(s4);
    } else {
      sa = hvtest::Sin6(addr, 0);
      len = sizeof(sa);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin6_port);  // same offset in both kinds
    return fd;
  }

  // connect() to an address behind the device; our reset must refuse it at once.
  void ExpectResetRefuses(int family, const char* peer, uint16_t port) {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 sa{};
    socklen_t len = 0;
    if (family == AF_INET) {
      sockaddr_in s4 = hvtest::Sin(peer, port);
      memcpy(&sa, &s4, sizeof(s4));
      len = sizeof(s4);
    } else {
      sa = hvtest::Sin6(peer, port);
      len = sizeof(sa);
    }
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), len), -1);
    ASSERT_EQ(errno, EINPROGRESS);

    // Every SYN is answered, the kernel's retransmissions too: on a loaded machine the first
    // reset can be dropped before the stack sees it, and a lost packet is no fault of the reset.
    // A reset the kernel does not accept still fails: none of them ends the connect.
    int resets = 0;
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!refused && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd[2] = {{fd, POLLOUT, 0}, {tun_, POLLIN, 0}};
      if (poll(pfd, 2, 100) <= 0) continue;
      if ((pfd[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        refused = true;
        break;
      }
      uint8_t buf[2048];
      const ssize_t got = read(tun_, buf, sizeof(buf));
      if (got <= 0) continue;
      HV_IP_QUINTUPLE q{};
      HVNetNAT::ParseQuintuple(&q, buf, size_t(got), 0);
      if (q.protocol != 6 || q.tcp_flags != 0x02 || q.destination.port != port) continue;
      // Exactly the packet's bytes on the heap: the reset must fit in them.
      std::vector<uint8_t> packet(buf, buf + got);
      size_t n = HVNetNAT::MakeTcpReset(packet.data(), packet.size(), &q, nullptr, nullptr);
      ASSERT_GT(n, 0u);
      Write(packet.data(), n);
      ++resets;
    }
    // Without an accepted reset the kernel would retransmit the SYN for minutes.
    ASSERT_TRUE(refused) << "no reset was accepted, family " << family << ", " << resets << " sent";
    int err = 0;
    socklen_t elen = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    EXPECT_EQ(err, ECONNREFUSED) << strerror(err);
    close(fd);
  }

  int saved_ns_ = -1;
  int tun_ = -1;
};

TEST_F(HVNetNATRoot, ResetRefusesARealConnect) {
  ExpectResetRefuses(AF_INET, "10.77.0.2", 4444);
  ExpectResetRefuses(AF_INET6, "fd00:77::2", 4445);
}

TEST_F(HVNetNATRoot, BuiltUdpPacketsReachABoundSocket) {
  uint16_t port4 = 0;
  int fd4 = BoundUdp(AF_INET, "10.77.0.1", &port4);
  uint8_t buf[256];
  const char hello[] = "hello over udp";
  uint16_t n = HVNetNAT::BuildIPv4UdpPacket(
      buf, sizeof(buf), htons(7), reinterpret_cast<const uint8_t*>(hello), sizeof(hello),
      inet_addr("10.77.0.2"), htons(5353), inet_addr("10.77.0.1"), htons(port4));
  Write(buf, n);
  uint8_t got[256];
  sockaddr_in6 from{};
  ASSERT_EQ(Receive(fd4, got, sizeof(got), &from), ssize_t(sizeof(hello)));
  EXPECT_STREQ(reinterpret_cast<char*>(got), hello);
  const auto* f4 = reinterpret_cast<sockaddr_in*>(&from);
  EXPECT_EQ(f4->sin_addr.s_addr, inet_addr("10.77.0.2"));
  EXPECT_EQ(ntohs(f4->sin_port), 5353);
  close(fd4);

  uint16_t port6 = 0;
  int fd6 = BoundUdp(AF_INET6, "fd00:77::1", &port6);
  sockaddr_in6 s = hvtest::Sin6("fd00:77::2", 53);
  sockaddr_in6 d = hvtest::Sin6("fd00:77::1", port6);
  n = HVNetNAT::BuildIPv6UdpPacket(buf, sizeof(buf), reinterpret_cast<const uint8_t*>(hello),
                                   sizeof(hello), &s, &d);
  Write(buf, n);
  ASSERT_EQ(Receive(fd6, got, sizeof(got), &from), ssize_t(sizeof(hello)));
  EXPECT_EQ(ntohs(from.sin6_port), 53);

  // A checksum that computes to 0 goes out as 0xFFFF; IPv6 drops a datagram whose field is 0.
  uint8_t payload[2] = {0, 0};
  HVNetNAT::BuildIPv6UdpPacket(buf, sizeof(buf), payload, 2, &s, &d);
  memcpy(payload, buf + 46, 2);
  n = HVNetNAT::BuildIPv6UdpPacket(buf, sizeof(buf), payload, 2, &s, &d);
  ASSERT_EQ(hvtest::Get16(buf + 46), 0xFFFF);
  Write(buf, n);
  ASSERT_EQ(Receive(fd6, got, sizeof(got), &from), 2);
  close(fd6);
}

TEST_F(HVNetNATRoot, TranslatedPacketsAreAccepted) {
  // UDP addressed elsewhere, translated onto the bound socket.
  uint16_t port4 = 0;
  int fd4 = BoundUdp(AF_INET, "10.77.0.1", &port4);
  Bytes udp = hvtest::Udp4("192.0.2.9", 1111, "198.51.100.7", 2222, Bytes(40, 'x'), 0);
  sockaddr_in src = hvtest::Sin("10.77.0.2", 6000);
  sockaddr_in dst = hvtest::Sin("10.77.0.1", port4);
  HVNetNAT::IPv4Translate(udp.data(), udp.size(), &src, &dst);
  Write(udp.data(), udp.size());
  uint8_t got[256];
  sockaddr_in6 from{};
  ASSERT_EQ(Receive(fd4, got, sizeof(got), &from), 40);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port), 6000);
  close(fd4);

  // An echo request translated to our address must be answered.
  Bytes ping = hvtest::Icmp4Echo("192.0.2.9", "198.51.100.7", 0x4321, Bytes(24, 'p'));
  sockaddr_in me = hvtest::Sin("10.77.0.1", 0);
  HVNetNAT::IPv4Translate(ping.data(), ping.size(), &src, &me);
  Write(ping.data(), ping.size());
  Bytes reply;
  EXPECT_TRUE(ReadPacket(&reply, [](const Bytes& p) {
    return p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == 0 &&
           hvtest::Get16(&p[24]) == 0x4321;
  })) << "no echo reply";

  uint16_t port6 = 0;
  int fd6 = BoundUdp(AF_INET6, "fd00:77::1", &port6);
  Bytes udp6 = hvtest::Udp6("2001:db8::9", 1, "2001:db8::7", 2, Bytes(33, 'y'));
  sockaddr_in6 s6 = hvtest::Sin6("fd00:77::2", 7000);
  sockaddr_in6 d6 = hvtest::Sin6("fd00:77::1", port6);
  HVNetNAT::IPv6Translate(udp6.data(), udp6.size(), &s6, &d6);
  Write(udp6.data(), udp6.size());
  ASSERT_EQ(Receive(fd6, got, sizeof(got), &from), 33);
  EXPECT_EQ(ntohs(from.sin6_port), 7000);
  close(fd6);

  Bytes ping6 = hvtest::Icmp6Echo("2001:db8::9", "2001:db8::7", 0x5555, Bytes(16, 'q'));
  sockaddr_in6 me6 = hvtest::Sin6("fd00:77::1", 0);
  HVNetNAT::IPv6Translate(ping6.data(), ping6.size(), &s6, &me6);
  Write(ping6.data(), ping6.size());
  EXPECT_TRUE(ReadPacket(&reply, [](const Bytes& p) {
    return p.size() >= 48 && (p[0] >> 4) == 6 && p[6] == 58 && p[40] == 129 &&
           hvtest::Get16(&p[44]) == 0x5555;
  })) << "no echo reply";
}

}  // namespace
