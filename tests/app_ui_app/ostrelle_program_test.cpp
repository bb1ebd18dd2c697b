// The ostrelle program as a user starts it: private XDG folders, the offscreen platform, the
// test gateway. One instance per user, the URL scheme through the desktop tools, login and
// logout requests of the local API by curl, and the quit by signal, judged by what the gateway
// saw, the API's status and the core log the program flushes at its end.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/app_control_service/vpn_service_fixture.h"
#include "tests/gateway/hv_test_gateway.h"
#include "tests/support/hv_fake_secret_service.h"
#include "tests/support/hv_test_other_uid.h"
#include "tests/support/hv_test_process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPortalTag = "0x02000202";
constexpr const char* kAuthTag = "0x02000203";
constexpr const char* kLogoutTag = "0x02000207";
constexpr const char* kUserDataTag = "0x02000205";
constexpr int kStartMs = 60000;  // an ASan build on a loaded machine

std::string OstrelleBinary() {
  return std::string(HV_BINARY_DIR) + "/app/ui/app/ostrelle";
}

std::string DemoScript() {
  return hvtest::ReadFile(std::string(HV_SOURCE_DIR) + "/tests/gateway/demo/demo_script.json");
}

// How many frames of tag the gateway has received so far.
int Frames(const HVTestGateway& gateway, const char* tag) {
  int n = 0;
  for (const HVJSON& frame : gateway.Records("frame")) n += hv_json_get_str(frame, "tag") == tag;
  return n;
}

// The loopback ports pid listens on (its own sockets, found by their inodes).
std::vector<uint16_t> ListeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  // The process may end meanwhile: no step may throw.
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<uint16_t> ports;
  std::ifstream tcp(proc + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the head
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
        inode;
    if (state == "0A" && local.rfind("0100007F:", 0) == 0 && inodes.count(inode) != 0) {
      ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
    }
  }
  return ports;
}

hvtest::HttpAnswer Get(uint16_t port, const std::string& target, int max_seconds = 30) {
  std::string out;
  hvtest::Run({"curl", "-s", "-i", "--max-time", std::to_string(max_seconds),
               "http://127.0.0.1:" + std::to_string(port) + target},
              &out);
  return hvtest::ParseCurl(out);
}

// Whether the local API answers on port (its own port and the fixed ones all do).
bool ApiPort(uint16_t port) {
  return Get(port, "/ping", 5).body == "pong";
}

// A scratch home with the folders of one user; the program's runs in it.
class OstrelleProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!hvtest::HaveProgram(OstrelleBinary())) GTEST_SKIP() << "ostrelle is not built";
    char templ[] = "/tmp/hv_ostrelle_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    for (const char* d :
         {"home", "config", "config/ostrelle", "data", "state", "cache", "run", "tmp"}) {
      ASSERT_EQ(mkdir((root_ + "/" + d).c_str(), 0700), 0) << d;
    }
    if (HomeBound()) {
      HV_ASSERT_PROGRAMS("unshare", "mount");
      ASSERT_TRUE(WritePasswd());
    }
  }
  void TearDown() override {
    for (pid_t pid : running_) hvtest::Stop(pid, 15000);
    running_.clear();
    // The program's own account of a failure: its log, flushed by the stop.
    if (HasFailure() && !root_.empty()) {
      const std::string log = CoreLog();
      fprintf(stderr, "---- the core log's end:\n%s\n",
              log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
    }
    for (auto& gateway : gateways_) gateway->Stop();
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }

  std::string Dir(const char* name) const { return root_ + "/" + name; }
  static std::string PasswdHome() {
    const passwd* pw = getpwuid(geteuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
  }
  // As root each start runs in a mount namespace of its own whose password file names the
  // scratch home as the account's home, where the instance's lock lives: the real home is left
  // alone, and stays in sight with whatever lies in it (a clone, its build tree, programs).
  static bool HomeBound() { return geteuid() == 0; }
  // The system's password file with the scratch home in the account's entry, written once: a
  // start's namespace sees this file whole while other starts run.
  bool WritePasswd() const {
    std::istringstream in(hvtest::ReadFile("/etc/passwd"));
    std::string out, line;
    const std::string uid = std::to_string(geteuid());
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
      if (fields.size() == 7 && fields[2] == uid) {
        fields[5] = Dir("home");
        line = fields[0];
        for (size_t i = 1; i < fields.size(); ++i) line += ":" + fields[i];
      }
      out += line + "\n";
    }
    return hvtest::WriteFile(Dir("passwd"), out) && chmod(Dir("passwd").c_str(), 0644) == 0;
  }
  // What a start is run under for that (nothing when not root).
  std::vector<std::string> HomeBinding() const {
    if (!HomeBound()) return {};
    return {"unshare",
            "--mount",
            "--propagation",
            "private",
            "sh",
            "-c",
            R"(mount --bind "$1" /etc/passwd && shift && exec "$@")",
            "sh",
            Dir("passwd")};
  }
  static bool OursAndPrivate(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 0077) == 0;
  }
  std::string RuntimeDir() const {
    if (no_runtime_dir_) return "";
    return runtime_dir_.empty() ? Dir("run") : runtime_dir_;
  }
  // Where the program listens: the session's runtime folder when it is ours, else the
  // account's, else the lock's folder under the (scratch) home.
  std::string InstanceSocket() const {
    const std::string run_user = "/run/user/" + std::to_string(geteuid());
    if (!RuntimeDir().empty() && OursAndPrivate(RuntimeDir())) {
      return RuntimeDir() + "/ostrelle/instance";
    }
    if (OursAndPrivate(run_user)) return run_user + "/ostrelle/instance";
    return (HomeBound() ? Dir("home") : PasswdHome()) + "/.local/state/ostrelle/instance";
  }
  std::string CoreLog() const { return hvtest::ReadFile(Dir("state") + "/ostrelle/vpncore.log"); }

  // A test gateway answering as the demo one (account demo / demo-pass, the portal held 1 s).
  HVTestGateway& StartGateway(const std::string& script = DemoScript()) {
    gateways_.push_back(std::make_unique<HVTestGateway>());
    HVTestGateway& gateway = *gateways_.back();
    if (!gateway.Start()) ADD_FAILURE() << gateway.Error();
    gateway.SetScript(script);
    return gateway;
  }

  // The settings file pins every gateway's certificate; verification stays on.
  void WriteSettings() {
    std::string pins;
    for (const auto& gateway : gateways_) {
      const std::string fingerprint =
          HVTestGateway::OpensslFingerprint(gateway->CertPath("server.pem"));
      ASSERT_FALSE(fingerprint.empty());
      pins += std::string(pins.empty() ? "" : ", ") +
              "\"127.0.0.1:" + std::to_string(gateway->Port()) + "=" + fingerprint + "\"";
    }
    const std::string path = Dir("config") + "/ostrelle/settings.json";
    ASSERT_TRUE(hvtest::WriteFile(path, "{\"gateway_pinned_fingerprints\": [" + pins +
                                            "], \"keychain_service\": \"ostrelle-test\", "
                                            "\"HVXIsAutoLoginFlag\": false}"));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }

  // "env -i" and the variables a user's session gives the program, all pointing into root_.
  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {
        "env",
        "-i",
        "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + Dir("home"),
        "XDG_CONFIG_HOME=" + Dir("config"),
        "XDG_DATA_HOME=" + Dir("data"),
        "XDG_STATE_HOME=" + Dir("state"),
        "XDG_CACHE_HOME=" + Dir("cache"),
        "TMPDIR=" + Dir("tmp"),
        "QT_QPA_PLATFORM=offscreen"};
    if (!RuntimeDir().empty()) env.push_back("XDG_RUNTIME_DIR=" + RuntimeDir());
    if (!session_bus_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_bus_);
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts the program (after prefix, e.g. setpriv) with args; it is stopped at the end.
  pid_t Launch(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
               const std::string& binary = OstrelleBinary()) {
    std::vector<std::string> argv = HomeBinding();
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    for (const std::string& part : Env()) argv.push_back(part);
    argv.push_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = hvtest::Spawn(argv);
    EXPECT_GT(pid, 0);
    if (pid > 0) running_.push_back(pid);
    return pid;
  }

  // The first start: up once it listens on its instance socket, its local API answers and the
  // core listens too. The API answers before the core is up, and a login requested then finds
  // no core to go through (nor the gateways pinned, which follows the core).
  void StartFirst() {
    first_ = Launch({});
    ASSERT_GT(first_, 0);
    WaitUp();
  }
  // Two starts at once: one becomes the instance (first_), the other hands over and ends.
  void StartTwoAtOnce() {
    const pid_t a = Launch({});
    const pid_t b = Launch({});
    std::optional<int> ended;
    ASSERT_TRUE(hvtest::WaitFor(
        [&] {
          if (!ended && (ended = WaitExit(a, 0))) first_ = b;
          if (!ended && (ended = WaitExit(b, 0))) first_ = a;
          return ended.has_value();
        },
        kStartMs, 20))
        << "both starts run";
    EXPECT_EQ(ended, std::optional<int>(0));
    WaitUp();
  }
  // A later start with a URL hands it to the running instance and ends; the instance, quit,
  // has logged it.
  void LaterStartHandsOverItsUrl(HVTestGateway& gateway) {
    const pid_t later = Launch({"ostrelle://gw.test/later"});
    EXPECT_EQ(WaitExit(later, kStartMs), std::optional<int>(0));
    EXPECT_EQ(waitpid(first_, nullptr, WNOHANG), 0) << "the instance keeps running";
    SyncWithMainLoop(gateway);
    const std::string log = QuitAndReadLog();
    EXPECT_NE(log.find("handleGetURLEvent ostrelle://gw.test/later"), std::string::npos) << log;
  }
  void WaitUp() {
    ASSERT_TRUE(hvtest::WaitFor(
        [&] {
          if (!fs::exists(InstanceSocket())) return false;
          for (uint16_t port : ListeningPorts(first_)) {
            if (ApiPort(port)) {
              api_port_ = port;
              return true;
            }
          }
          return false;
        },
        kStartMs, 50))
        << "ostrelle did not come up";
    ASSERT_TRUE(hvtest::WaitFor(
        [&] {
          for (uint16_t port : ListeningPorts(first_)) {
            if (!ApiPort(port)) return true;
          }
          return false;
        },
        kStartMs, 50))
        << "the core did not come up";
  }

  // The exit status once pid has ended within timeout_ms (128 + n for signal n).
  std::optional<int> WaitExit(pid_t pid, int timeout_ms) {
    int status = 0;
    if (!hvtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms, 10)) {
      return std::nullopt;
    }
    std::erase(running_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  hvtest::HttpAnswer Api(const std::string& query) const {
    return Get(api_port_, "/_inner/vpnservice?" + query);
  }
  std::string Status() const {
    return hv_json_get_str(Api("method=status").json()["result"], "status");
  }
  static std::string LoginQuery(const HVTestGateway& gateway, const std::string& password) {
    return "method=login&vpn_host=127.0.0.1&vpn_port=" + std::to_string(gateway.Port()) +
           "&vpn_user=demo&vpn_pass=" + password;
  }
  // A login request through the local API, accepted as a request (what follows is the test's).
  void RequestLogin(const HVTestGateway& gateway, const std::string& password) {
    const hvtest::HttpAnswer answer = Api(LoginQuery(gateway, password));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  void LogInThroughApi(const HVTestGateway& gateway) {
    RequestLogin(gateway, "demo-pass");
    ASSERT_TRUE(hvtest::WaitFor([&] { return Status() == "online"; }, 30000, 50))
        << "status " << Status();
  }
  // A round through the first start's main loop: the connect of a login request runs there
  // 0.1 s after the request, so once the gateway has its portal frame, what the loop had to
  // read before (an instance message) has been handled.
  void SyncWithMainLoop(const HVTestGateway& gateway) {
    const int before = Frames(gateway, kPortalTag);
    RequestLogin(gateway, "sync");
    ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(gateway, kPortalTag) == before + 1; }, 30000));
  }
  // SIGTERM (logged out: the program ends at once) and the flushed log.
  std::string QuitAndReadLog() {
    if (first_ <= 0) return "";
    kill(first_, SIGTERM);
    const std::optional<int> status = WaitExit(first_, 20000);
    EXPECT_EQ(status, std::optional<int>(0));
    return CoreLog();
  }

  std::string root_;
  bool no_runtime_dir_ = false;
  std::string runtime_dir_;  // XDG_RUNTIME_DIR when not Dir("run")
  std::string session_bus_;
  std::vector<std::unique_ptr<HVTestGateway>> gateways_;
  std::vector<pid_t> running_;
  pid_t first_ = -1;
  uint16_t api_port_ = 0;
};

class OstrelleProgramIntegrationSerial : public OstrelleProgramTest {};

TEST_F(OstrelleProgramIntegrationSerial, ASecondStartHandsOverReopenAndItsUrlAndEnds) {
  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  StartFirst();
  // A page may put credentials into the URL: the instance logs its shape only.
  const struct {
    const char* what;
    std::vector<std::string> args;
  } starts[] = {
      {"reopen", {}},
      {"url", {"ostrelle://gw.test/login?user=alice&pass=s3cr3t-value"}},
  };
  for (const auto& start : starts) {
    SCOPED_TRACE(start.what);
    const pid_t second = Launch(start.args);
    EXPECT_EQ(WaitExit(second, kStartMs), std::optional<int>(0));
  }
  EXPECT_EQ(waitpid(first_, nullptr, WNOHANG), 0) << "the first start keeps running";
  SyncWithMainLoop(gateway);
  const std::string log = QuitAndReadLog();
  EXPECT_NE(log.find("handleGetURLEvent ostrelle://gw.test/login?user&pass"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cr3t-value"), std::string::npos);
}

TEST_F(OstrelleProgramIntegrationSerial, TheUrlSchemeReachesTheRunningInstance) {
  HV_ASSERT_PROGRAMS("xdg-mime", "xdg-open", "desktop-file-validate");
  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  std::vector<std::string> install = Env();
  install.push_back(std::string(HV_SOURCE_DIR) + "/scripts/install-desktop-entry.sh");
  install.push_back(OstrelleBinary());
  ASSERT_EQ(hvtest::Run(install), 0);
  const std::string entry = Dir("data") + "/applications/ostrelle.desktop";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(hvtest::ReadFile(entry).find("Exec=" + OstrelleBinary() + " %u"), std::string::npos);

  std::vector<std::string> query = Env();
  for (const char* part : {"xdg-mime", "query", "default", "x-scheme-handler/ostrelle"}) {
    query.push_back(part);
  }
  std::string handler;
  EXPECT_EQ(hvtest::Run(query, &handler), 0);
  EXPECT_EQ(handler, "ostrelle.desktop\n");
  std::string problems;
  EXPECT_EQ(hvtest::Run({"desktop-file-validate", entry}, &problems, hvtest::Stderr::kMerge), 0);
  EXPECT_EQ(problems, "");

  StartFirst();
  // xdg-open hands a scheme to its handler only with a display; no browser may take over.
  // The start xdg-open makes sees the same home as the others.
  std::vector<std::string> open = HomeBinding();
  for (const std::string& part : Env({"WAYLAND_DISPLAY=hv-no-display", "BROWSER=false"})) {
    open.push_back(part);
  }
  open.push_back("xdg-open");
  open.push_back("ostrelle://x");
  EXPECT_EQ(hvtest::Run(open), 0);
  SyncWithMainLoop(gateway);
  const std::string log = QuitAndReadLog();
  EXPECT_NE(log.find("handleGetURLEvent ostrelle://x"), std::string::npos) << log;
}

// Requests of the local API against the running program and two gateways: what the delegate
// alone cannot show, since these rows depend on the session's real state. Each step waits for
// the event it causes; the frame counts of both gateways then show that nothing else happened.
TEST_F(OstrelleProgramIntegrationSerial, LocalLoginRequestsFollowTheSessionState) {
  // a answers a password 2 s late, long enough to send a request while it waits.
  std::string held = DemoScript();
  const std::string pass = "\"demo-pass\": {\"result\": 0, ";
  ASSERT_NE(held.find(pass), std::string::npos);
  held.insert(held.find(pass) + pass.size(), "\"delay_ms\": 2000, ");
  HVTestGateway& a = StartGateway(held);
  HVTestGateway& b = StartGateway();
  WriteSettings();
  StartFirst();
  struct Counts {
    int portal_a, logout_a, portal_b, logout_b;
    bool operator==(const Counts&) const = default;
  };
  auto counts = [&] {
    return Counts{Frames(a, kPortalTag), Frames(a, kLogoutTag), Frames(b, kPortalTag),
                  Frames(b, kLogoutTag)};
  };
  auto describe = [&] {
    const Counts got = counts();
    return "portal a " + std::to_string(got.portal_a) + ", logout a " +
           std::to_string(got.logout_a) + ", portal b " + std::to_string(got.portal_b) +
           ", logout b " + std::to_string(got.logout_b) + "; " + Api("method=status").body;
  };
  auto expect_counts = [&](const Counts& want) { EXPECT_EQ(counts(), want) << describe(); };

  LogInThroughApi(a);
  expect_counts({1, 0, 0, 0});

  // The gateway the user is logged in to: dropped. The switch below connects only after
  // 1.5 s, so a connect the first request started would have reached a by then.
  RequestLogin(a, "demo-pass");
  const auto asked = std::chrono::steady_clock::now();
  RequestLogin(b, "demo-pass");
  ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(b, kPortalTag) == 1; }, 30000));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500))
      << "the connect to another gateway waits for the logout";
  ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(a, kLogoutTag) == 1; }, 30000));
  ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(b, kUserDataTag) == 1; }, 30000));
  ASSERT_TRUE(hvtest::WaitFor([&] { return Status() == "online"; }, 30000, 50));
  expect_counts({1, 1, 1, 0});

  // A logout request; then a login whose password answer a holds back (busy): a request for
  // the other gateway meanwhile is dropped.
  ASSERT_EQ(Api("method=logout").status, 200);
  ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(b, kLogoutTag) == 1; }, 30000));
  ASSERT_TRUE(hvtest::WaitFor([&] { return Status() == "offline"; }, 30000, 50));
  RequestLogin(a, "demo-pass");
  ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(a, kAuthTag) == 2; }, 30000));
  RequestLogin(b, "demo-pass");
  ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(a, kUserDataTag) == 2; }, 30000)) << describe();
  ASSERT_TRUE(hvtest::WaitFor([&] { return Status() == "online"; }, 30000, 50));
  expect_counts({2, 1, 1, 1});

  // A refused password leaves the login at its authentication stage; the next request steps
  // back and connects again.
  ASSERT_EQ(Api("method=logout").status, 200);
  ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(a, kLogoutTag) == 2; }, 30000));
  // The gateway has the logout before the program is done with it: a login request before
  // then would be one for the gateway the user is still logged in to.
  ASSERT_TRUE(hvtest::WaitFor([&] { return Status() == "offline"; }, 30000, 50));
  RequestLogin(a, "wrong");
  ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(a, kAuthTag) == 3; }, 30000)) << describe();
  ASSERT_TRUE(hvtest::WaitFor(
      [&] { return Api("method=status").json()["result"].contains("code"); }, 30000, 50))
      << describe();
  expect_counts({3, 2, 1, 1});
  LogInThroughApi(a);
  expect_counts({4, 2, 1, 1});
}

// The quit by signal while logged out: the program ends at once, its log flushed.
TEST_F(OstrelleProgramIntegrationSerial, QuitLoggedOutEndsAtOnceWithTheLogFlushed) {
  WriteSettings();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    std::error_code ec;
    fs::remove(Dir("state") + "/ostrelle/vpncore.log", ec);
    StartFirst();
    const auto asked = std::chrono::steady_clock::now();
    kill(first_, sig);
    EXPECT_EQ(WaitExit(first_, 20000), std::optional<int>(0));
    // The watchdog's 10 s never come into play.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
    // The API's switch-off opens the quit sequence; the core's flush comes after it.
    const std::string log = CoreLog();
    const size_t quit = log.find("[vpnsvc] Stoping");
    ASSERT_NE(quit, std::string::npos) << log;
    EXPECT_NE(log.find("method=sys_log_perform", quit), std::string::npos) << log;
  }
}

// Logged in, the program ends only after the gateway has the session's logout.
TEST_F(OstrelleProgramIntegrationSerial, QuitLoggedInEndsAfterTheGatewayLogout) {
  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  StartFirst();
  LogInThroughApi(gateway);
  ASSERT_EQ(Frames(gateway, kLogoutTag), 0);
  kill(first_, SIGTERM);
  EXPECT_EQ(WaitExit(first_, 20000), std::optional<int>(0));
  EXPECT_EQ(Frames(gateway, kLogoutTag), 1);
}

// A start with a URL once the instance's loop has ended, while its teardown waits on a keyring
// that holds the record's write: it ends failed, or becomes the next instance once the first is
// gone, or its URL reached the first before its loop ended; never a success with the URL lost.
TEST_F(OstrelleProgramIntegrationSerial, AStartDuringTheQuitIsNeverLost) {
  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  hvtest::FakeSecretService keyring(std::nullopt);
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  session_bus_ = keyring.address();
  StartFirst();
  LogInThroughApi(gateway);
  kill(first_, SIGTERM);
  // The loop ends once the gateway has the logout; the teardown then waits on the record.
  ASSERT_TRUE(hvtest::WaitFor([&] { return Frames(gateway, kLogoutTag) == 1; }, 30000));
  const pid_t later = Launch({"ostrelle://gw.test/in-quit"});
  ASSERT_GT(later, 0);
  EXPECT_EQ(WaitExit(first_, 30000), std::optional<int>(0));
  first_ = -1;
  // Ended, or the next instance: only an instance opens the local API.
  std::optional<int> status;
  ASSERT_TRUE(hvtest::WaitFor(
      [&] { return (status = WaitExit(later, 0)).has_value() || !ListeningPorts(later).empty(); },
      kStartMs, 20));
  if (!status) {
    // It took the lock the first left and runs with its URL, as any first start does.
    first_ = later;
    WaitUp();
    kill(first_, SIGTERM);
    EXPECT_EQ(WaitExit(first_, 30000), std::optional<int>(0));
  } else if (*status == 0) {
    const std::string log = CoreLog();
    EXPECT_NE(log.find("handleGetURLEvent ostrelle://gw.test/in-quit"), std::string::npos)
        << "the start ended as handed over, and its URL was lost:\n"
        << log;
  } else {
    EXPECT_EQ(*status, 1);
  }
}

// A gateway that never answers the logout: the watchdog ends the program about 10 s later.
TEST_F(OstrelleProgramIntegrationSerial, QuitWithAStalledLogoutEndsByTheWatchdog) {
  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  StartFirst();
  LogInThroughApi(gateway);
  std::string script = DemoScript();
  const std::string replies = "\"replies\": {";
  script.insert(script.find(replies) + replies.size(),
                "\"0x02000207\": {\"result\": 0, \"delay_ms\": 60000}, ");
  gateway.SetScript(script);
  const auto asked = std::chrono::steady_clock::now();
  kill(first_, SIGTERM);
  EXPECT_EQ(WaitExit(first_, 30000), std::optional<int>(0));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, std::chrono::milliseconds(10000));
  EXPECT_LT(took, std::chrono::milliseconds(20000));
  EXPECT_EQ(Frames(gateway, kLogoutTag), 1) << "the logout went out and was left waiting";
}

// A su or sudo session has no XDG_RUNTIME_DIR: the instance listens in the lock's folder under
// the account's home, and of two starts at once one becomes the instance while the other hands
// over and ends; a later start with a URL hands it over too.
TEST_F(OstrelleProgramIntegrationSerial, WithoutARuntimeFolderTwoStartsNeverRunSideBySide) {
  if (fs::exists("/run/user/" + std::to_string(geteuid()))) {
    GTEST_SKIP() << "this account has a runtime folder: the fallback is not reached";
  }
  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  no_runtime_dir_ = true;
  StartTwoAtOnce();
  struct stat st {};
  const std::string folder = fs::path(InstanceSocket()).parent_path();
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  LaterStartHandsOverItsUrl(gateway);
}

// A keyring that waits on an unlock prompt nobody answers, and one that answers 5 s late: the
// login through the local API completes, "status" answers at once while the record's keychain
// calls wait, and the quit ends within the watchdog; the late keyring gets the record.
TEST_F(OstrelleProgramIntegrationSerial, ASlowKeyringHoldsUpNeitherLoginNorApiNorQuit) {
  const std::string account = "hv_vpn_auth_record_velmora";
  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  for (const std::optional<int> delay : {std::optional<int>(), std::optional<int>(5000)}) {
    SCOPED_TRACE(delay ? "late keyring" : "keyring that never answers");
    hvtest::FakeSecretService keyring(delay);
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    session_bus_ = keyring.address();
    StartFirst();
    LogInThroughApi(gateway);
    for (int i = 0; i < 5; ++i) {
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(Status(), "online");
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    }
    if (delay) {
      EXPECT_TRUE(hvtest::WaitFor(
          [&] {
            const std::optional<std::string> stored = keyring.secret("ostrelle-test", account);
            return stored && stored->find("\"127.0.0.1\"") != std::string::npos;
          },
          30000, 50))
          << "the late keyring did not get the record";
    } else {
      EXPECT_EQ(keyring.secret("ostrelle-test", account), std::nullopt);
    }
    const auto asked = std::chrono::steady_clock::now();
    kill(first_, SIGTERM);
    EXPECT_EQ(WaitExit(first_, 30000), std::optional<int>(0));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    first_ = -1;
  }
}

// Another account reaches the socket (its folders opened up on purpose): its own start does not
// hand a message into a folder that is not its own (nor runs without a lock of its own), and a
// client of its that goes to the socket anyway is refused by the peer's credentials; the
// instance acts on nothing it sent.
class OstrelleProgramIntegrationSerialRoot : public OstrelleProgramTest {};

TEST_F(OstrelleProgramIntegrationSerialRoot, AnotherAccountsStartIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start ostrelle as another account";
  HV_ASSERT_PROGRAMS("setpriv");
  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  StartFirst();
  // What the other account runs, where it can read it; its own folders to write in.
  const std::string other = Dir("other");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
  fs::copy_file(OstrelleBinary(), other + "/ostrelle");
  ASSERT_EQ(chmod((other + "/ostrelle").c_str(), 0755), 0);
  // Taken before the folders open up (an open runtime folder no longer counts as ours).
  const std::string socket = InstanceSocket();
  for (const std::string& path : {Dir("run"), Dir("run") + "/ostrelle"}) {
    ASSERT_EQ(chmod(path.c_str(), 0711), 0) << path;
  }
  ASSERT_EQ(chmod(socket.c_str(), 0777), 0);

  const pid_t second = Launch({"ostrelle://refused.test/"},
                              {"setpriv", "--reuid=" + std::to_string(hvtest::kOtherUid),
                               "--regid=" + std::to_string(hvtest::kOtherGid), "--clear-groups"},
                              other + "/ostrelle");
  ASSERT_GT(second, 0);
  // It refuses the folder, and with no home nor runtime folder of its own it has no lock: it
  // ends rather than run unguarded.
  EXPECT_EQ(WaitExit(second, kStartMs), std::optional<int>(1));
  const std::string client =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "    s.sendall(b'url ostrelle://refused.test/\\n')\n"
      "    s.recv(1)\n"  // the instance drops it, before or after the line arrives
      "except (BrokenPipeError, ConnectionResetError):\n"
      "    pass\n";
  EXPECT_EQ(hvtest::Run({"setpriv", "--reuid=" + std::to_string(hvtest::kOtherUid),
                         "--regid=" + std::to_string(hvtest::kOtherGid), "--clear-groups",
                         "/usr/bin/python3", "-c", client, socket}),
            0);
  SyncWithMainLoop(gateway);
  const std::string log = QuitAndReadLog();
  EXPECT_NE(log.find("a peer of another account was refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("refused.test"), std::string::npos) << log;
}

// A clone made in root's own home, its build tree there: each start's scratch home stands in for
// the account's home without hiding the program started from the tree, and the lock it takes
// lies in the scratch home.
TEST_F(OstrelleProgramIntegrationSerialRoot, ABuildTreeInTheAccountsHomeStaysInSight) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root's starts get a scratch home";
  const std::string home = PasswdHome();
  ASSERT_FALSE(home.empty());
  const std::string real_lock = home + "/.local/state/ostrelle";
  const bool had_lock_folder = fs::exists(real_lock);
  // The build tree as if it lay in the home: a link there to it.
  std::string templ = home + "/.hv_program_test_XXXXXX";
  ASSERT_NE(mkdtemp(templ.data()), nullptr) << home;
  struct Removed {
    std::string path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);  // the link, not the tree it names
    }
  } in_home{templ};
  const std::string tree = in_home.path + "/build";
  ASSERT_EQ(symlink(HV_BINARY_DIR, tree.c_str()), 0);

  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  first_ = Launch({}, {}, tree + "/app/ui/app/ostrelle");
  ASSERT_GT(first_, 0);
  ASSERT_NO_FATAL_FAILURE(WaitUp());
  ASSERT_NO_FATAL_FAILURE(LogInThroughApi(gateway));
  EXPECT_TRUE(fs::exists(Dir("home") + "/.local/state/ostrelle")) << "no lock in the scratch home";
  EXPECT_EQ(fs::exists(real_lock), had_lock_folder) << real_lock;
  kill(first_, SIGTERM);
  EXPECT_EQ(WaitExit(first_, 30000), std::optional<int>(0));
}

// A su without "-" keeps the caller's XDG_RUNTIME_DIR, a folder of another account; a folder
// another account planted under the temporary folder is where a start without a runtime folder
// once looked. Neither splits the account's starts: of two at once one becomes the instance and
// the other hands over and ends, and a start of the other kind of session reaches it too.
TEST_F(OstrelleProgramIntegrationSerialRoot, FoldersOfAnotherAccountNeverLetTwoStartsRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another account";
  HVTestGateway& gateway = StartGateway();
  WriteSettings();
  const std::string theirs = Dir("theirs");
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), hvtest::kOtherUid, hvtest::kOtherGid), 0);
  // Their own instance's folder in it (root could make one of its own there otherwise).
  const std::string their_instance = theirs + "/ostrelle";
  ASSERT_EQ(mkdir(their_instance.c_str(), 0700), 0);
  ASSERT_EQ(chown(their_instance.c_str(), hvtest::kOtherUid, hvtest::kOtherGid), 0);
  const std::string planted = Dir("tmp") + "/ostrelle-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(chown(planted.c_str(), hvtest::kOtherUid, hvtest::kOtherGid), 0);
  const struct {
    const char* what;
    bool no_runtime_dir;
    std::string runtime_dir;
  } sessions[] = {
      {"another account's runtime folder", false, theirs},
      {"no runtime folder, a planted temporary one", true, ""},
  };
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.what);
    no_runtime_dir_ = session.no_runtime_dir;
    runtime_dir_ = session.runtime_dir;
    StartTwoAtOnce();
    // A start of the session beside it: the test's own runtime folder, or the other one.
    no_runtime_dir_ = false;
    runtime_dir_ = session.runtime_dir.empty() ? theirs : "";
    LaterStartHandsOverItsUrl(gateway);
    first_ = -1;
    std::error_code ec;
    fs::remove(Dir("state") + "/ostrelle/vpncore.log", ec);
  }
  EXPECT_TRUE(fs::is_empty(their_instance)) << "something was made in their folder";
  EXPECT_TRUE(fs::is_empty(planted)) << "something was made in the planted folder";
}

}  // namespace
