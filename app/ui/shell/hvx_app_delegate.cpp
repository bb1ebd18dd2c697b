/*
 * Runs the tray application: it starts the core and the VPN service, owns the tray icon with its
 * menus, and owns the login, service-list and preferences windows. applicationDidFinishLaunching
 * shows the tray icon at once and defers initializeUI, which builds the menus, windows and
 * notification observers exactly once. The VPN service controller's login and logout callbacks,
 * session notifications and menu clicks all end up switching windows and menu state by login
 * state. Callbacks that run later hold a weak pointer to alive_ and do nothing once the destructor
 * has cleared it. hooks_ supplies the start, stop and exit actions, the delays and the timer used
 * by after().
 */
#include "app/ui/shell/hvx_app_delegate.h"

#include <QApplication>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QUrl>
#include <QUrlQuery>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/control/service/hvx_vpn_service.h"
#include "app/control/session/hvx_halvar.h"
#include "app/ui/kit/hv_x_dialogs.h"
#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/shell/hvx_kit_ui_port.h"
#include "app/ui/tools/hvx_tools_main_vc.h"
#include "app/ui/update/hvx_upgrader.h"
#include "client/kits/hv_app_log.h"
#include "client/kits/hv_bundle_info.h"
#include "client/kits/hv_misc_kit.h"
#include "core/runtime/hv_string.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// Set by the constructor and cleared by the destructor only while it still points at that
// delegate, so an earlier delegate's destruction leaves a later one registered.
HVXAppDelegate* g_shared = nullptr;

// "%@" and "%ld"-style markers of a table text filled in order.
QString Fill(QString format, const std::vector<QString>& args) {
  // Each argument replaces the earliest marker of any listed kind. For example, "%02ld:%02ld" with
  // {"01", "05"} gives "01:05". The markers only mark the place, so padding must already be in the
  // argument. Markers left over when the arguments run out stay in the text.
  for (const QString& arg : args) {
    static const char* kMarkers[] = {"%@", "%02ld", "%ld", "%d", "%s"};
    qsizetype at = -1;
    qsizetype len = 0;
    for (const char* m : kMarkers) {
      const qsizetype i = format.indexOf(QLatin1String(m));
      if (i >= 0 && (at < 0 || i < at)) {
        at = i;
        len = static_cast<qsizetype>(strlen(m));
      }
    }
    // No marker is left, so the remaining arguments are dropped.
    if (at < 0) break;
    format.replace(at, len, arg);
  }
  return format;
}

// scheme://host/path?names: the values of a query may be secrets.
std::string UrlShape(const std::string& url) {
  const QUrl u(QString::fromStdString(url));
  if (!u.isValid()) return "(invalid)";
  QString out = u.scheme() + QStringLiteral("://") + u.host() + u.path();
  if (u.hasQuery()) {
    QStringList names;
    for (const auto& item : QUrlQuery(u).queryItems()) names << item.first;
    out += QStringLiteral("?") + names.join(QLatin1Char('&'));
  }
  return out.toStdString();
}

// Pads to at least two digits: 5 gives "05", 123 stays "123".
QString Two(uint64_t v) {
  return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

// The download address the update checker left in the item's tooltip, or empty. An item
// without a tooltip of its own reports its title there, so only an address counts.
QString KnownDownload(const QAction* item) {
  if (item == nullptr) return QString();
  const QString tip = item->toolTip();
  // The strict parse plus the scheme and host checks reject a plain title such as "Check", which
  // parses without a scheme.
  const QUrl url(tip, QUrl::StrictMode);
  return url.isValid() && !url.scheme().isEmpty() && !url.host().isEmpty() ? tip : QString();
}

// Raising and activating after show brings an already open window to the front. A null window is
// ignored.
void ShowWindow(QWidget* window) {
  if (window == nullptr) return;
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

HVXAppDelegate::Hooks HVXAppDelegate::defaultHooks() {
  // postAfter stays unset here, so after() falls back to the main dispatch queue.
  Hooks hooks;
  hooks.startCore = [] { (void)HVXHalvar::sharedHalvar(); };
  hooks.startVPNService = [] { HVXVPNServiceStart(); };
  hooks.stopVPNService = [] { HVXVPNServiceStop(); };
  hooks.flushLogging = [] { (void)HVXHalvar::flushLogging(); };
  hooks.exitLoop = [] {
    // Queued, so the loop exits only after the current handler has returned.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  };
  // Core threads still run: no static destructors beside them.
  hooks.forceExit = [] { _exit(0); };
  return hooks;
}

HVXAppDelegate::HVXAppDelegate(Hooks hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), port_(std::make_shared<HVXKitUIPort>()) {
  // The port is registered as the shared UI port for the delegate's whole life; menu tracking and
  // alerts go through it.
  g_shared = this;
  HVXUIPort::setShared(port_);
}

HVXAppDelegate::~HVXAppDelegate() {
  *alive_ = false;
  for (uint64_t token : observers_) HVNotificationCenter::defaultCenter().removeObserver(token);
  delete statusItem_;
  // QPointer data() is null once Qt has deleted the object, and deleting null does nothing.
  delete statusMenu_.data();
  delete appMenu_.data();
  delete dockMenu_.data();
  delete loginWindow_.data();
  delete serviceListWindow_.data();
  delete preferencesWindow_.data();
  if (g_shared == this) g_shared = nullptr;
}

HVXAppDelegate* HVXAppDelegate::shared() {
  return g_shared;
}

void HVXAppDelegate::after(std::chrono::milliseconds delay, std::function<void()> task) {
  // The hook lets the delays run on another timer; without it tasks go to the main dispatch queue.
  if (hooks_.postAfter) {
    hooks_.postAfter(delay, std::move(task));
  } else {
    HVDispatch::main()->postAfter(delay, std::move(task));
  }
}

std::shared_ptr<HVXSessionModel> HVXAppDelegate::session() const {
  return HVXSessionModel::sharedSession();
}

std::shared_ptr<HVXAuthModel> HVXAppDelegate::authModel() const {
  auto s = session();
  return s ? s->authModel() : nullptr;
}

bool HVXAppDelegate::loggedIn() const {
  auto s = session();
  auto data = s ? s->userdata() : nullptr;
  // Logged in needs a session, its user data and a uid above zero; a uid of 0 counts as logged
  // out.
  return data != nullptr && data->uid > 0;
}

// ---- start-up ----

void HVXAppDelegate::handleGetURLEvent(const std::string& url) {
  // Pages may put credentials into the URL: its shape only.
  HVLog(2, "[trace][vpncli]handleGetURLEvent %s", UrlShape(url).c_str());
  // This flag later keeps the main window hidden: see initializeUI and the session-online
  // notification.
  if (auto model = authModel()) model->setIsPerformVpnServiceLogin(true);
}

void HVXAppDelegate::applicationDidFinishLaunching() {
  // The core starts before the session is first asked for and before the VPN service.
  if (hooks_.startCore) hooks_.startCore();
  (void)session();
  if (hooks_.startVPNService) hooks_.startVPNService();
  vpnServiceController_ = std::make_unique<HVXVPNServiceController>();
  std::weak_ptr<bool> alive = alive_;
  // The controller's callbacks capture this, so they are guarded by the alive flag like every
  // deferred task.
  vpnServiceController_->setVpnServiceLogoutCallback([this, alive] {
    if (alive.lock() && *alive.lock()) vpnServiceLogout();
  });
  vpnServiceController_->setVpnServiceLoginCallback([this, alive](const HVJSON& login) {
    if (alive.lock() && *alive.lock()) vpnServiceLogin(login);
  });
  // The tray icon shows offline from launch; the other images load in initializeUI.
  offlineImage_ = trayImage(QStringLiteral("ic_trayicon_gray"));
  statusItem_ = new QSystemTrayIcon();
  statusItem_->setIcon(QIcon(QPixmap::fromImage(offlineImage_)));
  statusImageName_ = QStringLiteral("ic_trayicon_gray");
  statusItem_->setToolTip(HVXTheme::appTitle());
  statusItem_->show();
  HVXViewKit::setTrayIcon(statusItem_);
  // Menus and windows are built only after initializeDelay; until then toggleOnlineShowMainWindow
  // is a no-op.
  after(hooks_.initializeDelay, [this, alive] {
    if (alive.lock() && *alive.lock()) initializeUI();
  });
}

void HVXAppDelegate::vpnServiceLogout() {
  // Status and error code are reset before the logout so the service sees a clean logged-out
  // state.
  HVXVPNServiceController::setLoginStatus(HVXVPNServiceController::kLoggedOut);
  HVXVPNServiceController::setLoginErrorCode(0);
  doLogoutAndHideWindowAction();
}

void HVXAppDelegate::doLogoutAndHideWindowAction() {
  auto s = session();
  if (s != nullptr && loggedIn()) {
    closePreferences();
    std::weak_ptr<bool> alive = alive_;
    // The completion may arrive off the GUI thread, so the window work hops to the main queue and
    // checks the alive flag there.
    s->logoutAndSendNotifyComplition(false, [this, alive] {
      HVDispatch::asyncMain([this, alive] {
        if (!(alive.lock() && *alive.lock())) return;
        toggleOnlineShowMainWindow(false);
        hideMainWindow();
      });
    });
  } else {
    std::weak_ptr<bool> alive = alive_;
    HVDispatch::asyncMain([this, alive] {
      if (alive.lock() && *alive.lock()) hideMainWindow();
    });
  }
}

void HVXAppDelegate::vpnServiceLogin(const HVJSON& login) {
  auto model = authModel();
  if (model == nullptr) return;
  model->setIsPerformVpnServiceLogin(true);
  // Earlier parameters are cleared at once, so a request that fails validation leaves none stored.
  model->setVpnserviceLoginParams(std::nullopt);
  hideMainWindow();
  // A key present with an empty text is empty; a missing key is not.
  auto empty = [&login](const char* key) {
    if (hv_json_find(login, key) == nullptr) return false;
    return hv_json_get_str(login, key).empty();
  };
  if (empty("vpn_pass")) {
    HVXViewKit::kindlyAlertMessage(HVXTr("TIP_INVALID_PASSWORD", "无效的口令"));
    return;
  }
  if (empty("vpn_host") || empty("vpn_port")) {
    HVXViewKit::kindlyAlertMessage(HVXTr("BM_ADDR_MSG", "请输入正确的访问地址"));
    return;
  }
  auto s = session();
  bool switching = false;
  const bool same =
      s->checkIsOnlineWithLoginParamsNeedSwitchAccountLogin(login, [&switching, s](bool other) {
        if (!other) return;
        switching = true;
        s->logout();
      });
  // Already online with these parameters: nothing to do.
  if (same) return;
  // A login already running in the model is left alone.
  if (model->isBusy()) return;
  std::weak_ptr<bool> alive = alive_;
  after(switching ? hooks_.switchConnectDelay : hooks_.connectDelay, [this, alive, login] {
    if (alive.lock() && *alive.lock()) connectForLogin(login);
  });
}

void HVXAppDelegate::connectForLogin(const HVJSON& login) {
  auto model = authModel();
  if (model == nullptr) return;
  const int64_t stage = model->stage();
  // Stage 1 is stepped back to stage 0 before connecting. Any stage other than 0 or 1 leaves the
  // request unconnected.
  if (stage == 1) {
    model->goBack();
  } else if (stage != 0) {
    return;
  }
  HVXVPNServiceController::setLoginStatus(HVXVPNServiceController::kLoggingIn);
  HVXVPNServiceController::setLoginErrorCode(0);
  model->setVpnserviceLoginParams(login);
  std::string host = hv_json_get_str(login, "vpn_host");
  // The host is trimmed before the connect: " host " becomes "host". The port is read as an
  // integer.
  hv_string_trim(host);
  model->connectHostPortRemember(host, hv_json_get_int64(login, "vpn_port"), false);
}

void HVXAppDelegate::applicationShouldHandleReopen() {
  // A reopen shows the main window for the current login state and leaves side windows open.
  showMainWindow(false);
}

// ---- windows ----

void HVXAppDelegate::closePreferences() {
  if (preferencesWindow_) preferencesWindow_->close();
}

QWidget* HVXAppDelegate::visibleMainWindow() const {
  QWidget* shown = nullptr;
  // When both windows are visible the service list wins, because it is checked last.
  for (QWidget* w : {loginWindow_.data(), serviceListWindow_.data()}) {
    if (w != nullptr && w->isVisible()) shown = w;
  }
  return shown;
}

// Chooses the service list when logged in and the login window otherwise, and closes the other
// one. The result is null before initializeUI.
QWidget* HVXAppDelegate::mainWindowClosingTheOther() {
  const bool in = loggedIn();
  QWidget* target = in ? serviceListWindow_.data() : loginWindow_.data();
  QWidget* other = in ? loginWindow_.data() : serviceListWindow_.data();
  if (other != nullptr) other->close();
  return target;
}

QWidget* HVXAppDelegate::showMainWindow(bool closeSideWindows) {
  if (closeSideWindows) {
    closePreferences();
    HVXToolsMainVC::closeWindow();
  }
  QWidget* target = mainWindowClosingTheOther();
  ShowWindow(target);
  return target;
}

QWidget* HVXAppDelegate::hideMainWindow() {
  // The preferences and tools windows close as well, so nothing stays up once the main window is
  // hidden.
  closePreferences();
  HVXToolsMainVC::closeWindow();
  QWidget* target = mainWindowClosingTheOther();
  if (target != nullptr) {
    target->ensurePolished();
    target->hide();
  }
  return target;
}

// ---- quit ----

int HVXAppDelegate::applicationShouldTerminate() {
  // A second request while quitting waits for the first one.
  if (quitting_) return kTerminateLater;
  quitting_ = true;
  // Observers go first, so no session notification reaches the windows during shutdown.
  for (uint64_t token : observers_) HVNotificationCenter::defaultCenter().removeObserver(token);
  observers_.clear();
  if (hooks_.stopVPNService) hooks_.stopVPNService();
  auto model = authModel();
  // The model loses its delegate before logout or abort, so their callbacks don't reach it.
  if (model != nullptr) model->setDelegate(nullptr);
  auto exitLoop = hooks_.exitLoop;
  auto r = [exitLoop] {
    if (exitLoop) exitLoop();
  };
  auto s = session();
  // The logout is tried first and an abort of a running authentication second. Each returns true
  // when it will call r later; only then does the quit wait.
  bool pending = s != nullptr && s->logoutAndComplition(r);
  if (!pending && model != nullptr) pending = model->abortAuthentication(r);
  if (!pending) {
    if (hooks_.flushLogging) hooks_.flushLogging();
    return kTerminateNow;
  }
  closePreferences();
  QWidget* anchor =
      serviceListWindow_ && serviceListWindow_->isVisible() ? serviceListWindow_.data() : nullptr;
  // The HUD sits over the service list only while that window is visible; otherwise anchor is
  // null.
  port_->showHUDInWindow(anchor, HVXTr("QUITTING", "正在退出...").toStdString());
  // The watchdog cannot be cancelled: a logout that never ends still ends the process.
  auto hooks = hooks_;
  // Runs on a background queue with copies of the hooks and r, not this, so it still ends the
  // process after the delegate is gone: r after watchdog, then flush and forceExit after
  // watchdogExit more.
  HVDispatch::async([hooks, r] {
    std::this_thread::sleep_for(hooks.watchdog);
    r();
    std::this_thread::sleep_for(hooks.watchdogExit);
    if (hooks.flushLogging) hooks.flushLogging();
    if (hooks.forceExit) hooks.forceExit();
  });
  return kTerminateLater;
}

// ---- menus ----

QImage HVXAppDelegate::trayImage(const QString& name) {
  return HVXTheme::imageNamed(name).value_or(QImage());
}

// The tag goes into the item's data, where item() and onClickedMenuItem read it. The click is
// connected with this as context, so it ends with the delegate.
QAction* HVXAppDelegate::addItem(QMenu* menu, int tag, const QString& title, bool action) {
  QAction* item = menu->addAction(title);
  item->setData(tag);
  if (action) {
    connect(item, &QAction::triggered, this, [this, item] { onClickedMenuItem(item); });
  } else {
    // Items without an action show disabled.
    item->setEnabled(false);
  }
  return item;
}

void HVXAppDelegate::trackMenu(QMenu* menu) {
  // The port is captured by shared pointer, so it outlives the delegate for as long as the
  // connections exist. It is told when any tracked menu opens or closes.
  std::shared_ptr<HVXKitUIPort> port = port_;
  connect(menu, &QMenu::aboutToShow, this, [port] { port->menuTracking(true); });
  connect(menu, &QMenu::aboutToHide, this, [port] { port->menuTracking(false); });
}

void HVXAppDelegate::attachAppMenu(QWidget* window) {
  // A window with a layout takes the bar as its layout's menu bar. Otherwise the bar is placed by
  // hand below.
  if (window == nullptr || appMenu_ == nullptr) return;
  auto* bar = new QMenuBar(window);
  bar->setObjectName(QStringLiteral("appMenuBar"));
  bar->addMenu(appMenu_);
  if (QLayout* layout = window->layout()) {
    layout->setMenuBar(bar);
    return;
  }
  // A desktop with a global menu shows the bar outside the window.
  if (bar->isNativeMenuBar()) return;
  // Our windows place their views by hand at a fixed size: the bar gets a strip of its own
  // above them, so nothing hides under it (sheets count from the bottom and follow).
  const int strip = bar->sizeHint().height();
  for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // For example, with a strip of 24, a child at y 10 moves to 34.
    if (child != bar && !child->isWindow()) child->move(child->x(), child->y() + strip);
  }
  // A fixed-height window (minimum equals maximum) can't be resized past its maximum, so its
  // height is fixed again: 300 becomes 324.
  if (window->minimumHeight() == window->maximumHeight()) {
    window->setFixedHeight(window->height() + strip);
  } else {
    window->resize(window->width(), window->height() + strip);
  }
  bar->setGeometry(0, 0, window->width(), strip);
}

QAction* HVXAppDelegate::item(int tag) const {
  // The status menu is searched before the app menu, so for kTagLogin, which both menus hold, the
  // tray's item is found.
  if (statusMenu_) {
    for (QAction* a : statusMenu_->actions()) {
      if (a->data().toInt() == tag) return a;
    }
  }
  if (appMenu_) {
    for (QAction* a : appMenu_->actions()) {
      if (a->data().toInt() == tag) return a;
    }
  }
  return nullptr;
}

void HVXAppDelegate::initializeUI() {
  // Runs once; later calls return at once.
  if (ui_initialized_) return;
  ui_initialized_ = true;
  onlineImage_ = trayImage(QStringLiteral("ic_trayicon"));
  connectImage_ = trayImage(QStringLiteral("ic_trayicon_tun"));
  connectImageName_ = QStringLiteral("ic_trayicon_tun");
  // Without a tunnel image, connecting shows the online image, and its name is kept with it.
  if (connectImage_.isNull()) {
    connectImage_ = onlineImage_;
    connectImageName_ = QStringLiteral("ic_trayicon");
  }

  // The application menu: in the windows' menu bars, so that a desktop without tray can quit.
  appMenu_ = new QMenu(HVXTheme::appTitle());
  addItem(appMenu_, kTagAbout, HVXTr("MNU_ABOUT", "关于") + QStringLiteral(" ..."), true);
  addItem(appMenu_, kTagPreferences, HVXTr("MNU_PERF", "偏好设置"), true);
  addItem(appMenu_, kTagNetInfo, HVXTr("MNU_NET_INFO", "网络检测"), true);
  loginXItem_ = addItem(appMenu_, kTagLogin, HVXTr("MNU_LOGIN", "登录"), true);
  upgradeItem_ = addItem(appMenu_, kTagUpgrade, HVXTr("MNU_UPGRADE", "检查更新"), true);
  // Visible but disabled with no tooltip until a session allows a check, so KnownDownload reports
  // no address at first.
  upgradeItem_->setVisible(true);
  upgradeItem_->setEnabled(false);
  upgradeItem_->setToolTip(QString());
  appMenu_->addSeparator();
  addItem(appMenu_, kTagQuit, HVXTr("MNU_QUIT", "退出"), true);
  trackMenu(appMenu_);

  // The tray menu's first two items are the address and the status, both disabled.
  statusMenu_ = new QMenu(QStringLiteral("SSLVPN"));
  statusMenu_->setToolTipsVisible(true);
  vpnAddrItem_ = addItem(statusMenu_, kTagVpnAddr, HVXTheme::appTitle(), false);
  vpnStatusItem_ = addItem(statusMenu_, kTagVpnStatus, QString(), false);
  loginItem_ = addItem(statusMenu_, kTagLogin, HVXTr("MNU_LOGIN", "登录"), true);
  statusMenu_->addSeparator();
  systemProxyItem_ =
      addItem(statusMenu_, kTagSystemProxy, HVXTr("MNU_AUTO_PROXY", "开启自动代理"), true);
  systemProxyItem_->setCheckable(true);
  systemProxyItem_->setVisible(false);
  svcWinItem_ = addItem(statusMenu_, kTagSvcWin, HVXTr("MNU_SHOW_MAIN", "显示主界面"), true);
  svcLaunchMenu_ = new QMenu(HVXTr("MNU_APP_NAV", "应用导航"), statusMenu_);
  svcLaunchItem_ = statusMenu_->addMenu(svcLaunchMenu_);
  // Submenu items get their tag by hand, since addItem is not used for them.
  svcLaunchItem_->setData(int(kTagSvcLaunch));
  // A submenu's item shows the submenu's title: the item's own text is that title, and the
  // submenu's name goes to its window title (shown when torn off).
  bookmarkMenu_ = new QMenu(HVXTr("MNU_BOOKMARK", "书签"), statusMenu_);
  bookmarkMenu_->setWindowTitle(HVXTr("MNU_BM_NAV", "书签导航"));
  bookmarkItem_ = statusMenu_->addMenu(bookmarkMenu_);
  bookmarkItem_->setData(int(kTagBookmark));
  appAuthListItem_ =
      addItem(statusMenu_, kTagAppAuthList, HVXTr("MNU_APP_AUTH_LIST", "服务列表"), true);
  netinfoItem_ = addItem(statusMenu_, kTagNetInfo, HVXTr("MNU_NET_INFO", "网络检测"), true);
  preferencesItem_ = addItem(statusMenu_, kTagPreferences, HVXTr("MNU_PERF", "偏好设置"), true);
  // Shown only while logged in once the dock menu exists.
  dockSeparator_ = statusMenu_->addSeparator();
  dockSeparator_->setVisible(false);
  // The dock menu's items are inserted just before this separator on first login.
  quitSeparator_ = statusMenu_->addSeparator();
  quitItem_ = addItem(statusMenu_, kTagQuit, HVXTr("MNU_QUIT", "退出"), true);
  trackMenu(statusMenu_);
  trackMenu(svcLaunchMenu_);
  trackMenu(bookmarkMenu_);
  statusMenu_->setStyleSheet(QString());
  // The status text is set before the menu is attached to the tray icon.
  updateFlowStatus();
  if (statusItem_ != nullptr) {
    statusItem_->setContextMenu(statusMenu_);
    // The menu opens on a left click as well.
    connect(statusItem_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              if (reason == QSystemTrayIcon::Trigger && statusMenu_) {
                statusMenu_->popup(QCursor::pos());
              }
            });
  }

  // Only the two main windows get the app menu bar; preferences has none.
  loginWindow_ = HVXStoryboard::instantiateController(QStringLiteral("window_login_main"));
  serviceListWindow_ = HVXStoryboard::instantiateController(QStringLiteral("window_services"));
  attachAppMenu(loginWindow_);
  attachAppMenu(serviceListWindow_);
  preferencesWindow_ = HVXStoryboard::instantiateController(QStringLiteral("window_preferences"));

  std::weak_ptr<bool> alive = alive_;
  auto observer = [this, alive](const HVNotification& note) {
    if (alive.lock() && *alive.lock()) handleNotification(note);
  };
  auto& center = HVNotificationCenter::defaultCenter();
  // The tokens are kept for removal in the destructor and on quit.
  observers_.push_back(center.addObserver(kHVXNotifyTopicSession, observer));
  observers_.push_back(center.addObserver("HVXNotifyTopicBookmark", observer));

  toggleOnline();
  auto model = authModel();
  // A login started by the VPN service keeps the main window hidden from the start.
  if (model != nullptr && model->isPerformVpnServiceLogin()) hideMainWindow();
}

void HVXAppDelegate::toggleOnlineShowMainWindow(bool show) {
  // Before initializeUI the items are null and several are used without a check, so this guard is
  // needed.
  if (!ui_initialized_) return;
  const bool in = loggedIn();
  auto s = session();
  for (QAction* a : {vpnStatusItem_.data(), svcWinItem_.data(), svcLaunchItem_.data(),
                     bookmarkItem_.data(), appAuthListItem_.data(), systemProxyItem_.data()}) {
    if (a != nullptr) a->setVisible(in);
  }
  // The proxy item tracks the session's proxy state but stays hidden in either state.
  systemProxyItem_->setChecked(s != nullptr && s->sysProxyState() != 0);
  systemProxyItem_->setVisible(false);
  updateSystemStatusIcon(in);

  auto model = authModel();
  // The auth model's host is preferred, then the session's, then empty. The session is present
  // whenever logged in, because loggedIn needs it.
  std::string host = model != nullptr ? model->vpn_host() : (s ? s->vpn_host() : std::string());
  vpnAddrItem_->setText(
      in ? HVXViewKit::formatVPNHost(QString::fromStdString(host), static_cast<long>(s->vpn_port()))
         : HVXTheme::appTitle());
  if (!in) {
    loginItem_->setText(HVXTr("MNU_LOGIN", "登录..."));
    if (upgradeItem_) {
      // Offline, the update check is allowed only when the session already has a host and a port
      // above 0.
      upgradeItem_->setEnabled(s != nullptr && !s->vpn_host().empty() && s->vpn_port() > 0);
    }
  } else {
    auto data = s->userdata();
    appendServiceItems(data->services, svcLaunchMenu_);
    appendBookmarksMenu(data->bookmarks, bookmarkMenu_);
    loginItem_->setText(
        Fill(HVXTr("MNU_LOGOUT", "注销 '%@'"), {QString::fromStdString(data->username)}));
    updateFlowStatus();
    // The dock menu is built on the first login only; each later login refills it.
    if (dockMenu_ == nullptr) {
      dockMenu_ = new QMenu(QString());
      QAction* nav = dockMenu_->addMenu(new QMenu(QString(), dockMenu_));
      nav->setText(HVXTr("MNU_APP_NAV", "服务导航"));
      QAction* marks = dockMenu_->addMenu(new QMenu(QString(), dockMenu_));
      marks->setText(HVXTr("MNU_BOOKMARK", "书签"));
      trackMenu(nav->menu());
      trackMenu(marks->menu());
      // No dock here: its items join the tray menu as a section of their own.
      statusMenu_->insertActions(quitSeparator_, {nav, marks});
    }
    const QList<QAction*> dock = dockMenu_->actions();
    // The order of insertion above fixes the submenus: index 0 holds services, index 1 bookmarks.
    appendServiceItems(data->services, dock[0]->menu());
    appendBookmarksMenu(data->bookmarks, dock[1]->menu());
    if (upgradeItem_) upgradeItem_->setEnabled(true);
    // Each login schedules another silent update check.
    scheduleUpgradeCheck();
  }
  if (dockMenu_ != nullptr) {
    for (QAction* a : dockMenu_->actions()) a->setVisible(in);
  }
  if (dockSeparator_) dockSeparator_->setVisible(in && dockMenu_ != nullptr);
  // The app menu's login item mirrors the tray item's login or logout text.
  if (loginXItem_) loginXItem_->setText(loginItem_->text());
  closePreferences();
  if (show) showMainWindow(true);
}

void HVXAppDelegate::scheduleUpgradeCheck() {
  std::weak_ptr<bool> alive = alive_;
  after(hooks_.upgradeDelay, [this, alive] {
    if (!(alive.lock() && *alive.lock())) return;
    // A check is skipped once a download address is known.
    if (KnownDownload(upgradeItem_).isEmpty()) upgradeCheckVersion(false);
  });
}

void HVXAppDelegate::updateSystemStatusIcon(bool online) {
  if (statusItem_ == nullptr) return;
  const QImage* image = &offlineImage_;
  QString name = QStringLiteral("ic_trayicon_gray");
  // Offline shows gray; online with the tunnel bit set shows the online image; online without it
  // shows the connect image, which may itself be the online image.
  if (online) {
    auto s = session();
    if (s != nullptr && (s->state() & kHVXSessionTunnel) != 0) {
      image = &onlineImage_;
      name = QStringLiteral("ic_trayicon");
    } else {
      image = &connectImage_;
      name = connectImageName_;
    }
  }
  statusImageName_ = name;
  // A missing image gives an empty icon, not a broken one.
  statusItem_->setIcon(image->isNull() ? QIcon() : QIcon(QPixmap::fromImage(*image)));
}

void HVXAppDelegate::updateFlowStatus() {
  if (!vpnStatusItem_) return;
  auto s = session();
  // For example, 3725 seconds give "01", "02", "05", which shows as 01:02:05. Without a session
  // everything reads zero.
  const uint64_t secs = s ? s->seconds() : 0;
  const QString text =
      Fill(HVXTr("MNU_STATUS", "  在线: %02ld:%02ld:%02ld\n  流量: %@ / %@"),
           {Two(secs / 3600), Two((secs % 3600) / 60), Two(secs % 60),
            HVXViewKit::formatBytes(s ? static_cast<int64_t>(s->upBytes()) : 0),
            HVXViewKit::formatBytes(s ? static_cast<int64_t>(s->downBytes()) : 0)});
  // A menu entry holds one line: the two lines of the status read as one, still grey
  // (the item is disabled).
  vpnStatusItem_->setText(text);
}

void HVXAppDelegate::appendServiceItems(const HVXSessionModel::ServiceList& services, QMenu* menu) {
  if (menu == nullptr) return;
  // The menu is cleared each time. Hidden services and services without a URL get no item.
  menu->clear();
  for (const auto& service : services) {
    if (service == nullptr || service->hidden || !service->url().has_value()) continue;
    QAction* a = menu->addAction(QString::fromStdString(service->name.value_or("")));
    // The svcid stored here is what onClickedServiceMenuItem matches on a click.
    a->setData(static_cast<qlonglong>(service->svcid));
    connect(a, &QAction::triggered, this, [this, a] { onClickedServiceMenuItem(a); });
  }
}

void HVXAppDelegate::appendBookmarksMenu(const HVXSessionModel::ServiceList& bookmarks,
                                         QMenu* menu) {
  if (menu == nullptr) return;
  // Menus belong to the GUI thread: a refill from elsewhere goes there.
  if (!HVDispatch::isMainThread()) {
    QPointer<QMenu> guard(menu);
    std::weak_ptr<bool> alive = alive_;
    // The bookmarks are captured by copy and the menu through QPointer, so a menu deleted before
    // the hop is skipped.
    HVDispatch::asyncMain([this, alive, guard, bookmarks] {
      if (alive.lock() && *alive.lock() && guard) appendBookmarksMenu(bookmarks, guard);
    });
    return;
  }
  menu->clear();
  menu->setToolTipsVisible(true);
  auto add = [this, menu](const std::shared_ptr<HVServiceInfo>& mark) {
    if (mark == nullptr) return;
    QAction* a = menu->addAction(QString::fromStdString(mark->name.value_or("")));
    // The tooltip holds the URL, which onClickedBookmarkMenuItem opens on a click.
    a->setToolTip(QString::fromStdString(mark->url().value_or("")));
    connect(a, &QAction::triggered, this, [this, a] { onClickedBookmarkMenuItem(a); });
  };
  for (const auto& mark : bookmarks) add(mark);
  auto s = session();
  if (s != nullptr) {
    // The session's own bookmarks follow the given ones in the same menu.
    for (const auto& mark : s->bookmarks()) add(mark);
  }
}

void HVXAppDelegate::handleNotification(const HVNotification& note) {
  std::weak_ptr<bool> alive = alive_;
  // Notifications may arrive on any thread; UI work is posted to the main queue with the alive
  // check.
  auto onMain = [alive](std::function<void()> fn) {
    HVDispatch::asyncMain([alive, fn] {
      if (alive.lock() && *alive.lock()) fn();
    });
  };
  if (note.name == kHVXNotifyTopicSession) {
    if (!note.object.is_string()) return;
    const std::string object = note.object.get<std::string>();
    if (object == kHVXNotifySessionObjectStatus) {
      onMain([this] { updateFlowStatus(); });
    } else if (object == kHVXNotifySessionObjectOnline) {
      onMain([this] {
        auto model = authModel();
        if (model != nullptr && model->isPerformVpnServiceLogin()) {
          // During a VPN service login the menus are refreshed without showing the main window.
          toggleOnlineShowMainWindow(false);
        } else {
          toggleOnline();
        }
      });
    } else if (object == kHVXNotifySessionObjectOffline) {
      // This branch logs out and alerts on the calling thread rather than through onMain.
      HVXSessionModel::sharedSession()->logout();
      port_->alertMessageInformative(
          HVXTr("USER_OFFLINED_RELOGIN", "用户已下线，重新登录").toStdString(), "");
    } else if (object == kHVXNotifySessionObjectTunnel) {
      onMain([this] { updateSystemStatusIcon(true); });
    }
    return;
  }
  if (note.name == "HVXNotifyTopicBookmark") {
    auto s = session();
    auto data = s ? s->userdata() : nullptr;
    const HVXSessionModel::ServiceList marks =
        data ? data->bookmarks : HVXSessionModel::ServiceList();
    if (bookmarkMenu_) appendBookmarksMenu(marks, bookmarkMenu_);
    // The dock's second submenu is the bookmarks one, refilled only once the dock menu exists.
    if (dockMenu_ && dockMenu_->actions().size() >= 2) {
      appendBookmarksMenu(marks, dockMenu_->actions()[1]->menu());
    }
    return;
  }
  if (note.name == "SSLVPN_NOTIFICATION_TOPIC" && note.object.is_object()) {
    const HVJSON content = hv_json_get_obj(note.object, "content");
    const int64_t code = hv_json_get_int(content, "nc_tunnel_errcode");
    if (code == 0) return;
    const QString text =
        Fill(HVXTr("MSG_NC_AUTH_FAILED", "启动虚拟网络接口时NC授权失败:\n [0x%08X]%@"), {});
    QString filled = text;
    filled.replace(
        QStringLiteral("%08X"),
        QStringLiteral("%1").arg(static_cast<uint32_t>(code), 8, 16, QLatin1Char('0')).toUpper());
    filled = Fill(filled, {QString::fromStdString(hv_json_get_str(content, "nc_tunnel_errmsg"))});
    port_->kindlyAlertMessage(filled.toStdString());
  }
}

void HVXAppDelegate::onClickedMenuItem(QAction* item) {
  if (item == nullptr) return;
  switch (item->data().toInt()) {
    case kTagNetInfo:
    case kTagAppAuthList: {
      // Network info opens tab 0 of the tools window and the service list tab 1.
      QWidget* w = HVXToolsMainVC::showWindowTab(item->data().toInt() == kTagNetInfo ? 0 : 1);
      ShowWindow(w);
      break;
    }
    case kTagPreferences:
      // Over the main window the user sees, as it opens.
      if (preferencesWindow_ != nullptr && !preferencesWindow_->isVisible()) {
        preferencesWindow_->adjustSize();
        hvx_place_window(preferencesWindow_, visibleMainWindow());
      }
      ShowWindow(preferencesWindow_);
      break;
    case kTagUpgrade:
      // A known download address opens directly; otherwise an interactive check runs.
      if (const QString url = KnownDownload(upgradeItem_); !url.isEmpty()) {
        HVXUpgrader::openTrackViewURL(url);
      } else {
        upgradeCheckVersion(true);
      }
      break;
    case kTagAbout: {
      // Over the main window the user sees, whichever menu bar it came from.
      QMessageBox::about(visibleMainWindow(), HVXTheme::appTitle(),
                         Fill(QStringLiteral("build %@, %@, %@"),
                              {QStringLiteral(HV_BUNDLE_BUILD), QString::fromUtf8(kHVXOEMName),
                               QString::fromStdString(HVMiscKit::getBuildTime())}));
      break;
    }
    case kTagQuit:
      // Queued so that the menu has closed before the quit starts. A quit that must wait leaves
      // the exit to the logout callback or the watchdog.
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (applicationShouldTerminate() == kTerminateNow && hooks_.exitLoop) hooks_.exitLoop();
          },
          Qt::QueuedConnection);
      break;
    case kTagLogin:
      // The login item logs in when logged out and logs out when logged in.
      if (!loggedIn()) {
        showMainWindow(false);
      } else {
        closePreferences();
        session()->logout();
      }
      break;
    case kTagSystemProxy: {
      const bool checked = systemProxyItem_ && systemProxyItem_->isChecked();
      if (loggedIn()) {
        // Logged in, the proxy switches between "auto" and "off". The check mark changes only if
        // the deploy succeeds; logged out, the proxy can only be turned off.
        if (HVXHalvar::deploySystemProxy(checked ? "off" : "auto")) {
          systemProxyItem_->setChecked(!checked);
        }
      } else if (checked && HVXHalvar::deploySystemProxy("off")) {
        systemProxyItem_->setChecked(false);
      }
      break;
    }
    case kTagSvcWin:
      if (loggedIn()) showMainWindow(false);
      break;
    default:
      break;
  }
}

void HVXAppDelegate::onClickedServiceMenuItem(QAction* item) {
  auto s = session();
  auto data = s ? s->userdata() : nullptr;
  if (item == nullptr || data == nullptr) return;
  const int64_t tag = item->data().toLongLong();
  for (const auto& service : data->services) {
    // The first service whose svcid matches the item's data is launched over the service list
    // window; with no match nothing happens.
    if (service != nullptr && service->svcid == tag) {
      HVXSessionModel::launchServiceAtWindow(service, serviceListWindow_.data());
      return;
    }
  }
}

void HVXAppDelegate::onClickedBookmarkMenuItem(QAction* item) {
  if (item != nullptr) HVXViewKit::openURL(item->toolTip());
}

void HVXAppDelegate::upgradeCheckVersion(bool interactive) {
  // An interactive check shows the main window with side windows closed and uses it as the parent;
  // a silent check has none.
  QWidget* window = interactive ? showMainWindow(true) : nullptr;
  auto upgrader = HVXUpgrader::create();
  auto s = session();
  upgrader->vpnHost = s ? s->vpn_host() : std::string();
  upgrader->vpnPort = s ? s->vpn_port() : 0;
  // The upgrade item is handed over so the checker can enable it and leave a download address in
  // its tooltip.
  upgrader->checkAndUpdate(interactive, window, upgradeItem_);
}

QMenu* HVXAppDelegate::applicationDockMenu() {
  // There is no dock menu while logged out, or before the first login.
  return loggedIn() ? dockMenu_.data() : nullptr;
}
