#pragma once
// A second local account for root tests that play another user planting files: made with
// useradd under a name unique to this process, removed with userdel when the object goes.
// Header only.

#include <pwd.h>
#include <unistd.h>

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

}  // namespace hvtest
