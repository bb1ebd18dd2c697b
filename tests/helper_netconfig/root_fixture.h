#pragma once
// Namespaces for the Linux store's root tests: this thread in its own network and mount
// namespaces with a veth "en0" (192.0.2.2/24, 2001:db8::2/64) to a router namespace
// (192.0.2.1, 2001:db8::1), a tun "utun1" (203.0.113.2/32, 2001:db8:1::2/128), the tunnel's DNS
// server 198.51.100.53 answered on this host by a small responder, and a plain file over
// /etc/resolv.conf; the Linux store installed with a scratch folder, in resolver-file mode.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/netconfig/hvx_linux_store.h"
#include "helper/netconfig/hvx_utun_shell.h"
#include "platform/dispatch/hv_dispatch.h"
#include "platform/dispatch/hv_event_main_queue.h"
#include "platform/netlink/hv_netlink.h"
#include "tests/support/hv_test_netns.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {

inline const std::string kSystemResolv =
    "# the system's resolver\nsearch example.test\nnameserver 192.0.2.1\noptions timeout:1 "
    "attempts:1\n";

// The environment variable that makes the test binary act as a publishing helper (see
// helper_child.cpp); its value is the store folder.
inline constexpr const char* kHelperChildVariable = "HVX_NETCONFIG_CHILD";

inline nlohmann::json IpJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-j"});
  const std::string out = RunOutput(args);
  return out.empty() ? nlohmann::json::array() : nlohmann::json::parse(out);
}

// Our routes as "dst dev [via gateway]"; family 4, 6 or 0 for both.
inline std::set<std::string> TaggedRouteSet(int family = 0) {
  std::set<std::string> out;
  const std::string tag = std::to_string(kHVRouteProtocol);
  for (const char* f : {"-4", "-6"}) {
    if ((family == 4 && f[1] == '6') || (family == 6 && f[1] == '4')) continue;
    for (const auto& r : IpJson({f, "route", "show", "proto", tag})) {
      std::string line = r["dst"].get<std::string>() + " " + r["dev"].get<std::string>();
      if (r.contains("gateway")) line += " via " + r["gateway"].get<std::string>();
      out.insert(line);
    }
  }
  return out;
}

// This namespace's en0 (192.0.2.2/24, 2001:db8::2/64), a veth whose far end r0 goes to the
// router's namespace; "" on success, else the command that failed.
inline std::string AddEn0ToRouter(const PeerNamespace& router) {
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "en0", "type", "veth", "peer", "name", "r0"},
      {"ip", "link", "set", "r0", "netns", router.Pid()},
      {"ip", "link", "set", "en0", "up"},
      {"ip", "addr", "add", "192.0.2.2/24", "dev", "en0"},
      {"ip", "-6", "addr", "add", "2001:db8::2/64", "dev", "en0", "nodad"},
  };
  for (const auto& argv : steps) {
    if (Run(argv) != 0) return argv[2] + " " + argv[3];
  }
  return "";
}

inline HVJSON TunnelOptions(const std::vector<std::string>& includes4) {
  return {{"dns", {"198.51.100.53"}},
          {"dns_global_enable", "1"},
          {"ipv4", "203.0.113.2"},
          {"ipv6", "2001:db8:1::2"},
          {"vpn_host", "gw.example"},
          {"route_includes4", includes4},
          {"route_excludes4", {"198.51.100.128/25"}},
          {"route_includes6", {"2001:db8:100::/48"}},
          {"route_excludes6", {"2001:db8:200::/56"}}};
}

inline const std::vector<std::string> kIncludes4 = {"198.51.100.0/24",
                                                    "203.0.113.0/255.255.255.128"};

// Publishes the tunnel on utun1 through the installed store; the DNS record.
inline HVJSON PublishTunnel(const std::vector<std::string>& includes4 = kIncludes4) {
  return HVXUTUNShell::buildVPNOptionsIpv4Ipv6Underlying("utun1", TunnelOptions(includes4),
                                                         "203.0.113.2", "2001:db8:1::2",
                                                         HVXUTUNShell::getUnderlying());
}

class LinuxStoreRoot : public testing::Test {
 protected:
  struct HelperChild {
    pid_t pid = -1;
    pid_t keeper = -1;
    int in = -1;
    int out = -1;
  };

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, a tun device and a mount";
    HV_ASSERT_PROGRAMS("ip", "python3", "getent", "dig", "nsenter");
    char tmpl[] = "/tmp/hvx-netconfig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    ASSERT_EQ(ns_.Enter(CLONE_NEWNET | CLONE_NEWNS), "");
    router_ = std::make_unique<PeerNamespace>();
    ASSERT_TRUE(router_->ok());
    ASSERT_EQ(AddEn0ToRouter(*router_), "");
    const std::vector<std::vector<std::string>> here = {
        {"ip", "tuntap", "add", "dev", "utun1", "mode", "tun"},
        {"ip", "link", "set", "utun1", "up"},
        {"ip", "addr", "add", "203.0.113.2/32", "dev", "utun1"},
        {"ip", "-6", "addr", "add", "2001:db8:1::2/128", "dev", "utun1", "nodad"},
        {"ip", "addr", "add", "198.51.100.53/32", "dev", "lo"},
    };
    for (const auto& argv : here) ASSERT_EQ(hvtest::Run(argv), 0) << argv[2] << " " << argv[3];
    const std::vector<std::vector<std::string>> router = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "set", "r0", "up"},
        {"ip", "addr", "add", "192.0.2.1/24", "dev", "r0"},
        {"ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "r0", "nodad"},
    };
    for (const auto& argv : router) ASSERT_EQ(router_->Run(argv), 0) << argv[2] << " " << argv[3];
    ASSERT_EQ(hvtest::Run({"ip", "route", "add", "default", "via", "192.0.2.1", "dev", "en0"}), 0);
    ASSERT_EQ(
        hvtest::Run({"ip", "-6", "route", "add", "default", "via", "2001:db8::1", "dev", "en0"}),
        0);
    ASSERT_EQ(MountResolvConf(scratch_ / "etc", kSystemResolv), "");

    int out = -1;
    responder_ =
        Spawn({"python3", std::string(HV_SOURCE_DIR) + "/tests/helper_netconfig/dns_responder.py",
               "198.51.100.53", "intranet.example=203.0.113.80"},
              &out, Stderr::kInherit, &responder_in_);
    ASSERT_GT(responder_, 0);
    ASSERT_EQ(ReadLine(out, 10000), "ready");
    close(out);

    queue_ = std::make_shared<HVEventMainQueue>();
    HVDispatch::setMain(queue_);
    options_.folder = (scratch_ / "run").string();
    options_.dns_mode = HVXLinuxStoreOptions::DNSMode::kResolvConf;
    Install();
  }

  void TearDown() override {
    HVXStoreBackend::setShared(nullptr);
    store_.reset();
    HVDispatch::setMain(nullptr);
    queue_.reset();
    if (responder_in_ >= 0) close(responder_in_);
    if (responder_ > 0) Stop(responder_);
    router_.reset();
    ns_.Leave();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  void Install() {
    HVXStoreBackend::setShared(nullptr);
    store_ = std::make_shared<HVXLinuxStore>(options_);
    HVXStoreBackend::setShared(store_);
  }

  HVJSON Publish(const std::vector<std::string>& includes4 = kIncludes4) {
    return PublishTunnel(includes4);
  }

  static std::set<std::string> TaggedRoutes(int family = 0) { return TaggedRouteSet(family); }

  // A recording stand-in for resolvectl, written for dash with builtins only (it runs with no
  // environment); it keeps per-link settings in files and lists them as resolvectl does.
  void UseFakeResolvectl() {
    const auto dir = scratch_ / "resolved";
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    const std::string script =
        "#!/bin/sh\n"
        "d=" +
        d +
        "\n"
        "echo \"$*\" >> \"$d/calls\"\n"
        "[ \"$1\" = \"--no-pager\" ] && shift\n"
        "case \"$1\" in\n"
        "  dns|domain)\n"
        "    kind=$1\n"
        "    if [ $# -eq 1 ]; then\n"
        "      if [ \"$kind\" = dns ]; then echo 'Global: 192.0.2.53'; echo 'Link 2 (en0): "
        "192.0.2.1'; fi\n"
        "      for f in \"$d\"/$kind.*; do\n"
        "        [ -f \"$f\" ] || continue\n"
        "        line=\n"
        "        read -r line < \"$f\"\n"
        "        echo \"Link 9 (${f##*/$kind.}): $line\"\n"
        "      done\n"
        "    else\n"
        "      link=$2; shift 2\n"
        "      echo \"$*\" > \"$d/$kind.$link\"\n"
        "    fi;;\n"
        "  revert) : > \"$d/dns.$2\"; : > \"$d/domain.$2\";;\n"
        "esac\n"
        "exit 0\n";
    const auto path = dir / "resolvectl";
    ASSERT_TRUE(WriteFile(path, script));
    chmod(path.c_str(), 0755);
    options_.dns_mode = HVXLinuxStoreOptions::DNSMode::kResolved;
    options_.resolvectl = path.string();
    Install();
  }

  // The fake's calls that change something, without the "--no-pager" in front.
  std::vector<std::string> ResolvectlChanges() const {
    std::vector<std::string> out;
    std::istringstream lines(ReadFile(scratch_ / "resolved" / "calls"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("--no-pager ", 0) == 0) line = line.substr(11);
      if (line != "dns" && line != "domain") out.push_back(line);
    }
    return out;
  }

  // Starts this test binary as a helper that starts a keeper, publishes the tunnel and waits.
  HelperChild StartHelperChild() {
    HelperChild child;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    setenv(kHelperChildVariable, options_.folder.c_str(), 1);
    child.pid = Spawn({exe}, &child.out, Stderr::kInherit, &child.in);
    unsetenv(kHelperChildVariable);
    if (child.pid <= 0) return child;
    const std::string line = ReadLine(child.out, 10000);
    if (line.rfind("published ", 0) == 0) child.keeper = std::stoi(line.substr(10));
    return child;
  }

  // Ends the helper: "kill" (-9), "term" (SIGTERM) or "done" (it tells its keeper and exits).
  static void EndHelperChild(HelperChild& child, const std::string& how) {
    if (how == "kill") kill(child.pid, SIGKILL);
    if (how == "term") kill(child.pid, SIGTERM);
    if (how == "done") {
      const std::string done = "done\n";
      EXPECT_EQ(write(child.in, done.data(), done.size()), ssize_t(done.size()));
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    close(child.in);
    close(child.out);
  }

  // Gone, or ended and waiting for a parent that does not reap it.
  static bool KeeperGone(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
  }

  // One line from fd within timeout_ms ("" when none came).
  static std::string ReadLine(int fd, int timeout_ms) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 50) != 1) continue;
      char c = 0;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  ThreadNamespaces ns_;
  std::unique_ptr<PeerNamespace> router_;
  std::filesystem::path scratch_;
  pid_t responder_ = -1;
  int responder_in_ = -1;  // closing it ends the responder, even when the test dies
  std::shared_ptr<HVEventMainQueue> queue_;
  HVXLinuxStoreOptions options_;
  std::shared_ptr<HVXLinuxStore> store_;
};

}  // namespace hvtest
