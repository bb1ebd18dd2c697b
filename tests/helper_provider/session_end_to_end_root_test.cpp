// The application's session end to end, as an ordinary account: the session driver (session
// model, headless shell, tunnel controller over the installed set-user-ID halvlink copy) runs as
// uid 65534, a member of the group halvlink serves, in the client's namespace of the intranet
// network; it logs in at the test gateway with one access-1 service, the tunnel comes up by
// itself, and after the logout nothing of it is left.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/helper_provider/intranet_fixture.h"
#include "tests/support/hv_egg_prefix.h"
#include "tests/support/hv_fake_logind.h"

namespace fs = std::filesystem;

namespace {

const std::string kSessionDriver = std::string(HV_BINARY_DIR) + "/tests/helper/hvx_session_driver";
const std::string kInstaller =
    std::string(HV_BINARY_DIR) + "/helper/installer/halvlink-install-test";
constexpr uid_t kNobody = 65534;

// One password server and a last factor, then the user data with the intranet as the session's
// one address resource (access 1): what the tunnel routes.
const char kLoginReplies[] =
    R"("0x02000202": {"result": 0, "json": {"show_authen": 1, "AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthName": "password",
         "SubAuthType": 0}]}},
       "0x02000203": {"result": 0, "json": {"UserID": 1001, "ThisUserName": "alice",
                                            "AuthNextFlag": 0}},
       "0x02000205": {"result": 0, "json": {
        "need_bind": 0, "eid": 7, "userid": 1001, "username": "alice", "servicelist": [
        {"id": 1, "name": "intranet", "accesstype": 1, "servicetype": 0, "servername": "",
         "serverip": "203.0.113.0/24"}]}})";

class SessionEndToEndRoot : public hvtest::IntranetRootTest {
 protected:
  void SetUp() override {
    IntranetRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    HV_ASSERT_PROGRAMS("setpriv");
    gateway_.SetScript(std::string("{\"replies\": {") + kLoginReplies + "," + hvtest::kTunnelReply +
                       "}}");
    LayHelper();
    if (HasFatalFailure()) return;
    // The account's own home, and an administrator runner it may run that records each run.
    ASSERT_EQ(chmod(scratch_.c_str(), 0755), 0);
    home_ = scratch_ / "home";
    fs::create_directories(home_);
    ASSERT_EQ(chown(home_.c_str(), kNobody, kNobody), 0);
    record_ = home_ / "pkexec.record";
    runner_ = scratch_ / "pkexec";
    ASSERT_TRUE(hvtest::WriteFile(
        runner_, "#!/bin/sh\necho \"$@\" >> '" + record_.string() + "'\nexec \"$@\"\n"));
    ASSERT_EQ(chmod(runner_.c_str(), 0755), 0);
    GiveNetworkGroup();
  }
  void TearDown() override {
    // The stand-in logind's thread shares this thread's filesystem context, which keeps it from
    // leaving the mount namespace: it ends first, after the driver.
    driver_.reset();
    logind_.reset();
    IntranetRootTest::TearDown();
    if (lock_ >= 0) close(lock_);
  }

  // The set-user-ID copy laid by the test installer from the real halvlink. The test prefix is
  // shared with the installation tests: one test at a time owns it.
  void LayHelper() {
    prefix_ = hvtest::EggPrefix();
    ASSERT_NO_FATAL_FAILURE(hvtest::ClaimEggPrefix(&lock_));
    fs::copy_file(hvtest::kHalvlink, prefix_ / "libexec/halvlink");
    ASSERT_EQ(chmod((prefix_ / "libexec/halvlink").c_str(), 0755), 0);
    std::string out;
    ASSERT_EQ(hvtest::Run({kInstaller}, &out), 0) << out;
  }
  // The account is a member of the group halvlink serves, as a user allowed to configure
  // networking is; the group lives in this test's mount namespace only.
  void GiveNetworkGroup() {
    std::string groups = hvtest::ReadFile("/etc/group");
    if (getgrnam(HVX_HELPER_GROUP_NAME) == nullptr) {
      gid_t gid = 64990;
      while (getgrgid(gid) != nullptr) --gid;
      groups += std::string(HVX_HELPER_GROUP_NAME) + ":x:" + std::to_string(gid) + ":\n";
      const fs::path file = scratch_ / "etc/group";
      ASSERT_TRUE(hvtest::WriteFile(file, groups));
      ASSERT_EQ(chmod(file.c_str(), 0644), 0);
      ASSERT_EQ(mount(file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);
    }
    const group* g = getgrnam(HVX_HELPER_GROUP_NAME);
    ASSERT_NE(g, nullptr);
    group_ = std::to_string(g->gr_gid);
  }
  fs::path Copy() const { return prefix_ / "helper/halvlink"; }

  void StartSession(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"setpriv",       "--reuid=65534",
                                  "--regid=65534", "--groups",
                                  group_,          kSessionDriver,
                                  "--vpn-host",    "192.0.2.1",
                                  "--vpn-port",    std::to_string(gateway_.Port()),
                                  "--home",        home_.string(),
                                  "--egg-res",     (prefix_ / "libexec").string(),
                                  "--egg-dir",     (prefix_ / "helper").string(),
                                  "--installer",   kInstaller,
                                  "--runner",      runner_.string(),
                                  "--no-verify"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    driver_ = std::make_unique<hvtest::AcceptPeer>(argv, "ACCEPT ", hvtest::Stderr::kInherit,
                                                   /*own_group=*/true);
    ASSERT_GT(driver_->port(), 0);
  }
  HVJSON LoginParams() const {
    return {{"vpn_host", "192.0.2.1"},
            {"vpn_port", std::to_string(gateway_.Port())},
            {"vpn_auth", ""},
            {"vpn_user", "alice"},
            {"vpn_pass", "pw-1"}};
  }
  // The shell's login, up to the tunnel's notice; the tunnel's device.
  std::string LoginUntilTunnel() {
    EXPECT_TRUE(driver_->WriteLine("login " + hv_json_dump(LoginParams())));
    const HVJSON login = Event("login", 30000);
    EXPECT_TRUE(login.is_object()) << Diagnosis();
    EXPECT_EQ(login["errcode"], 0);
    EXPECT_EQ(TunnelNote(), true) << Diagnosis();
    const HVJSON status = Status();
    const std::string utun = hv_json_get_str(status, "ifname");
    EXPECT_EQ(utun.rfind("utun", 0), 0u) << hv_json_dump(status);
    EXPECT_EQ(hv_json_get_str(status, "ip"), "198.51.100.10");
    // The copy was valid: nobody was asked for rights, and it runs as root for this account.
    EXPECT_EQ(hvtest::ReadFile(record_), "");
    EXPECT_FALSE(Helpers().empty());  // the helper and its keeper
    EXPECT_EQ(Records().size(), 1u);
    return utun;
  }
  // No device, no route of ours, the resolver file as it was, no helper; records: the crash
  // records expected to stay.
  void ExpectNothingLeft(const std::string& utun, size_t records) {
    EXPECT_TRUE(hvtest::WaitFor(
        [&] {
          return !hvtest::HasLink(utun) && hvtest::TaggedRouteSet().empty() &&
                 hvtest::ReadFile("/etc/resolv.conf") == kResolv && Records().size() == records &&
                 Helpers().empty();
        },
        15000, 50))
        << hvtest::ReadFile("/etc/resolv.conf") << " link:" << hvtest::HasLink(utun)
        << " routes:" << hvtest::TaggedRouteSet().size() << " records:" << Records().size()
        << " helpers:" << Helpers().size() << "\n"
        << Diagnosis();
    EXPECT_EQ(hvtest::RouteDevice("203.0.113.80"), "en0");
  }
  // A stand-in logind on a bus that the account may join too.
  void StartLogind() {
    const fs::path dir = scratch_ / "bus";
    fs::create_directories(dir);
    const fs::path config = scratch_ / "bus.conf";
    ASSERT_TRUE(hvtest::WriteFile(
        config, "<busconfig><type>session</type><listen>unix:dir=" + dir.string() +
                    "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                    "</policy></busconfig>\n"));
    logind_ = std::make_unique<hvtest::FakeLogind>(config.string());
    ASSERT_TRUE(logind_->ok()) << "no private bus";
  }
  std::string DriverLog() const { return hvtest::ReadFile(home_ / "driver.log"); }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // The tunnel's next "up" notice, whatever came before it.
  bool TunnelUpAgain() {
    for (HVJSON up = TunnelNote(); !up.is_null(); up = TunnelNote()) {
      if (up == true) return true;
    }
    return false;
  }
  // The next tunnel notice's object: true once the tunnel is up, false once it is down.
  HVJSON TunnelNote(int timeout_ms = 30000) {
    for (;;) {
      const HVJSON note = Event("note", timeout_ms);
      if (note.is_null()) return nullptr;
      notes_.push_back(note);
      if (hv_json_get_str(note, "name") == "HVXNotifyTopicTunnel") return note["object"];
    }
  }
  // What the helper logged and the driver said, for a failure's message.
  std::string Diagnosis() {
    std::string text = "helper log:\n";
    for (const std::string& line : syslog_.Lines()) text += line + "\n";
    text += "driver events:\n";
    for (const HVJSON& e : notes_) text += hv_json_dump(e) + "\n";
    for (const HVJSON& e : skipped_) text += hv_json_dump(e) + "\n";
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      text += e.path().string() + "\n";
      if (e.path().extension() == ".log") text += hvtest::ReadFile(e.path());
    }
    return text;
  }
  HVJSON Status() {
    if (!driver_->WriteLine("status")) return nullptr;
    return Event("status");
  }
  // The halvlink copies running now, by their program file.
  std::vector<pid_t> Helpers() const {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (!ec && exe == Copy()) pids.push_back(std::stoi(name));
    }
    return pids;
  }
  // Crash records anywhere in the account's home.
  std::vector<std::string> Records() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(home_)) {
      if (e.path().filename() == "halvlink.plist") found.push_back(e.path().string());
    }
    return found;
  }

  fs::path prefix_;
  fs::path home_;
  fs::path record_;
  fs::path runner_;
  std::string group_;
  std::unique_ptr<hvtest::FakeLogind> logind_;
  std::vector<HVJSON> notes_;
  int lock_ = -1;
};

TEST_F(SessionEndToEndRoot, LoginBringsTheTunnelUpAndLogoutLeavesNothing) {
  StartSession();
  ASSERT_FALSE(HasFatalFailure());
  const std::string utun = LoginUntilTunnel();
  ASSERT_EQ(utun.rfind("utun", 0), 0u);
  ExpectIntranetThrough(utun);

  ASSERT_TRUE(driver_->WriteLine("logout"));
  EXPECT_TRUE(Event("logged_out", 30000).is_object());
  ExpectNothingLeft(utun, 0);
}

// The application killed with the tunnel up: the helper sees its link close and its keeper
// sees it end; the crash record stays for the next start, whose first connect restores the
// system's DNS and runs the clean-up helper with it, which takes the record away.
TEST_F(SessionEndToEndRoot, KilledApplicationLeavesNothingAndTheNextStartCleansUp) {
  StartSession();
  ASSERT_FALSE(HasFatalFailure());
  const std::string utun = LoginUntilTunnel();
  ASSERT_EQ(utun.rfind("utun", 0), 0u);
  ASSERT_EQ(kill(-driver_->pid(), SIGKILL), 0);
  ExpectNothingLeft(utun, 1);

  // The next start's login is refused, so no tunnel of its own writes a record again.
  gateway_.SetScript(R"({"replies": {"0x02000203": {"result": 33555500}}})");
  driver_.reset();
  skipped_.clear();
  const size_t restores_before = Count(DriverLog(), "arguments=(restoresysdns)");
  StartSession();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(driver_->WriteLine("login " + hv_json_dump(LoginParams())));
  EXPECT_TRUE(hvtest::WaitFor([&] { return Records().empty(); }, 30000, 50)) << Diagnosis();
  EXPECT_TRUE(syslog_.WaitFor("halvlink quit: Exit after clean", 15000)) << Diagnosis();
  EXPECT_EQ(Count(DriverLog(), "arguments=(restoresysdns)"), restores_before + 1);
  const HVJSON login = Event("login", 30000);
  ASSERT_TRUE(login.is_object());
  EXPECT_NE(login["errcode"], 0);
  ExpectNothingLeft(utun, 0);
}

// Sleep restores the system's DNS under logind's delay lock and lets it go; wake lets the helper
// go and starts a new one, through which the intranet answers again.
TEST_F(SessionEndToEndRoot, SleepAndWakeGiveANewHelper) {
  HV_ASSERT_PROGRAMS("dbus-daemon");
  StartLogind();
  ASSERT_FALSE(HasFatalFailure());
  StartSession({"--system-bus", logind_->address()});
  ASSERT_FALSE(HasFatalFailure());
  const std::string utun = LoginUntilTunnel();
  ASSERT_EQ(utun.rfind("utun", 0), 0u);
  ASSERT_TRUE(hvtest::WaitFor([&] { return logind_->Held() == 1; }, 15000, 20)) << Diagnosis();
  const std::vector<pid_t> before = Helpers();
  const size_t restores = Count(DriverLog(), "arguments=(restoresysdns)");

  logind_->Emit(true);
  ASSERT_TRUE(hvtest::WaitFor([&] { return logind_->Held() == 0; }, 15000, 20)) << Diagnosis();
  EXPECT_EQ(Count(DriverLog(), "arguments=(restoresysdns)"), restores + 1);

  logind_->Emit(false);
  ASSERT_TRUE(TunnelUpAgain()) << Diagnosis();
  EXPECT_TRUE(hvtest::WaitFor([&] { return logind_->Held() == 1; }, 15000, 20));
  const std::vector<pid_t> after = Helpers();
  ASSERT_FALSE(after.empty());
  for (pid_t pid : after) {
    EXPECT_EQ(std::find(before.begin(), before.end(), pid), before.end()) << "old helper " << pid;
  }
  const std::string utun_again = hv_json_get_str(Status(), "ifname");
  ASSERT_EQ(utun_again.rfind("utun", 0), 0u);
  ExpectIntranetThrough(utun_again);

  ASSERT_TRUE(driver_->WriteLine("logout"));
  EXPECT_TRUE(Event("logged_out", 30000).is_object());
  ExpectNothingLeft(utun_again, 0);
}

}  // namespace
