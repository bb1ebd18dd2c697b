#pragma once
// Local accounts made for one test with useradd and removed with it (also when the test fails),
// the helper's group while a test needs it, and halvlink as its installed form: a set-user-ID
// root copy in a folder other accounts can read.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "helper/provider/hvx_caller.h"
#include "tests/support/hv_test_process.h"

namespace hvtest {

// Runs an account tool, again while another test's tool holds the password files (status 10)
// or, for userdel, while a process of the account is still on its way out (status 8).
inline int RunAccountTool(const std::vector<std::string>& argv) {
  int rc = 0;
  for (int i = 0; i < 200; ++i) {
    rc = RunQuiet(argv);
    if (rc != 10 && rc != 8) break;
    usleep(20 * 1000);  // the files' own lock has no waiter to wait on
  }
  return rc;
}

class TestAccount {
 public:
  // groups: supplementary groups for useradd's --groups ("" none).
  explicit TestAccount(const std::string& groups = "") {
    static std::atomic<int> counter{0};
    name_ = "hvt" + std::to_string(getpid()) + "n" + std::to_string(counter++);
    std::vector<std::string> argv = {"useradd",      "--system", "--no-create-home",
                                     "--user-group", "--shell",  "/usr/sbin/nologin"};
    if (!groups.empty()) argv.insert(argv.end(), {"--groups", groups});
    argv.push_back(name_);
    if (RunAccountTool(argv) != 0) return;
    if (const passwd* pw = getpwnam(name_.c_str()); pw != nullptr)
      uid_ = static_cast<int>(pw->pw_uid);
  }
  ~TestAccount() {
    if (uid_ >= 0) RunAccountTool({"userdel", name_});
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool ok() const { return uid_ > 0; }
  int uid() const { return uid_; }
  // argv that runs the rest as this account: its own group only, or also its supplementary
  // groups.
  std::vector<std::string> As(bool with_groups) const {
    const std::string id = std::to_string(uid_);
    const passwd* pw = getpwnam(name_.c_str());
    const std::string gid = pw != nullptr ? std::to_string(pw->pw_gid) : id;
    return {"setpriv", "--reuid=" + id, "--regid=" + gid,
            with_groups ? "--init-groups" : "--clear-groups"};
  }

 private:
  std::string name_;
  int uid_ = -1;
};

// The helper's group for the test's life: made when the system lacks it and then removed
// again. Tests that need it take turns (a lock file), so that none removes it under another.
class HelperGroup {
 public:
  HelperGroup() {
    lock_ = open("/tmp/hvx-helper-group.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX) != 0) return;
    if (getgrnam(HVX_HELPER_GROUP) == nullptr) {
      created_ = RunAccountTool({"groupadd", "--system", HVX_HELPER_GROUP}) == 0;
    }
    ok_ = getgrnam(HVX_HELPER_GROUP) != nullptr;
  }
  ~HelperGroup() {
    if (created_) RunAccountTool({"groupdel", HVX_HELPER_GROUP});
    if (lock_ >= 0) close(lock_);
  }
  HelperGroup(const HelperGroup&) = delete;
  HelperGroup& operator=(const HelperGroup&) = delete;
  bool ok() const { return ok_; }

 private:
  int lock_ = -1;
  bool created_ = false;
  bool ok_ = false;
};

// halvlink copied into dir (made readable to all) as root's set-user-ID program; "" on failure.
inline std::string SetuidHalvlink(const std::filesystem::path& dir, const std::string& built) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path copy = dir / "halvlink";
  if (!std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing,
                                  ec)) {
    return "";
  }
  if (chown(copy.c_str(), 0, 0) != 0 || chmod(copy.c_str(), 04755) != 0) return "";
  for (std::filesystem::path p = dir; p.has_relative_path() && p != p.parent_path();
       p = p.parent_path()) {
    if (p == "/tmp") break;
    chmod(p.c_str(), 0755);
  }
  return copy.string();
}

// A set-user-ID program cannot be stopped for LeakSanitizer's scan: leaks are not looked for.
// bounded: a program expected to end is ended after 20 s (status 124), so that a helper that
// serves where it should refuse fails the test instead of holding it.
inline std::vector<std::string> NoLeakScan(bool bounded = false) {
  std::vector<std::string> argv = {"env", "ASAN_OPTIONS=detect_leaks=0"};
  if (bounded) argv.insert(argv.begin(), {"timeout", "20"});
  return argv;
}

}  // namespace hvtest
