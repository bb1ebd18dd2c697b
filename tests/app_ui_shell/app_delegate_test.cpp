// The application object on the real session model, core and test gateway: start-up order,
// the tray menu logged out and in, the icon by state, local VPN-service requests and quit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/shell/hvx_app_delegate.h"
#include "client/kits/hv_misc_kit.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_gateway_core.h"

namespace {

class NoTunnel : public HVXSessionTunnel {
 public:
  void startTunnelWithTitle(const std::string&) override {}
  void stopTunnel() override {}
  void timingCheckAndConnect() override {}
};

constexpr const char* kPortal =
    R"("0x02000202": {"result": 0, "json": {"show_authen": 1, "AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthName": "password",
         "SubAuthType": 0}]}})";

std::shared_ptr<HVServiceInfo> Service(int64_t id, const char* name, bool hidden, bool web) {
  auto s = std::make_shared<HVServiceInfo>();
  s->svcid = id;
  s->name = name;
  s->hidden = hidden;
  s->type = 2;
  s->hostname = "svc.test";
  if (web) s->buildURL();
  return s;
}

class AppDelegateGui : public hvtest::QtGatewayCoreTest {
 protected:
  void SetUp() override {
    QtGatewayCoreTest::SetUp();
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    session_ = HVXSessionModel::create();
    HVXSessionModel::setSharedSessionForTesting(session_);
    std::remove(HVMiscKit::configPathFilename("bookmarks.plist").c_str());
    session_->setTunnelForTesting(std::make_shared<NoTunnel>());
    session_->setTimerIntervalForTesting(std::chrono::milliseconds(0));
    session_->setTimeScaleForTesting(0.05);
    HVXStoryboard::registerController(QStringLiteral("window_login_main"), [](QWidget* parent) {
      auto* w = new QLabel(QStringLiteral("login"), parent);
      w->setObjectName(QStringLiteral("login"));
      return w;
    });
    HVXAppDelegate::Hooks hooks;
    // The watchdog may outlive the test: it records into a log of its own.
    auto log = log_;
    auto record = [log](const char* what) {
      return [log, what] {
        std::lock_guard<std::mutex> lock(log->mu);
        log->events.push_back(what);
      };
    };
    hooks.startCore = record("core");
    hooks.startVPNService = record("vpnservice on");
    hooks.stopVPNService = record("vpnservice off");
    hooks.flushLogging = record("flush");
    hooks.exitLoop = record("exit");
    hooks.forceExit = record("force exit");
    hooks.initializeDelay = std::chrono::milliseconds(1);
    hooks.connectDelay = std::chrono::milliseconds(1);
    hooks.switchConnectDelay = std::chrono::milliseconds(30);
    hooks.watchdog = watchdog_;
    hooks.watchdogExit = std::chrono::milliseconds(50);
    delegate_ = std::make_unique<HVXAppDelegate>(hooks);
    if (!launch_url_.empty()) delegate_->handleGetURLEvent(launch_url_);
    delegate_->applicationDidFinishLaunching();
    ASSERT_TRUE(RunUntil([&] { return delegate_->uiInitialized(); }));
  }
  void TearDown() override {
    std::atomic<bool> done{false};
    if (session_->logoutAndComplition([&] { done = true; })) RunUntil([&] { return done.load(); });
    delegate_.reset();
    session_->authModel()->cleanup();
    RunUntil([&] { return !session_->authModel()->isBusy(); });
    HVXSessionModel::setSharedSessionForTesting(nullptr);
    session_.reset();
    RunFor(50);
    HVXUIPort::setShared(nullptr);
    HVKeychain::setShared(nullptr);
    QtGatewayCoreTest::TearDown();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(log_->mu);
    return log_->events;
  }
  // The tags of the tray menu's visible items, top to bottom; -1 for a dock item.
  std::vector<int> VisibleTags() const {
    std::vector<int> out;
    for (QAction* a : delegate_->statusMenu()->actions()) {
      if (a->isVisible() && !a->isSeparator()) out.push_back(a->data().isValid() ? a->data().toInt() : -1);
    }
    return out;
  }
  static QStringList Titles(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << a->text();
    return out;
  }
  // The login model reaches the gateway first, as in a login from the window.
  void LogIn() {
    gateway_->SetScript(std::string("{\"replies\": {") + kPortal + "}}");
    session_->authModel()->connectHostPortRemember("127.0.0.1", Port(), false);
    ASSERT_TRUE(RunUntil([&] { return session_->authModel()->stage() == 1; }, 15000));
    auto data = std::make_shared<HVUserData>();
    data->uid = 7;
    data->vpn_host = "127.0.0.1";
    data->vpn_port = Port();
    data->username = "bob";
    data->ticket = "tk-session-0123456789";
    data->services = {Service(1, "mail", false, true), Service(2, "hidden", true, true),
                      Service(3, "no-url", false, false), Service(4, "wiki", false, true)};
    data->bookmarks = {HVServiceInfo::bookmarkWithIdTitleUrl(1, "handbook", "https://handbook.test/")};
    session_->setUserDataUserinfo(data, nullptr);
    ASSERT_TRUE(RunUntil([&] { return delegate_->item(HVXAppDelegate::kTagLogin)->text().contains("bob"); }));
  }

  std::shared_ptr<HVXSessionModel> session_;
  std::unique_ptr<HVXAppDelegate> delegate_;
  struct Log {
    std::mutex mu;
    std::vector<std::string> events;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::chrono::milliseconds watchdog_{20000};
  std::string launch_url_;
  hvtest::ScopedRecordingPresenter rec_;
};

TEST_F(AppDelegateGui, StartsInOrderAndShowsTheLoggedOutMenu) {
  EXPECT_EQ(Events(), (std::vector<std::string>{"core", "vpnservice on"}));
  EXPECT_EQ(delegate_->statusImageName(), "ic_trayicon_gray");
  EXPECT_EQ(delegate_->statusMenu()->title(), "SSLVPN");
  using D = HVXAppDelegate;
  EXPECT_EQ(VisibleTags(), (std::vector<int>{D::kTagVpnAddr, D::kTagLogin, D::kTagNetInfo,
                                             D::kTagPreferences, D::kTagQuit}));
  EXPECT_EQ(delegate_->item(D::kTagVpnAddr)->text(), HVXTheme::appTitle());
  EXPECT_FALSE(delegate_->item(D::kTagVpnAddr)->isEnabled());
  EXPECT_EQ(delegate_->item(D::kTagLogin)->text(), QString::fromUtf8("登录..."));
  EXPECT_FALSE(delegate_->upgradeItem()->isEnabled());
  EXPECT_EQ(delegate_->applicationDockMenu(), nullptr);
  ASSERT_NE(delegate_->loginWindow(), nullptr);
  EXPECT_TRUE(delegate_->loginWindow()->isVisible());
  // The application menu ends with Quit, so a desktop without tray can quit.
  EXPECT_EQ(delegate_->appMenu()->actions().back()->data().toInt(), D::kTagQuit);
}

TEST_F(AppDelegateGui, LoggedInMenuDockSectionAndIconFollowTheSession) {
  LogIn();
  using D = HVXAppDelegate;
  EXPECT_EQ(delegate_->item(D::kTagVpnAddr)->text(), QStringLiteral("127.0.0.1:%1").arg(Port()));
  EXPECT_EQ(delegate_->item(D::kTagLogin)->text(), QString::fromUtf8("注销 'bob'"));
  EXPECT_EQ(delegate_->appMenu()->actions()[3]->text(), QString::fromUtf8("注销 'bob'"));
  EXPECT_EQ(VisibleTags(),
            (std::vector<int>{D::kTagVpnAddr, D::kTagVpnStatus, D::kTagLogin, D::kTagSvcWin,
                              D::kTagSvcLaunch, D::kTagBookmark, D::kTagAppAuthList,
                              D::kTagNetInfo, D::kTagPreferences, -1, -1, D::kTagQuit}));
  EXPECT_TRUE(delegate_->item(D::kTagVpnStatus)->text().contains(QStringLiteral("00:00:00")));
  // Hidden and URL-less services are left out; the services and bookmarks appear twice.
  EXPECT_EQ(Titles(delegate_->svcLaunchMenu()), (QStringList{"mail", "wiki"}));
  EXPECT_EQ(Titles(delegate_->bookmarkMenu()), (QStringList{"handbook"}));
  ASSERT_NE(delegate_->applicationDockMenu(), nullptr);
  EXPECT_EQ(Titles(delegate_->dockMenu()->actions()[0]->menu()), (QStringList{"mail", "wiki"}));
  EXPECT_EQ(delegate_->svcLaunchMenu()->actions()[1]->data().toLongLong(), 4);
  EXPECT_TRUE(delegate_->upgradeItem()->isEnabled());
  EXPECT_EQ(delegate_->statusImageName(), "ic_trayicon_tun");
  // A local bookmark joins the user data's, in the menu and the dock section alike, once the
  // page that added it says so.
  session_->addBookmarkTitleUrl("local", "https://local.test/");
  HVNotificationCenter::defaultCenter().post("HVXNotifyTopicBookmark");
  ASSERT_TRUE(RunUntil([&] { return delegate_->bookmarkMenu()->actions().size() == 2; }));
  EXPECT_EQ(Titles(delegate_->dockMenu()->actions()[1]->menu()), (QStringList{"handbook", "local"}));

  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicTunnel, HVJSON(true));
  ASSERT_TRUE(RunUntil([&] { return delegate_->statusImageName() == "ic_trayicon"; }));

  session_->logout();
  ASSERT_TRUE(RunUntil([&] { return delegate_->statusImageName() == "ic_trayicon_gray"; }));
  EXPECT_EQ(delegate_->applicationDockMenu(), nullptr);
  EXPECT_EQ(VisibleTags(), (std::vector<int>{D::kTagVpnAddr, D::kTagLogin, D::kTagNetInfo,
                                             D::kTagPreferences, D::kTagQuit}));
  // The session still knows its gateway: an update check can run.
  EXPECT_TRUE(delegate_->upgradeItem()->isEnabled());
}

TEST_F(AppDelegateGui, LocalLoginRequestsAreCheckedBeforeAnyConnect) {
  struct Case {
    const char* name;
    HVJSON login;
    const char* alert;
  };
  const Case cases[] = {
      {"empty password", {{"vpn_host", "h"}, {"vpn_port", "1"}, {"vpn_pass", ""}}, "无效的口令"},
      {"empty password and host", {{"vpn_host", ""}, {"vpn_pass", ""}}, "无效的口令"},
      {"empty host", {{"vpn_host", ""}, {"vpn_port", "1"}, {"vpn_pass", "x"}}, "请输入正确的访问地址"},
      {"empty port", {{"vpn_host", "h"}, {"vpn_port", ""}, {"vpn_pass", "x"}}, "请输入正确的访问地址"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rec_.presenter->alertCount();
    delegate_->vpnServiceLogin(c.login);
    ASSERT_TRUE(RunUntil([&] { return rec_.presenter->alertCount() == before + 1; }));
    EXPECT_EQ(rec_.presenter->alerts.back().request.message.toStdString(), c.alert);
    EXPECT_FALSE(delegate_->loginWindow()->isVisible());
    EXPECT_EQ(HVXVPNServiceController::loginStatus(), HVXVPNServiceController::kLoggedOut);
  }
  EXPECT_TRUE(session_->authModel()->isPerformVpnServiceLogin());

  // A sound request connects, host trimmed, and reports "logging in".
  gateway_->SetScript(std::string("{\"replies\": {") + kPortal + "}}");
  delegate_->vpnServiceLogin({{"vpn_host", " 127.0.0.1\n"},
                              {"vpn_port", std::to_string(Port())},
                              {"vpn_user", "alice"},
                              {"vpn_pass", "pw"}});
  ASSERT_TRUE(RunUntil([&] { return session_->authModel()->stage() == 1; }, 15000));
  EXPECT_EQ(session_->authModel()->vpn_host(), "127.0.0.1");
  EXPECT_EQ(HVXVPNServiceController::loginStatus(), HVXVPNServiceController::kLoggingIn);
  EXPECT_FALSE(delegate_->loginWindow()->isVisible());
}

TEST_F(AppDelegateGui, QuitLoggedOutEndsAtOnceAfterTheFlush) {
  EXPECT_EQ(delegate_->applicationShouldTerminate(), HVXAppDelegate::kTerminateNow);
  // The session runs the reply at once when offline; the flush comes before the answer.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"core", "vpnservice on", "vpnservice off", "exit", "flush"}));
}

TEST_F(AppDelegateGui, QuitLoggedInShowsQuittingAndEndsAfterTheLogout) {
  LogIn();
  EXPECT_EQ(delegate_->applicationShouldTerminate(), HVXAppDelegate::kTerminateLater);
  ASSERT_NE(HVXEmbedHUD::queryByWindow(nullptr, HVXEmbedHUD::kBusy), nullptr);
  EXPECT_EQ(HVXEmbedHUD::queryByWindow(nullptr, HVXEmbedHUD::kBusy)->messageLabel()->text(),
            QString::fromUtf8("正在退出..."));
  ASSERT_TRUE(RunUntil([&] { return Events().back() == "exit"; }, 15000));
  bool logout = false;
  for (const HVJSON& frame : Frames()) logout |= hv_json_get_str(frame, "tag") == "0x02000207";
  EXPECT_TRUE(logout);
  // A second request does not start another sequence.
  EXPECT_EQ(delegate_->applicationShouldTerminate(), HVXAppDelegate::kTerminateLater);
}

// A gateway that never answers the logout: the watchdog replies, then ends the process.
class AppDelegateStalledLogoutGui : public AppDelegateGui {
 protected:
  void SetUp() override {
    watchdog_ = std::chrono::milliseconds(300);
    AppDelegateGui::SetUp();
  }
};

TEST_F(AppDelegateStalledLogoutGui, WatchdogRepliesThenForcesTheEnd) {
  LogIn();
  gateway_->SetScript(std::string("{\"replies\": {") + kPortal +
                      R"(, "0x02000207": {"result": 0, "delay_ms": 4000}}})");
  ASSERT_EQ(delegate_->applicationShouldTerminate(), HVXAppDelegate::kTerminateLater);
  ASSERT_TRUE(RunUntil([&] { return Events().back() == "force exit"; }, 3000));
  const std::vector<std::string> events = Events();
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"exit", "flush", "force exit"}));
}

// A start with a URL: the login it announces comes from outside, so no window shows.
class AppDelegateUrlLaunchGui : public AppDelegateGui {
 protected:
  void SetUp() override {
    launch_url_ = "ostrelle://gateway.test/login?user=alice&pass=secret";
    AppDelegateGui::SetUp();
  }
};

TEST_F(AppDelegateUrlLaunchGui, KeepsTheWindowsHiddenAndTheMenuUpdated) {
  EXPECT_TRUE(session_->authModel()->isPerformVpnServiceLogin());
  ASSERT_NE(delegate_->loginWindow(), nullptr);
  EXPECT_FALSE(delegate_->loginWindow()->isVisible());
  LogIn();
  EXPECT_EQ(delegate_->statusImageName(), "ic_trayicon_tun");
  EXPECT_FALSE(delegate_->loginWindow()->isVisible());
  // A reopen shows the window that fits the state (no services window is registered here).
  session_->logout();
  ASSERT_TRUE(RunUntil([&] { return delegate_->statusImageName() == "ic_trayicon_gray"; }));
  delegate_->applicationShouldHandleReopen();
  EXPECT_TRUE(delegate_->loginWindow()->isVisible());
}

// Every menu text comes from its key: a marker table shows which key each item reads.
class AppDelegateMarkerTextsGui : public AppDelegateGui {
 protected:
  void SetUp() override {
    HVJSONObject table;
    for (const char* key : {"MNU_STATUS", "MNU_LOGIN", "MNU_LOGOUT", "MNU_AUTO_PROXY",
                            "MNU_SHOW_MAIN", "MNU_APP_NAV", "MNU_BOOKMARK", "MNU_BM_NAV",
                            "MNU_APP_AUTH_LIST", "MNU_NET_INFO", "MNU_PERF", "MNU_QUIT",
                            "MNU_UPGRADE", "MNU_ABOUT"}) {
      table[key] = std::string("<") + key + ">";
    }
    table["MNU_LOGOUT"] = "<MNU_LOGOUT %@>";
    HVXText::setMainTable(HVJSON(table));
    AppDelegateGui::SetUp();
  }
  void TearDown() override {
    AppDelegateGui::TearDown();
    HVXText::setMainTable(std::nullopt);
  }
};

TEST_F(AppDelegateMarkerTextsGui, EveryItemReadsItsKey) {
  LogIn();
  QStringList titles;
  for (QAction* a : delegate_->statusMenu()->actions()) {
    if (!a->isSeparator()) titles << a->text();
  }
  EXPECT_EQ(titles.mid(1), (QStringList{"<MNU_STATUS>", "<MNU_LOGOUT bob>", "<MNU_AUTO_PROXY>",
                                        "<MNU_SHOW_MAIN>", "<MNU_APP_NAV>", "<MNU_BOOKMARK>",
                                        "<MNU_APP_AUTH_LIST>", "<MNU_NET_INFO>", "<MNU_PERF>",
                                        "<MNU_APP_NAV>", "<MNU_BOOKMARK>", "<MNU_QUIT>"}));
  EXPECT_EQ(delegate_->svcLaunchMenu()->title(), "<MNU_APP_NAV>");
  EXPECT_EQ(delegate_->bookmarkMenu()->windowTitle(), "<MNU_BM_NAV>");
  QStringList app;
  for (QAction* a : delegate_->appMenu()->actions()) {
    if (!a->isSeparator()) app << a->text();
  }
  EXPECT_EQ(app, (QStringList{"<MNU_ABOUT> ...", "<MNU_PERF>", "<MNU_NET_INFO>",
                              "<MNU_LOGOUT bob>", "<MNU_UPGRADE>", "<MNU_QUIT>"}));
}

}  // namespace
