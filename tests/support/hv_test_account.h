#pragma once
// A second local account for root tests that play another user planting files: made with
// useradd under a name unique to this process, removed with userdel when the object goes.
// Header only.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/hv_test_process.h"

namespace hvtest {

class TempAccount {
 public:
  explicit TempAccount(const std::string& stem = "hvt") : name_(stem + std::to_string(getpid())) {
    if (geteuid() != 0) return;
    if (RunQuiet({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name_}) != 0) {
      return;
    }
    created_ = true;
    if (const passwd* pw = getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TempAccount() {
    if (created_) RunQuiet({"userdel", name_});
  }
  TempAccount(const TempAccount&) = delete;
  TempAccount& operator=(const TempAccount&) = delete;

  bool Ok() const { return created_ && uid_ != 0; }
  const std::string& Name() const { return name_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }

 private:
  std::string name_;
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Root tests in which another account plants files: the account, and a folder shared with
// everyone that is not sticky, so that the other account could put or replace anything there.
class OtherAccountTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    account_ = std::make_unique<TempAccount>();
    ASSERT_TRUE(account_->Ok()) << "useradd failed";
    char tmpl[] = "/tmp/hv_shared.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    shared_ = tmpl;
    ASSERT_EQ(chmod(shared_.c_str(), 0777), 0);
  }
  void TearDown() override {
    if (!shared_.empty()) RunQuiet({"rm", "-rf", shared_});
    account_.reset();
  }
  std::string Shared(const std::string& name) const { return shared_ + "/" + name; }
  // Makes path the other account's (a link itself, not what it names), with mode unless it is
  // a link.
  void GiveAway(const std::string& path, mode_t mode = 0) {
    ASSERT_EQ(lchown(path.c_str(), account_->Uid(), account_->Gid()), 0) << path;
    if (mode != 0) {
      ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
  }

  std::unique_ptr<TempAccount> account_;
  std::string shared_;
};

}  // namespace hvtest
