// The diagnostics pane: its row texts, the tunnel's state, the marked routes, the copied report
// (read back through the clipboard, by xclip on a real X server), and whole runs against stub
// servers, shown once and shown twice in quick succession.
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_text.h"
#include "app/ui/tools/hvx_tools_network_vc.h"
#include "tests/app_ui_tools/netinfo_fixture.h"
#include "tests/support/hv_gui_kit.h"

namespace {

using hvtest::Json;
using hvtest::StubServer;

// The delay is taken as milliseconds and shown as seconds with three decimals: "1234" becomes
// "1.234 秒\n" and "1" becomes "0.001 秒\n". Zero, a missing value or a non-number gives "失败".
TEST(NetinfoTexts, DelaysAndFailures) {
  struct Case {
    std::optional<std::string> delay;
    QString text;
    bool red;
  } cases[] = {
      {"50", QStringLiteral("0.050 秒\n"), false},   {"1234", QStringLiteral("1.234 秒\n"), false},
      {"1005", QStringLiteral("1.005 秒\n"), false}, {"1", QStringLiteral("0.001 秒\n"), false},
      {"0", QStringLiteral("失败"), true},           {std::nullopt, QStringLiteral("失败"), true},
      {"soon", QStringLiteral("失败"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay.value_or("(none)"));
    const HVXAttributedText result = hvx_netinfo::timingResult(c.delay);
    EXPECT_EQ(result.text, c.text);
    // A failure is one red format over the whole text; a success has no formats.
    if (c.red) {
      ASSERT_EQ(result.formats.size(), 1);
      EXPECT_EQ(result.formats[0].start, 0);
      EXPECT_EQ(result.formats[0].length, result.text.size());
      EXPECT_EQ(result.formats[0].format.foreground().color(), QColor(Qt::red));
    } else {
      EXPECT_TRUE(result.formats.isEmpty());
    }
  }
}

// Without a tunnel address no route is marked. With utun3 named, the utun3 route and also the
// utun30 route are marked, while utun0 is not. With no name, the cases expect the same marks: utun
// interfaces other than utun0.
TEST(NetinfoRoutes, TunnelRoutesAreMarkedOnlyWhileTheTunnelHasAnAddress) {
  const std::vector<HVXRouteLine> lines = {{"default", "192.168.1.1", "en0"},
                                           {"10.0.0.0/8", "10.8.0.1", "utun3"},
                                           {"172.16.0.0/12", "utun0", "utun0"},
                                           {"10.9.9.9", "utun30", "utun30"}};
  struct Case {
    const char* what;
    std::string ip;
    std::string ifname;
    std::vector<bool> marked;
  } cases[] = {
      {"no tunnel address", "", "utun3", {false, false, false, false}},
      {"the tunnel's interface named", "10.8.0.2", "utun3", {false, true, false, true}},
      {"no interface name: utun but utun0", "10.8.0.2", "", {false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto routes = hvx_netinfo::routesFromLines(lines, c.ip, c.ifname);
    // Each input line gives exactly one route, with its destination and gateway passed through
    // unchanged.
    ASSERT_EQ(routes.size(), lines.size());
    for (size_t i = 0; i < routes.size(); ++i) {
      EXPECT_EQ(routes[i].utun, c.marked[i]) << i;
      EXPECT_EQ(routes[i].destination.toStdString(), lines[i].destination);
      EXPECT_EQ(routes[i].gateway.toStdString(), lines[i].gateway);
    }
  }
}

// The report is a 40-'+' rule, then the rows, another rule, the tunnel address, the interface
// name, the route header and the routes. A row with a result is padded to 32 columns and followed
// by a space and the result with its newline dropped: "short" gets 27 spaces. A 40-character title
// is kept whole. Route destinations are padded or cut to 40, then "  [VPN] " or eight spaces, then
// the gateway.
TEST(NetinfoReport, LinesArePaddedCutAndMarked) {
  HVXNetinfoTask header = HVXNetinfoTask::initWithText(QStringLiteral("  ---- header ----"));
  HVXNetinfoTask shortRow = HVXNetinfoTask::initWithText(QStringLiteral("short"));
  shortRow.result = hvx_netinfo::plainText(QStringLiteral(" 0.050 秒\n"));
  HVXNetinfoTask longRow = HVXNetinfoTask::initWithText(QString(40, QLatin1Char('t')));
  longRow.result = hvx_netinfo::coloredText(QStringLiteral("失败"), Qt::red);
  HVXNetinfoRoute vpn{true, QString(45, QLatin1Char('d')), QStringLiteral("10.8.0.1")};
  HVXNetinfoRoute plain{false, QStringLiteral("default"), QStringLiteral("192.168.1.1")};
  const QStringList lines =
      hvx_netinfo::reportText({header, shortRow, longRow}, {vpn, plain}, QStringLiteral("10.8.0.2"),
                              QStringLiteral("utun3"))
          .split('\n');
  const QString rule(40, QLatin1Char('+'));
  const QStringList expected = {
      rule,
      QStringLiteral("  ---- header ----"),
      QStringLiteral("short") + QString(27, QLatin1Char(' ')) + QStringLiteral(" 0.050 秒"),
      QString(40, QLatin1Char('t')) + QStringLiteral(" 失败"),
      rule,
      QStringLiteral("虚拟网卡IP: 10.8.0.2"),
      QStringLiteral("ifname: utun3"),
      QStringLiteral("  ---- 路由表 ----"),
      QString(40, QLatin1Char('d')) + QStringLiteral("  [VPN] 10.8.0.1"),
      QStringLiteral("default") + QString(33, QLatin1Char(' ')) +
          QStringLiteral("        192.168.1.1"),
  };
  EXPECT_EQ(lines, expected);
}

// The base fixture resets the settings and installs a fake session that each test fills in by
// hand.
class NetinfoPaneGui : public hvtest::NetinfoTestBase {
 protected:
  // A pane whose routing table is two fixed routes.
  std::unique_ptr<HVXToolsNetworkVC> MakePane() {
    auto pane = std::make_unique<HVXToolsNetworkVC>();
    pane->routeSource = [] {
      return std::vector<HVXRouteLine>{{"default", "192.168.1.1", "en0"},
                                       {"10.0.0.0/8", "10.8.0.1", "utun3"}};
    };
    pane->resize(480, 600);
    return pane;
  }
  // A pane counts as settled once no row still shows "..." and both the row list and the route
  // list are non-empty.
  static bool Settled(const HVXToolsNetworkVC& pane) {
    for (const auto& task : pane.tasks()) {
      if (task->result && task->result->text == QStringLiteral("...")) return false;
    }
    return !pane.tasks().empty() && !pane.routes().empty();
  }
  // The text is read from the table's model, which is what the user sees in that cell.
  QString Cell(const HVXToolsNetworkVC& pane, int row, int column) {
    return pane.taskTableView()->model()->index(row, column).data().toString();
  }
};

// The pane is reused, and viewWillAppear re-reads the session for each case. Offline and
// online-without-address both leave the tooltip empty; only a tunnel address enables copying.
TEST_F(NetinfoPaneGui, TheButtonAndReportFollowTheSessionAndTunnel) {
  struct Case {
    const char* what;
    bool online;
    std::string ip;
    QString button;
    QString tooltip;
    QString utun_info;
  } cases[] = {
      {"offline", false, "10.8.0.2", QStringLiteral("VPN 未连接"), QString(),
       QStringLiteral("VPN 未连接")},
      {"online, no tunnel address", true, "", QStringLiteral("未连接"), QString(),
       QStringLiteral("未连接")},
      {"online with a tunnel", true, "10.8.0.2", QStringLiteral("复制信息"),
       QStringLiteral("10.8.0.2"), QStringLiteral("10.8.0.2")},
  };
  auto pane = MakePane();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_->is_online = c.online;
    session_->tunnel_ip = c.ip;
    pane->viewWillAppear();
    EXPECT_EQ(pane->netPaneButton()->text(), c.button);
    EXPECT_EQ(pane->netPaneButton()->toolTip(), c.tooltip);
    EXPECT_EQ(pane->utunIPInfo(false), c.utun_info);
  }
}

// One stub serves HTTP and HTTPS on two ports, and tls and plain are both names for it. The
// address lookup uses the HTTPS port, and two empty host entries follow it. "/missing" has no
// script entry, so its row fails.
TEST_F(NetinfoPaneGui, ARunFillsEveryRowAndTheReportIsCopied) {
  StubServer stub(Json(R"({"/": {"type": "text/html", "body": "<html>", "delay_ms": 150},
                          "/b": {"type": "text/plain", "body": "b"},
                          "/app/ipinfo.php": {"type": "application/json",
                                              "body": "{\"ip\": \"192.0.2.7\", \"area\": \"Bern\"}",
                                              "delay_ms": 150}})"),
                  &Pki());
  StubServer& tls = stub;
  StubServer& plain = stub;
  HVSettings::SetString(kHVSettingNetinfoIPInfoHosts, stub.hostPort(true) + ",,");
  HVSettings::SetString(kHVSettingNetinfoSites,
                        tls.url("https", "/") + "," + plain.url("http", "/") + "," +
                            plain.url("http", "/missing") + "," + tls.url("https", "/b"));
  session_->is_online = true;
  session_->tunnel_ip = "10.8.0.2";
  session_->tunnel_ifname = "utun3";
  hvtest::ScopedRecordingPresenter presenter;
  auto pane = MakePane();
  pane->show();
  // All rows exist as soon as the pane is shown, before any answer arrives.
  ASSERT_GE(pane->tasks().size(), 7u);
  hvtest::SaveShot(pane.get(), "tools_netinfo_running");
  ASSERT_TRUE(RunUntil([&] { return Settled(*pane); }, 30000));
  hvtest::SaveShot(pane.get(), "tools_netinfo_done");

  // Without a gateway host there is no VPN row.
  ASSERT_EQ(pane->tasks().size(), 7u);
  EXPECT_EQ(Cell(*pane, 0, 0), QStringLiteral("  ---- 互联网连通性 ----"));
  EXPECT_EQ(Cell(*pane, 1, 0), QStringLiteral("公网IP:  192.0.2.7 Bern "));
  EXPECT_EQ(Cell(*pane, 1, 1), QStringLiteral("✔️"));
  EXPECT_EQ(Cell(*pane, 2, 0),
            QStringLiteral("访问  ") + QString::fromStdString(tls.url("https", "/")));
  EXPECT_TRUE(Cell(*pane, 2, 1).endsWith(QStringLiteral(" 秒")));
  EXPECT_TRUE(Cell(*pane, 3, 1).endsWith(QStringLiteral(" 秒")));
  EXPECT_EQ(Cell(*pane, 4, 1), QStringLiteral("失败"));
  EXPECT_EQ(pane->taskTableView()->model()->index(4, 1).data(Qt::ForegroundRole).value<QColor>(),
            QColor(Qt::red));
  EXPECT_TRUE(Cell(*pane, 5, 1).endsWith(QStringLiteral(" 秒")));
  EXPECT_EQ(Cell(*pane, 6, 0), QStringLiteral("  ---- VPN 连通性 ----"));
  ASSERT_EQ(pane->routes().size(), 2u);
  EXPECT_FALSE(pane->routes()[0].utun);
  EXPECT_TRUE(pane->routes()[1].utun);
  // The route through the tunnel is drawn in the palette's link color.
  EXPECT_EQ(pane->routeTableView()->model()->index(1, 0).data(Qt::ForegroundRole).value<QColor>(),
            QApplication::palette().color(QPalette::Link));

  // Copying is confirmed by exactly one toast or alert.
  pane->netPaneButton()->click();
  ASSERT_TRUE(RunUntil(
      [&] { return presenter.presenter->toastCount() + presenter.presenter->alertCount() == 1; }));
  QString copied;
  // On X11 this process owns the clipboard, so the reader thread's xclip is answered only while
  // RunUntil keeps this thread's event loop running; the thread is joined before its output is
  // read.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) {
    HV_ASSERT_PROGRAMS("xclip");
    // Another X client reads the clipboard while this thread serves it.
    std::atomic<bool> done{false};
    std::string out;
    std::thread reader([&] {
      out = hvtest::RunOutput({"xclip", "-o", "-selection", "clipboard"});
      done = true;
    });
    EXPECT_TRUE(RunUntil([&] { return done.load(); }, 10000));
    reader.join();
    copied = QString::fromStdString(out);
  } else {
    copied = QGuiApplication::clipboard()->text();
  }
  const QStringList lines = copied.split('\n');
  ASSERT_GE(lines.size(), 14);
  EXPECT_EQ(lines[0], QString(40, QLatin1Char('+')));
  // The public address text is 22 characters, so 10 spaces pad it to 32 before " ✔️".
  EXPECT_EQ(lines[2], QStringLiteral("公网IP:  192.0.2.7 Bern ") + QString(10, QLatin1Char(' ')) +
                          QStringLiteral(" ✔️"));
  EXPECT_TRUE(lines.contains(QStringLiteral("虚拟网卡IP: 10.8.0.2")));
  EXPECT_TRUE(lines.contains(QStringLiteral("ifname: utun3")));
  EXPECT_EQ(lines.last(), QStringLiteral("10.0.0.0/8") + QString(30, QLatin1Char(' ')) +
                              QStringLiteral("  [VPN] 10.8.0.1"));
}

// Showing, hiding and showing again in quick succession must end with one run's rows, not two
// interleaved ones, and none left at "...". Only the middle address host entry is set.
TEST_F(NetinfoPaneGui, ShowingThePaneTwiceQuicklyLeavesNoRowWaiting) {
  StubServer plain(Json(R"({
      "/": {"type": "text/html", "body": "<html>", "delay_ms": 100},
      "/service/getIpInfo.php?ip=myip": {"type": "application/json", "delay_ms": 300,
          "body": "{\"code\": 0, \"data\": {\"ip\": \"198.51.100.1\"}}"}})"));
  HVSettings::SetString(kHVSettingNetinfoIPInfoHosts, "," + plain.hostPort() + ",");
  HVSettings::SetString(kHVSettingNetinfoSites, plain.url("http", "/"));
  auto pane = MakePane();
  pane->show();
  pane->hide();
  pane->show();
  ASSERT_TRUE(RunUntil([&] { return Settled(*pane); }, 30000));
  // One run's rows and routes, every one answered.
  ASSERT_EQ(pane->tasks().size(), 4u);
  EXPECT_EQ(Cell(*pane, 1, 1), QStringLiteral("✔️"));
  EXPECT_TRUE(Cell(*pane, 2, 1).endsWith(QStringLiteral(" 秒")));
  EXPECT_EQ(pane->routes().size(), 2u);
}

// Marker tables replace each text by a marker of its key; without them, the language picks the
// Chinese or English defaults. The session stays offline, so the button reads "not logged in".
TEST_F(NetinfoPaneGui, TextsComeFromTheTablesByKey) {
  const std::vector<const char*> keys = {"NETINFO_CONN",
                                         "NOT_LOGIN",
                                         "NETINFO_C_INET",
                                         "NETINFO_C_VPN",
                                         "NETINFO_PUB_IP",
                                         "NETINFO_PROBE_F",
                                         "FAIL",
                                         "NETINFO_UTUN_IP",
                                         "NETINFO_ROUTES",
                                         "NETINFO_TIP_COPIED",
                                         "NETINFO_TITLE_COPY",
                                         "DISCONNECTED"};
  // Setting a gateway host adds the VPN row; port 1 and the site on port 1 make the probes fail.
  session_->vpn_host = "127.0.0.1";
  session_->vpn_port = 1;
  HVSettings::SetString(kHVSettingNetinfoSites, "http://127.0.0.1:1/");
  struct Case {
    const char* what;
    const char* language;
    bool markers;
    QString inet;
    QString button;
    QString fail;
  } cases[] = {
      {"markers", "zh_CN", true, hvtest::Marker("NETINFO_C_INET"), hvtest::Marker("NOT_LOGIN"),
       hvtest::Marker("FAIL")},
      {"Chinese defaults", "zh_CN", false, QStringLiteral("  ---- 互联网连通性 ----"),
       QStringLiteral("VPN 未连接"), QStringLiteral("失败")},
      {"English", "en_US", false, QStringLiteral("  ---- Internet connectivity ----"),
       QStringLiteral("VPN not connected"), QStringLiteral("Failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hvtest::ScopedLanguage language(c.language);
    // The marker table exists only for the marker case, and it is dropped at the end of each
    // iteration.
    std::optional<hvtest::ScopedMarkerTable> table;
    if (c.markers) table.emplace(keys);
    // A fresh presenter per case starts the toast and alert counts at zero.
    hvtest::ScopedRecordingPresenter presenter;
    auto pane = MakePane();
    pane->show();
    ASSERT_TRUE(RunUntil([&] { return Settled(*pane); }, 30000));
    EXPECT_EQ(Cell(*pane, 0, 0), c.inet);
    EXPECT_EQ(pane->netPaneButton()->text(), c.button);
    EXPECT_EQ(Cell(*pane, 2, 1), c.fail);
    pane->netPaneButton()->click();
    ASSERT_TRUE(RunUntil([&] {
      return presenter.presenter->toastCount() + presenter.presenter->alertCount() == 1;
    }));
    // The copied report must carry the markers of its headings, labels and the VPN probe's text.
    if (c.markers) {
      const QString copied = QGuiApplication::clipboard()->text();
      for (const char* key : {"NETINFO_UTUN_IP", "NETINFO_ROUTES", "NETINFO_CONN", "NETINFO_PUB_IP",
                              "NETINFO_PROBE_F", "NETINFO_C_VPN"}) {
        EXPECT_TRUE(copied.contains(hvtest::Marker(key))) << key;
      }
    }
  }
}

}  // namespace
