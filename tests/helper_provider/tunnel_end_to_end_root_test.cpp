// The whole tunnel with the kernel as judge: the driver (the real core with a session) and
// halvlink in the client's namespace behind en0; the test gateway in a second namespace on the
// far end of en0, its TUN device moved into a third that stands for the intranet (a web server
// and a DNS server). ping, curl and dig reach the intranet through utunN; other addresses stay
// on en0; after the tunnel's end nothing of it is left.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/gateway/hv_test_gateway.h"
#include "tests/helper_provider/driver_fixture.h"

namespace {

using hvtest::IpJson;

// The gateway's handshake answer: the tunnel address, the intranet's DNS server, one route.
const char kTunnelScript[] =
    R"({"replies": {"0x01000002": {"result": 0, "tlv": [
        {"str": "198.51.100.10"}, {"list": [{"str": "203.0.113.53"}]}, {"list": []},
        {"u32": 1}, {"str": "203.0.113.0"}, {"str": "255.255.255.0"}, {"u32": 0}, {"u32": 0},
        {"str": ""}, {"str": ""}, {"str": ""}]}}})";
// The intranet is the session's one address resource: it is what the tunnel routes.
const char kUserdata[] =
    R"({"service": [{"id": 1, "access": 1, "orig_servername": "", "orig_serverip": "203.0.113.0/24"}]})";

// The device of the route to an address, as the kernel chooses it.
std::string RouteDevice(const std::string& address) {
  const auto routes = IpJson({"route", "get", address});
  return routes.empty() ? "" : routes[0].value("dev", "");
}

bool HasLink(const std::string& name) {
  for (const auto& l : IpJson({"link", "show"})) {
    if (l.value("ifname", "") == name) return true;
  }
  return false;
}

class TunnelEndToEndRoot : public hvtest::DriverRootTest,
                           public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DriverRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"dnsmasq", "ping", "curl", "dig", "nsenter", "socat", "sha256sum"}) {
      if (!hvtest::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    gateway_ns_ = std::make_unique<hvtest::PeerNamespace>();
    intranet_ = std::make_unique<hvtest::PeerNamespace>();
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
    if (HasFatalFailure()) return;
    StartDriver("192.0.2.1", std::to_string(gateway_.Port()), {"--userdata", kUserdata});
  }
  void TearDown() override {
    // The driver (and so halvlink) ends first; the gateway and the intranet after it.
    driver_.reset();
    for (pid_t pid : {web_, dnsmasq_}) hvtest::Stop(pid);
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
    gateway_.SetScript(kTunnelScript);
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
    ASSERT_TRUE(hvtest::WriteFile(www / "index.html", "intranet page\n"));
    web_ = hvtest::Spawn(InIntranet({"python3", "-m", "http.server", "8080", "--bind",
                                     "203.0.113.80", "--directory", www.string()}),
                         nullptr, hvtest::Stderr::kDiscard);
    dnsmasq_ = hvtest::Spawn(InIntranet({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                         "--no-resolv", "--no-hosts", "--bind-interfaces",
                                         "--user=root", "--listen-address=203.0.113.53",
                                         "--pid-file=" + (scratch_ / "dnsmasq.pid").string(),
                                         "--address=/db.corp.test/203.0.113.90"}),
                             nullptr, hvtest::Stderr::kDiscard);
    ASSERT_GT(web_, 0);
    ASSERT_GT(dnsmasq_, 0);
    // Both servers must listen before a client tries them: wait for the web server's port and
    // for dnsmasq's pid file, which it writes once its sockets are bound.
    ASSERT_TRUE(hvtest::WaitFor(
        [&] { return intranet_->Run({"bash", "-c", "exec 3<>/dev/tcp/203.0.113.80/8080"}) == 0; },
        60000, 50));
    ASSERT_TRUE(hvtest::WaitFor(
        [&] { return std::filesystem::exists(scratch_ / "dnsmasq.pid"); }, 60000, 20));
  }

  // A 50 MB file of random bytes from the client to the intranet's web host and another back,
  // each compared by its sha256 where it lands: a lost, doubled or reordered byte shows.
  void MoveFilesEachWay() {
    const std::string up = (scratch_ / "up.bin").string();
    const std::string down = (scratch_ / "down.bin").string();
    for (const std::string& path : {up, down}) {
      ASSERT_EQ(
          hvtest::Run({"dd", "if=/dev/urandom", "of=" + path, "bs=1M", "count=50", "status=none"}),
          0);
    }
    // The far ends wait for one connection each; the near ends try until they listen. A stalled
    // transfer ends after 30 s without a byte and fails below instead of hanging the test.
    const pid_t sink = hvtest::Spawn(
        InIntranet({"socat", "-T", "30", "-u", "TCP-LISTEN:9000,bind=203.0.113.80,reuseaddr",
                    "CREATE:" + up + ".got"}),
        nullptr, hvtest::Stderr::kDiscard);
    const pid_t source = hvtest::Spawn(InIntranet({"socat", "-T", "30", "-u", "FILE:" + down,
                                                   "TCP-LISTEN:9001,bind=203.0.113.80,reuseaddr"}),
                                       nullptr, hvtest::Stderr::kDiscard);
    ASSERT_GT(sink, 0);
    ASSERT_GT(source, 0);
    const std::string retry = ",retry=400,interval=0.05";
    EXPECT_EQ(
        hvtest::Run({"socat", "-T", "30", "-u", "FILE:" + up, "TCP:203.0.113.80:9000" + retry}), 0);
    EXPECT_EQ(hvtest::Run({"socat", "-T", "30", "-u", "TCP:203.0.113.80:9001" + retry,
                           "CREATE:" + down + ".got"}),
              0);
    // The sink has its file whole once it ended.
    int status = 0;
    EXPECT_TRUE(
        hvtest::WaitFor([&] { return waitpid(sink, &status, WNOHANG) == sink; }, 60000, 20));
    hvtest::Stop(source);
    const auto sum = [](const std::string& path) {
      std::string out;
      hvtest::Run({"sha256sum", path}, &out);
      return out.substr(0, 64);
    };
    EXPECT_EQ(sum(up + ".got"), sum(up)) << "upload";
    EXPECT_EQ(sum(down + ".got"), sum(down)) << "download";
  }

  std::vector<std::string> InIntranet(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + std::to_string(getpid()) + "/task/" +
                                              intranet_->Pid() + "/ns/net"});
    return argv;
  }

  const std::string tun_ = "hvgw" + std::to_string(getpid() % 100000);
  std::unique_ptr<hvtest::PeerNamespace> gateway_ns_;
  std::unique_ptr<hvtest::PeerNamespace> intranet_;
  HVTestGateway gateway_;
  pid_t web_ = -1;
  pid_t dnsmasq_ = -1;
};

TEST_P(TunnelEndToEndRoot, ReachesTheIntranetAndLeavesNothingBehind) {
  ASSERT_TRUE(driver_->WriteLine("start"));
  const HVJSON up = hv_json_get_obj(Event("message", 20000), "message");
  ASSERT_EQ(hv_json_get_str(up, "utun_cmd"), "utun_start") << hv_json_dump(up);
  EXPECT_EQ(hv_json_get_str(up, "utun_errcode"), "0");
  EXPECT_EQ(hv_json_get_str(up, "utun_ipv4"), "198.51.100.10");
  EXPECT_EQ(hv_json_get_str(up, "underlying_gateway"), "192.0.2.1");
  const std::string utun = hv_json_get_str(up, "ifname");
  ASSERT_EQ(utun.rfind("utun", 0), 0u) << hv_json_dump(up);

  // The intranet through the tunnel, everything else on en0.
  EXPECT_EQ(RouteDevice("203.0.113.80"), utun);
  EXPECT_EQ(RouteDevice("203.0.113.53"), utun);
  EXPECT_EQ(RouteDevice("198.18.0.1"), "en0");
  EXPECT_EQ(RouteDevice("192.0.2.1"), "en0");
  EXPECT_EQ(hvtest::Run({"ping", "-c", "1", "-W", "3", "203.0.113.80"}), 0);
  std::string page;
  EXPECT_EQ(hvtest::Run({"curl", "-sS", "--max-time", "5", "http://203.0.113.80:8080/"}, &page), 0);
  EXPECT_EQ(page, "intranet page\n");
  // The system's resolver now asks the tunnel's DNS server too (after the system's own, which
  // does not answer here).
  std::string answer;
  hvtest::Run({"dig", "+short", "+tries=1", "+time=1", "db.corp.test", "A"}, &answer);
  EXPECT_TRUE(answer.size() >= 13 && answer.compare(answer.size() - 13, 13, "203.0.113.90\n") == 0)
      << answer << hvtest::ReadFile("/etc/resolv.conf");
  EXPECT_FALSE(hvtest::TaggedRouteSet().empty());
  MoveFilesEachWay();

  const std::string end = GetParam();
  if (end == "utun_stop") {
    EXPECT_EQ(Reply(R"({"utun_cmd": "utun_stop"})"),
              R"({"utun_cmd": "utun_stop", "utun_errcode": "0", "utun_errmsg": ""})");
    EXPECT_EQ(Event("helper_exit")["status"], 0);
  } else {
    ASSERT_TRUE(driver_->WriteLine("kill"));
    EXPECT_EQ(Event("helper_exit")["status"], -1);
    EXPECT_TRUE(syslog_.WaitFor("[keeper]the helper ended without its teardown"));
  }
  EXPECT_TRUE(Event("closed").is_object());
  // The keeper of a killed helper works on after its end: wait for it, bounded.
  EXPECT_TRUE(hvtest::WaitFor(
      [&] {
        return !HasLink(utun) && hvtest::TaggedRouteSet().empty() &&
               hvtest::ReadFile("/etc/resolv.conf") == kResolv;
      },
      10000, 50))
      << hvtest::ReadFile("/etc/resolv.conf");
  EXPECT_EQ(RouteDevice("203.0.113.80"), "en0");
}

INSTANTIATE_TEST_SUITE_P(Ends, TunnelEndToEndRoot, ::testing::Values("utun_stop", "kill"));

}  // namespace
