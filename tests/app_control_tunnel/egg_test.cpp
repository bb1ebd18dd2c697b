// The helper's installation without root: copies without privileges, starting a copy, the
// installer's place and the polkit action that names it.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/control/tunnel/hvx_res_egg.h"
#include "client/kits/hv_bundle_info.h"
#include "tests/support/hv_test_process.h"

namespace fs = std::filesystem;

namespace {

std::string Probe() {
  return std::string(HV_BINARY_DIR) + "/tests/hv_egg_probe";
}

// A shipped folder holding the probe as "tool" and an empty folder for its copy.
class EggTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/hv_egg_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    fs::create_directories(dir_ / "res");
    fs::create_directories(dir_ / "egg");
    fs::copy_file(Probe(), dir_ / "res/tool");
    HVXResEgg::setFolders(
        HVXEggFolders{(dir_ / "res").string(), (dir_ / "egg").string(), "/nonexistent/installer"});
  }
  void TearDown() override {
    HVXResEgg::setFolders(std::nullopt);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(EggTest, CopyWithoutPrivilegesIsCheckedByDigestAndLaidByCopying) {
  HVXResEgg egg("tool", false);
  EXPECT_EQ(egg.resPath(), (dir_ / "res/tool").string());
  EXPECT_EQ(egg.eggFilePath(), (dir_ / "egg/tool").string());
  EXPECT_FALSE(egg.checkEggExists());
  EXPECT_FALSE(egg.checkExistsAndLay(false));
  EXPECT_FALSE(fs::exists(egg.eggPath()));  // no lay asked, none done
  EXPECT_TRUE(egg.checkExistsAndLay(true));
  EXPECT_EQ(hvtest::ReadFile(egg.eggPath()), hvtest::ReadFile(egg.resPath()));

  // A new shipped file makes the copy stale; laying replaces it.
  ASSERT_TRUE(hvtest::WriteFile(egg.resPath(), hvtest::ReadFile(Probe()) + "v2"));
  EXPECT_FALSE(egg.checkEggExists());
  EXPECT_TRUE(egg.layEgg());
  EXPECT_TRUE(egg.checkEggExists());

  // No shipped file: nothing is valid and nothing can be laid.
  fs::remove(egg.resPath());
  EXPECT_FALSE(egg.checkEggExists());
  EXPECT_FALSE(egg.layEgg());
}

TEST_F(EggTest, StartedCopyGetsPathAsItsOnlyEnvironmentAndOneTrimmedOutput) {
  auto egg = HVXResEgg::eggFromNamePrivileges("tool", false);
  std::optional<std::string> output;
  const bool started = egg->hatchArgsWaitUntilExitOutput(std::nullopt, false, &output);
  ASSERT_TRUE(started);  // the copy was laid first
  const std::string uid = std::to_string(getuid());
  // Standard error joins the output; the last line break is trimmed.
  EXPECT_EQ(output, "ruid=" + uid + " euid=" + uid +
                        "\nenv PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                        "\nprobe done");

  // A program that prints nothing gives no text.
  ASSERT_TRUE(hvtest::WriteFile(egg->resPath(), "#!/bin/sh\n"));
  chmod(egg->resPath().c_str(), 0755);
  output = "x";
  EXPECT_TRUE(egg->hatchArgsWaitUntilExitOutput(std::vector<std::string>{}, true, &output));
  EXPECT_EQ(output, std::nullopt);
}

// The parent's children that have ended and not been reaped.
int Zombies() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* e = readdir(proc)) {
    if (strspn(e->d_name, "0123456789") != strlen(e->d_name)) continue;  // processes only
    const std::string stat = hvtest::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
        state == 'Z') {
      ++count;
    }
  }
  closedir(proc);
  return count;
}

TEST_F(EggTest, UnwaitedAndWaitedStartsRunAndLeaveNoZombie) {
  HVXResEgg egg("tool", false);
  const fs::path waited = dir_ / "waited";
  const fs::path unwaited = dir_ / "unwaited";
  ASSERT_TRUE(egg.hatchArgsWaitUntilExitOutput(std::vector<std::string>{waited}, true, nullptr));
  EXPECT_TRUE(fs::exists(waited));  // waiting means it has run
  ASSERT_TRUE(egg.hatchArgsWaitUntilExitOutput(std::vector<std::string>{unwaited}, false, nullptr));
  EXPECT_TRUE(hvtest::WaitFor([&] { return fs::exists(unwaited); }));
  EXPECT_TRUE(hvtest::WaitFor([] { return Zombies() == 0; }));

  // A copy that cannot be laid is not started.
  fs::remove(egg.resPath());
  fs::remove(egg.eggPath());
  EXPECT_FALSE(egg.hatchArgsWaitUntilExitOutput(std::nullopt, true, nullptr));
}

TEST(EggPlacesTest, InstallerAndCopyLieWhereTheInstallRulesPutThem) {
  HVXResEgg::setFolders(std::nullopt);
  const HVXEggFolders places = HVXResEgg::folders();
  HVXResEgg egg("halvlink", true);
  EXPECT_EQ(egg.eggScript(), places.installer);
  EXPECT_EQ(fs::path(egg.resPath()).parent_path(), fs::path(places.installer).parent_path());
  EXPECT_NE(fs::path(egg.eggPath()).parent_path(), fs::path(egg.resPath()).parent_path());

  // polkit's own reading of the action: python3's XML parser, not ours.
  const std::string policy =
      std::string(HV_BINARY_DIR) + "/polkit/org.ostrelle.client.install-helper.policy";
  std::string out;
  ASSERT_EQ(
      hvtest::Run({"python3", "-c",
                   "import sys, xml.etree.ElementTree as ET\n"
                   "a = ET.parse(sys.argv[1]).getroot().find('action')\n"
                   "print(a.get('id'))\n"
                   "print(a.find(\"annotate[@key='org.freedesktop.policykit.exec.path']\").text)\n"
                   "print(a.find('message').text)\n"
                   "print(a.find('defaults/allow_active').text)\n",
                   policy},
                  &out),
      0);
  const std::string title =
      std::string(HV_BUNDLE_DISPLAY_NAME).empty() ? "MarevoVPN" : HV_BUNDLE_DISPLAY_NAME;
  EXPECT_EQ(out, "org.ostrelle.client.install-helper\n" + places.installer + "\n'" + title +
                     "' 需要设置虚拟网卡，请准许：\nauth_admin\n");
}

}  // namespace
