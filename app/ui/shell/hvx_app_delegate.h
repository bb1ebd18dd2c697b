#pragma once
// The application object: starts the core front, the session and the local VPN-service API,
// owns the tray icon with its menu, the application menu and the second "dock" section, decides
// which main window is shown, takes login and logout requests from web pages and URL launches,
// and runs the quit sequence that logs out before the process ends.

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/control/service/hvx_vpn_service_controller.h"
#include "app/control/session/model/hvx_session_model.h"
#include "client/kits/hv_notification_center.h"

class HVXKitUIPort;

class HVXAppDelegate : public QObject {
 public:
  // Menu tags.
  enum Tag : int {
    kTagNetInfo = 1001,
    kTagPreferences = 1002,
    kTagUpgrade = 1004,
    kTagAppAuthList = 1005,
    kTagAbout = 1009,
    kTagQuit = 1010,
    kTagVpnAddr = 1101,
    kTagVpnStatus = 1102,
    kTagLogin = 1103,
    kTagSystemProxy = 1104,
    kTagSvcWin = 1105,
    kTagSvcLaunch = 1106,
    kTagBookmark = 1107,
  };
  // Answers of applicationShouldTerminate.
  enum Reply : int { kTerminateNow = 1, kTerminateLater = 2 };

  // What the delegate starts and ends the process with; tests record these.
  struct Hooks {
    // Switches the core front on (its start-up step is queued on the main queue).
    std::function<void()> startCore;
    std::function<void()> startVPNService;
    std::function<void()> stopVPNService;
    std::function<void()> flushLogging;
    // Queues the main loop's end (exit status 0); safe twice, from any thread.
    std::function<void()> exitLoop;
    // Ends the process at once (the watchdog's last step).
    std::function<void()> forceExit;
    // Delays of the connect after a local login request, of the watchdog and of its forced
    // end, and of the automatic update check.
    std::chrono::milliseconds connectDelay{100};
    std::chrono::milliseconds switchConnectDelay{1500};
    std::chrono::milliseconds watchdog{10000};
    std::chrono::milliseconds watchdogExit{200};
    std::chrono::milliseconds upgradeDelay{120000};
    std::chrono::milliseconds initializeDelay{10};
    // Runs a task on the main queue once a delay has passed (the main queue's own timer when
    // empty): the start-up, connect and update-check steps go through it, so a test can hold
    // the clock. The watchdog does not: it runs on the pool.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> postAfter;
  };
  static Hooks defaultHooks();

  explicit HVXAppDelegate(Hooks hooks = defaultHooks(), QObject* parent = nullptr);
  ~HVXAppDelegate() override;

  // The process's delegate, once made.
  static HVXAppDelegate* shared();

  // ---- start, outside requests, quit ----
  // A URL launch (a first start with a URL, or one forwarded by a second start).
  void handleGetURLEvent(const std::string& url);
  void applicationDidFinishLaunching();
  int applicationShouldTerminate();
  // A second start without URL.
  void applicationShouldHandleReopen();
  // The local VPN-service API's requests (main thread).
  void vpnServiceLogin(const HVJSON& login);
  void vpnServiceLogout();

  QWidget* showMainWindow(bool closeSideWindows);
  QWidget* hideMainWindow();
  void doLogoutAndHideWindowAction();

  // ---- menus, icon, notifications ----
  void initializeUI();
  void toggleOnlineShowMainWindow(bool show);
  void toggleOnline() { toggleOnlineShowMainWindow(true); }
  void updateSystemStatusIcon(bool online);
  void updateFlowStatus();
  void appendServiceItems(const HVXSessionModel::ServiceList& services, QMenu* menu);
  void appendBookmarksMenu(const HVXSessionModel::ServiceList& bookmarks, QMenu* menu);
  void handleNotification(const HVNotification& note);
  void onClickedMenuItem(QAction* item);
  void onClickedServiceMenuItem(QAction* item);
  void onClickedBookmarkMenuItem(QAction* item);
  void upgradeCheckVersion(bool interactive);
  // The dock section's menu while logged in, else none.
  QMenu* applicationDockMenu();

  // ---- state, for the program and tests ----
  bool loggedIn() const;
  bool uiInitialized() const { return ui_initialized_; }
  bool quitting() const { return quitting_; }
  QSystemTrayIcon* statusItem() const { return statusItem_; }
  QMenu* statusMenu() const { return statusMenu_; }
  QMenu* appMenu() const { return appMenu_; }
  QMenu* dockMenu() const { return dockMenu_; }
  QAction* item(int tag) const;
  QAction* upgradeItem() const { return upgradeItem_; }
  QMenu* svcLaunchMenu() const { return svcLaunchMenu_; }
  QMenu* bookmarkMenu() const { return bookmarkMenu_; }
  QWidget* loginWindow() const { return loginWindow_; }
  QWidget* serviceListWindow() const { return serviceListWindow_; }
  QWidget* preferencesWindow() const { return preferencesWindow_; }
  // The name of the tray icon's image ("ic_trayicon_gray", "ic_trayicon_tun", "ic_trayicon").
  const QString& statusImageName() const { return statusImageName_; }
  HVXVPNServiceController* vpnServiceController() const { return vpnServiceController_.get(); }
  std::shared_ptr<HVXKitUIPort> uiPort() const { return port_; }

 private:
  std::shared_ptr<HVXSessionModel> session() const;
  std::shared_ptr<HVXAuthModel> authModel() const;
  QAction* addItem(QMenu* menu, int tag, const QString& title, bool action);
  void trackMenu(QMenu* menu);
  void attachAppMenu(QWidget* window);
  void after(std::chrono::milliseconds delay, std::function<void()> task);
  void closePreferences();
  // The main window of the current state (login or services); the other one is closed.
  QWidget* mainWindowClosingTheOther();
  // The login or services window while one shows, else none.
  QWidget* visibleMainWindow() const;
  void scheduleUpgradeCheck();
  void connectForLogin(const HVJSON& login);
  static QImage trayImage(const QString& name);

  Hooks hooks_;
  std::shared_ptr<HVXKitUIPort> port_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<uint64_t> observers_;
  std::unique_ptr<HVXVPNServiceController> vpnServiceController_;
  bool ui_initialized_ = false;
  bool quitting_ = false;

  QSystemTrayIcon* statusItem_ = nullptr;
  QImage onlineImage_, connectImage_, offlineImage_;
  QString connectImageName_;
  QString statusImageName_;
  QPointer<QMenu> statusMenu_;
  QPointer<QMenu> appMenu_;
  QPointer<QMenu> svcLaunchMenu_, bookmarkMenu_;
  QPointer<QMenu> dockMenu_;
  QPointer<QAction> dockSeparator_, quitSeparator_;
  QPointer<QAction> vpnAddrItem_, vpnStatusItem_, loginItem_, systemProxyItem_, svcWinItem_,
      svcLaunchItem_, bookmarkItem_, appAuthListItem_, netinfoItem_, preferencesItem_, quitItem_;
  QPointer<QAction> loginXItem_, upgradeItem_;

  QPointer<QWidget> loginWindow_, serviceListWindow_, preferencesWindow_;
};
