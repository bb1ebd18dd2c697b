// The halvlink program's command line: the modes, the run-as-root line, and the program itself
// run as a child (as root in namespaces of its own for the modes that need a core port).
#include <signal.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "helper/provider/hvx_core_port.h"
#include "helper/provider/hvx_helper_entry.h"
#include "tests/helper_provider/account_fixture.h"
#include "tests/helper_provider/driver_fixture.h"
#include "tests/helper_provider/provider_fixture.h"
#include "tests/support/hv_test_other_uid.h"
#include "tests/support/hv_test_process.h"

namespace {

const std::string kUsage = std::string(HVX_USAGE_LINE) + "\n";

HVXHelperArgs Args(std::vector<std::string> words) {
  words.insert(words.begin(), "halvlink");
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  return hvx_helper_args(static_cast<int>(argv.size()), argv.data());
}

TEST(HelperEntryTest, CommandLineChoosesTheMode) {
  struct Case {
    std::vector<std::string> words;
    HVXHelperMode mode;
    int64_t core = 0;
    int64_t peer = 0;
    std::vector<std::string> sudo = {};
  };
  const std::vector<Case> cases = {
      {{}, HVXHelperMode::kUsage},
      {{"restoresysdns"}, HVXHelperMode::kRestore},
      {{"RESTORESYSDNS"}, HVXHelperMode::kUsage},
      {{"setncdns"}, HVXHelperMode::kSetNCDNS},
      {{"sudo"}, HVXHelperMode::kUsage},
      {{"5000"}, HVXHelperMode::kUsage},
      {{"SUDO", "echo", "hi"}, HVXHelperMode::kSudo, 0, 0, {"echo", "hi"}},
      {{"sUdO", "x"}, HVXHelperMode::kSudo, 0, 0, {"x"}},
      {{"5000", "6000", "7000"}, HVXHelperMode::kTunnel, 5000, 6000},
      {{" 5000x", "+6000"}, HVXHelperMode::kTunnel, 5000, 6000},
      {{"0", "5000"}, HVXHelperMode::kTunnel, 0, 5000},
      {{"5000", "x"}, HVXHelperMode::kTunnel, 5000, 0},
      {{"restoresysdns", "x"}, HVXHelperMode::kTunnel, 0, 0},
  };
  for (const Case& c : cases) {
    const HVXHelperArgs args = Args(c.words);
    std::string line;
    for (const auto& w : c.words) line += "[" + w + "]";
    EXPECT_EQ(args.mode, c.mode) << line;
    EXPECT_EQ(args.core_port, c.core) << line;
    EXPECT_EQ(args.peer_port, c.peer) << line;
    EXPECT_EQ(args.words, c.sudo) << line;
  }
}

TEST(HelperEntryTest, SudoCommandLine) {
  const std::string long_word(300, 'x');
  struct Case {
    std::vector<std::string> words;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"echo", "hi"}, "echo hi "},
      {{"printf", "a b"}, "printf 'a b' "},
      {{"printf", "'a b'"}, "printf 'a b' "},
      {{"printf", "\"a b\""}, "printf \"a b\" "},
      {{"echo", "", "x"}, "echo  x "},
      {{long_word}, std::string(255, 'x')},
      {{"echo", long_word, "never"}, "echo " + std::string(250, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(hvx_sudo_command_line(c.words), c.line);
}

// Modes that need no core port and no privilege: the program's own output and status.
TEST(HalvlinkArgvTest, UsageModes) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, kUsage},
      {{"RESTORESYSDNS"}, kUsage},
      {{"sudo"}, kUsage},
      {{"0", "5000"}, kUsage},
      {{"5000", "x"}, kUsage},
      {{"x", "5000"}, kUsage},
      {{"setncdns"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {hvtest::kHalvlink};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const hvtest::ProcessResult r = hvtest::RunProcess(argv, {}, hvtest::Stderr::kCapture);
    EXPECT_EQ(r.status, 0) << argv.size();
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(CorePortTest, OnlyTheCallersOwnOrRootsListenerIsTrusted) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  EXPECT_TRUE(hvx_core_port_trusted(port, geteuid()));
  // A listener of root is trusted by anyone; one of another user only by that user.
  EXPECT_EQ(hvx_core_port_trusted(port, geteuid() + 1000), geteuid() == 0);
  close(listener);
  EXPECT_FALSE(hvx_core_port_trusted(port, geteuid()));  // nobody there any more
  EXPECT_FALSE(hvx_core_port_trusted(0, geteuid()));
  EXPECT_FALSE(hvx_core_port_trusted(70000, geteuid()));
}

// A listener that keeps connections in its queue until their first bytes (TCP_DEFER_ACCEPT):
// the server side of a fresh connection to it has no owner yet, which must never pass for root.
TEST(CorePortTest, AnotherAccountsListenerIsRefusedHoweverItHoldsItsConnections) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  constexpr uid_t kUser = 4242;  // a caller that is neither root nor the listener's owner
  for (const bool defer : {true, false}) {
    SCOPED_TRACE(defer ? "deferred accept" : "plain listener");
    hvtest::OtherUidListener listener(defer);
    ASSERT_NE(listener.Port(), 0);
    EXPECT_FALSE(hvx_core_port_trusted(listener.Port(), kUser));
    EXPECT_TRUE(hvx_core_port_trusted(listener.Port(), hvtest::kOtherUid));
  }
  hvtest::OtherUidListener own(true, kUser, kUser);
  ASSERT_NE(own.Port(), 0);
  EXPECT_TRUE(hvx_core_port_trusted(own.Port(), kUser));
}

// A listener of root at 127.0.0.1:port (0: any), sharing a port that connections still use.
int RootLoopbackListener(uint16_t port, uint16_t* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_storage ss;
  socklen_t len = hvtest::LoopbackAddress(false, port, &ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

int ConnectToLoopbackPort(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss;
  const socklen_t len = hvtest::LoopbackAddress(false, port, &ss);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection is judged by the server that holds it, or, while it waits in a queue, by the
// listener it waits at: never by whoever listens at that port later.
TEST(CoreLinkRoot, AConnectionIsJudgedByTheServerThatHoldsOrWillAcceptIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  const uid_t me = getuid();
  {
    SCOPED_TRACE("our own listener");
    uint16_t port = 0;
    const int listener = RootLoopbackListener(0, &port);
    ASSERT_GE(listener, 0);
    const int client = ConnectToLoopbackPort(port);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(hvx_core_link_trusted(client, me)) << "still queued";
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(hvx_core_link_trusted(client, me)) << "accepted";
    close(accepted);
    close(client);
    close(listener);
  }
  for (const bool defer : {true, false}) {
    SCOPED_TRACE(defer ? "another account's deferred listener" : "another account's listener");
    hvtest::OtherUidListener listener(defer);
    ASSERT_NE(listener.Port(), 0);
    const int client = ConnectToLoopbackPort(listener.Port());
    ASSERT_GE(client, 0);
    EXPECT_FALSE(hvx_core_link_trusted(client, me));
    close(client);
  }
  {
    SCOPED_TRACE("accepted by another account, whose port is ours now");
    hvtest::OtherUidListener other(false, hvtest::kOtherUid, hvtest::kOtherGid, true);
    ASSERT_NE(other.Port(), 0);
    const int client = ConnectToLoopbackPort(other.Port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(other.WaitHandedOver());
    uint16_t port = 0;
    const int listener = RootLoopbackListener(other.Port(), &port);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(hvx_core_port_trusted(port, me));
    EXPECT_FALSE(hvx_core_link_trusted(client, me));
    close(client);
    close(listener);
  }
}

class HalvlinkArgvRoot : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: another user, namespaces and mounts";
    HV_ASSERT_PROGRAMS("ip", "python3", "setpriv");
    char tmpl[] = "/tmp/hvx-halvlink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    ASSERT_EQ(hvtest::EnterHelperNamespaces(ns_, syslog_, scratch_, "nameserver 192.0.2.53\n"), "");
  }
  void TearDown() override {
    // Every process of the test's accounts ends before the accounts go (after this).
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    core_.reset();
    queue_.reset();
    ns_.Leave();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // Starts halvlink in tunnel mode against a stand-in core on port 5000 (run by uid, when
  // given); its pid and stdout. runner: the program's argv in place of the built halvlink.
  pid_t StartTunnelMode(int* out, int uid = -1, std::vector<std::string> runner = {}) {
    if (queue_ == nullptr) queue_ = std::make_shared<HVEventMainQueue>();
    if (core_ == nullptr) core_ = std::make_unique<hvtest::FakeCore>(*queue_, 5000, uid);
    if (core_->port() != 5000) return -1;
    if (runner.empty()) runner = {hvtest::kHalvlink};
    runner.insert(runner.end(), {"5000", "6000", "7000"});
    const pid_t pid = hvtest::Spawn(runner, out, hvtest::Stderr::kInherit);
    if (pid > 0) children_.push_back(pid);
    pair_ = core_->Next("pair", uid < 0 || runner[0] != hvtest::kHalvlink ? 5000 : 1000);
    return pid;
  }

  // A new account (in the helper's group when asked) and the argv that runs halvlink as it,
  // installed set-user-ID root; empty when the account cannot be made.
  std::vector<std::string> Account(bool in_group) {
    if (in_group && group_ == nullptr) group_ = std::make_unique<hvtest::HelperGroup>();
    if (in_group && !group_->ok()) return {};
    accounts_.push_back(std::make_unique<hvtest::TestAccount>(in_group ? HVX_HELPER_GROUP : ""));
    if (!accounts_.back()->ok()) return {};
    if (setuid_.empty()) setuid_ = hvtest::SetuidHalvlink(scratch_ / "bin", hvtest::kHalvlink);
    if (setuid_.empty()) return {};
    std::vector<std::string> argv = hvtest::NoLeakScan();
    for (const std::string& a : accounts_.back()->As(in_group)) argv.push_back(a);
    argv.push_back(setuid_);
    return argv;
  }
  int LastUid() const { return accounts_.back()->uid(); }

  static bool DeviceExists() { return !hvtest::IpJson({"link", "show", "type", "tun"}).empty(); }

  static int Wait(pid_t pid) {
    int status = 0;
    if (!hvtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string ReadAll(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
  }

  std::filesystem::path scratch_;
  hvtest::ThreadNamespaces ns_;
  hvtest::SyslogCapture syslog_;
  std::shared_ptr<HVEventMainQueue> queue_;
  std::unique_ptr<hvtest::FakeCore> core_;
  HVJSON pair_;
  std::vector<pid_t> children_;
  std::string setuid_;
  // Destroyed after TearDown, when nothing of theirs runs any more; the group after them.
  std::unique_ptr<hvtest::HelperGroup> group_;
  std::vector<std::unique_ptr<hvtest::TestAccount>> accounts_;
};

TEST_F(HalvlinkArgvRoot, RunAsRootOnlyForRoot) {
  const hvtest::ProcessResult root = hvtest::RunProcess({hvtest::kHalvlink, "SUDO", "echo", "hi"});
  EXPECT_EQ(root.status, 0);
  EXPECT_EQ(root.out, "hi\n");
  // Another user may not be able to reach the build tree (a checkout in a home of mode 0700):
  // it runs a copy from a scratch folder it can read.
  char tmpl[] = "/tmp/hv_halvlink_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path copy_dir = tmpl;
  const std::filesystem::path copy = copy_dir / "halvlink";
  std::filesystem::copy_file(hvtest::kHalvlink, copy);
  std::filesystem::permissions(copy_dir, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec);
  std::filesystem::permissions(
      copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  const hvtest::ProcessResult other =
      hvtest::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          copy.string(), "SUDO", "echo", "hi"},
                         {}, hvtest::Stderr::kCapture);
  std::filesystem::remove_all(copy_dir);
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_NE(other.err.find("refused"), std::string::npos) << other.err;
}

TEST_F(HalvlinkArgvRoot, TunnelModeJoinsWithTheGivenPorts) {
  int out = -1;
  const pid_t pid = StartTunnelMode(&out);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(pair_["handshake"],
            (HVJSON{{"name", "utun_control"}, {"peer_port", "6000"}, {"timeout", "10"}}));
  // The client closes the link: an orderly end, with its line and the keeper told.
  ASSERT_TRUE(core_->Command("close_ctl"));
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(ReadAll(out), "");
  EXPECT_TRUE(syslog_.WaitFor("[info ][utun]halvlink quit: Peer connection broken"));
  EXPECT_FALSE(syslog_.Contains("[keeper]"));
}

TEST_F(HalvlinkArgvRoot, CorePortOfAnotherUserIsNotJoined) {
  int out = -1;
  const pid_t pid = StartTunnelMode(&out, 65534);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_TRUE(pair_.is_null());
  EXPECT_EQ(ReadAll(out), "");
  EXPECT_TRUE(syslog_.WaitFor("[info ][utun]the core port 5000 is not the caller's own"));
}

TEST_F(HalvlinkArgvRoot, SigtermEndsWithoutTeardownAndLeavesItToTheKeeper) {
  int out = -1;
  const pid_t pid = StartTunnelMode(&out);
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(pair_.is_null());
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(ReadAll(out), std::string(HVX_SIGTERM_LINE) + "\n");
  EXPECT_TRUE(syslog_.WaitFor("[keeper]the helper ended without its teardown"));
  EXPECT_FALSE(syslog_.Contains("halvlink quit"));
}

TEST_F(HalvlinkArgvRoot, AccountOutsideTheGroupWithoutASessionIsRefused) {
  const std::vector<std::string> runner = Account(false);
  ASSERT_FALSE(runner.empty()) << "useradd or the set-user-ID copy failed";
  queue_ = std::make_shared<HVEventMainQueue>();
  // Its own core, so that only the rule for callers stands between it and a tunnel.
  core_ = std::make_unique<hvtest::FakeCore>(*queue_, 5000, LastUid());
  ASSERT_EQ(core_->port(), 5000);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"5000", "6000"}, {"restoresysdns"}}) {
    std::vector<std::string> argv = {"timeout", "20"};
    argv.insert(argv.end(), runner.begin(), runner.end());
    argv.insert(argv.end(), args.begin(), args.end());
    const hvtest::ProcessResult r = hvtest::RunProcess(argv, {}, hvtest::Stderr::kCapture);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("halvlink refused: uid " + std::to_string(LastUid())), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(HVX_HELPER_GROUP), std::string::npos) << r.err;
  }
  // Nothing created: no control link, no device, no store entry.
  EXPECT_TRUE(core_->Next("pair", 300).is_null());
  EXPECT_FALSE(DeviceExists());
  EXPECT_FALSE(std::filesystem::exists("/run/halvlink/store.json"));
}

TEST_F(HalvlinkArgvRoot, AccountInTheGroupIsServedWithOneTunnelOfItsOwn) {
  const std::vector<std::string> runner = Account(true);
  ASSERT_FALSE(runner.empty()) << "groupadd, useradd or the set-user-ID copy failed";
  const int uid = LastUid();
  int first_out = -1;
  const pid_t first = StartTunnelMode(&first_out, uid, runner);
  ASSERT_GT(first, 0);
  ASSERT_FALSE(pair_.is_null()) << "a member of the group was not served";
  // A new start of the same account takes the place of its running helper.
  int second_out = -1;
  const pid_t second = StartTunnelMode(&second_out, uid, runner);
  ASSERT_GT(second, 0);
  EXPECT_EQ(Wait(first), 0);
  EXPECT_EQ(ReadAll(first_out), std::string(HVX_SIGTERM_LINE) + "\n");
  EXPECT_FALSE(pair_.is_null()) << "the second start was not served";
  // Root's start does not take the running tunnel of another account either.
  hvtest::FakeCore root_core(*queue_);
  ASSERT_GT(root_core.port(), 0);
  const hvtest::ProcessResult root = hvtest::RunProcess(
      {"timeout", "20", hvtest::kHalvlink, std::to_string(root_core.port()), "6000"}, {},
      hvtest::Stderr::kCapture);
  EXPECT_EQ(root.status, 1);
  EXPECT_NE(root.err.find("a tunnel of uid " + std::to_string(uid) + " is running"),
            std::string::npos)
      << root.err;
  EXPECT_TRUE(root_core.Next("pair", 300).is_null());
  EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0) << "the running tunnel was ended";
  close(second_out);
}

}  // namespace
