// "restoresysdns" of one account against the tunnel of another: halvlink installed set-user-ID
// root, run by two accounts of the test, over the Linux store in namespaces of the test.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/helper_netconfig/root_fixture.h"
#include "tests/helper_provider/account_fixture.h"
#include "tests/helper_provider/driver_fixture.h"

namespace {

// Extends the Linux store fixture with a private tmpfs on /run, a helper group, two test accounts
// in that group and a set-user-ID halvlink copy. Install() runs with owner_'s uid as the caller,
// so the published tunnel state belongs to owner_, not to other_.
class RestoreOwnerRoot : public hvtest::LinuxStoreRoot {
 protected:
  void SetUp() override {
    LinuxStoreRoot::SetUp();
    // Stops here when the base fixture skipped the test or failed, so nothing is mounted or
    // created for a run that cannot go on.
    if (IsSkipped() || HasFatalFailure()) return;
    HV_ASSERT_PROGRAMS("useradd", "userdel");
    // The program's own store folder, private to the test's mount namespace.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=755"), 0);
    group_ = std::make_unique<hvtest::HelperGroup>();
    ASSERT_TRUE(group_->ok());
    // Both accounts are members of the same helper group, so other_ may run the helper too; only
    // ownership tells them apart.
    for (auto* account : {&owner_, &other_}) {
      *account = std::make_unique<hvtest::TestAccount>(HVX_HELPER_GROUP);
      ASSERT_TRUE((*account)->ok());
    }
    setuid_ = hvtest::SetuidHalvlink(scratch_ / "bin", hvtest::kHalvlink);
    ASSERT_NE(setuid_, "");
    options_.folder = "/run/halvlink";
    options_.caller = static_cast<uid_t>(owner_->uid());
    Install();
  }
  void TearDown() override {
    LinuxStoreRoot::TearDown();
    owner_.reset();
    other_.reset();
    group_.reset();
  }

  // The argument list is the NoLeakScan prefix, then the account's own wrapper from As(true), then
  // the set-user-ID copy with "restoresysdns"; the result is that process's exit status.
  int Restore(const hvtest::TestAccount& account) {
    std::vector<std::string> argv = hvtest::NoLeakScan(true);
    for (const std::string& a : account.As(true)) argv.push_back(a);
    argv.insert(argv.end(), {setuid_, "restoresysdns"});
    return hvtest::RunProcess(argv).status;
  }

  std::unique_ptr<hvtest::HelperGroup> group_;
  std::unique_ptr<hvtest::TestAccount> owner_;
  std::unique_ptr<hvtest::TestAccount> other_;
  std::string setuid_;
};

// Publishes as the owner, then restores as the other account: that run exits 0 but leaves the
// captured routes, resolver file and store key as they were. Only the owner's restore clears them.
TEST_F(RestoreOwnerRoot, OneAccountsRestoreLeavesAnothersRoutesAndDNS) {
  Publish();
  const std::set<std::string> routes = TaggedRoutes();
  const std::string resolv = hvtest::ReadFile("/etc/resolv.conf");
  ASSERT_TRUE(routes.count("198.51.100.0/24 utun1")) << routes.size();
  ASSERT_NE(resolv.find("198.51.100.53"), std::string::npos) << resolv;

  EXPECT_EQ(Restore(*other_), 0);
  EXPECT_EQ(TaggedRoutes(), routes);
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), resolv);
  const std::string service = std::string("State:/Network/Service/") + HVX_UTUN_SERVICE_ID;
  EXPECT_TRUE(store_->copyValue(service + "/IPv4").has_value());

  // The owner's own restore takes it all back.
  EXPECT_EQ(Restore(*owner_), 0);
  EXPECT_TRUE(TaggedRoutes().empty());
  EXPECT_EQ(hvtest::ReadFile("/etc/resolv.conf"), hvtest::kSystemResolv);
  EXPECT_FALSE(store_->copyValue(service + "/IPv4").has_value());
}

}  // namespace
