// The endpoint check on this machine's /proc: a copied program that runs under its own name,
// the rule table against md5sum, the combination logic, and a fake signing tool.
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/login/hvx_endpoint.h"
#include "core/runtime/hv_settings.h"
#include "tests/support/hv_test_other_uid.h"
#include "tests/support/hv_test_process.h"

namespace {

namespace fs = std::filesystem;

std::shared_ptr<HVEDRRule> Rule(uint64_t detection, uint64_t compare,
                                std::vector<std::string> conditions) {
  auto rule = std::make_shared<HVEDRRule>();
  rule->detection = detection;
  rule->compare = compare;
  rule->conditions = std::move(conditions);
  return rule;
}

std::shared_ptr<HVEDRPolicyGroup> Group(uint64_t logic, const std::string& filename,
                                        std::vector<std::shared_ptr<HVEDRRule>> rules,
                                        const std::string& title = "Policy file") {
  auto file = std::make_shared<HVEDRFilePolicy>(title, kHVEDRLogicAll, filename, rules);
  auto policy = std::make_shared<HVEDRPolicy>("Policy", kHVEDRLogicAll,
                                              std::vector<std::shared_ptr<HVEDRFilePolicy>>{file});
  auto group = std::make_shared<HVEDRPolicyGroup>();
  group->logic = logic;
  group->policies = {policy};
  return group;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

// A copy of sleep named "MyApp<pid>" runs for the suite: each test runs in a process of its
// own, and several at once must each find their own copy.
class Endpoint : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char templ[] = "/tmp/hv_endpoint_XXXXXX";
    dir_ = mkdtemp(templ);
    name_ = "MyApp" + std::to_string(getpid());
    app_ = dir_ + "/" + name_;
    fs::copy_file("/bin/sleep", app_);
    chmod(app_.c_str(), 0755);
    pid_ = fork();
    if (pid_ == 0) {
      execl(app_.c_str(), name_.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The child runs the copy once its exe link names it.
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    for (int i = 0; i < 2000 && fs::read_symlink(exe, ec_) != app_; ++i) usleep(1000);
    md5_ = Shell("md5sum " + app_).substr(0, 32);
  }
  static void TearDownTestSuite() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_, ec_);
  }
  static inline std::string dir_, name_, app_, md5_;
  static inline pid_t pid_ = -1;
  static inline std::error_code ec_;
};

TEST_F(Endpoint, TheListingFindsTheCopiedProgramByItsPathAndMatchesPs) {
  HVXEndpoint checker(nullptr);
  checker.runningProcesses();
  std::string lower = name_;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  EXPECT_EQ(checker.checkRunning(lower), app_) << "the name matches without regard to case";
  EXPECT_EQ(checker.checkRunning("NoSuchProgram"), std::nullopt);
  // ps sees the copy too, and the listing holds this test program by its path. (Counting both
  // listings against each other races with processes that other tests start and end.)
  const std::string ps = Shell("ps -eo pid= -o args=");
  EXPECT_NE(ps.find(name_ + " 60"), std::string::npos);
  const std::string self = fs::read_symlink("/proc/self/exe", ec_).string();
  EXPECT_NE(std::find(checker.runingApps.begin(), checker.runingApps.end(), self),
            checker.runingApps.end())
      << self;
}

TEST_F(Endpoint, RuleTable) {
  ASSERT_EQ(md5_.size(), 32u);
  std::string upper = md5_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const uint64_t kRun = kHVEDRDetectionRunning, kMD5 = kHVEDRDetectionMD5;
  const uint64_t kEq = kHVEDRCompareEqual, kNe = kHVEDRCompareNotEqual;
  struct Case {
    const char* what;
    std::string file;
    std::shared_ptr<HVEDRRule> rule;
    bool passes;
  } cases[] = {
      {"running, equal", name_, Rule(kRun, kEq, {}), true},
      {"running, not equal", name_, Rule(kRun, kNe, {}), false},
      {"absent, equal", "NoSuchApp", Rule(kRun, kEq, {}), false},
      {"absent, not equal", "NoSuchApp", Rule(kRun, kNe, {}), true},
      {"md5 lower case matches", name_, Rule(kMD5, kEq, {"00", md5_}), true},
      {"md5 upper case matches", name_, Rule(kMD5, kEq, {upper}), true},
      {"md5 other", name_, Rule(kMD5, kEq, {"00"}), false},
      {"md5 forbidden and matching", name_, Rule(kMD5, kNe, {md5_}), false},
      {"md5 forbidden, other", name_, Rule(kMD5, kNe, {"00"}), true},
      {"md5 of an absent program, equal", "NoSuchApp", Rule(kMD5, kEq, {md5_}), false},
      {"md5 of an absent program, not equal", "NoSuchApp", Rule(kMD5, kNe, {md5_}), true},
      {"unknown detection", name_, Rule(1, kEq, {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto failed = HVXEndpoint::detectPolicyGroup(Group(kHVEDRLogicAll, c.file, {c.rule}));
    EXPECT_EQ(!failed.has_value(), c.passes);
    if (failed) EXPECT_EQ(*failed, "Policy file");
  }
}

TEST_F(Endpoint, LogicOverMembersAndEmptyOnes) {
  const auto pass = Rule(kHVEDRDetectionRunning, kHVEDRCompareEqual, {});
  const auto fail = Rule(kHVEDRDetectionRunning, kHVEDRCompareNotEqual, {});
  struct Case {
    uint64_t logic;
    std::vector<std::shared_ptr<HVEDRRule>> rules;
    bool passes;
  } cases[] = {
      {kHVEDRLogicAny, {fail, pass}, true},
      {kHVEDRLogicAny, {fail, fail}, false},
      {kHVEDRLogicAll, {pass, pass}, true},
      {kHVEDRLogicAll, {pass, fail}, false},
      {kHVEDRLogicNotAll, {pass, fail}, true},
      {kHVEDRLogicNotAll, {pass, pass}, false},
      {kHVEDRLogicAny, {}, false},
      {kHVEDRLogicAll, {}, true},
      {7, {pass}, false},
  };
  for (const Case& c : cases) {
    auto file = std::make_shared<HVEDRFilePolicy>("", c.logic, name_, c.rules);
    auto policy = std::make_shared<HVEDRPolicy>(
        "p", kHVEDRLogicAll, std::vector<std::shared_ptr<HVEDRFilePolicy>>{file});
    auto group = std::make_shared<HVEDRPolicyGroup>();
    group->logic = kHVEDRLogicAll;
    group->policies = {policy};
    const auto failed = HVXEndpoint::detectPolicyGroup(group);
    EXPECT_EQ(!failed.has_value(), c.passes) << c.logic << " " << c.rules.size();
    // Without a title the failure names the file, never an empty text that reads as a pass.
    if (failed) EXPECT_EQ(*failed, name_);
  }
  EXPECT_EQ(HVXEndpoint::detectPolicyGroup(nullptr), std::nullopt);
  EXPECT_EQ(HVXEndpoint::detectPolicyGroup(std::make_shared<HVEDRPolicyGroup>()), std::nullopt);
}

TEST_F(Endpoint, SignersComeFromTheConfiguredToolsStandardError) {
  const std::string tool = dir_ + "/signtool";
  std::ofstream(tool)
      << "#!/bin/sh\necho \"Executable=$2\"\n"
         "printf 'Identifier=x\\nAuthority=Dev ID: Maker\\nAuthority=Root CA\\n' >&2\n";
  chmod(tool.c_str(), 0755);
  HVXEndpoint checker(nullptr);
  EXPECT_TRUE(checker.getSignaturesOfPath(app_).empty()) << "no tool: no signers";
  HVSettings::SetString(kHVXSettingEndpointSigningTool, tool);
  EXPECT_EQ(checker.getSignaturesOfPath(app_),
            (std::vector<std::string>{"Dev ID: Maker", "Root CA"}));
  EXPECT_EQ(checker.launchCodeSign({"-dvvv", "/x"}).rfind("Executable=/x\n\n", 0), 0u);
  const uint64_t kSig = kHVEDRDetectionSignature;
  EXPECT_FALSE(HVXEndpoint::detectPolicyGroup(
                   Group(kHVEDRLogicAll, name_, {Rule(kSig, kHVEDRCompareEqual, {"root ca"})}))
                   .has_value());
  EXPECT_TRUE(HVXEndpoint::detectPolicyGroup(
                  Group(kHVEDRLogicAll, name_, {Rule(kSig, kHVEDRCompareNotEqual, {"Root CA"})}))
                  .has_value());
  HVSettings::Remove(kHVXSettingEndpointSigningTool);
  EXPECT_EQ(HVXEndpoint::errorMessage(ENOENT), "[2]No such file or directory");
}

}  // namespace

namespace {

// Clears or sets one capability in the calling thread's effective set (capabilities are per
// thread; the permitted set keeps it, so it can come back).
bool SetEffectiveCap(int cap, bool on) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = 1u << (cap % 32);
  if (on) {
    data[cap / 32].effective |= bit;
  } else {
    data[cap / 32].effective &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Programs of another account, some with a title of their own in place of argv[0]: without the
// right to read their /proc/<pid>/exe, the listing names each by the program it runs.
TEST(EndpointRoot, AnotherAccountsProcessIsFoundByItsProgramWhateverItsTitle) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as another account";
  char templ[] = "/tmp/hv_endpoint_root_XXXXXX";
  const std::string dir = mkdtemp(templ);
  chmod(dir.c_str(), 0755);
  const std::string id = std::to_string(getpid());
  struct Case {
    const char* what;
    std::string file;   // the program's file name, as a policy names it
    std::string title;  // argv[0]; empty: the program's path
    std::string listed;
  } cases[] = {
      {"a title of its own", "hvtitled" + id, "sshd: /usr/sbin/sshd -D [listener]", ""},
      {"a name longer than comm keeps", "hvendpointsleeper" + id, "worker: idle", ""},
      {"its path as argv[0]", "hvplain" + id, "", ""},
  };
  cases[0].listed = cases[0].file;
  cases[1].listed = cases[1].file.substr(0, 15);
  cases[2].listed = dir + "/" + cases[2].file;
  struct Children {
    std::vector<pid_t> pids;
    std::string dir;
    ~Children() {
      for (const pid_t pid : pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } children{{}, dir};
  std::vector<pid_t>& pids = children.pids;
  for (Case& c : cases) {
    const std::string path = dir + "/" + c.file;
    fs::copy_file("/bin/sleep", path);
    chmod(path.c_str(), 0755);
    const std::string argv0 = c.title.empty() ? path : c.title;
    const pid_t pid = fork();
    if (pid == 0) {
      // System calls only: the test process has threads.
      if (setgroups(0, nullptr) != 0 || setgid(hvtest::kOtherGid) != 0 ||
          setuid(hvtest::kOtherUid) != 0) {
        _exit(126);
      }
      execl(path.c_str(), argv0.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code ec;
    for (int i = 0; i < 2000 && fs::read_symlink(exe, ec) != path; ++i) usleep(1000);
    ASSERT_EQ(fs::read_symlink(exe, ec), path) << c.what;
  }

  // Without CAP_SYS_PTRACE, root reads another account's exe link no better than a user does.
  ASSERT_TRUE(SetEffectiveCap(CAP_SYS_PTRACE, false));
  char target[4096];
  const bool exe_hidden =
      readlink(("/proc/" + std::to_string(pids[0]) + "/exe").c_str(), target, sizeof(target)) < 0;
  HVXEndpoint checker(nullptr);
  checker.runningProcesses();
  // A program that must not run fails its rule.
  const auto forbidden =
      Group(kHVEDRLogicAll, cases[0].file,
            {Rule(kHVEDRDetectionRunning, kHVEDRCompareNotEqual, {})}, "no titled program");
  const std::optional<std::string> refused = HVXEndpoint::detectPolicyGroup(forbidden);
  ASSERT_TRUE(SetEffectiveCap(CAP_SYS_PTRACE, true));

  EXPECT_TRUE(exe_hidden);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checker.checkRunning(c.file), c.listed);
  }
  EXPECT_EQ(refused, "no titled program");
}

}  // namespace
