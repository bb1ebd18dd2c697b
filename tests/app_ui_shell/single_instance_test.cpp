// One instance per user: a later start's message reaches the first; oversized or silent peers
// deliver nothing; without a listener a start becomes the instance itself.
#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QTemporaryDir>

#include <sys/stat.h>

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
  for (const QString& message : {QStringLiteral("reopen"), QStringLiteral("url ostrelle://x?a=1")}) {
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

}  // namespace
