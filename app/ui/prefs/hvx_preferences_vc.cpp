/*
 * Builds the preferences window and keeps it current while it is shown. On each show,
 * viewWillAppear fills the automatic-login box from the saved record and asks the installed
 * HVXPrefsSessionView for a snapshot to choose between the offline label and the session box;
 * while online it starts a 10 s timer. Each tick, handleTimer takes a fresh snapshot and builds
 * the text on the one-slot refresh_ queue, then hands only the finished text to the main thread
 * through a QPointer that is checked there. Hiding the window stops the timer. The network button
 * runs an argv taken from the settings or from the first known desktop tool found on PATH.
 */
#include "app/ui/prefs/hvx_preferences_vc.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <sstream>
#include <string>
#include <utility>

#include "app/control/login/hvx_auth_record.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/sheets/hvx_format.h"
#include "app/ui/sheets/hvx_password_vc.h"
#include "core/runtime/hv_settings.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

constexpr std::chrono::milliseconds kRefreshInterval(10000);

// Runs once while this file's statics are initialised, registering a factory under
// "window_preferences" so the storyboard can make the window by that identifier; the bool itself
// is never read.
const bool kPrefsRegistered = [] {
  HVXStoryboard::registerController(QStringLiteral("window_preferences"),
                                    [](QWidget* parent) { return new HVXPreferencesVC(parent); });
  return true;
}();

// True as soon as one track allows a reset; null entries are skipped, so no tracks, or only null
// ones, give false and hide the reset button.
bool CanResetPassword(const HVXPrefsSessionSnapshot& snapshot) {
  for (const auto& track : snapshot.authTracks) {
    if (track != nullptr && track->canResetPass) return true;
  }
  return false;
}

}  // namespace

// Qt::Window makes this a top-level window even when it has a parent.
HVXPreferencesVC::HVXPreferencesVC(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("window_preferences"));
  setWindowTitle(HVXTheme::appTitle());
  auto* layout = new QVBoxLayout(this);
  offlineLabel_ = new QLabel(HVXTr("PERF_OFFLINE", "当前没有在线会话"), this);
  offlineLabel_->setObjectName(QStringLiteral("offlineLabel"));
  offlineLabel_->setAlignment(Qt::AlignCenter);
  layout->addWidget(offlineLabel_);

  sessionBox_ = new QGroupBox(HVXTr("PERF_SESSION", "会话信息"), this);
  sessionBox_->setObjectName(QStringLiteral("sessionBox"));
  auto* session = new QVBoxLayout(sessionBox_);
  sessionInfoLabel_ = new QLabel(sessionBox_);
  sessionInfoLabel_->setObjectName(QStringLiteral("sessionInfoLabel"));
  sessionInfoLabel_->setTextFormat(Qt::PlainText);
  sessionInfoLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  resetPassBtn_ = new QPushButton(HVXTr("PASSW_BTN_RESET", "修改密码"), sessionBox_);
  resetPassBtn_->setObjectName(QStringLiteral("resetPassBtn"));
  session->addWidget(sessionInfoLabel_);
  session->addWidget(resetPassBtn_, 0, Qt::AlignRight);
  layout->addWidget(sessionBox_);

  netInfBtn_ = new QPushButton(HVXTr("PERF_NETWORK", "网络设置"), this);
  netInfBtn_->setObjectName(QStringLiteral("netInfBtn"));
  layout->addWidget(netInfBtn_, 0, Qt::AlignRight);

  authDataBox_ = new QGroupBox(HVXTr("PERF_AUTH", "自动登录信息"), this);
  authDataBox_->setObjectName(QStringLiteral("authDataBox"));
  auto* auth = new QHBoxLayout(authDataBox_);
  authDataLabel_ = new QLabel(authDataBox_);
  authDataLabel_->setObjectName(QStringLiteral("authDataLabel"));
  authDataLabel_->setTextFormat(Qt::PlainText);
  clearAuthBtn_ = new QPushButton(HVXTr("PERF_CLEAR_AUTH", "清除"), authDataBox_);
  clearAuthBtn_->setObjectName(QStringLiteral("clearAuthBtn"));
  auth->addWidget(authDataLabel_, 1);
  auth->addWidget(clearAuthBtn_);
  layout->addWidget(authDataBox_);
  layout->addStretch(1);

  setTabOrder(resetPassBtn_, netInfBtn_);
  setTabOrder(netInfBtn_, clearAuthBtn_);
  connect(resetPassBtn_, &QPushButton::clicked, this, [this] { onClickedBtnPassw(); });
  connect(netInfBtn_, &QPushButton::clicked, this, [this] { onClickedBtnLaunchNetworkPanel(); });
  connect(clearAuthBtn_, &QPushButton::clicked, this, [this] { onClickedBtnDelAuth(); });
  timer_.setInterval(kRefreshInterval);
  connect(&timer_, &QTimer::timeout, this, [this] { handleTimer(); });
  setMinimumWidth(440);
}

// A record set through setRecord wins; otherwise the shared record is fetched again on every call
// rather than kept.
std::shared_ptr<HVXAuthRecord> HVXPreferencesVC::record() const {
  return record_ != nullptr ? record_ : HVXAuthRecord::sharedRecord();
}

void HVXPreferencesVC::showEvent(QShowEvent* event) {
  viewWillAppear();
  QWidget::showEvent(event);
}

void HVXPreferencesVC::hideEvent(QHideEvent* event) {
  viewWillDisappear();
  QWidget::hideEvent(event);
}

void HVXPreferencesVC::viewWillAppear() {
  const std::shared_ptr<HVXAuthRecord> saved = record();
  // onClickedBtnDelAuth hides the whole box, so it is shown again here; without this a cleared box
  // would stay hidden when the window is reopened.
  authDataBox_->show();
  // A positive auth_id and at least one auth item are both needed; if either is missing, the "none
  // saved" text is centred and the clear button is hidden.
  if (saved->auth_id() > 0 && !saved->authItems().empty()) {
    authDataLabel_->setText(HVXFormat(
        HVXTr("PERF_AUTH_INFO", "自动登录: %@@%@"),
        {QString::fromStdString(saved->auth_name()),
         HVXViewKit::formatVPNHost(QString::fromStdString(saved->vpn_host()), saved->vpn_port())}));
    authDataLabel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    clearAuthBtn_->show();
  } else {
    authDataLabel_->setText(HVXTr("PERF_AUTH_NONE", "没有保存自动登录信息"));
    authDataLabel_->setAlignment(Qt::AlignCenter);
    clearAuthBtn_->hide();
  }

  const std::optional<HVXPrefsSessionSnapshot> snapshot = HVXPrefsSessionView::shared()->snapshot();
  // A snapshot whose uid is 0 counts as offline, just as a missing snapshot does.
  const bool online = snapshot && snapshot->uid > 0;
  offlineLabel_->setVisible(!online);
  sessionBox_->setVisible(online);
  // The network settings are offered while offline, when the desktop has a tool for them.
  netInfBtn_->setVisible(!online && !networkSettingsCommand().isEmpty());
  if (online) {
    resetPassBtn_->setVisible(CanResetPassword(*snapshot));
    // Placeholder until the first build posted by handleTimer lands.
    sessionInfoLabel_->setText(HVXTr("PERF_GET_DATA", "正在获取数据..."));
    timer_.start();  // replaces a running one
    // One build right away, so the first text does not wait the full 10 s for the first tick.
    handleTimer();
  }
  // Every visible password sheet under this window is closed each time the window appears.
  for (HVXPasswordVC* sheet : window()->findChildren<HVXPasswordVC*>()) {
    if (sheet->isVisible()) sheet->onClickedBtnClose();
  }
}

// A build already queued on refresh_ can still post its text after this; the QPointer check on the
// main thread covers a window that has gone by then.
void HVXPreferencesVC::viewWillDisappear() {
  timer_.stop();
}

QString HVXPreferencesVC::formatLoginTime(std::chrono::system_clock::time_point time,
                                          const QLocale& locale) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  // fromMSecsSinceEpoch gives local time, so the text shows the login in the user's time zone.
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms.count());
  // Qt has no "medium" style: the locale's short date and its time with seconds, without the
  // time zone its long time form carries.
  QString time_format = locale.timeFormat(QLocale::LongFormat);
  // Drops the time-zone token "t" together with the spaces around it, for example "HH:mm:ss t"
  // becomes "HH:mm:ss"; trimmed() then removes any leftover edge space.
  time_format.remove(QRegularExpression(QStringLiteral("\\s*\\bt\\b\\s*")));
  return locale.toString(
      local, locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ') + time_format.trimmed());
}

// Five lines, each taking its newline from the translated template. A missing ctime leaves the
// time field empty, and an empty ipAddress shows the DISCONNECTED text instead of an address.
QString HVXPreferencesVC::sessionText(const HVXPrefsSessionSnapshot& s) {
  QString text;
  text += HVXFormat(HVXTr("PERF_VPN_ADDR", "服 务 器:   %@\n"),
                    {HVXViewKit::formatVPNHost(QString::fromStdString(s.vpn_host), s.vpn_port)});
  text +=
      HVXFormat(HVXTr("PERF_VPN_USER", "用户账号:  %@\n"), {QString::fromStdString(s.username)});
  text += HVXFormat(HVXTr("PERF_LOGIN_TIME", "登录时间:  %@\n"),
                    {s.ctime ? formatLoginTime(*s.ctime) : QString()});
  text += HVXFormat(HVXTr("PERF_NC_IP", "IP 地址:     %@\n"),
                    {s.ipAddress.empty() ? HVXTr("DISCONNECTED", "未连接")
                                         : QString::fromStdString(s.ipAddress)});
  text += HVXFormat(HVXTr("PERF_FLOW", "数据流量:  上行 %@ / 下行 %@\n"),
                    {HVXViewKit::formatBytes(s.upBytes), HVXViewKit::formatBytes(s.downBytes)});
  return text;
}

void HVXPreferencesVC::handleTimer() {
  // The window can be gone before the queued build or its main-thread reply runs; the QPointer is
  // copied into both closures and is tested only inside the main-thread ones.
  QPointer<HVXPreferencesVC> self(this);
  refresh_.async([self] {
    const std::optional<HVXPrefsSessionSnapshot> snapshot =
        HVXPrefsSessionView::shared()->snapshot();
    // A uid below 1 is handled as offline. The timer is stopped on the main thread, where it
    // lives, and the label keeps its last text.
    if (!snapshot || snapshot->uid < 1) {
      // Offline: the ticking ends and the last text stays.
      HVDispatch::asyncMain([self] {
        if (self) self->timer_.stop();
      });
      return;
    }
    // sessionText is static and reads only the snapshot, so it can run off the main thread.
    const QString text = sessionText(*snapshot);
    HVDispatch::asyncMain([self, text] {
      if (self) self->sessionInfoLabel_->setText(text);
    });
  });
}

void HVXPreferencesVC::onClickedBtnDelAuth() {
  // After clearing, the box hides at once; the next show rebuilds it with the "none saved" text.
  record()->resetStorage(false);
  authDataBox_->hide();
}

void HVXPreferencesVC::onClickedBtnPassw() {
  // The sheet opens over this window with options taken from the installed session view at click
  // time.
  HVXPasswordVC::beginSheetForWindow(window(), HVXPrefsSessionView::shared()->passwordOptions(),
                                     nullptr);
}

QStringList HVXPreferencesVC::networkSettingsCommand() {
  QStringList argv;
  // The setting is split on commas and empty pieces are dropped: "a,,b" gives ["a", "b"], and an
  // empty or all-comma value falls through to the candidates.
  std::stringstream in(HVSettings::GetString(kHVXSettingNetworkSettingsCommand, ""));
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) argv << QString::fromStdString(item);
  }
  if (!argv.isEmpty()) return argv;
  const QStringList candidates[] = {
      {QStringLiteral("nm-connection-editor")},
      {QStringLiteral("gnome-control-center"), QStringLiteral("network")}};
  // Candidates are tried in order, and the first whose program is found on PATH wins; with none
  // found the empty list hides the network button in viewWillAppear.
  for (const QStringList& candidate : candidates) {
    if (!QStandardPaths::findExecutable(candidate.front()).isEmpty()) return candidate;
  }
  return {};
}

// The command is worked out again at click time, so a setting changed since the window was shown
// is used.
void HVXPreferencesVC::onClickedBtnLaunchNetworkPanel() {
  // An argv, never a shell line.
  HVXViewKit::startProgram(networkSettingsCommand());
}
