#pragma once
// The network of the tunnel's end-to-end tests: the client's namespace (DriverRootTest) behind
// en0; the test gateway in a second namespace on the far end of en0, its TUN device moved into
// a third that stands for the intranet (a web server on 203.0.113.80:8080 and a DNS server on
// 203.0.113.53 that knows db.corp.test). The driver is started by each test.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/gateway/hv_test_gateway.h"
#include "tests/helper_provider/driver_fixture.h"

namespace hvtest {

// The gateway's handshake answer: the tunnel address, the intranet's DNS server, one route.
inline constexpr const char* kTunnelReply =
    R"("0x01000002": {"result": 0, "tlv": [
        {"str": "198.51.100.10"}, {"list": [{"str": "203.0.113.53"}]}, {"list": []},
        {"u32": 1}, {"str": "203.0.113.0"}, {"str": "255.255.255.0"}, {"u32": 0}, {"u32": 0},
        {"str": ""}, {"str": ""}, {"str": ""}]})";

// The device of the route to an address, as the kernel chooses it.
inline std::string RouteDevice(const std::string& address) {
  const auto routes = IpJson({"route", "get", address});
  return routes.empty() ? "" : routes[0].value("dev", "");
}

inline bool HasLink(const std::string& name) {
  for (const auto& l : IpJson({"link", "show"})) {
    if (l.value("ifname", "") == name) return true;
  }
  return false;
}

class IntranetRootTest : public DriverRootTest {
 protected:
  void SetUp() override {
    DriverRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    HV_ASSERT_PROGRAMS("dnsmasq", "ping", "curl", "dig", "nsenter", "socat", "sha256sum");
    gateway_ns_ = std::make_unique<PeerNamespace>();
    intranet_ = std::make_unique<PeerNamespace>();
    ASSERT_TRUE(gateway_ns_->ok() && intranet_->ok());
    const std::vector<std::vector<std::string>> client = {
        {"ip", "link", "add", "en0", "type", "veth", "peer", "name", "gw0"},
        {"ip", "link", "set", "gw0", "netns", gateway_ns_->Pid()},
        {"ip", "addr", "add", "192.0.2.2/24", "dev", "en0"},
        {"ip", "link", "set", "en0", "up"},
        {"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "en0"}};
    for (const auto& argv : client) ASSERT_EQ(hvtest::Run(argv), 0) << argv[2] << " " << argv[3];
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          {"ip", "addr", "add", "192.0.2.1/24", "dev", "gw0"},
          {"ip", "link", "set", "gw0", "up"}}) {
      ASSERT_EQ(gateway_ns_->Run(argv), 0) << argv[2] << " " << argv[3];
    }
    StartGateway();
    if (HasFatalFailure()) return;
    SetUpIntranet();
  }
  void TearDown() override {
    // The driver (and so halvlink) ends first; the gateway and the intranet after it.
    driver_.reset();
    for (pid_t pid : {web_, dnsmasq_}) Stop(pid);
    gateway_.Stop();
    intranet_.reset();
    gateway_ns_.reset();
    DriverRootTest::TearDown();
  }

  // The test gateway runs in its own namespace: this thread goes there for its start.
  void StartGateway() {
    const std::string path =
        "/proc/" + std::to_string(getpid()) + "/task/" + gateway_ns_->Pid() + "/ns/net";
    const int there = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(there, 0);
    ASSERT_GE(here, 0);
    ASSERT_EQ(setns(there, CLONE_NEWNET), 0);
    gateway_.SetExtraArgs({"--host", "192.0.2.1", "--nc-tun", tun_});
    const bool started = gateway_.Start();
    ASSERT_EQ(setns(here, CLONE_NEWNET), 0);
    close(there);
    close(here);
    ASSERT_TRUE(started) << gateway_.Error();
    gateway_.SetScript(std::string("{\"replies\": {") + kTunnelReply + "}}");
  }

  // The gateway's TUN device becomes the intranet's link: its web and DNS servers live on it.
  void SetUpIntranet() {
    ASSERT_EQ(gateway_ns_->Run({"ip", "link", "set", tun_, "netns", intranet_->Pid()}), 0);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          {"ip", "link", "set", tun_, "up"},
          {"ip", "addr", "add", "203.0.113.80/32", "dev", tun_},
          {"ip", "addr", "add", "203.0.113.53/32", "dev", tun_},
          {"ip", "route", "add", "198.51.100.0/24", "dev", tun_}}) {
      ASSERT_EQ(intranet_->Run(argv), 0) << argv[2] << " " << argv[3];
    }
    const auto www = scratch_ / "www";
    std::filesystem::create_directories(www);
    ASSERT_TRUE(WriteFile(www / "index.html", "intranet page\n"));
    web_ = Spawn(InIntranet({"python3", "-m", "http.server", "8080", "--bind", "203.0.113.80",
                             "--directory", www.string()}),
                 nullptr, Stderr::kDiscard);
    dnsmasq_ = Spawn(InIntranet({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                 "--no-resolv", "--no-hosts", "--bind-interfaces", "--user=root",
                                 "--listen-address=203.0.113.53",
                                 "--pid-file=" + (scratch_ / "dnsmasq.pid").string(),
                                 "--address=/db.corp.test/203.0.113.90"}),
                     nullptr, Stderr::kDiscard);
    ASSERT_GT(web_, 0);
    ASSERT_GT(dnsmasq_, 0);
    // Both servers must listen before a client tries them: wait for the web server's port and
    // for dnsmasq's pid file, which it writes once its sockets are bound.
    ASSERT_TRUE(WaitFor(
        [&] {
          return intranet_->Run({"bash", "-c", "exec 3<>/dev/tcp/203.0.113.80/8080"}) == 0;
        },
        60000, 50));
    ASSERT_TRUE(
        WaitFor([&] { return std::filesystem::exists(scratch_ / "dnsmasq.pid"); }, 60000, 20));
  }

  // ping, curl and dig reach the intranet through utun; other addresses stay on en0.
  void ExpectIntranetThrough(const std::string& utun) {
    EXPECT_EQ(RouteDevice("203.0.113.80"), utun);
    EXPECT_EQ(RouteDevice("203.0.113.53"), utun);
    EXPECT_EQ(RouteDevice("198.18.0.1"), "en0");
    EXPECT_EQ(RouteDevice("192.0.2.1"), "en0");
    EXPECT_EQ(hvtest::Run({"ping", "-c", "1", "-W", "3", "203.0.113.80"}), 0);
    std::string page;
    EXPECT_EQ(hvtest::Run({"curl", "-sS", "--max-time", "5", "http://203.0.113.80:8080/"}, &page),
              0);
    EXPECT_EQ(page, "intranet page\n");
    // The system's resolver now asks the tunnel's DNS server too (after the system's own, which
    // does not answer here).
    std::string answer;
    hvtest::Run({"dig", "+short", "+tries=1", "+time=1", "db.corp.test", "A"}, &answer);
    EXPECT_TRUE(answer.size() >= 13 &&
                answer.compare(answer.size() - 13, 13, "203.0.113.90\n") == 0)
        << answer << ReadFile("/etc/resolv.conf");
    EXPECT_FALSE(TaggedRouteSet().empty());
  }

  std::vector<std::string> InIntranet(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + std::to_string(getpid()) + "/task/" +
                                              intranet_->Pid() + "/ns/net"});
    return argv;
  }

  const std::string tun_ = "hvgw" + std::to_string(getpid() % 100000);
  std::unique_ptr<PeerNamespace> gateway_ns_;
  std::unique_ptr<PeerNamespace> intranet_;
  HVTestGateway gateway_;
  pid_t web_ = -1;
  pid_t dnsmasq_ = -1;
};

}  // namespace hvtest
