// The tunnel device and the provider on this system: a TUN device in a network namespace of
// the test, addresses and routes checked with ip -j, packets through the kernel's own stack,
// the Linux store with a resolver file of the namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "helper/netconfig/hvx_linux_store.h"
#include "helper/provider/hvx_utun_interface.h"
#include "platform/tun/hv_tun.h"
#include "tests/helper_netconfig/root_fixture.h"
#include "tests/helper_provider/packets.h"
#include "tests/helper_provider/provider_fixture.h"

namespace {

using hvtest::FakeCore;
using hvtest::IpJson;

// The namespace's resolver file before any tunnel exists. Tests compare /etc/resolv.conf with it
// exactly to show that teardown restored it.
const std::string kResolv = "nameserver 192.0.2.53\nsearch example.test\n";

nlohmann::json Link(const std::string& name) {
  // -d adds details such as linkinfo. A null result means no such interface, which tests use to
  // see that a device is gone.
  for (const auto& l : IpJson({"-d", "link", "show"})) {
    if (l.value("ifname", "") == name) return l;
  }
  return nullptr;
}

// "address/prefix" of the interface's addresses.
std::set<std::string> Addresses(const std::string& name) {
  std::set<std::string> out;
  for (const auto& l : IpJson({"addr", "show", "dev", name})) {
    for (const auto& a : l["addr_info"]) {
      // Link-scope addresses such as the kernel's own fe80:: are skipped, so the set holds only
      // addresses put there on purpose.
      if (a.value("scope", "") == "link") continue;
      out.insert(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
    }
  }
  return out;
}

// A UDP socket bound to address on a port of the kernel's choice (in *port); -1 on failure.
int BoundUdp(int family, const char* address, uint16_t* port) {
  sockaddr_storage at{};
  // The length is sized for the family and then reused as getsockname's in/out length.
  socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  at.ss_family = static_cast<sa_family_t>(family);
  void* raw = family == AF_INET
                  ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&at)->sin_addr)
                  : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&at)->sin6_addr);
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so bind picks one and getsockname reads it back. Any failing step
  // closes the socket and yields -1.
  if (fd < 0 || inet_pton(family, address, raw) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // The port stands at the same place in both address kinds.
  *port = ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);
  return fd;
}

// A private network and mount namespace with en0 (192.0.2.2/24, 2001:db8::2/64) to a router
// (192.0.2.1), an IPv4 default route through it, the namespace's own resolver file, and the
// Linux store on a scratch folder.
class TunnelNamespaceRoot : public hvtest::QueueStoreTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and a TUN device";
    HV_ASSERT_PROGRAMS("ip", "python3", "nsenter");
    QueueStoreTest::SetUp();
    // The scratch folder holds the mounted resolver file and the store's folder, and TearDown
    // removes it.
    char tmpl[] = "/tmp/hvx-provider-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    // A pool thread started from inside the namespaces would share this thread's file-system
    // state and keep it from leaving its mount namespace: the pool gets an idle worker first.
    HVSemaphore warm;
    HVDispatch::async([&warm] { warm.signal(); });
    ASSERT_TRUE(warm.waitFor(std::chrono::seconds(5)));
    // Recorded before entering, so TearDown can check that this thread got back to the host's
    // mount namespace.
    host_mnt_ = MountNamespace();
    // Enter returns an empty string on success. Only this thread gets new network and mount
    // namespaces.
    ASSERT_EQ(ns_.Enter(CLONE_NEWNET | CLONE_NEWNS), "");
    router_ = std::make_unique<hvtest::PeerNamespace>();
    ASSERT_TRUE(router_->ok());
    ASSERT_EQ(hvtest::AddEn0ToRouter(*router_), "");
    ASSERT_EQ(router_->Run({"ip", "link", "set", "r0", "up"}), 0);
    ASSERT_EQ(router_->Run({"ip", "addr", "add", "192.0.2.1/24", "dev", "r0"}), 0);
    // en0 must exist, from AddEn0ToRouter, before the default route can name it.
    ASSERT_EQ(hvtest::Run({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "en0"}), 0);
    // The file is mounted inside the new mount namespace, so the host's resolver file is not
    // touched.
    ASSERT_EQ(hvtest::MountResolvConf(scratch_ / "etc", kResolv), "");
    HVXLinuxStoreOptions options;
    options.folder = (scratch_ / "run").string();
    options.dns_mode = HVXLinuxStoreOptions::DNSMode::kResolvConf;
    // The shared backend is cleared, the Linux store is built, then it is installed, so code that
    // uses the shared backend works on the namespace's files.
    HVXStoreBackend::setShared(nullptr);
    linux_store_ = std::make_shared<HVXLinuxStore>(options);
    HVXStoreBackend::setShared(linux_store_);
  }
  void TearDown() override {
    // Teardown runs in reverse: store, router, then leaving the namespaces, and only then removing
    // the scratch folder.
    HVXStoreBackend::setShared(nullptr);
    linux_store_.reset();
    router_.reset();
    ns_.Leave();
    EXPECT_EQ(MountNamespace(), host_mnt_) << "the test thread could not leave its mounts";
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
    // queue_ is null when the root check skipped the test before the base SetUp ran, so the base
    // TearDown runs only after its SetUp.
    if (queue_ != nullptr) QueueStoreTest::TearDown();
  }

  static std::string MountNamespace() {
    std::error_code ec;
    // The error_code overload returns an empty path on failure instead of throwing.
    return std::filesystem::read_symlink("/proc/thread-self/ns/mnt", ec).string();
  }

  std::filesystem::path scratch_;
  std::string host_mnt_;
  hvtest::ThreadNamespaces ns_;
  std::unique_ptr<hvtest::PeerNamespace> router_;
  std::shared_ptr<HVXLinuxStore> linux_store_;
};

class DeviceRoot : public TunnelNamespaceRoot {};

TEST_F(DeviceRoot, DeviceIsATunNamedUtunNThatDiesWithItsDescriptor) {
  // Someone else's utun1 is never joined: the next name is taken.
  ASSERT_EQ(hvtest::Run({"ip", "tuntap", "add", "dev", "utun1", "mode", "tun"}), 0);
  std::string first;
  const int fd = hv_tun_open(&first);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(first, "utun2");
  EXPECT_EQ(Link("utun2")["linkinfo"]["info_kind"], "tun");
  // The device descriptor must carry close-on-exec.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  std::string second;
  const int fd2 = hv_tun_open(&second);
  EXPECT_EQ(second, "utun3");
  close(fd);
  close(fd2);
  EXPECT_TRUE(Link("utun2").is_null());
  EXPECT_TRUE(Link("utun3").is_null());
  EXPECT_FALSE(Link("utun1").is_null());
}

TEST_F(DeviceRoot, BringUpAndDownAsIpSeesThem) {
  HVXUTUNInterface device;
  ASSERT_TRUE(device.up());
  // A fresh namespace has no utun devices, so the first name is utun1.
  ASSERT_EQ(device.name(), "utun1");
  const std::optional<HVJSON> result = device.config({{"ipv4", "203.0.113.2"},
                                                      {"ipv6", "2001:db8:1::2"},
                                                      {"route_includes4", {"198.51.100.0/24"}}});
  ASSERT_TRUE(result);
  // Tunnel addresses are host addresses: /32 for IPv4 and /128 for IPv6.
  EXPECT_EQ(Addresses("utun1"), (std::set<std::string>{"203.0.113.2/32", "2001:db8:1::2/128"}));
  const auto link = Link("utun1");
  EXPECT_EQ(link["mtu"], 1400);
  // A TUN device may report operstate UNKNOWN rather than UP, so both are accepted, but the UP
  // flag must be set.
  EXPECT_EQ(link["operstate"] == "UNKNOWN" || link["operstate"] == "UP", true) << link.dump();
  EXPECT_NE(std::find(link["flags"].begin(), link["flags"].end(), "UP"), link["flags"].end());
  // TaggedRouteSet(4) lists only the tagged IPv4 routes, as "prefix device".
  EXPECT_EQ(hvtest::TaggedRouteSet(4), (std::set<std::string>{"198.51.100.0/24 utun1"}));
  EXPECT_TRUE(device.checkStatus());
  // en0 carries the default route, so it is the primary.
  EXPECT_EQ(device.globalPrimary(), "en0");
  // down takes the configuration that config returned.
  device.down(*result);
  EXPECT_TRUE(Link("utun1").is_null());
  EXPECT_TRUE(hvtest::TaggedRouteSet().empty());
}

TEST_F(DeviceRoot, CleanLeavesOtherInterfacesAndAddressesAlone) {
  ASSERT_EQ(hvtest::Run({"ip", "tuntap", "add", "dev", "utun4", "mode", "tun"}), 0);
  for (const char* a : {"203.0.113.2/32", "203.0.113.9/32"}) {
    ASSERT_EQ(hvtest::Run({"ip", "addr", "add", a, "dev", "utun4"}), 0);
  }
  ASSERT_EQ(hvtest::Run({"ip", "addr", "add", "203.0.113.2/32", "dev", "en0"}), 0);
  auto system = HVXTunSystem::linuxSystem();
  // Given en0, clean must leave en0's copy of 203.0.113.2. Given utun4, it must remove only that
  // address and keep 203.0.113.9.
  HVXUTUNInterface::clean({{"ifname", "en0"}, {"utun_ipv4", "203.0.113.2"}}, *system);
  HVXUTUNInterface::clean({{"ifname", "utun4"}, {"utun_ipv4", "203.0.113.2"}}, *system);
  EXPECT_EQ(Addresses("utun4"), (std::set<std::string>{"203.0.113.9/32"}));
  EXPECT_EQ(Addresses("en0").count("203.0.113.2/32"), 1u);
}

class ProviderRoot : public TunnelNamespaceRoot {
 protected:
  void SetUp() override {
    TunnelNamespaceRoot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ends_.clear();
    core_ = std::make_unique<FakeCore>(*queue_);
    ASSERT_GT(core_->port(), 0);
    // No system is passed, so the provider uses its default one. The ip checks below show that
    // this makes real devices in the namespace.
    provider_ = HVXUTUNProvider::create([this](const std::string& r) { ends_.push_back(r); });
    provider_->connectProxyPortPeerPort(core_->port(), hvtest::kClientPort);
    ASSERT_FALSE(core_->Next("pair").is_null());
  }
  void TearDown() override {
    provider_.reset();
    core_.reset();
    TunnelNamespaceRoot::TearDown();
  }

  // With ipv4 false, ip and ipv4 are empty but route_includes4 stays, which gives an IPv6-only
  // tunnel. errcode is the string "0" here.
  static HVJSON Reply(bool ipv4 = true) {
    return {{"errcode", "0"},
            {"data",
             {{"ip", ipv4 ? "203.0.113.2" : ""},
              {"dns", {"198.51.100.53"}},
              {"ipv4", ipv4 ? "203.0.113.2" : ""},
              {"route_includes4", {"198.51.100.0/24"}},
              {"route_excludes4", {"198.51.100.128/25"}},
              {"ipv6", "2001:db8:1::2"},
              {"route_includes6", {"2001:db8:100::/48"}},
              {"route_excludes6", HVJSON::array()}}}};
  }
  std::string BringUp(const HVJSON& reply = Reply()) {
    // Sends utun_start, waits for the helper's ptun connection and feeds it the reply frame. It
    // returns the start reply's text, or "" if any step fails.
    if (!core_->Send({{"utun_cmd", "utun_start"},
                      {"vpn_host", "gw.example"},
                      {"vpn_port", "443"},
                      {"dns_global_enable", "1"}}) ||
        core_->Next("ptun").is_null() || !core_->Data({FakeCore::ReplyFrame(reply)})) {
      return "";
    }
    return core_->Reply();
  }
  bool Ended(int timeout_ms = 5000) {
    return RunUntil([&] { return !ends_.empty(); }, timeout_ms);
  }

  std::unique_ptr<FakeCore> core_;
  std::shared_ptr<HVXUTUNProvider> provider_;
  std::vector<std::string> ends_;
};

TEST_F(ProviderRoot, TunnelCarriesPacketsAndLeavesNothingBehind) {
  const std::string started = BringUp();
  ASSERT_NE(started.find(R"("ifname": "utun1")"), std::string::npos) << started;
  EXPECT_EQ(Addresses("utun1"), (std::set<std::string>{"203.0.113.2/32", "2001:db8:1::2/128"}));
  EXPECT_EQ(Link("utun1")["mtu"], 1400);
  // The /25 exclude is carved out of the tunnel's /24 and goes through the router on en0.
  EXPECT_EQ(hvtest::TaggedRouteSet(),
            (std::set<std::string>{"198.51.100.0/24 utun1", "198.51.100.128/25 en0 via 192.0.2.1",
                                   "2001:db8:100::/48 utun1"}));
  EXPECT_NE(hvtest::ReadFile("/etc/resolv.conf").find("198.51.100.53"), std::string::npos);

  // Out of the device: a 60-byte UDP packet becomes 00 00 00 40, four zero bytes, the packet.
  const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Payload 32 plus UDP 8 plus IPv4 20 makes 60 bytes. The frame's length 0x40 = 64 counts the
  // packet and the four zero bytes, so the frame is 4 + 4 + 60 = 68 bytes, or 136 hex digits.
  to.sin_port = htons(9);
  inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
  const std::string payload(32, 'p');
  ASSERT_EQ(
      sendto(out, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
      32);
  close(out);
  // The kernel's own IPv6 router solicitations may come first.
  std::string frame;
  // Hex offset 16 is byte 8, the packet's first byte. "45" marks IPv4 with a 20-byte header. An
  // empty hex means Next timed out.
  while (frame.empty() || frame.substr(16, 2) != "45") {
    frame = hv_json_get_str(core_->Next("frame"), "hex");
    ASSERT_FALSE(frame.empty());
  }
  EXPECT_EQ(frame.substr(0, 18), "000000400000000045") << frame;
  EXPECT_EQ(frame.size(), 2u * 68);

  // Into the device: IPv4 and IPv6 datagrams reach sockets of the namespace; a version-5 frame
  // between them is dropped.
  uint16_t port4 = 0;
  uint16_t port6 = 0;
  const int in4 = BoundUdp(AF_INET, "203.0.113.2", &port4);
  const int in6 = BoundUdp(AF_INET6, "2001:db8:1::2", &port6);
  ASSERT_GE(in4, 0);
  ASSERT_GE(in6, 0);
  // The IPv6 datagram can reach in6 only once the address is local.
  ASSERT_TRUE(hvtest::WaitForLocalIPv6("2001:db8:1::2"))
      << "the tunnel's IPv6 address never became local";
  std::vector<uint8_t> bytes =
      hvtest::FrameOf(4, hvtest::Udp4("198.51.100.7", "203.0.113.2", 5353, port4, "hello4"));
  for (const auto& f : {hvtest::FrameOf(5, std::vector<uint8_t>(40, 0x45)),
                        hvtest::FrameOf(6, hvtest::Udp6("2001:db8:100::7", "2001:db8:1::2", 5353,
                                                        port6, "hello6"))}) {
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(core_->Data({bytes}));
  char buf[64];
  std::string got4;
  std::string got6;
  // Both receives are non-blocking, so RunUntil keeps the main queue running while it polls.
  ASSERT_TRUE(RunUntil([&] {
    ssize_t n = recv(in4, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) got4.assign(buf, static_cast<size_t>(n));
    n = recv(in6, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) got6.assign(buf, static_cast<size_t>(n));
    return !got4.empty() && !got6.empty();
  }));
  EXPECT_EQ(got4, "hello4");
  EXPECT_EQ(got6, "hello6");
  close(in4);
  close(in6);

  // The stop must end the provider, and the device, tagged routes and resolver file must all go
  // back to their state before the tunnel.
  ASSERT_TRUE(core_->Send({{"utun_cmd", "utun_stop"}}));
  ASSERT_TRUE(Ended());
  EXPECT_TRUE(Link("utun1").is_null());
  EXPECT_TRUE(hvtest::TaggedRouteSet().empty());
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kResolv);
}

TEST_F(ProviderRoot, IPv6Only) {
  const std::string started = BringUp(Reply(false));
  // The reply reports an empty utun_ipv4, and only the IPv6 /128 address is put on the device.
  EXPECT_NE(started.find(R"("utun_ipv4": "")"), std::string::npos) << started;
  EXPECT_EQ(Addresses("utun1"), (std::set<std::string>{"2001:db8:1::2/128"}));
  EXPECT_EQ(Link("utun1")["mtu"], 1400);
}

TEST_F(ProviderRoot, DeletedDeviceClosesAndTheNextAliveSaysSo) {
  ASSERT_NE(BringUp(), "");
  // Deleting the device from outside makes the interface log its source closing and undo routes
  // and DNS.
  ASSERT_EQ(hvtest::Run({"ip", "link", "del", "utun1"}), 0);
  ASSERT_TRUE(RunUntil(
      [&] { return log_.contains("[info ][HVXUTUNInterface startTunnelSource]UTUN closed"); }));
  EXPECT_TRUE(hvtest::TaggedRouteSet().empty());
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kResolv);
  // The device says nothing to the provider; the client's next check learns of it.
  ASSERT_TRUE(core_->Send({{"utun_cmd", "utun_alive"}}));
  EXPECT_EQ(core_->Reply(),
            R"({"utun_cmd": "utun_alive", "utun_errcode": -1, "utun_errmsg": "utun error"})");
  // Losing the device does not end the provider: ends_ stays empty.
  EXPECT_TRUE(ends_.empty());
}

TEST_F(ProviderRoot, PrimaryNetworkGoneEndsTheTunnel) {
  ASSERT_NE(BringUp(), "");
  // Without the default route en0 stops being primary. The provider ends with "Peer connection
  // broken" and restores everything.
  ASSERT_EQ(hvtest::Run({"ip", "route", "del", "default"}), 0);
  ASSERT_TRUE(Ended(5000));
  EXPECT_TRUE(log_.contains(
      "[info ][HVXUTUNInterface underlyingChanged]Underlying network changed 'en0' -> ''"));
  EXPECT_EQ(ends_, std::vector<std::string>{"Peer connection broken"});
  EXPECT_TRUE(Link("utun1").is_null());
  EXPECT_TRUE(hvtest::TaggedRouteSet().empty());
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), kResolv);
}

}  // namespace
