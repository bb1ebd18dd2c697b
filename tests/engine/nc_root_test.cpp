// The full tunnel with the kernel as judge: the core runs in a fresh network namespace where a
// small test-side relay puts its "PTUN" stream on a TUN device; the test gateway puts the
// tunnel's packets on a TUN device in a second namespace that stands for the intranet (a web
// server and a DNS server); a third namespace behind a veth holds the public resolver. ping,
// curl and dig cross the tunnel, and tcpdump checks every checksum of what the core wrote.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/dock/hv_tap_dock.h"
#include "core/engine/hv_core_entry.h"
#include "core/engine/session/hv_session.h"
#include "core/engine/tunnel/hv_tap_udp_gateway.h"
#include "core/security/hv_ssl_context.h"
#include "tests/engine/core_fixture.h"
#include "tests/engine/nc_test_util.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/support/hv_test_netns.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {
namespace {

// The handshake answer: tunnel address 198.51.100.7, the intranet's DNS server, one route.
const char kTunnelTlv[] =
    R"([{"str": "198.51.100.7"}, {"list": [{"str": "203.0.113.53"}]}, {"list": []},
        {"u32": 1}, {"str": "203.0.113.0"}, {"str": "255.255.255.0"}, {"u32": 0}, {"u32": 0},
        {"str": ""}, {"str": ""}, {"str": ""}])";

// Lines a child prints, read as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line that starts with prefix (what follows it goes to *rest); false after
  // timeout_ms or at the end of the output.
  bool Next(const std::string& prefix, std::string* rest = nullptr, int timeout_ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        if (rest != nullptr) *rest = line.substr(prefix.size());
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

class NCTunnelRoot : public CoreThread {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN devices";
    HV_ASSERT_PROGRAMS("dnsmasq", "ping", "curl", "dig", "tcpdump", "nsenter", "ip");
    const std::string entered = ns_.Enter(CLONE_NEWNET);
    ASSERT_EQ(entered, "");
    intranet_ = std::make_unique<PeerNamespace>();
    public_ = std::make_unique<PeerNamespace>();
    ASSERT_TRUE(intranet_->ok() && public_->ok());
    char templ[] = "/tmp/hv_nc_root_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    SetUpIntranet();
    SetUpPublicResolver();
    hv_ssl_init();
    CoreThread::SetUp();
    SetUpSession();
    SetUpClient();
  }
  void TearDown() override {
    for (pid_t pid : {relay_, dnsmasq_pub_, dnsmasq_intra_, web_}) Stop(pid);
    if (relay_out_ >= 0) close(relay_out_);
    if (HVSession* session = g_hv_session) {
      session->SetUid(0);
      session->NC().IFDown(true);
      session->PolicyHosts().Clear();
    }
    if (port_ != 0) CoreThread::TearDown();
    gateway_.reset();
    hv_ssl_fingerprint_put("", 0, nullptr, nullptr);
    intranet_.reset();
    public_.reset();
    ns_.Leave();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The gateway's TUN device becomes the intranet's link: its web and DNS servers live on it.
  void SetUpIntranet() {
    gateway_ = std::make_unique<HVTestGateway>();
    gateway_->SetExtraArgs({"--nc-tun", "hvgw0"});
    ASSERT_TRUE(gateway_->Start()) << gateway_->Error();
    gateway_->SetScript(std::string(R"({"replies": {"0x01000002": {"result": 0, "tlv": )") +
                        kTunnelTlv + "}}}");
    ASSERT_EQ(hvtest::Run({"ip", "link", "set", "hvgw0", "netns", intranet_->Pid()}), 0);
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          {"ip", "link", "set", "hvgw0", "up"},
          {"ip", "addr", "add", "203.0.113.80/32", "dev", "hvgw0"},
          {"ip", "addr", "add", "203.0.113.53/32", "dev", "hvgw0"},
          {"ip", "route", "add", "198.51.100.0/24", "dev", "hvgw0"}}) {
      ASSERT_EQ(intranet_->Run(cmd), 0);
    }
    const std::string web_root = dir_ + "/www";
    std::filesystem::create_directories(web_root);
    ASSERT_TRUE(WriteFile(web_root + "/index.html", "intranet page\n"));
    web_ = Spawn(InNs(*intranet_, {"python3", "-m", "http.server", "8080", "--bind", "203.0.113.80",
                                   "--directory", web_root}),
                 nullptr, Stderr::kDiscard);
    dnsmasq_intra_ =
        Spawn(InNs(*intranet_, Dnsmasq("203.0.113.53", "db.corp.test", "203.0.113.90", "intra")),
              nullptr, Stderr::kDiscard);
    ASSERT_GT(web_, 0);
    ASSERT_GT(dnsmasq_intra_, 0);
  }

  void SetUpPublicResolver() {
    ASSERT_EQ(
        hvtest::Run({"ip", "link", "add", "hvpub0", "type", "veth", "peer", "name", "hvpub1"}), 0);
    ASSERT_EQ(hvtest::Run({"ip", "link", "set", "hvpub1", "netns", public_->Pid()}), 0);
    ASSERT_EQ(hvtest::Run({"ip", "addr", "add", "192.0.2.1/24", "dev", "hvpub0"}), 0);
    ASSERT_EQ(hvtest::Run({"ip", "link", "set", "hvpub0", "up"}), 0);
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
          {"ip", "addr", "add", "192.0.2.53/24", "dev", "hvpub1"},
          {"ip", "link", "set", "hvpub1", "up"}}) {
      ASSERT_EQ(public_->Run(cmd), 0);
    }
    dnsmasq_pub_ =
        Spawn(InNs(*public_, Dnsmasq("192.0.2.53", "www.ext.example.test", "192.0.2.80", "pub")),
              nullptr, Stderr::kDiscard);
    ASSERT_GT(dnsmasq_pub_, 0);
  }

  void SetUpSession() {
    const std::string fingerprint =
        HVTestGateway::OpensslFingerprint(gateway_->CertPath("server.pem"));
    ASSERT_NE(hv_ssl_fingerprint_put("127.0.0.1", gateway_->Port(), fingerprint.c_str(), "sha1"),
              nullptr);
    HVSession* session = g_hv_session;
    ASSERT_NE(session, nullptr);
    OnlineTunnelSession(session, gateway_->Port(), "203.0.113.0", "203.0.113.255");
    session->PolicyHosts().Edit([](HVPolicyHostList& d) {
      d.active = 1;
      d.AddInternalHost("web.corp.test", "203.0.113.80");
      d.AddInternalHost("*.corp.test", nullptr);
      d.Sort();
    });
    session->SetResolvers({"192.0.2.53"});
    // The helper's report that the tunnel is up names the tunnel's DNS server and asks for
    // split DNS; the policy's public server becomes the DNS gateway's resolver.
    char reply[256] = "";
    HVExeCmd("session_set_ncdata",
             R"({"utun_ipv4": "198.51.100.7", "dns": ["203.0.113.53"], "dns_gateway": 1})", reply,
             sizeof(reply));
    std::vector<std::string> resolvers;
    OnCore([&] {
      if (auto* dns = Handler<HVTapUDPGateway>(HVDockSlot::kUDPGateway)) {
        for (const HV_DNS_RESOLVER& r : dns->Resolvers()) resolvers.emplace_back(r.text);
      }
    });
    ASSERT_EQ(resolvers, (std::vector<std::string>{"192.0.2.53", "127.0.0.72"})) << reply;
  }

  // The helper's side: the relay's TUN device carries the tunnel's routes.
  void SetUpClient() {
    // Answers of the public resolver come in through the tunnel from an address routed outside.
    ASSERT_TRUE(WriteFile("/proc/sys/net/ipv4/conf/all/rp_filter", "0\n"));
    ASSERT_TRUE(WriteFile("/proc/sys/net/ipv4/conf/default/rp_filter", "0\n"));
    relay_ =
        Spawn({"python3", std::string(HV_SOURCE_DIR) + "/tests/engine/clients/ptun_tun_relay.py",
               std::to_string(port_), "hvc0", R"({"utun_ip": "198.51.100.7"})"},
              &relay_out_, Stderr::kInherit);
    ASSERT_GT(relay_, 0);
    LineReader lines(relay_out_);
    std::string answer;
    ASSERT_TRUE(lines.Next("ANSWER ", &answer));
    ASSERT_NE(answer.find("\"errcode\": \"0\""), std::string::npos) << answer;
    ASSERT_TRUE(lines.Next("READY"));
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"ip", "addr", "add", "198.51.100.7/32", "dev", "hvc0"},
          {"ip", "link", "set", "hvc0", "up"},
          {"ip", "route", "add", "203.0.113.0/24", "dev", "hvc0", "src", "198.51.100.7"},
          {"ip", "route", "add", "198.51.100.200/32", "dev", "hvc0", "src", "198.51.100.7"}}) {
      ASSERT_EQ(hvtest::Run(cmd), 0);
    }
  }

  static std::vector<std::string> InNs(const PeerNamespace& ns, std::vector<std::string> argv) {
    const std::string path = "/proc/" + std::to_string(getpid()) + "/task/" + ns.Pid() + "/ns/net";
    argv.insert(argv.begin(), {"nsenter", "--net=" + path});
    return argv;
  }
  std::vector<std::string> Dnsmasq(const char* listen, const char* name, const char* address,
                                   const char* tag) const {
    return {"dnsmasq",
            "--keep-in-foreground",
            "--conf-file=/dev/null",
            "--no-resolv",
            "--no-hosts",
            "--bind-interfaces",
            "--user=root",
            "--listen-address=" + std::string(listen),
            "--pid-file=" + dir_ + "/" + tag + ".pid",
            "--address=/" + std::string(name) + "/" + address};
  }
  // dig's answer lines and header flags for name at server.
  static std::string Dig(const char* server, const char* name) {
    std::string out;
    hvtest::Run({"dig", "+tries=1", "+time=3", std::string("@") + server, name, "A"}, &out);
    return out;
  }

  ThreadNamespaces ns_;
  std::unique_ptr<PeerNamespace> intranet_;
  std::unique_ptr<PeerNamespace> public_;
  std::unique_ptr<HVTestGateway> gateway_;
  std::string dir_;
  pid_t relay_ = -1;
  int relay_out_ = -1;
  pid_t web_ = -1;
  pid_t dnsmasq_intra_ = -1;
  pid_t dnsmasq_pub_ = -1;
};

TEST_F(NCTunnelRoot, PingCurlAndDigCrossTheTunnelWithValidChecksums) {
  const std::string pcap = dir_ + "/hvc0.pcap";
  int cap_err = -1;
  const pid_t capture =
      Spawn({"tcpdump", "-i", "hvc0", "-n", "-U", "--immediate-mode", "-Z", "root", "-w", pcap},
            &cap_err, Stderr::kMerge);
  ASSERT_GT(capture, 0);
  ASSERT_TRUE(LineReader(cap_err).Next("tcpdump: listening"));

  std::string out;
  EXPECT_EQ(hvtest::Run({"ping", "-c", "2", "-W", "3", "203.0.113.80"}, &out), 0) << out;
  // The web server may still be starting: curl retries refused connections for a while.
  EXPECT_EQ(hvtest::Run({"curl", "-sS", "--retry", "20", "--retry-connrefused", "--retry-delay",
                         "1", "--max-time", "30", "http://203.0.113.80:8080/index.html"},
                        &out),
            0);
  EXPECT_EQ(out, "intranet page\n");

  // A policy host is answered by the core itself, marked authoritative.
  const std::string local = Dig("203.0.113.53", "web.corp.test");
  EXPECT_NE(local.find("flags: qr aa"), std::string::npos) << local;
  EXPECT_NE(local.find("203.0.113.80"), std::string::npos) << local;
  // An intranet name goes through the tunnel; its answer is marked authoritative on the way.
  const std::string intra = Dig("203.0.113.53", "db.corp.test");
  EXPECT_NE(intra.find(" aa"), std::string::npos) << intra;
  EXPECT_NE(intra.find("203.0.113.90"), std::string::npos) << intra;
  // Any other name is resolved by the public resolver outside and injected into the tunnel.
  const std::string ext = Dig("203.0.113.53", "www.ext.example.test");
  EXPECT_NE(ext.find("192.0.2.80"), std::string::npos) << ext;

  std::string dump;
  auto read_capture = [&] {
    dump = RunProcess({"tcpdump", "-r", pcap, "-n", "-vv"}, {}, Stderr::kDiscard).out;
    return dump.find("192.0.2.80") != std::string::npos;
  };
  EXPECT_TRUE(WaitFor(read_capture, 5000, 50)) << "the capture holds the last answer";
  Stop(capture);
  close(cap_err);
  read_capture();
  // tcpdump marks a wrong checksum "bad ... cksum"; a DNS cookie's hex may spell "bad" too.
  EXPECT_FALSE(std::regex_search(dump, std::regex("bad( [a-z]+)? cksum"))) << dump;
  EXPECT_EQ(dump.find("incorrect"), std::string::npos) << dump;
  EXPECT_NE(dump.find("203.0.113.80.8080 > 198.51.100.7"), std::string::npos) << "dump: " << dump;
  EXPECT_NE(dump.find("203.0.113.53.53 > 198.51.100.7"), std::string::npos) << dump;
  EXPECT_NE(dump.find("ICMP echo reply"), std::string::npos) << dump;
}

TEST_F(NCTunnelRoot, ASynOutsideTheTablesIsResetAndConnectFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, "198.51.100.200", &sa.sin_addr);
  const int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  const int err = errno;
  close(fd);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECONNREFUSED);
  EXPECT_LT(ms, 2000);
  for (const HVJSON& r : gateway_->Records("nc_up")) {
    EXPECT_EQ(hv_json_get_str(r, "hex").find("c63364c8"), std::string::npos)
        << "nothing for 198.51.100.200 reaches the gateway";
  }
}

TEST_F(NCTunnelRoot, ALocalDnsRequestIsAnsweredInsideTheTunnel) {
  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(5300);
  inet_pton(AF_INET, "198.51.100.7", &me.sin_addr);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
  // A local client asks 192.0.2.53 on behalf of the querier 198.51.100.7:5300.
  const std::string query = std::string("\x12\x34\x01\x00\x00\x01\0\0\0\0\0\0", 12) +
                            std::string(
                                "\x03www\x03"
                                "ext\x07"
                                "example\x04test\0",
                                22) +
                            std::string("\0\x01\0\x01", 4);
  std::string hex;
  for (unsigned char c : query) {
    char two[3];
    snprintf(two, sizeof(two), "%02x", c);
    hex += two;
  }
  const std::string plan = R"({"port": )" + std::to_string(port_) +
                           R"(, "handshake": {"ver": 1}, "listen_ms": 500, "requests": [
      {"version": 4, "src": "198.51.100.7", "sport": 5300, "dst": "192.0.2.53",
       "query_hex": ")" + hex +
                           R"("}]})";
  ProcessResult qdns;
  std::thread client([&] {
    qdns =
        RunProcess({"python3", std::string(HV_SOURCE_DIR) + "/tests/engine/clients/qdns_client.py"},
                   plan, Stderr::kCapture);
  });
  pollfd pfd{udp, POLLIN, 0};
  const int ready = poll(&pfd, 1, 5000);
  client.join();
  ASSERT_EQ(ready, 1) << "the answer comes as a UDP packet through the tunnel";
  char answer[512];
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  const ssize_t n =
      recvfrom(udp, answer, sizeof(answer), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  close(udp);
  ASSERT_GT(n, 12);
  EXPECT_EQ(uint8_t(answer[0]), 0x12);
  EXPECT_EQ(uint8_t(answer[1]), 0x34);
  char text[32];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  EXPECT_STREQ(text, "192.0.2.53");
  EXPECT_EQ(ntohs(from.sin_port), 53);
  EXPECT_EQ(qdns.status, 0) << qdns.err;
  EXPECT_NE(qdns.out.find(R"("received_hex": "")"), std::string::npos)
      << "nothing is written back on the request's connection: " << qdns.out;
}

}  // namespace
}  // namespace hvtest
