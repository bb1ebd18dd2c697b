// The helper's installation as root: the installer built for the test prefix, run by a pkexec
// stand-in that records its argv and runs it. The shipped "halvlink" is the probe program, which
// tells who it runs as.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/tunnel/hvx_res_egg.h"
#include "app/control/tunnel/hvx_utun_egg.h"
#include "client/kits/app/hv_misc_kit_app.h"
#include "tests/support/hv_egg_prefix.h"
#include "tests/support/hv_test_mount_ns.h"
#include "tests/support/hv_test_process.h"

namespace fs = std::filesystem;

namespace {

// The fixture runs the real installer through a runner script that logs each call. It then checks
// the installed copy's owner, mode, content and folder.
class EggInstallRoot : public testing::Test {
 protected:
  void SetUp() override {
    // Without root, chown, the set-user-ID copy and the mounts below cannot be done.
    if (geteuid() != 0) GTEST_SKIP() << "installing a set-user-ID copy needs root";
    prefix_ = hvtest::EggPrefix();
    // ClaimEggPrefix fills lock_, which TearDown closes when it was set.
    ASSERT_NO_FATAL_FAILURE(hvtest::ClaimEggPrefix(&lock_));
    // The probe program is placed as the shipped halvlink with mode 0755, so every laid copy must
    // match it byte for byte.
    fs::copy_file(fs::path(HV_BINARY_DIR) / "tests/hv_egg_probe", Shipped());
    ASSERT_EQ(chmod(Shipped().c_str(), 0755), 0);

    char templ[] = "/tmp/hv_egg_root_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    scratch_ = templ;
    record_ = scratch_ / "pkexec.record";
    // "pkexec" logs its arguments and runs them. "pkexec-dismissed" logs them and exits 126
    // without running anything.
    WriteRunner("pkexec", "exec \"$@\"\n");
    WriteRunner("pkexec-dismissed", "exit 126\n");
    // TearDown restores the /usr/bin/pkexec path and clears the folders, so the settings do not
    // outlive the test.
    HVMiscKitApp::setAdministratorRunnerPath((scratch_ / "pkexec").string());
    HVXResEgg::setFolders(
        HVXEggFolders{(prefix_ / "libexec").string(), (prefix_ / "helper").string(), Installer()});
  }
  void TearDown() override {
    HVMiscKitApp::setAdministratorRunnerPath("/usr/bin/pkexec");
    HVXResEgg::setFolders(std::nullopt);
    if (!scratch_.empty()) fs::remove_all(scratch_);
    if (lock_ >= 0) close(lock_);
  }

  static std::string Installer() {
    return std::string(HV_BINARY_DIR) + "/helper/installer/halvlink-install-test";
  }
  fs::path Shipped() const { return prefix_ / "libexec/halvlink"; }
  fs::path Copy() const { return prefix_ / "helper/halvlink"; }

  // Records its arguments, one run a line, then acts.
  void WriteRunner(const std::string& name, const std::string& body) {
    const fs::path path = scratch_ / name;
    ASSERT_TRUE(
        hvtest::WriteFile(path, "#!/bin/sh\necho \"$@\" >> '" + record_.string() + "'\n" + body));
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
  }
  std::vector<std::string> Runs() const {
    std::vector<std::string> lines;
    std::string text = hvtest::ReadFile(record_);
    // The log is split on newlines; text after the last newline is dropped.
    for (size_t at; (at = text.find('\n')) != std::string::npos; text.erase(0, at + 1)) {
      lines.push_back(text.substr(0, at));
    }
    return lines;
  }
  static std::string Out(const std::vector<std::string>& argv) {
    std::string out;
    hvtest::Run(argv, &out);
    return out;
  }
  // Stat prints owner:group and the octal mode, for example "root:root 4755\n".
  std::string Stat() const { return Out({"stat", "-c", "%U:%G %a", Copy().string()}); }
  static std::string Md5(const fs::path& path) {
    // The first 32 characters of md5sum's output are the hex digest.
    return Out({"md5sum", path.string()}).substr(0, 32);
  }
  // What the copy's folder holds besides the copy: a temporary left behind would show here.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefix_ / "helper")) {
      if (e.path().filename() != "halvlink") names.push_back(e.path().filename().string());
    }
    return names;
  }
  void ExpectLaidAsShipped() const {
    // The copy must be owned by root with mode 4755: set-user-ID, writable only by its owner.
    EXPECT_EQ(Stat(), "root:root 4755\n");
    EXPECT_EQ(Md5(Copy()), Md5(Shipped()));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Copy())));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }

  fs::path prefix_;
  fs::path scratch_;
  fs::path record_;
  int lock_ = -1;
};

TEST_F(EggInstallRoot, MissingCopyIsLaidOnceAndAValidOneNever) {
  EXPECT_FALSE(HVXUTUNEgg::checkUTunExists());
  EXPECT_EQ(Runs().size(), 0u);  // checking never asks for rights

  HVXResEgg egg("halvlink", true);
  EXPECT_TRUE(egg.checkExistsAndLay(true));
  // One recorded run: the installer's fixed path with no arguments.
  EXPECT_EQ(Runs(), std::vector<std::string>{Installer()});  // the fixed path, no arguments
  ExpectLaidAsShipped();

  EXPECT_TRUE(HVXUTUNEgg::checkUTunExists());
  EXPECT_TRUE(egg.checkExistsAndLay(true));
  const fs::path marker = scratch_ / "ran";
  EXPECT_TRUE(egg.hatchArgsWaitUntilExitOutput(std::vector<std::string>{marker}, true, nullptr));
  // The probe writes its real and effective uid into the marker. Both are 0 here because the test
  // runs as root.
  EXPECT_EQ(hvtest::ReadFile(marker), "ruid=0 euid=0\n");
  // The second lay and the run find a valid copy, so the runner is not asked again.
  EXPECT_EQ(Runs().size(), 1u);  // an identical copy is used as it is
}

TEST_F(EggInstallRoot, CopiesThatAreNotValidAreLaidAgainOnce) {
  const fs::path victim = scratch_ / "victim";
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"changed shipped file",
       [&] { ASSERT_TRUE(hvtest::WriteFile(Shipped(), hvtest::ReadFile(Shipped()) + "v2")); }},
      {"copy owned by a user", [&] { ASSERT_EQ(chown(Copy().c_str(), 65534, 65534), 0); }},
      {"copy without set-user-ID", [&] { ASSERT_EQ(chmod(Copy().c_str(), 0755), 0); }},
      {"copy writable by the group", [&] { ASSERT_EQ(chmod(Copy().c_str(), 04775), 0); }},
      // A link planted at the copy's place is replaced; the file it names is left alone.
      {"link at the copy's place",
       [&] {
         ASSERT_TRUE(hvtest::WriteFile(victim, hvtest::ReadFile(Shipped())));
         ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
         fs::remove(Copy());
         fs::create_symlink(victim, Copy());
       }},
  };
  HVXResEgg egg("halvlink", true);
  ASSERT_TRUE(egg.checkExistsAndLay(true));
  size_t runs = 1;
  // Each spoiled copy fails the check and is laid again with exactly one more run. Counting from
  // the first lay, the runs go 2 to 6.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    EXPECT_FALSE(egg.checkEggExists());
    EXPECT_FALSE(HVXUTUNEgg::checkUTunExists());
    EXPECT_TRUE(egg.checkExistsAndLay(true));
    EXPECT_EQ(Runs().size(), ++runs);
    ExpectLaidAsShipped();
  }
  struct stat st;
  // The file the link named is still root's with mode 0644. The installer replaced the link and
  // did not write through it.
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(EggInstallRoot, InstallerRefusesUnsafePlacesWithClearMessages) {
  const fs::path other = scratch_ / "other";
  ASSERT_TRUE(hvtest::WriteFile(other, "x"));
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string message;
  } cases[] = {
      {"source writable by others", [&] { chmod(Shipped().c_str(), 0757); },
       [&] { chmod(Shipped().c_str(), 0755); },
       "source " + Shipped().string() + " is not owned by root or is writable by group or others"},
      {"source owned by a user", [&] { chown(Shipped().c_str(), 65534, 0); },
       [&] { chown(Shipped().c_str(), 0, 0); },
       "source " + Shipped().string() + " is not owned by root"},
      {"source folder writable by the group", [&] { chmod((prefix_ / "libexec").c_str(), 0775); },
       [&] { chmod((prefix_ / "libexec").c_str(), 0755); },
       "source refused: folder " + (prefix_ / "libexec").string() + " is not owned by root"},
      {"source is a link",
       [&] {
         fs::rename(Shipped(), scratch_ / "shipped");
         fs::create_symlink(scratch_ / "shipped", Shipped());
       },
       [&] {
         fs::remove(Shipped());
         fs::rename(scratch_ / "shipped", Shipped());
       },
       "cannot open source " + Shipped().string()},
      {"another account's destination folder",
       [&] { chown((prefix_ / "helper").c_str(), 65534, 65534); },
       [&] { chown((prefix_ / "helper").c_str(), 0, 0); },
       "destination refused: folder " + (prefix_ / "helper").string() + " is not owned by root"},
  };
  HVXResEgg egg("halvlink", true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    // The installer is run directly: status 1, nothing on stdout, and the case's message on
    // stderr.
    const hvtest::ProcessResult r = hvtest::RunProcess({Installer()}, {}, hvtest::Stderr::kCapture);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(egg.layEgg());  // the same refusal through the runner
    c.mend();
    // The check runs after mend, so a copy left by the refused run would show here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Copy())));
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
  // Started by anyone else it does nothing.
  const hvtest::ProcessResult r = hvtest::RunProcess(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Installer()}, {},
      hvtest::Stderr::kCapture);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("must run as root"), std::string::npos) << r.err;
  // Under another account the installer stops before laying anything.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Copy())));
}

TEST_F(EggInstallRoot, NosuidMountIsRefused) {
  std::string message;
  int status = -1;
  HVXResEgg egg("halvlink", true);
  bool laid = true;
  // The tmpfs lies in a mount namespace of this test's own, where the installer runs too.
  const std::string error = hvtest::InPrivateMountNamespace([&] {
    const std::string folder = (prefix_ / "helper").string();
    // If the mount fails, the lambda returns early. The status then stays -1, and the check below
    // fails.
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) return;
    const hvtest::ProcessResult r = hvtest::RunProcess({Installer()}, {}, hvtest::Stderr::kCapture);
    status = r.status;
    message = r.err;
    laid = egg.layEgg();
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    umount2(folder.c_str(), MNT_DETACH);
  });
  // An empty text means the private namespace was set up and the lambda ran in it.
  ASSERT_EQ(error, "");
  EXPECT_EQ(status, 1);
  EXPECT_NE(message.find("is on a nosuid mount"), std::string::npos) << message;
  EXPECT_FALSE(laid);
}

TEST_F(EggInstallRoot, DismissedDialogStartsNoHelper) {
  HVMiscKitApp::setAdministratorRunnerPath((scratch_ / "pkexec-dismissed").string());
  const fs::path marker = scratch_ / "ran";
  HVXResEgg egg("halvlink", true);
  EXPECT_FALSE(egg.hatchArgsWaitUntilExitOutput(std::vector<std::string>{marker}, true, nullptr));
  EXPECT_FALSE(HVXUTUNEgg::runUTunWithProxyPortPeerPort(1, 2));
  // The dismissed runner exits 126 on both calls, each call asks again, and neither the probe nor
  // a copy runs.
  EXPECT_EQ(Runs().size(), 2u);  // asked each time
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Copy())));
}

TEST_F(EggInstallRoot, InstalledCopyRunsAsRootForAnotherAccount) {
  ASSERT_TRUE(HVXResEgg("halvlink", true).layEgg());
  HV_ASSERT_PROGRAMS("setpriv");
  // Run under another account, the set-user-ID copy reports that account's real uid with an
  // effective uid of 0. Only the first 20 characters are compared.
  EXPECT_EQ(Out({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Copy().string()})
                .substr(0, 20),
            "ruid=65534 euid=0\nen");
}

}  // namespace
