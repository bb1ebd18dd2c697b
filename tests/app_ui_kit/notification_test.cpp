// Desktop notifications on a private session bus the test starts, watched by dbus-monitor.
#include <stdlib.h>

#include <QProcess>
#include <QString>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "tests/support/hv_qt_main_queue_test.h"
#include "tests/support/hv_test_process.h"

namespace {

// Runs inside dbus-run-session only (see NotificationBusGui below): the process's session bus
// is the private one from its start.
using NotificationInBusGui = hvtest::QtMainQueueTest;

TEST_F(NotificationInBusGui, NotifyCallCarriesTitleAndText) {
  if (getenv("HV_IN_BUS_SESSION") == nullptr) GTEST_SKIP() << "runs inside a bus session";
  QProcess monitor;
  monitor.start("dbus-monitor", {"--session", "interface=org.freedesktop.Notifications"});
  ASSERT_TRUE(monitor.waitForStarted());
  QString seen;
  auto read = [&] {
    seen += QString::fromUtf8(monitor.readAllStandardOutput());
    return seen;
  };
  // The monitor drops its bus name once it is watching.
  ASSERT_TRUE(RunUntil([&] { return read().contains("member=NameLost"); }, 15000))
      << read().toStdString();

  // dbus-monitor prints strings between quotes, unescaped.
  const QString text = QStringLiteral("Tunnel up: 10.0.0.1 \"quoted\" ünïcode");
  HVXViewKit::deliverNotificationText(text);
  ASSERT_TRUE(RunUntil(
      [&] {
        const QString all = read();
        const qsizetype call = all.indexOf("member=Notify");
        return call >= 0 && all.indexOf("string \"" + text + "\"", call) >= 0;
      },
      15000))
      << read().toStdString();
  const QString all = read();
  const qsizetype call = all.indexOf("member=Notify");
  EXPECT_NE(all.indexOf("string \"" + HVXTheme::appTitle() + "\"", call), -1) << all.toStdString();
  EXPECT_EQ(all.count("member=Notify"), 1) << all.toStdString();
  monitor.kill();
  monitor.waitForFinished();
}

TEST(NotificationBusGui, NotificationSeenByAMonitorOnAPrivateBus) {
  HV_ASSERT_PROGRAMS("dbus-run-session", "dbus-monitor");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const hvtest::ProcessResult r =
      hvtest::RunProcess({"env", "HV_IN_BUS_SESSION=1", "dbus-run-session", "--", self,
                          "--gtest_filter=NotificationInBusGui.*"},
                         {}, hvtest::Stderr::kMerge);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

}  // namespace
