// Another account plants files where ours go, in a shared folder that is not sticky: the log
// and appended files refuse what that account owns or links to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/runtime/hv_file.h"
#include "core/runtime/hv_log.h"
#include "tests/support/hv_test_account.h"
#include "tests/support/hv_test_process.h"

namespace {

class FileOwnerRoot : public hvtest::OtherAccountTest {
 protected:
  void SetUp() override {
    OtherAccountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    victim_ = Shared("victim");
    { std::ofstream(victim_) << "root's own"; }
  }
  // A file of the other account, readable and writable by everyone.
  std::string Theirs(const std::string& name) {
    const std::string path = Shared(name);
    { std::ofstream(path) << "theirs"; }
    GiveAway(path, 0666);
    return path;
  }
  // A link of the other account to our victim file.
  std::string TheirLink(const std::string& name) {
    const std::string path = Shared(name);
    EXPECT_EQ(symlink(victim_.c_str(), path.c_str()), 0);
    GiveAway(path);
    return path;
  }

  std::string victim_;
};

TEST_F(FileOwnerRoot, AppendRefusesTheirFilesAndLinks) {
  const std::string file = Theirs("data.bin");
  EXPECT_FALSE(HVFile::AppendFile(file.c_str(), "ours", 4));
  EXPECT_EQ(hvtest::ReadFile(file), "theirs");
  EXPECT_FALSE(HVFile::AppendFile(TheirLink("link.bin").c_str(), "ours", 4));
  EXPECT_EQ(hvtest::ReadFile(victim_), "root's own");
}

TEST_F(FileOwnerRoot, LogRefusesTheirFilesAndLinks) {
  HVLogging::Init(nullptr);
  HVLogging* logger = HVLogging::Instance();
  for (const std::string& path : {Theirs("vpncore.log"), TheirLink("link.log")}) {
    logger->ResetForTesting();
    HVLogging::Init(path.c_str());
    HVLogAppend("a line with a secret", 20);
    EXPECT_FALSE(logger->WriteFile(1)) << path;
  }
  logger->ResetForTesting();
  EXPECT_EQ(hvtest::ReadFile(Shared("vpncore.log")), "theirs");
  EXPECT_EQ(hvtest::ReadFile(victim_), "root's own");
}

}  // namespace
