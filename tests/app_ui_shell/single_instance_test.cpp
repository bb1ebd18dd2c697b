// One instance per user: a later start's message reaches the first; oversized or silent peers
// deliver nothing; without a listener a start becomes the instance itself.
#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/ui/shell/hvx_single_instance.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace {

class SingleInstanceGui : public hvtest::QtMainQueueTest {
 protected:
  void SetUp() override {
    QtMainQueueTest::SetUp();
    ASSERT_TRUE(dir_.isValid());
    folder_ = dir_.path() + QStringLiteral("/ostrelle");
  }
  QTemporaryDir dir_;
  QString folder_;
};

TEST_F(SingleInstanceGui, ASecondStartForwardsReopenAndUrls) {
  HVXSingleInstance first(folder_);
  HVXSingleInstance second(folder_);
  EXPECT_FALSE(second.forward(QStringLiteral("reopen")));  // nobody listens yet
  std::vector<QString> got;
  ASSERT_TRUE(first.listen([&](const QString& m) { got.push_back(m); }));
  struct stat st {};
  ASSERT_EQ(stat(folder_.toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const QString& message :
       {QStringLiteral("reopen"), QStringLiteral("url ostrelle://x?a=1")}) {
    const size_t before = got.size();
    // The forwarding start blocks on its socket, so it runs beside the listener's loop.
    bool sent = false;
    std::thread t([&] {
      HVXSingleInstance other(folder_);
      sent = other.forward(message);
    });
    ASSERT_TRUE(RunUntil([&] { return got.size() == before + 1; }));
    t.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.back(), message);
  }
}

TEST_F(SingleInstanceGui, OversizedAndSilentPeersDeliverNothing) {
  HVXSingleInstance first(folder_);
  std::vector<QString> got;
  ASSERT_TRUE(first.listen([&](const QString& m) { got.push_back(m); }));
  QLocalSocket big;
  big.connectToServer(first.socketPath());
  ASSERT_TRUE(big.waitForConnected(2000));
  big.write(QByteArray(HVXSingleInstance::kMaxMessage + 10, 'a') + '\n');
  big.flush();
  ASSERT_TRUE(RunUntil([&] { return big.state() == QLocalSocket::UnconnectedState; }));
  QLocalSocket silent;
  silent.connectToServer(first.socketPath());
  ASSERT_TRUE(silent.waitForConnected(2000));
  silent.write("reop");
  silent.flush();
  ASSERT_TRUE(RunUntil([&] { return silent.state() == QLocalSocket::UnconnectedState; }, 6000));
  EXPECT_TRUE(got.empty());
}

TEST(SingleInstanceFolder, WithoutARuntimeFolderOneOfOurOwnIsUsed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString ours = dir.path() + QStringLiteral("/ours");
  const QString open = dir.path() + QStringLiteral("/open");
  ASSERT_EQ(mkdir(ours.toUtf8().constData(), 0700), 0);
  ASSERT_EQ(mkdir(open.toUtf8().constData(), 0700), 0);
  ASSERT_EQ(chmod(open.toUtf8().constData(), 0755), 0);
  const QString temp = QStringLiteral("/tmp-of-test");
  const QString fallback = temp + QStringLiteral("/ostrelle-%1").arg(geteuid());
  const struct {
    const char* runtime;
    QString run_user;
    QString want;
  } cases[] = {
      {"/run/x", ours, QStringLiteral("/run/x/ostrelle")},
      {nullptr, ours, ours + QStringLiteral("/ostrelle")},
      {"relative", ours, ours + QStringLiteral("/ostrelle")},
      {nullptr, dir.path() + QStringLiteral("/missing"), fallback},
      {nullptr, open, fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HVXSingleInstance::folderFor(c.runtime, c.run_user, temp), c.want)
        << (c.runtime ? c.runtime : "(none)") << " " << c.run_user.toStdString();
  }
}

TEST_F(SingleInstanceGui, OneStartHoldsTheFolderAndAnOpenFolderIsRefused) {
  {
    HVXSingleInstance first(folder_);
    HVXSingleInstance second(folder_);
    EXPECT_EQ(first.claim(), HVXSingleInstance::Claim::kOurs);
    EXPECT_EQ(second.claim(), HVXSingleInstance::Claim::kTaken);
    EXPECT_FALSE(second.listen([](const QString&) {}));
  }
  HVXSingleInstance later(folder_);
  EXPECT_EQ(later.claim(), HVXSingleInstance::Claim::kOurs) << "the lock ends with its holder";

  const QString open = dir_.path() + QStringLiteral("/open");
  ASSERT_EQ(mkdir(open.toUtf8().constData(), 0700), 0);
  HVXSingleInstance listener(open);
  ASSERT_TRUE(listener.listen([](const QString&) {}));
  ASSERT_EQ(chmod(open.toUtf8().constData(), 0777), 0);
  HVXSingleInstance start(open);
  EXPECT_EQ(start.claim(), HVXSingleInstance::Claim::kRefused);
  EXPECT_FALSE(start.forward(QStringLiteral("url ostrelle://x?pass=secret")))
      << "a message went into a folder open to others";
}

// A folder planted under the temporary folder by another account, private to that account.
TEST_F(SingleInstanceGui, PlantedFolderOfAnotherAccountIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another account";
  ASSERT_EQ(mkdir(folder_.toUtf8().constData(), 0700), 0);
  ASSERT_EQ(chown(folder_.toUtf8().constData(), 65534, 65534), 0);
  HVXSingleInstance start(folder_);
  EXPECT_EQ(start.claim(), HVXSingleInstance::Claim::kRefused);
  EXPECT_FALSE(start.listen([](const QString&) {}));
  EXPECT_FALSE(start.forward(QStringLiteral("reopen")));
  struct stat st {};
  ASSERT_EQ(lstat((folder_ + QStringLiteral("/lock")).toUtf8().constData(), &st), -1)
      << "something was made in it";
}

}  // namespace
