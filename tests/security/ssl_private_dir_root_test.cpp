// Another account prepares the private folder of the local server key in a shared folder that is
// not sticky, with a key of its own under the default pass phrase: the server refuses to start
// with it and writes nothing there.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/runtime/hv_log.h"
#include "core/runtime/hv_settings.h"
#include "core/security/hv_ssl_context.h"
#include "tests/security/tls_test_pki.h"
#include "tests/support/hv_test_account.h"

namespace {

class SSLPrivateDirRoot : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    account_ = std::make_unique<hvtest::TempAccount>("hvssl");
    ASSERT_TRUE(account_->Ok()) << "useradd failed";
    ASSERT_EQ(chmod(shared_.path.c_str(), 0777), 0);  // shared, not sticky
    hv_ssl_cleanup();
  }
  void TearDown() override {
    hv_ssl_cleanup();
    HVSettings::Remove(kHVSettingPrivateDir);
    account_.reset();
  }
  void Theirs(const std::string& path, mode_t mode) {
    ASSERT_EQ(chown(path.c_str(), account_->Uid(), account_->Gid()), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  std::unique_ptr<hvtest::TempAccount> account_;
  hvtest::TempDir shared_;
};

std::mutex g_lines_mu;
std::string g_lines;
int CaptureLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  g_lines += std::string(line) + "\n";
  return 0;
}

TEST_F(SSLPrivateDirRoot, KeyPreparedByAnotherAccountIsRefused) {
  hvtest::TestPki pki;
  ASSERT_TRUE(pki.ok);
  const std::string pem =
      hvtest::ReadFile(pki.P("server.pem")) + hvtest::ReadFile(pki.P("server.key"));
  hvtest::TempDir mine;  // a parent of our own that no one else can write
  struct {
    const char* what;
    const hvtest::TempDir& parent;
    bool their_folder;
    const char* reason;
  } cases[] = {
      {"their folder in the shared folder", shared_, true, "is writable by group or others"},
      {"our folder in the shared folder", shared_, false, "is writable by group or others"},
      {"their folder", mine, true, "belongs to another account"},
      {"our folder, their key", mine, false, "is not ours with mode 0600"},
  };
  g_hv_log_callback = &CaptureLine;
  int n = 0;
  for (const auto& c : cases) {
    hv_ssl_cleanup();
    const std::string dir = c.parent / ("ostrelle" + std::to_string(n++));
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string key = dir + "/local_server.pem";
    ASSERT_TRUE(hvtest::WriteFile(key, pem));
    Theirs(key, 0600);
    if (c.their_folder) Theirs(dir, 0777);
    HVSettings::SetString(kHVSettingPrivateDir, dir);
    {
      std::lock_guard<std::mutex> lock(g_lines_mu);
      g_lines.clear();
    }
    EXPECT_FALSE(hv_ssl_server_ctx(0)) << c.what;
    EXPECT_EQ(hvtest::ReadFile(key), pem) << c.what;
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account_->Uid()) << c.what;
    std::lock_guard<std::mutex> lock(g_lines_mu);
    EXPECT_NE(g_lines.find(c.reason), std::string::npos) << c.what << ": " << g_lines;
  }
  g_hv_log_callback = nullptr;
  // A folder of our own works.
  hv_ssl_cleanup();
  HVSettings::SetString(kHVSettingPrivateDir, mine / "ours");
  EXPECT_TRUE(hv_ssl_server_ctx(0));
}

}  // namespace
