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

class SSLPrivateDirRoot : public hvtest::OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    hv_ssl_cleanup();
  }
  void TearDown() override {
    hv_ssl_cleanup();
    HVSettings::Remove(kHVSettingPrivateDir);
    OtherAccountTest::TearDown();
  }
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
    std::string parent;
    bool their_folder;
    const char* reason;
  } cases[] = {
      {"their folder in the shared folder", shared_, true, "is writable by group or others"},
      {"our folder in the shared folder", shared_, false, "is writable by group or others"},
      {"their folder", mine.path.string(), true, "belongs to another account"},
      {"our folder, their key", mine.path.string(), false, "is not ours with mode 0600"},
  };
  g_hv_log_callback = &CaptureLine;
  int n = 0;
  for (const auto& c : cases) {
    hv_ssl_cleanup();
    const std::string dir = c.parent + "/ostrelle" + std::to_string(n++);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string key = dir + "/local_server.pem";
    ASSERT_TRUE(hvtest::WriteFile(key, pem));
    GiveAway(key, 0600);
    if (c.their_folder) GiveAway(dir, 0777);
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
