// The preferences window with a fake session view and a saved record on an in-memory keychain
// (and once on a real Secret Service in a private session).
#include <sys/stat.h>

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/control/login/hvx_auth_record.h"
#include "app/control/session/model/hvx_session_model.h"
#include "app/ui/prefs/hvx_preferences_vc.h"
#include "app/ui/sheets/hvx_password_vc.h"
#include "client/models/hv_user_data.h"
#include "client/models/hv_user_info.h"
#include "core/runtime/hv_settings.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/support/hv_client_core.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_keyring_session.h"
#include "tests/support/hv_qt_main_queue_test.h"
#include "tests/support/hv_test_process.h"

namespace {

// The system locale as the application sees it (Qt's default locale), put back at the end.
class ScopedDefaultLocale {
 public:
  // The old_ member is built before this body runs, and QLocale() is the current default locale,
  // so old_ keeps the previous default and the destructor can put it back.
  explicit ScopedDefaultLocale(const char* name) { QLocale::setDefault(QLocale(QString::fromLatin1(name))); }
  ~ScopedDefaultLocale() { QLocale::setDefault(old_); }

 private:
  QLocale old_;
};

// The session the window reads; the test changes it between ticks.
class FakeSessionView : public HVXPrefsSessionView {
 public:
  // Each call counts a read and returns a copy of the value under the lock. std::nullopt is what
  // the tests use for an offline session.
  std::optional<HVXPrefsSessionSnapshot> snapshot() override {
    std::lock_guard<std::mutex> lock(mu);
    ++reads;
    return value;
  }
  // These are fixed options. The password-sheet test checks that the sheet receives this vpn_host
  // "gw.test".
  HVXPasswordSheetOptions passwordOptions() override {
    HVXPasswordSheetOptions o;
    o.vpn_host = "gw.test";
    o.vpn_port = "8443";
    o.initialization = "NO";
    return o;
  }
  // Set takes the same mutex as snapshot(), so a read on another thread sees either the whole old
  // value or the whole new one.
  void Set(std::optional<HVXPrefsSessionSnapshot> v) {
    std::lock_guard<std::mutex> lock(mu);
    value = std::move(v);
  }
  std::mutex mu;
  std::optional<HVXPrefsSessionSnapshot> value;
  std::atomic<int> reads{0};
};

// Builds the instant from local wall-clock fields through QDateTime, so a formatted login time
// shows the same fields on any machine zone. For example, 2026-03-05 14:07:09 local prints as
// 14:07:09.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  const QDateTime local(QDate(y, mo, d), QTime(h, mi, s));
  return std::chrono::system_clock::time_point(
      std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

// The key "11-0" matches the key that Save uses in the record's item map, so a saved record and a
// session snapshot carry the same item.
std::shared_ptr<HVXAuthTrackItem> Item(bool can_reset) {
  auto t = std::make_shared<HVXAuthTrackItem>();
  t->key = "11-0";
  t->authSubID = 11;
  t->username = "alice";
  t->canResetPass = can_reset;
  return t;
}

// The first track can never reset its password; only the second follows can_reset. The reset
// button tests therefore turn on that flag alone. Port 8443 is not 443, so the server line shows
// ":8443". The byte counts render as "1.50 kB" and "2.50 MB" in the expected texts. An empty ip
// renders as not connected.
HVXPrefsSessionSnapshot Online(bool can_reset, const std::string& ip) {
  HVXPrefsSessionSnapshot s;
  s.uid = 7;
  s.vpn_host = "gw.test";
  s.vpn_port = 8443;
  s.username = "alice";
  s.ctime = LocalTime(2026, 3, 5, 14, 7, 9);
  s.authTracks = {Item(false), Item(can_reset)};
  s.ipAddress = ip;
  s.upBytes = 1500;
  s.downBytes = 2'500'000;
  return s;
}

class PreferencesGui : public hvtest::QtMainQueueTest {
 protected:
  // Inside a keyring session the real keychain is left in place; otherwise an in-memory one
  // replaces it. The network-settings command is set to "true" so that a tool exists and the
  // network button can show.
  void SetUp() override {
    QtMainQueueTest::SetUp();
    if (!hvtest::InKeyringSession()) {
      HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    }
    view_ = std::make_shared<FakeSessionView>();
    HVXPrefsSessionView::setShared(view_);
    record_ = std::make_shared<HVXAuthRecord>();
    HVSettings::SetString(kHVXSettingNetworkSettingsCommand, "true");
  }
  // The window is destroyed before the session view it reads is cleared and before the base
  // teardown. The keychain is unset last, and only if SetUp replaced it.
  void TearDown() override {
    prefs_.reset();
    HVXPrefsSessionView::setShared(nullptr);
    HVSettings::Remove(kHVXSettingNetworkSettingsCommand);
    QtMainQueueTest::TearDown();
    if (!hvtest::InKeyringSession()) HVKeychain::setShared(nullptr);
  }
  // Fills the record with one host, auth, optional item and a single history entry titled
  // "Office", which the forget tests look for. It then stores the record and waits for the
  // keychain write to finish.
  void Save(int64_t auth_id, bool with_item, int64_t port) {
    record_->setVpn_host("gw.test");
    record_->setVpn_port(port);
    record_->setAuth_id(auth_id);
    record_->setAuth_name("Local");
    HVXAuthRecord::ItemMap items;
    if (with_item) items["11-0"] = Item(false);
    record_->setAuth_items(items);
    record_->pushHistoryHostPortTitle("gw.test", port, "Office");
    record_->store(true);
    // A keychain that may block is written on the keychain lane.
    EXPECT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(15)));
  }
  // Each call makes a new window. Assigning to prefs_ destroys any previous one first. The call
  // waits until the window is really visible.
  HVXPreferencesVC* Show() {
    prefs_ = std::make_unique<HVXPreferencesVC>();
    prefs_->setRecord(record_);
    prefs_->show();
    EXPECT_TRUE(RunUntil([&] { return prefs_->isVisible(); }));
    return prefs_.get();
  }
  // Polls the session label through RunUntil, because the text may be built after show returns.
  bool WaitText(const std::function<bool(const QString&)>& want) {
    return RunUntil([&] { return want(prefs_->sessionInfoLabel()->text()); });
  }

  std::shared_ptr<FakeSessionView> view_;
  std::shared_ptr<HVXAuthRecord> record_;
  std::unique_ptr<HVXPreferencesVC> prefs_;
};

// A saved login counts only when auth_id is above 0 and an item exists. The first two cases show
// the "nothing saved" text. Port 443 is left out of the label, while 8443 is appended. The clear
// button is shown, and the label is left-aligned instead of centered, only for a counted login.
TEST_F(PreferencesGui, SavedLoginNeedsAServerAndItems) {
  hvtest::ScopedLanguage zh("zh_CN");
  struct {
    int64_t auth_id;
    bool item;
    int64_t port;
    const char* label;
  } cases[] = {
      {3, false, 443, "没有保存自动登录信息"},
      {0, true, 443, "没有保存自动登录信息"},
      {3, true, 443, "自动登录: Local@gw.test"},
      {3, true, 8443, "自动登录: Local@gw.test:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh record per case keeps the items and history of the previous case from leaking in.
    record_ = std::make_shared<HVXAuthRecord>();
    Save(c.auth_id, c.item, c.port);
    HVXPreferencesVC* p = Show();
    EXPECT_EQ(p->authDataLabel()->text(), QString::fromUtf8(c.label));
    EXPECT_EQ(p->clearAuthBtn()->isVisible(), c.item && c.auth_id > 0);
    EXPECT_EQ(p->authDataLabel()->alignment().testFlag(Qt::AlignHCenter), !c.item || c.auth_id < 1);
  }
}

// view_ starts as std::nullopt, so the window opens offline and does not start the refresh timer.
TEST_F(PreferencesGui, OfflineShowsTheNoticeAndTheNetworkButton) {
  Save(3, true, 8443);
  HVXPreferencesVC* p = Show();
  EXPECT_TRUE(p->offlineLabel()->isVisible());
  EXPECT_FALSE(p->sessionBox()->isVisible());
  EXPECT_TRUE(p->netInfBtn()->isVisible());
  EXPECT_FALSE(p->timer()->isActive());
  hvtest::SaveShot(p, "preferences_offline");
  // Without any tool for the network settings the button goes.
  HVSettings::SetString(kHVXSettingNetworkSettingsCommand, "");
  // With the command empty and PATH pointing nowhere, no network tool can be found when the window
  // is shown again. PATH is restored right after show, which shows that the button's visibility is
  // decided at show time.
  const std::string old_path = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  p->hide();
  p->show();
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(p->netInfBtn()->isVisible());
}

TEST_F(PreferencesGui, OnlineTextRefreshesAndAnOfflineTickStopsTheTimer) {
  hvtest::ScopedLanguage zh("zh_CN");
  ScopedDefaultLocale zh_dates("zh_CN");
  // The view is set online before Show, so the first snapshot read already sees a session.
  view_->Set(Online(false, ""));
  Save(3, true, 443);
  HVXPreferencesVC* p = Show();
  EXPECT_FALSE(p->offlineLabel()->isVisible());
  EXPECT_TRUE(p->sessionBox()->isVisible());
  EXPECT_FALSE(p->netInfBtn()->isVisible());
  EXPECT_FALSE(p->resetPassBtn()->isVisible()) << "no step may reset its password";
  EXPECT_TRUE(p->timer()->isActive());
  // The window refreshes the session text every 10000 ms while online.
  EXPECT_EQ(p->timer()->interval(), 10000);
  // The zh_CN default locale gives "2026/3/5 14:07:09" here. The empty ip gives "未连接".
  const QString want = QString::fromUtf8(
      "服 务 器:   gw.test:8443\n用户账号:  alice\n登录时间:  2026/3/5 14:07:09\n"
      "IP 地址:     未连接\n数据流量:  上行 1.50 kB / 下行 2.50 MB\n");
  ASSERT_TRUE(WaitText([&](const QString& t) { return t == want; }))
      << p->sessionInfoLabel()->text().toStdString();
  hvtest::SaveShot(p, "preferences_online");

  // A tunnel address shows on the next tick.
  view_->Set(Online(true, "10.8.0.6"));
  // handleTimer is called directly to run one tick without waiting the 10 s interval.
  p->handleTimer();
  ASSERT_TRUE(WaitText([](const QString& t) { return t.contains("10.8.0.6"); }));
  // Gone offline: the tick stops the timer and the last text stays.
  view_->Set(std::nullopt);
  const QString last = p->sessionInfoLabel()->text();
  p->handleTimer();
  ASSERT_TRUE(RunUntil([&] { return !p->timer()->isActive(); }));
  // RunFor(50) gives any pending text build time to land before the check that the last text
  // stayed.
  RunFor(50);
  EXPECT_EQ(p->sessionInfoLabel()->text(), last);
  // Hiding stops it too; showing again starts one timer anew.
  view_->Set(Online(true, ""));
  p->hide();
  p->show();
  EXPECT_TRUE(p->resetPassBtn()->isVisible());
  EXPECT_TRUE(p->timer()->isActive());
  p->hide();
  EXPECT_FALSE(p->timer()->isActive());
  // The window, and with it a text build it may still run, goes before the language is put
  // back: the build reads the environment that putting it back rewrites.
  prefs_.reset();
}

TEST_F(PreferencesGui, LoginTimeFollowsTheSystemLocale) {
  // Two times on the same day test zero padding and the 12-hour clock: 09:05 in the morning and
  // 23:06 at night.
  const auto morning = LocalTime(2026, 12, 13, 9, 5, 7);
  const auto night = LocalTime(2026, 12, 13, 23, 6, 51);
  const struct {
    const char* locale;
    const char* morning;
    const char* night;
  } cases[] = {
      {"zh_CN", "2026/12/13 09:05:07", "2026/12/13 23:06:51"},
      {"en_GB", "13/12/2026 09:05:07", "13/12/2026 23:06:51"},
      {"en_US", "12/13/26 9:05:07 AM", "12/13/26 11:06:51 PM"},
  };
  // With an explicit locale, the result depends only on that locale. For example, en_US uses a
  // two-digit year and AM/PM, and en_GB puts the day first.
  for (const auto& c : cases) {
    const QLocale locale(QString::fromLatin1(c.locale));
    EXPECT_EQ(HVXPreferencesVC::formatLoginTime(morning, locale), QString::fromUtf8(c.morning))
        << c.locale;
    EXPECT_EQ(HVXPreferencesVC::formatLoginTime(night, locale), QString::fromUtf8(c.night))
        << c.locale;
  }
  // Without a locale given, the system's (Qt's default) decides, whatever the text language.
  hvtest::ScopedLanguage en("en_US.UTF-8");
  ScopedDefaultLocale gb("en_GB");
  EXPECT_EQ(HVXPreferencesVC::formatLoginTime(night), "13/12/2026 23:06:51");
  HVXPrefsSessionSnapshot s = Online(true, "");
  s.vpn_port = 443;
  EXPECT_EQ(HVXPreferencesVC::sessionText(s),
            "Server:      gw.test\nUser:        alice\nLogin time:  05/03/2026 14:07:09\n"
            "IP address:  Not connected\nTraffic:     up 1.50 kB / down 2.50 MB\n");
}

TEST_F(PreferencesGui, ForgetHidesTheBoxKeepsTheItemAndTheHistory) {
  Save(3, true, 8443);
  HVXPreferencesVC* p = Show();
  // Forgetting drops the items and hides the saved-login box. The one history entry from Save
  // remains, and the keychain item is rewritten rather than removed, so "Office" is still in it.
  QTest::mouseClick(p->clearAuthBtn(), Qt::LeftButton);
  EXPECT_FALSE(p->authDataBox()->isVisible());
  EXPECT_TRUE(record_->authItems().empty());
  EXPECT_EQ(record_->history().size(), 1u);
  const std::optional<HVJSON> stored = HVXAuthRecord::getKCAuthInfo();
  ASSERT_TRUE(stored.has_value()) << "the keychain item stays";
  EXPECT_NE(hv_json_dump(*stored).find("Office"), std::string::npos) << hv_json_dump(*stored);
  // Shown again, the box is back with nothing saved.
  p->hide();
  // Shown again, the box returns with the "nothing saved" state, so the clear button stays hidden.
  p->show();
  EXPECT_TRUE(p->authDataBox()->isVisible());
  EXPECT_FALSE(p->clearAuthBtn()->isVisible());
}

TEST_F(PreferencesGui, PasswordButtonOpensTheSheetAndShowingAgainEndsIt) {
  view_->Set(Online(true, ""));
  HVXPreferencesVC* p = Show();
  // The sheet is created as a child of the window and opened in reset mode. It takes its options
  // from the session view, which is why vpn_host is "gw.test".
  QTest::mouseClick(p->resetPassBtn(), Qt::LeftButton);
  HVXPasswordVC* sheet = p->findChild<HVXPasswordVC*>();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->passwordOptions().vpn_host, "gw.test");
  EXPECT_TRUE(sheet->reseting());
  // A hide and show of the window closes an open password sheet.
  p->hide();
  p->show();
  EXPECT_FALSE(sheet->isVisible());
}

TEST_F(PreferencesGui, NetworkButtonStartsTheConfiguredArgvAndTabReachesTheButtons) {
  // mkdtemp fills in the XXXXXX suffix in place and returns nullptr on failure, so templ then
  // names the new directory.
  char templ[] = "/tmp/hv_prefs_net_XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string marker = dir + "/ran";
  // Commas split the setting into argv: sh, -c, the script, and "network panel". sh gives that
  // last argument to the script as $0. The script writes to a .tmp file and renames it, so the
  // marker appears only once it is complete and polling never reads a partial line.
  HVSettings::SetString(kHVXSettingNetworkSettingsCommand, "sh,-c,printf '%s' \"$0\" > " + marker +
                                                               ".tmp && mv " + marker + ".tmp " +
                                                               marker + ",network panel");
  Save(3, true, 443);
  HVXPreferencesVC* p = Show();
  // The window must be the active window before key clicks reach it. Six Tab presses start from
  // the focused widget, or from the window if none has focus, and each newly focused widget is
  // recorded.
  p->activateWindow();
  ASSERT_TRUE(RunUntil([&] { return QApplication::activeWindow() == p; }));
  // Tab moves through the visible buttons.
  QSet<QWidget*> reached;
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : p, Qt::Key_Tab);
    reached.insert(QApplication::focusWidget());
  }
  EXPECT_TRUE(reached.contains(p->netInfBtn()));
  EXPECT_TRUE(reached.contains(p->clearAuthBtn()));
  QTest::mouseClick(p->netInfBtn(), Qt::LeftButton);
  // The command runs asynchronously, so the test polls until the marker file exists.
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::exists(marker); }));
  std::string got;
  std::getline(std::ifstream(marker), got);
  EXPECT_EQ(got, "network panel");
  std::filesystem::remove_all(dir);
}

TEST_F(PreferencesGui, EveryTextByItsKey) {
  const std::vector<const char*> keys = {"PERF_AUTH_INFO", "PERF_AUTH_NONE",  "PERF_GET_DATA",
                                         "PERF_OFFLINE",   "PERF_SESSION",    "PERF_NETWORK",
                                         "PERF_AUTH",      "PERF_CLEAR_AUTH", "PASSW_BTN_RESET"};
  // Within this scope each listed key renders as its marker, so the collected texts show which
  // keys the window used.
  hvtest::ScopedMarkerTable markers(keys);
  view_->Set(Online(true, ""));
  QStringList seen;
  // First pass: online with nothing saved. The session label may still hold the "getting data"
  // text or may already show the session, so that key is checked by either outcome and skipped in
  // the loop below.
  HVXPreferencesVC* p = Show();  // nothing saved, online
  seen << hvtest::CollectTexts(p);
  EXPECT_TRUE(p->sessionInfoLabel()->text() == hvtest::Marker("PERF_GET_DATA") ||
              p->sessionInfoLabel()->text().contains("gw.test"));
  // Second pass: saved and offline, which brings in the offline, network and clear-auth texts.
  Save(3, true, 443);
  p->hide();
  view_->Set(std::nullopt);
  p->show();
  seen << hvtest::CollectTexts(p);
  for (const char* key : keys) {
    if (std::string(key) == "PERF_GET_DATA") continue;
    EXPECT_TRUE(seen.contains(hvtest::Marker(key))) << key;
  }
  {
    // With only the line keys marked, the session text is exactly the concatenation of their
    // markers.
    hvtest::ScopedMarkerTable lines({"PERF_VPN_ADDR", "PERF_VPN_USER", "PERF_LOGIN_TIME",
                                     "PERF_NC_IP", "DISCONNECTED", "PERF_FLOW"});
    EXPECT_EQ(HVXPreferencesVC::sessionText(Online(false, "")),
              "<<PERF_VPN_ADDR>><<PERF_VPN_USER>><<PERF_LOGIN_TIME>><<PERF_NC_IP>><<PERF_FLOW>>");
  }
  // After the marker table's scope ends, the real English text returns.
  hvtest::ScopedLanguage en("en_US");
  EXPECT_TRUE(HVXPreferencesVC::sessionText(Online(false, "")).contains("Not connected"));
}

// Runs inside keyring_session.sh only (see PreferencesKeyringIntegration below).
TEST_F(PreferencesGui, ForgetKeepsTheSecretServiceItem) {
  // Outside a private keyring session there is no Secret Service to query, so the test skips.
  if (!hvtest::InKeyringSession()) GTEST_SKIP() << "runs inside a keyring session";
  Save(3, true, 8443);
  // secret-tool looks up the stored secret by its service and account attributes and prints it to
  // stdout.
  const std::vector<std::string> lookup = {"secret-tool", "lookup",
                                           "service",     HVXAuthRecord::keychainService(),
                                           "account",     HVXAuthRecord::getAuthRecordKey()};
  const std::string before = hvtest::RunOutput(lookup);
  // The JSON stores auth_id as the string "3".
  ASSERT_NE(before.find("\"auth_id\": \"3\""), std::string::npos) << before;
  HVXPreferencesVC* p = Show();
  QTest::mouseClick(p->clearAuthBtn(), Qt::LeftButton);
  // The forget writes to the keychain asynchronously, so the test waits before reading it back.
  ASSERT_TRUE(HVXAuthRecord::waitForStorage(std::chrono::seconds(15)));
  const std::string after = hvtest::RunOutput(lookup);
  // The server choice is forgotten, the item itself and the history stay.
  EXPECT_EQ(after.find("\"auth_id\": \"3\""), std::string::npos) << after;
  EXPECT_NE(after.find("Office"), std::string::npos) << "the history stays: " << after;
}

// The window over the program's own session view: the process's session model on the real
// core, with a tunnel that never starts.
class PreferencesSessionGui : public hvtest::ClientCoreTestOn<hvtest::QtMainQueueTest> {
 protected:
  // Every tunnel call is empty, so the session model never opens a network connection.
  class NoTunnel : public HVXSessionTunnel {
   public:
    void startTunnelWithTitle(const std::string&) override {}
    void stopTunnel() override {}
    void timingCheckAndConnect() override {}
  };
  // Clearing the shared view leaves the window to read the session model that is installed as the
  // shared session. The model's timer interval is set to 0.
  void SetUp() override {
    ClientCoreTestOn::SetUp();
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    HVXPrefsSessionView::setShared(nullptr);
    session_ = HVXSessionModel::create();
    HVXSessionModel::setSharedSessionForTesting(session_);
    session_->setTunnelForTesting(std::make_shared<NoTunnel>());
    session_->setTimerIntervalForTesting(std::chrono::milliseconds(0));
  }
  // The window goes first. The session is then cleared directly, without a gateway logout, before
  // it is unregistered and released.
  void TearDown() override {
    prefs_.reset();
    // Offline without a gateway logout: there is no gateway.
    session_->setUserDataUserinfo(nullptr, nullptr);
    HVXSessionModel::setSharedSessionForTesting(nullptr);
    session_.reset();
    HVKeychain::setShared(nullptr);
    ClientCoreTestOn::TearDown();
  }

  std::shared_ptr<HVXSessionModel> session_;
  std::unique_ptr<HVXPreferencesVC> prefs_;
};

TEST_F(PreferencesSessionGui, TheUserLineAndTimeAreTheUserDatasNotWhatWasTyped) {
  hvtest::ScopedLanguage zh("zh_CN");
  struct Case {
    const char* what;
    const char* typed;  // null: the login gave no credentials
  } cases[] = {{"typed as another name", "alice@corp"}, {"no credentials", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = std::make_shared<HVUserData>();
    data->uid = 5;
    data->vpn_host = "gw.test";
    data->vpn_port = 8443;
    data->username = "bob";
    data->ctime = LocalTime(2026, 3, 5, 14, 7, 9);
    std::shared_ptr<HVUserInfo> info;
    // The null case leaves info empty, so the session gets user data without any typed
    // credentials.
    if (c.typed != nullptr) {
      info = HVUserInfo::userinfoWithAuthSvr(nullptr);
      info->username = c.typed;
      info->password = "pw-1";
    }
    session_->setUserDataUserinfo(data, info);
    // The lowest state bit must be set once user data is given; the test requires this before it
    // builds the window.
    ASSERT_EQ(session_->state() & 1, 1);
    prefs_ = std::make_unique<HVXPreferencesVC>();
    prefs_->show();
    // The label starts with the server line only after the session text has replaced any
    // placeholder.
    ASSERT_TRUE(RunUntil([&] {
      return prefs_->sessionInfoLabel()->text().startsWith(QString::fromUtf8("服 务 器"));
    })) << prefs_->sessionInfoLabel()->text().toStdString();
    const QString text = prefs_->sessionInfoLabel()->text();
    // The user line shows the user data's name "bob", not the typed "alice@corp".
    EXPECT_TRUE(text.contains(QString::fromUtf8("用户账号:  bob\n"))) << text.toStdString();
    // The time is the user data's, written in the system's locale.
    EXPECT_TRUE(text.contains(QString::fromUtf8("登录时间:  ") +
                              HVXPreferencesVC::formatLoginTime(*data->ctime) + "\n"))
        << text.toStdString();
    // The window and the session are both cleared before the next case, so each case starts from a
    // new window with no session.
    prefs_.reset();
    session_->setUserDataUserinfo(nullptr, nullptr);
  }
}

TEST(PreferencesKeyringIntegration, RealSecretServiceInAPrivateSession) {
  // Runs the named test in a separate process inside a private Secret Service session, where
  // InKeyringSession is true.
  hvtest::RunInKeyringSession("PreferencesGui.ForgetKeepsTheSecretServiceItem");
}

}  // namespace
