// The application object on the real session model, core and test gateway: start-up order,
// the tray menu logged out and in, the icon by state, local VPN-service requests and quit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/login/hvx_login_main_vc.h"
#include "app/ui/login/hvx_login_model.h"
#include "app/ui/prefs/hvx_preferences_vc.h"
#include "app/ui/shell/hvx_app_delegate.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_misc_kit.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/support/hv_fake_xdg_open_test.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_gateway_core.h"

namespace {

// Stands in for the session's tunnel so that a login reaches its later stages without starting,
// stopping or scheduling any real tunnel work; each override returns at once.
class NoTunnel : public HVXSessionTunnel {
 public:
  void startTunnelWithTitle(const std::string&) override {}
  void stopTunnel() override {}
  void timingCheckAndConnect() override {}
};

// A fragment of the test gateway's script, one reply keyed by its tag, offering a single auth
// method; callers splice it between "{\"replies\": {" and "}}" to form a whole script, or add
// further keyed replies after it.
constexpr const char* kPortal =
    R"("0x02000202": {"result": 0, "json": {"show_authen": 1, "AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthName": "password",
         "SubAuthType": 0}]}})";

// Builds a service entry for the user data; the hidden flag and whether a URL exists decide
// whether the delegate's launch menu lists it.
std::shared_ptr<HVServiceInfo> Service(int64_t id, const char* name, bool hidden, bool web) {
  auto s = std::make_shared<HVServiceInfo>();
  s->svcid = id;
  s->name = name;
  s->hidden = hidden;
  s->type = 2;
  s->hostname = "svc.test";
  // Only services built with web set get a URL; the "no-url" entry in LogIn relies on this to be
  // left out of the menus.
  if (web) s->buildURL();
  return s;
}

// The delegate's timer held by the test: a step runs when the test moves the clock past it.
class FakeClock {
 public:
  // Stores the task due at the current fake time plus delay; the multimap keeps steps with equal
  // due times in the order they were posted.
  void Post(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.emplace(now_ + delay, std::move(task));
  }
  // Runs, in time order, the steps due within by.
  void Advance(std::chrono::milliseconds by) {
    // The lock is released around each task so a task may Post again without deadlocking, and the
    // loop reads begin() afresh so steps posted by a task that fall within the window also run in
    // this call.
    std::unique_lock<std::mutex> lock(mu_);
    const std::chrono::milliseconds until = now_ + by;
    while (!steps_.empty() && steps_.begin()->first <= until) {
      auto it = steps_.begin();
      // The clock moves to the step's own due time before it runs, so a step it posts is timed
      // from then; for example a task due at 5 ms posting 10 ms lands at 15 ms.
      now_ = it->first;
      std::function<void()> task = std::move(it->second);
      steps_.erase(it);
      lock.unlock();
      task();
      lock.lock();
    }
    // The clock ends at the window's end even when no step fell due, so later Posts are timed from
    // there.
    now_ = until;
  }

 private:
  std::mutex mu_;
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> steps_;
};

class AppDelegateGui : public hvtest::QtGatewayCoreTest {
 protected:
  // Order matters: the memory keychain and the shared session exist before the delegate is built,
  // and RegisterWindows runs first so the delegate finds the window factories a subclass provides.
  void SetUp() override {
    QtGatewayCoreTest::SetUp();
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    session_ = HVXSessionModel::create();
    HVXSessionModel::setSharedSessionForTesting(session_);
    // The stored bookmarks file is removed so a local bookmark from an earlier run cannot join the
    // single "handbook" bookmark LogIn expects.
    std::remove(HVMiscKit::configPathFilename("bookmarks.plist").c_str());
    session_->setTunnelForTesting(std::make_shared<NoTunnel>());
    session_->setTimerIntervalForTesting(std::chrono::milliseconds(0));
    session_->setTimeScaleForTesting(0.05);
    RegisterWindows();
    HVXAppDelegate::Hooks hooks;
    // The watchdog may outlive the test: it records into a log of its own.
    auto log = log_;
    // Each hook appends its name to the shared log; the lambda holds the log by shared_ptr, so a
    // hook called after the fixture is gone still writes to live memory.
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
    // The switch-connect delay is kept longer than the other two delays.
    hooks.switchConnectDelay = std::chrono::milliseconds(30);
    hooks.watchdog = watchdog_;
    hooks.watchdogExit = std::chrono::milliseconds(50);
    // Only fixtures that created a FakeClock route the delegate's delayed steps to it; the rest
    // leave postAfter unset.
    if (clock_ != nullptr) {
      hooks.postAfter = [clock = clock_](std::chrono::milliseconds delay,
                                         std::function<void()> task) {
        clock->Post(delay, std::move(task));
      };
    }
    delegate_ = std::make_unique<HVXAppDelegate>(hooks);
    // The URL is handed over before launching finishes, so the delegate starts already treating
    // the launch as a request from outside.
    if (!launch_url_.empty()) delegate_->handleGetURLEvent(launch_url_);
    delegate_->applicationDidFinishLaunching();
    // With the fake clock the initialize step never runs on its own; moving the clock by exactly
    // its delay makes it due, or uiInitialized would never turn true.
    if (clock_ != nullptr) clock_->Advance(hooks.initializeDelay);
    ASSERT_TRUE(RunUntil([&] { return delegate_->uiInitialized(); }));
  }
  // A logout is waited for only when logoutAndComplition reports it started one; the delegate is
  // destroyed before the auth model is cleaned up, and RunFor lets queued work finish before the
  // shared ports are cleared.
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
    // Only the tests that register a services window have one.
    HVXStoryboard::registerController(QStringLiteral("window_services"), nullptr);
    QtGatewayCoreTest::TearDown();
  }
  // The default login window is a plain label named "login"; the menu-bar fixtures override this
  // with the real login window.
  virtual void RegisterWindows() {
    HVXStoryboard::registerController(QStringLiteral("window_login_main"), [](QWidget* parent) {
      auto* w = new QLabel(QStringLiteral("login"), parent);
      w->setObjectName(QStringLiteral("login"));
      return w;
    });
  }
  // Returns a copy taken under the lock, since hooks such as the watchdog's may append while the
  // test reads.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(log_->mu);
    return log_->events;
  }
  // The tags of the tray menu's visible items, top to bottom; -1 for a dock item.
  std::vector<int> VisibleTags() const {
    std::vector<int> out;
    for (QAction* a : delegate_->statusMenu()->actions()) {
      // Separators and hidden items are skipped; an item carrying no data is reported as -1, which
      // is how the dock section's submenus show up.
      if (a->isVisible() && !a->isSeparator()) out.push_back(a->data().isValid() ? a->data().toInt() : -1);
    }
    return out;
  }
  // Lists every action, separators included, so an expected list such as {"mail", "wiki"} also
  // asserts that the submenu has no separators.
  static QStringList Titles(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << a->text();
    return out;
  }
  // The login model reaches the gateway first, as in a login from the window.
  void LogIn() {
    gateway_->SetScript(std::string("{\"replies\": {") + kPortal + "}}");
    // The connect goes through the auth model with remember off; stage 1 marks that the gateway's
    // portal reply was taken, and the wait allows up to 15 s.
    session_->authModel()->connectHostPortRemember("127.0.0.1", Port(), false);
    ASSERT_TRUE(RunUntil([&] { return session_->authModel()->stage() == 1; }, 15000));
    auto data = std::make_shared<HVUserData>();
    data->uid = 7;
    data->vpn_host = "127.0.0.1";
    data->vpn_port = Port();
    data->username = "bob";
    data->ticket = "tk-session-0123456789";
    // Four services: only "mail" and "wiki" are both visible and have a URL, so the launch menus
    // should list just those two, in this order.
    data->services = {Service(1, "mail", false, true), Service(2, "hidden", true, true),
                      Service(3, "no-url", false, false), Service(4, "wiki", false, true)};
    data->bookmarks = {HVServiceInfo::bookmarkWithIdTitleUrl(1, "handbook", "https://handbook.test/")};
    // The user data is set directly rather than through a full gateway login; the wait below ends
    // once the login item shows the user's name.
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
  // Defaults to 20 s so the watchdog never fires in ordinary tests; subclasses shorten it before
  // calling SetUp.
  std::chrono::milliseconds watchdog_{20000};
  std::string launch_url_;
  // Null unless a subclass creates it before SetUp, which switches the delegate's delayed steps to
  // the fake clock.
  std::shared_ptr<FakeClock> clock_;
  // Captures the alerts the code under test presents, so tests can count and read them.
  hvtest::ScopedRecordingPresenter rec_;
};

TEST_F(AppDelegateGui, StartsInOrderAndShowsTheLoggedOutMenu) {
  // Start-up runs only the core and the VPN-service hooks, in that order; no quit hook has fired.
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
  // Index 3 of the application menu is the login item, after About, Preferences and the network
  // check.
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
  // The second launch item carries service id 4 because ids 2 and 3 were skipped, so the data
  // follows the service, not the position.
  EXPECT_EQ(delegate_->svcLaunchMenu()->actions()[1]->data().toLongLong(), 4);
  EXPECT_TRUE(delegate_->upgradeItem()->isEnabled());
  EXPECT_EQ(delegate_->statusImageName(), "ic_trayicon_tun");
  // A local bookmark joins the user data's, in the menu and the dock section alike, once the
  // page that added it says so.
  session_->addBookmarkTitleUrl("local", "https://local.test/");
  // The notification prompts the delegate to rebuild the bookmark lists; the session call alone is
  // not what the test waits on.
  HVNotificationCenter::defaultCenter().post("HVXNotifyTopicBookmark");
  ASSERT_TRUE(RunUntil([&] { return delegate_->bookmarkMenu()->actions().size() == 2; }));
  EXPECT_EQ(Titles(delegate_->dockMenu()->actions()[1]->menu()), (QStringList{"handbook", "local"}));

  // A tunnel notification carrying true moves the icon from the tunnel-pending image to the plain
  // one.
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

TEST_F(AppDelegateGui, TheStatusLineCountsHoursMinutesSecondsAndADroppedSessionLogsOut) {
  LogIn();
  // 3725 s after the login: the second tick posts the status.
  const double login = session_->ctime();
  // The session clock is pinned 3725.4 s after login: 3725 s is 1 h, 2 min and 5 s, so the line
  // reads 01:02:05 with the fraction dropped.
  session_->setClockForTesting([login] { return login + 3725.4; });
  for (int tick = 0; tick < 2; ++tick) {
    const uint64_t done = session_->ticksDoneForTesting();
    // Each tick is waited on through its done counter, so the second tick starts only after the
    // first has finished.
    session_->handleTimer();
    ASSERT_TRUE(RunUntil([&] { return session_->ticksDoneForTesting() > done; }, 15000));
  }
  QAction* status = delegate_->item(HVXAppDelegate::kTagVpnStatus);
  EXPECT_TRUE(RunUntil([&] { return status->text().contains(QStringLiteral("01:02:05")); }))
      << status->text().toStdString();

  // The gateway dropped the session: logged out at once, and the user is told.
  const size_t alerts = rec_.presenter->alertCount();
  HVNotificationCenter::defaultCenter().post(kHVXNotifyTopicSession,
                                             HVJSON(kHVXNotifySessionObjectOffline));
  // The state is checked straight after the post, so the logout on an offline notice happens
  // synchronously, before any event processing.
  EXPECT_EQ(session_->state(), 0u);
  ASSERT_TRUE(RunUntil([&] { return rec_.presenter->alertCount() == alerts + 1; }));
  EXPECT_EQ(rec_.presenter->alerts.back().request.message,
            QString::fromUtf8("用户已下线，重新登录"));
  // The alert carries only its message; the informative text is blank or whitespace.
  EXPECT_TRUE(rec_.presenter->alerts.back().request.informative.trimmed().isEmpty());
  ASSERT_TRUE(RunUntil([&] { return delegate_->statusImageName() == "ic_trayicon_gray"; }));
}

TEST_F(AppDelegateGui, LocalLoginRequestsAreCheckedBeforeAnyConnect) {
  struct Case {
    const char* name;
    HVJSON login;
    const char* alert;
  };
  // An empty password is reported first even when the host is empty too; an empty host or port
  // with a password gives the address alert.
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
    // A rejected request neither shows the login window nor changes the reported login status from
    // logged out.
    EXPECT_FALSE(delegate_->loginWindow()->isVisible());
    EXPECT_EQ(HVXVPNServiceController::loginStatus(), HVXVPNServiceController::kLoggedOut);
  }
  // The requests still mark the auth model as running a VPN-service login, even though each was
  // rejected.
  EXPECT_TRUE(session_->authModel()->isPerformVpnServiceLogin());

  // A sound request connects, host trimmed, and reports "logging in".
  gateway_->SetScript(std::string("{\"replies\": {") + kPortal + "}}");
  // The host has a leading space and a trailing newline; the auth model is expected to hold it
  // trimmed.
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
  // Logged out, the delegate answers that the application may end now rather than later.
  EXPECT_EQ(delegate_->applicationShouldTerminate(), HVXAppDelegate::kTerminateNow);
  // The session runs the reply at once when offline; the flush comes before the answer.
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"core", "vpnservice on", "vpnservice off", "exit", "flush"}));
}

TEST_F(AppDelegateGui, QuitLoggedInShowsQuittingAndEndsAfterTheLogout) {
  LogIn();
  // Logged in, the answer is deferred: a busy HUD with no window shows the quitting text while the
  // logout runs.
  EXPECT_EQ(delegate_->applicationShouldTerminate(), HVXAppDelegate::kTerminateLater);
  ASSERT_NE(HVXEmbedHUD::queryByWindow(nullptr, HVXEmbedHUD::kBusy), nullptr);
  EXPECT_EQ(HVXEmbedHUD::queryByWindow(nullptr, HVXEmbedHUD::kBusy)->messageLabel()->text(),
            QString::fromUtf8("正在退出..."));
  ASSERT_TRUE(RunUntil([&] { return Events().back() == "exit"; }, 15000));
  bool logout = false;
  // The logout is confirmed from the frames the test gateway received, by looking for one carrying
  // this tag.
  for (const HVJSON& frame : Frames()) logout |= hv_json_get_str(frame, "tag") == "0x02000207";
  EXPECT_TRUE(logout);
  // A second request does not start another sequence.
  EXPECT_EQ(delegate_->applicationShouldTerminate(), HVXAppDelegate::kTerminateLater);
}

// A gateway that never answers the logout: the watchdog replies, then ends the process.
class AppDelegateStalledLogoutGui : public AppDelegateGui {
 protected:
  void SetUp() override {
    // A 300 ms watchdog, set before the base SetUp hands it to the delegate.
    watchdog_ = std::chrono::milliseconds(300);
    AppDelegateGui::SetUp();
  }
};

TEST_F(AppDelegateStalledLogoutGui, WatchdogRepliesThenForcesTheEnd) {
  LogIn();
  // The scripted reply for this tag waits 4000 ms, well past the 300 ms watchdog plus the 50 ms
  // exit delay, so the watchdog acts first.
  gateway_->SetScript(std::string("{\"replies\": {") + kPortal +
                      R"(, "0x02000207": {"result": 0, "delay_ms": 4000}}})");
  ASSERT_EQ(delegate_->applicationShouldTerminate(), HVXAppDelegate::kTerminateLater);
  ASSERT_TRUE(RunUntil([&] { return Events().back() == "force exit"; }, 3000));
  const std::vector<std::string> events = Events();
  // The sequence ends with the loop exit, then the flush, then the forced exit from the watchdog.
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"exit", "flush", "force exit"}));
}

// A start with a URL: the login it announces comes from outside, so no window shows.
class AppDelegateUrlLaunchGui : public AppDelegateGui {
 protected:
  void SetUp() override {
    // Set before the base SetUp so the delegate receives the URL ahead of finishing its launch.
    launch_url_ = "ostrelle://gateway.test/login?user=alice&pass=secret";
    AppDelegateGui::SetUp();
  }
};

TEST_F(AppDelegateUrlLaunchGui, KeepsTheWindowsHiddenAndTheMenuUpdated) {
  // The URL launch alone has already marked the auth model as running a VPN-service login.
  EXPECT_TRUE(session_->authModel()->isPerformVpnServiceLogin());
  ASSERT_NE(delegate_->loginWindow(), nullptr);
  EXPECT_FALSE(delegate_->loginWindow()->isVisible());
  LogIn();
  EXPECT_EQ(delegate_->statusImageName(), "ic_trayicon_tun");
  EXPECT_FALSE(delegate_->loginWindow()->isVisible());
  // A reopen shows the window that fits the state (no services window is registered here).
  session_->logout();
  ASSERT_TRUE(RunUntil([&] { return delegate_->statusImageName() == "ic_trayicon_gray"; }));
  // After the logout, a reopen shows the login window even though the URL launch kept it hidden
  // until then.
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
      // Each key maps to its own name in angle brackets, so a wrong key shows up as a wrong marker
      // in the menu.
      table[key] = std::string("<") + key + ">";
    }
    // The logout text keeps its %@ placeholder, which the delegate fills with the user name,
    // giving "<MNU_LOGOUT bob>".
    table["MNU_LOGOUT"] = "<MNU_LOGOUT %@>";
    HVXText::setMainTable(HVJSON(table));
    AppDelegateGui::SetUp();
  }
  void TearDown() override {
    AppDelegateGui::TearDown();
    // The table is reset only after the base TearDown, so other tests see the default texts.
    HVXText::setMainTable(std::nullopt);
  }
};

TEST_F(AppDelegateMarkerTextsGui, EveryItemReadsItsKey) {
  LogIn();
  QStringList titles;
  for (QAction* a : delegate_->statusMenu()->actions()) {
    if (!a->isSeparator()) titles << a->text();
  }
  // The first entry, the address line, is skipped because it shows the gateway address, not a key;
  // the last "<MNU_APP_NAV>" and "<MNU_BOOKMARK>" are the dock section's submenus.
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
  // The About item gets " ..." appended to its key's text.
  EXPECT_EQ(app, (QStringList{"<MNU_ABOUT> ...", "<MNU_PERF>", "<MNU_NET_INFO>",
                              "<MNU_LOGOUT bob>", "<MNU_UPGRADE>", "<MNU_QUIT>"}));
}

// A services window as ours is made: a fixed size, views placed by hand from the top.
QWidget* FixedWindow(const QString& name) {
  // A fixed 360 by 200 window with a 30-pixel label named "top" at its top edge, so the test can
  // see whether the menu bar pushed it down.
  auto* w = new QWidget();
  w->setObjectName(name);
  w->setWindowTitle(name);
  w->setFixedSize(360, 200);
  auto* top = new QLabel(name, w);
  top->setObjectName(QStringLiteral("top"));
  top->setGeometry(0, 0, 360, 30);
  return w;
}

class AppDelegateMenuBarGui : public AppDelegateGui {
 protected:
  void RegisterWindows() override {
    // The real login window on the session's login model, as the program makes it.
    HVXLoginMainVC::registerWindow([]() -> std::shared_ptr<HVXLoginModel> {
      auto model = HVXSessionModel::sharedSession()->authModel();
      return model ? std::make_shared<HVXAuthModelPort>(model) : nullptr;
    });
    HVXStoryboard::registerController(QStringLiteral("window_services"),
                                      [](QWidget*) { return FixedWindow("services"); });
  }
  static QMenuBar* Bar(QWidget* window) {
    // The application menu bar is found by its object name, so each window's own bar is the one
    // checked.
    return window->findChild<QMenuBar*>(QStringLiteral("appMenuBar"));
  }
  // The tag of the menu's active item; 0 for none.
  static int ActiveTag(QMenu* menu) {
    // Reads the tag from the active action's data; with no active action the result is 0, which no
    // checked item uses.
    return menu->activeAction() != nullptr ? menu->activeAction()->data().toInt() : 0;
  }
};

TEST_F(AppDelegateMenuBarGui, BothWindowsCarryTheApplicationMenuAboveTheirViews) {
  using D = HVXAppDelegate;
  QMenu* menu = delegate_->appMenu();
  ASSERT_NE(menu, nullptr);
  struct Item {
    int tag;
    const char* title;
    bool enabled;
  };
  // Logged out, no gateway known yet: no update check can run.
  const Item items[] = {{D::kTagAbout, "关于 ...", true},     {D::kTagPreferences, "偏好设置", true},
                        {D::kTagNetInfo, "网络检测", true},   {D::kTagLogin, "登录...", true},
                        {D::kTagUpgrade, "检查更新", false},  {0, "", true},
                        {D::kTagQuit, "退出", true}};
  const QList<QAction*> actions = menu->actions();
  // The count is asserted first so that indexing actions by each expected item cannot run past the
  // end.
  ASSERT_EQ(actions.size(), std::size(items));
  for (size_t i = 0; i < std::size(items); ++i) {
    SCOPED_TRACE(i);
    QAction* a = actions[static_cast<qsizetype>(i)];
    if (items[i].tag == 0) {
      EXPECT_TRUE(a->isSeparator());
      continue;
    }
    EXPECT_EQ(a->data().toInt(), items[i].tag);
    EXPECT_EQ(a->text(), QString::fromUtf8(items[i].title));
    EXPECT_EQ(a->isEnabled(), items[i].enabled);
    EXPECT_TRUE(a->isVisible());
  }
  // Each window with the view at its top, and where that view and the window's height were.
  const struct {
    QWidget* window;
    const char* top;
    QRect topAt;
    int height;
  } windows[] = {
      {delegate_->loginWindow(), "bannerImage", QRect(0, 0, 360, 40), HVXLoginMainVC::kHeight},
      {delegate_->serviceListWindow(), "top", QRect(0, 0, 360, 30), 200},
  };
  for (const auto& w : windows) {
    ASSERT_NE(w.window, nullptr);
    SCOPED_TRACE(w.top);
    QMenuBar* bar = Bar(w.window);
    ASSERT_NE(bar, nullptr);
    // Each bar holds a single entry, and it opens the one shared application menu object.
    ASSERT_EQ(bar->actions().size(), 1);
    EXPECT_EQ(bar->actions()[0]->menu(), menu);
    // The bar has a strip of its own: the window grew by it and its views moved below it.
    ASSERT_GT(bar->height(), 0);
    EXPECT_EQ(bar->geometry(), QRect(0, 0, w.window->width(), bar->height()));
    EXPECT_EQ(w.window->height(), w.height + bar->height());
    // Equal minimum and maximum heights mean the window stays fixed in height after growing by the
    // bar.
    EXPECT_EQ(w.window->minimumHeight(), w.window->maximumHeight());
    QWidget* top = w.window->findChild<QWidget*>(QString::fromUtf8(w.top));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->geometry(), w.topAt.translated(0, bar->height()));
  }
}

TEST_F(AppDelegateMenuBarGui, QuitFromTheWindowsMenuRunsTheQuitSequence) {
  QWidget* window = delegate_->loginWindow();
  ASSERT_TRUE(window->isVisible());
  QMenuBar* bar = Bar(window);
  ASSERT_NE(bar, nullptr);
  QMenu* menu = delegate_->appMenu();
  // Clicking the centre of the menu's title in the bar opens the shared application menu as a
  // popup.
  QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
  ASSERT_TRUE(RunUntil([&] { return menu->isVisible(); }));
  hvtest::SaveShot(window, "app_menu_bar");
  hvtest::SaveShot(menu, "app_menu_open");
  // From the first item down to Quit, then Return.
  for (int i = 0; i < 16 && ActiveTag(menu) != HVXAppDelegate::kTagQuit; ++i) {
    QTest::keyClick(menu, Qt::Key_Down);
  }
  ASSERT_EQ(ActiveTag(menu), HVXAppDelegate::kTagQuit);
  QTest::keyClick(menu, Qt::Key_Return);
  ASSERT_TRUE(RunUntil([&] { return delegate_->quitting() && Events().back() == "exit"; }));
  const std::vector<std::string> events = Events();
  // The slice skips the two start-up events and the final entry, leaving the quit sequence's own
  // events.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end() - 1),
            (std::vector<std::string>{"vpnservice off", "exit", "flush"}));
  EXPECT_FALSE(menu->isVisible());
}

TEST_F(AppDelegateMenuBarGui, AboutShowsTheBuildOverTheVisibleWindow) {
  struct Seen {
    QString title, text;
    QWidget* parent = nullptr;
  };
  Seen seen;
  // The box runs its own loop: it is read and closed from there, once it shows.
  struct Closer : QObject {
    Seen* seen;
    bool eventFilter(QObject* o, QEvent* e) override {
      auto* box = qobject_cast<QMessageBox*>(o);
      if (box != nullptr && e->type() == QEvent::Show) {
        QMetaObject::invokeMethod(
            box,
            [box, s = seen] {
              s->title = box->windowTitle();
              s->text = box->text();
              s->parent = box->parentWidget();
              hvtest::SaveShot(box, "app_about");
              box->close();
            },
            Qt::QueuedConnection);
      }
      // Returning false lets every event, the Show included, reach its target as usual.
      return false;
    }
  } closer;
  closer.seen = &seen;
  qApp->installEventFilter(&closer);
  delegate_->item(HVXAppDelegate::kTagAbout)->trigger();
  // The filter is removed as soon as trigger returns, that is once the box has closed.
  qApp->removeEventFilter(&closer);
  EXPECT_EQ(seen.title, HVXTheme::appTitle());
  EXPECT_EQ(seen.text, QStringLiteral("build %1, velmora, %2")
                           .arg(QStringLiteral(HV_BUNDLE_BUILD),
                                QString::fromStdString(HVMiscKit::getBuildTime())));
  // The box is parented to the login window, the one that is visible.
  EXPECT_EQ(seen.parent, delegate_->loginWindow());
}

class AppDelegatePrefsGui : public AppDelegateMenuBarGui {
 protected:
  void RegisterWindows() override {
    AppDelegateMenuBarGui::RegisterWindows();
    HVXStoryboard::registerController(QStringLiteral("window_preferences"),
                                      [](QWidget* parent) { return new HVXPreferencesVC(parent); });
  }
  void TearDown() override {
    AppDelegateMenuBarGui::TearDown();
    // Cleared after the base TearDown so no later fixture is left with the preferences factory.
    HVXStoryboard::registerController(QStringLiteral("window_preferences"), nullptr);
  }
};

TEST_F(AppDelegatePrefsGui, PreferencesOpenOverTheMainWindowAndWhollyOnTheScreen) {
  QWidget* login = delegate_->loginWindow();
  QWidget* prefs = delegate_->preferencesWindow();
  ASSERT_NE(prefs, nullptr);
  ASSERT_TRUE(login->isVisible());
  const QRect area = login->screen()->availableGeometry();
  // Two placements: well inside the screen's usable area, and at its top-left corner, where
  // centring would push the window off the area.
  for (const QPoint at : {area.topLeft() + QPoint(300, 120), area.topLeft()}) {
    SCOPED_TRACE(at.x());
    // The window is hidden, moved, and shown again, and the wait checks that it came back exactly
    // where it was put.
    delegate_->hideMainWindow();
    login->move(at);
    delegate_->showMainWindow(false);
    ASSERT_TRUE(RunUntil([&] { return login->isVisible() && login->pos() == at; }));
    delegate_->item(HVXAppDelegate::kTagPreferences)->trigger();
    ASSERT_TRUE(RunUntil([&] { return prefs->isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(prefs));
    const QRect main = login->frameGeometry();
    auto want = [&] {
      const QSize size = prefs->frameGeometry().size();
      // The expected spot centres the preferences frame over the main frame, clamped to the area's
      // left and top; with main at x 0, width 360, and a frame 500 wide, 0 + (360 - 500) / 2 =
      // -70, so an area starting at 0 gives 0.
      return QPoint(std::max(area.left(), main.x() + (main.width() - size.width()) / 2),
                    std::max(area.top(), main.y() + (main.height() - size.height()) / 2));
    };
    // The frame's edges become known once the window is up.
    RunUntil([&] { return prefs->frameGeometry().topLeft() == want(); }, 3000);
    const QRect frame = prefs->frameGeometry();
    EXPECT_TRUE(area.contains(frame)) << frame.x() << ", " << frame.y();
    EXPECT_EQ(frame.topLeft(), want()) << frame.x() << ", " << frame.y();
  }
}

TEST_F(AppDelegateMenuBarGui, TrayMenuAnswersArrowKeysAndReturn) {
  using D = HVXAppDelegate;
  // With the main window hidden the tray menu is the only thing open, so it is the one the keys
  // reach.
  delegate_->hideMainWindow();
  ASSERT_FALSE(delegate_->loginWindow()->isVisible());
  QMenu* menu = delegate_->statusMenu();
  menu->popup(QPoint(40, 40));
  ASSERT_TRUE(RunUntil([&] { return menu->isVisible(); }));
  // The grey address line is passed over; the keys walk the enabled items.
  const struct {
    Qt::Key key;
    int tag;
  } steps[] = {{Qt::Key_Down, D::kTagLogin},       {Qt::Key_Down, D::kTagNetInfo},
               {Qt::Key_Down, D::kTagPreferences}, {Qt::Key_Down, D::kTagQuit},
               {Qt::Key_Up, D::kTagPreferences},   {Qt::Key_Up, D::kTagNetInfo},
               {Qt::Key_Up, D::kTagLogin}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.tag);
    QTest::keyClick(menu, step.key);
    EXPECT_EQ(ActiveTag(menu), step.tag);
  }
  // Return chooses the login item: logged out, it brings the login window.
  QTest::keyClick(menu, Qt::Key_Return);
  ASSERT_TRUE(RunUntil([&] { return delegate_->loginWindow()->isVisible(); }));
  EXPECT_FALSE(menu->isVisible());
  EXPECT_FALSE(delegate_->quitting());
}

// The delegate's timer on a clock the test moves.
class AppDelegateClockGui : public AppDelegateGui {
 protected:
  void SetUp() override {
    // Created before the base SetUp so the delegate's delayed steps go through this clock.
    clock_ = std::make_shared<FakeClock>();
    AppDelegateGui::SetUp();
  }
};

TEST_F(AppDelegateClockGui, UpdateCheckRunsTwoMinutesAfterLoginUnlessADownloadIsKnown) {
  const QString idle = QString::fromUtf8("检查更新");
  const QString checking = QString::fromUtf8("正在检查更新...");
  QAction* item = delegate_->upgradeItem();
  LogIn();
  ASSERT_TRUE(item->isEnabled());
  // The clock does not move during LogIn, so a check posted then falls due 120000 ms later: 119999
  // ms leaves it pending, and one more runs it.
  clock_->Advance(std::chrono::milliseconds(119999));
  EXPECT_EQ(item->text(), idle);
  EXPECT_TRUE(item->isEnabled());
  // At 120 s the check starts: the item says so and waits for its end.
  clock_->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(item->text(), checking);
  EXPECT_FALSE(item->isEnabled());
  // The test gateway publishes no update: the item returns.
  ASSERT_TRUE(RunUntil([&] { return item->isEnabled(); }, 15000));
  EXPECT_EQ(item->text(), idle);

  // A download found earlier stays in the tooltip: the next update's step checks nothing ...
  const QString download = QStringLiteral("https://dl.test/ostrelle-9.9.9.tar.gz");
  // A download link in the tooltip makes the next scheduled check do nothing; the text is set by
  // hand to see that it stays unchanged.
  item->setToolTip(download);
  item->setText(QStringLiteral("download 9.9.9"));
  delegate_->toggleOnlineShowMainWindow(false);
  clock_->Advance(std::chrono::milliseconds(120000));
  EXPECT_EQ(item->text(), QStringLiteral("download 9.9.9"));
  EXPECT_TRUE(item->isEnabled());
  // ... and the item opens it unchecked.
  hvtest::FakeXdgOpen open;
  ASSERT_TRUE(open.ok());
  item->trigger();
  std::optional<std::string> args;
  ASSERT_TRUE(RunUntil([&] {
    if (!args) args = open.TakeRun();
    return args.has_value();
  }));
  EXPECT_EQ(*args, download.toStdString() + "\n");
  EXPECT_EQ(item->text(), QStringLiteral("download 9.9.9"));
}

}  // namespace
