// One instance per user: a later start's message reaches the first; oversized or silent peers
// deliver nothing; without a listener a start becomes the instance itself.
#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QTemporaryDir>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/shell/hvx_single_instance.h"
#include "tests/support/hv_qt_main_queue_test.h"
#include "tests/support/hv_test_process.h"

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

// The lock's folder comes from the account's home, each step ours and closed to others' writes;
// else the account's runtime folder; else none. The socket's folder is the session's runtime
// folder only when that is the account's own and private.
TEST(SingleInstanceFolder, TheLockLivesInAFolderOfTheAccountsOwn) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto make = [&](const char* name, mode_t mode) {
    const QString path = dir.path() + QStringLiteral("/") + QString::fromUtf8(name);
    EXPECT_EQ(mkdir(path.toUtf8().constData(), 0700), 0) << name;
    EXPECT_EQ(chmod(path.toUtf8().constData(), mode), 0) << name;
    return path;
  };
  const QString home = make("home", 0755);
  const QString open_home = make("open-home", 0777);
  const QString linked_home = make("linked-home", 0700);
  ASSERT_EQ(symlink(dir.path().toUtf8().constData(),
                    (linked_home + QStringLiteral("/.local")).toUtf8().constData()),
            0);
  const QString run_user = make("run-user", 0700);
  const QString open_run_user = make("open-run-user", 0755);
  const QString missing = dir.path() + QStringLiteral("/missing");
  const struct {
    QString home;
    QString run_user;
    QString want;
  } cases[] = {
      {home, run_user, home + QStringLiteral("/.local/state/ostrelle")},
      {open_home, run_user, run_user + QStringLiteral("/ostrelle")},
      {linked_home, run_user, run_user + QStringLiteral("/ostrelle")},
      {missing, run_user, run_user + QStringLiteral("/ostrelle")},
      {QString(), open_run_user, QString()},
      {missing, missing, QString()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HVXSingleInstance::lockFolderFor(c.home.toUtf8(), c.run_user), c.want)
        << c.home.toStdString() << " " << c.run_user.toStdString();
  }
  struct stat st {};
  ASSERT_EQ(lstat((home + QStringLiteral("/.local/state/ostrelle")).toUtf8().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const QString lock = QStringLiteral("/lock-folder");
  const struct {
    const char* runtime;
    QString run_user;
    QString want;
  } sockets[] = {
      {"/run/x-missing", run_user, run_user + QStringLiteral("/ostrelle")},
      {nullptr, run_user, run_user + QStringLiteral("/ostrelle")},
      {"relative", missing, lock},
      {nullptr, open_run_user, lock},
  };
  for (const auto& c : sockets) {
    EXPECT_EQ(HVXSingleInstance::socketFolderFor(c.runtime, c.run_user, lock), c.want)
        << (c.runtime ? c.runtime : "(none)") << " " << c.run_user.toStdString();
  }
  const QByteArray runtime = run_user.toUtf8();
  EXPECT_EQ(HVXSingleInstance::socketFolderFor(runtime.constData(), missing, lock),
            run_user + QStringLiteral("/ostrelle"));
  const QByteArray open_runtime = open_run_user.toUtf8();
  EXPECT_EQ(HVXSingleInstance::socketFolderFor(open_runtime.constData(), missing, lock), lock)
      << "a runtime folder open to others counts as unset";
}

// A start of another session (its socket folder elsewhere) finds the instance by the lock: it
// is not the instance, and its message reaches the one that is.
TEST_F(SingleInstanceGui, AStartOfAnotherSessionReachesTheInstance) {
  const QString lock = folder_;
  const QString session_a = dir_.path() + QStringLiteral("/run-a");
  const QString session_b = dir_.path() + QStringLiteral("/run-b");
  HVXSingleInstance first(lock, session_a);
  std::vector<QString> got;
  ASSERT_TRUE(first.listen([&](const QString& m) { got.push_back(m); }));
  bool sent = false;
  HVXSingleInstance::Claim claim = HVXSingleInstance::Claim::kOurs;
  std::thread t([&] {
    HVXSingleInstance other(lock, session_b);
    sent = other.forward(QStringLiteral("url ostrelle://b"));
    claim = other.claim();
  });
  ASSERT_TRUE(RunUntil([&] { return !got.empty(); }));
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(claim, HVXSingleInstance::Claim::kTaken);
  EXPECT_EQ(got.back(), QStringLiteral("url ostrelle://b"));
}

// Another account's folder as the lock's folder, private to that account.
TEST_F(SingleInstanceGui, AnotherAccountsLockFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another account";
  const QString theirs = dir_.path() + QStringLiteral("/theirs");
  ASSERT_EQ(mkdir(theirs.toUtf8().constData(), 0700), 0);
  ASSERT_EQ(chown(theirs.toUtf8().constData(), 65534, 65534), 0);
  EXPECT_EQ(HVXSingleInstance::lockFolderFor(theirs.toUtf8(), theirs), QString());
  const QByteArray runtime = theirs.toUtf8();
  EXPECT_EQ(HVXSingleInstance::socketFolderFor(runtime.constData(), QString(), folder_), folder_);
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

// A lock file that still names the socket of a run that ended says nothing once a new start
// holds the lock, until that start listens: a start meanwhile is not sent to the old socket.
TEST_F(SingleInstanceGui, TheLockNamesNoSocketUntilTheInstanceListens) {
  ASSERT_EQ(mkdir(folder_.toUtf8().constData(), 0700), 0);
  HVXSingleInstance next(folder_, dir_.path() + QStringLiteral("/run-new"));
  const std::string lock = next.lockPath().toStdString();
  ASSERT_TRUE(hvtest::WriteFile(lock, dir_.path().toStdString() + "/run-old/instance\n"));
  ASSERT_EQ(next.claim(), HVXSingleInstance::Claim::kOurs);
  EXPECT_EQ(hvtest::ReadFile(lock), "") << "the previous run's socket is still named";
  ASSERT_TRUE(next.listen([](const QString&) {}));
  EXPECT_EQ(hvtest::ReadFile(lock), next.socketPath().toStdString() + "\n");
}

// A start that finds the lock held but cannot hand its message over (the holder never listens)
// does not count as handed over; one that finds the instance hands it over; one that finds no
// lock runs.
TEST_F(SingleInstanceGui, AStartTellsAHandOverFromAFailedOne) {
  HVXSingleInstance holder(folder_);
  ASSERT_EQ(holder.claim(), HVXSingleInstance::Claim::kOurs);
  HVXSingleInstance late(folder_);
  EXPECT_EQ(late.begin(QStringLiteral("url ostrelle://x"), 3, std::chrono::milliseconds(10)),
            HVXSingleInstance::Start::kNotReached);

  std::vector<QString> got;
  ASSERT_TRUE(holder.listen([&](const QString& m) { got.push_back(m); }));
  HVXSingleInstance::Start start = HVXSingleInstance::Start::kRun;
  std::thread t([&] {
    HVXSingleInstance other(folder_);
    start = other.begin(QStringLiteral("url ostrelle://y"), 3, std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(RunUntil([&] { return !got.empty(); }));
  t.join();
  EXPECT_EQ(start, HVXSingleInstance::Start::kHandedOver);

  HVXSingleInstance first(dir_.path() + QStringLiteral("/other"));
  EXPECT_EQ(first.begin(QStringLiteral("reopen"), 3, std::chrono::milliseconds(10)),
            HVXSingleInstance::Start::kRun);
}

// An instance whose loop has ended stops listening before its teardown: the lock file names no
// socket, a start meanwhile is neither handed over nor heard (it ends unreached), and once the
// instance is gone the next start runs.
TEST_F(SingleInstanceGui, AnInstanceThatStoppedListeningTakesNoMessage) {
  auto first = std::make_unique<HVXSingleInstance>(folder_);
  std::vector<QString> got;
  ASSERT_TRUE(first->listen([&](const QString& m) { got.push_back(m); }));
  first->stopListening();
  EXPECT_EQ(hvtest::ReadFile(first->lockPath().toStdString()), "")
      << "the lock file still names the socket";
  std::atomic<bool> done{false};
  HVXSingleInstance::Start start = HVXSingleInstance::Start::kRun;
  std::thread t([&] {
    HVXSingleInstance other(folder_);
    start = other.begin(QStringLiteral("url ostrelle://in-quit"), 3, std::chrono::milliseconds(10));
    done = true;
  });
  // The loop runs meanwhile: a socket still open would be read.
  ASSERT_TRUE(RunUntil([&] { return done.load(); }, 15000));
  t.join();
  EXPECT_EQ(start, HVXSingleInstance::Start::kNotReached);
  EXPECT_TRUE(got.empty()) << "an instance past its loop was handed " << got[0].toStdString();

  first.reset();
  HVXSingleInstance next(folder_);
  EXPECT_EQ(next.begin(QStringLiteral("reopen"), 3, std::chrono::milliseconds(10)),
            HVXSingleInstance::Start::kRun);
}

// A start that finds the lock held by one that never listens (it stopped, or ended before it
// did) runs as soon as the lock is free, rather than end unreached after its tries.
TEST_F(SingleInstanceGui, AStartWaitingOnTheLockRunsOnceItIsFree) {
  auto holder = std::make_unique<HVXSingleInstance>(folder_);
  ASSERT_EQ(holder->claim(), HVXSingleInstance::Claim::kOurs);
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, holder->lockPath().toUtf8().constData(), IN_CLOSE_WRITE), 0);
  HVXSingleInstance::Start start = HVXSingleInstance::Start::kNotReached;
  std::thread t([&] {
    HVXSingleInstance late(folder_);
    start = late.begin(QStringLiteral("url ostrelle://late"), 500, std::chrono::milliseconds(10));
  });
  // The late start closes the lock file it opened once it has found the lock taken.
  pollfd pfd{watch, POLLIN, 0};
  const bool tried = poll(&pfd, 1, 10000) == 1;
  holder.reset();
  t.join();
  close(watch);
  ASSERT_TRUE(tried) << "the late start never tried the lock";
  EXPECT_EQ(start, HVXSingleInstance::Start::kRun);
}

// The walk to the lock's folder opens each folder from the one before; the lock is taken in the
// folder the walk ended in, even when another folder has taken its name since.
TEST(SingleInstanceFolder, TheLockIsTakenInTheFolderTheWalkOpened) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray home = (dir.path() + QStringLiteral("/home")).toUtf8();
  ASSERT_EQ(mkdir(home.constData(), 0755), 0);
  HVXSingleInstance instance(HVXSingleInstance::Walk{home, QString()},
                             dir.path() + QStringLiteral("/run"));
  const std::string walked = home.toStdString() + "/.local/state/ostrelle";
  const std::string moved = home.toStdString() + "/.local/state/moved";
  ASSERT_EQ(rename(walked.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(walked.c_str(), 0700), 0);
  ASSERT_EQ(instance.claim(), HVXSingleInstance::Claim::kOurs);
  const std::string name = instance.lockPath().toStdString().substr(walked.size());
  struct stat st {};
  EXPECT_EQ(lstat((moved + name).c_str(), &st), 0) << "the lock is not in the walked folder";
  EXPECT_NE(lstat((walked + name).c_str(), &st), 0) << "the lock was looked up again by name";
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
  ASSERT_EQ(lstat(start.lockPath().toUtf8().constData(), &st), -1) << "something was made in it";
}

}  // namespace
