// The connect page, the single-factor, QR and combined panels and the panel box, offscreen on a
// fake login model: what they show for its state and what they ask of it.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/login/hvx_login_auth_box.h"
#include "app/ui/login/hvx_login_auth_combine_vc.h"
#include "app/ui/login/hvx_login_auth_partial_vc.h"
#include "app/ui/login/hvx_login_connect_vc.h"
#include "app/ui/login/hvx_login_hooks.h"
#include "app/ui/login/hvx_login_qrcode_vc.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/app_ui_login/fake_login_model.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace {

using hvtest::FakeLoginModel;

// Fixture for every panel test. It runs on the Qt main-queue base, puts an in-memory store behind
// the shared keychain and builds a new fake login model for each test, so each test starts with an
// empty calls list and default fields.
class PanelGui : public hvtest::QtMainQueueTest {
 protected:
  void SetUp() override {
    QtMainQueueTest::SetUp();
    // The shared keychain is replaced before any panel exists, so panels that read or write
    // remembered values only touch memory during the test.
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    model_ = std::make_shared<FakeLoginModel>();
  }
  void TearDown() override {
    // The keychain is reset before the base teardown, which undoes SetUp in reverse order so the
    // next test starts without this store.
    HVKeychain::setShared(nullptr);
    QtMainQueueTest::TearDown();
  }
  // The message of every recorded alert.
  std::vector<std::string> Alerts() {
    // Messages are collected in recording order, so comparing with a vector checks both how many
    // alerts were shown and in what order.
    std::vector<std::string> out;
    for (const auto& a : rec_.presenter->alerts) out.push_back(a.request.message.toStdString());
    return out;
  }
  // Builds a minimal server entry. sub_id is set equal to authid, so a test that needs a separate
  // sub-method id overwrites it afterwards, as the hidden-list test does with 6.
  static std::shared_ptr<HVAuthServerInfo> Server(int64_t authid, uint64_t sub_type,
                                                  const char* name = "") {
    auto s = std::make_shared<HVAuthServerInfo>();
    s->authid = authid;
    s->sub_id = authid;
    s->sub_type = sub_type;
    s->name = name;
    return s;
  }

  // Records alerts and toasts instead of showing them. Tests clear its alerts list between table
  // rows so each row is judged on its own alerts.
  hvtest::ScopedRecordingPresenter rec_;
  std::shared_ptr<FakeLoginModel> model_;
};

// ---- connect page ----

class ConnectPanelGui : public PanelGui {};

// Table-driven check of the connect page's submit. Each row expects either exactly one alert and
// no model call, or no alert and exactly one connect call.
TEST_F(ConnectPanelGui, SubmitChecksHostAndPortBeforeConnecting) {
  // Rows show that the host is trimmed of surrounding whitespace, that a port with trailing
  // letters keeps its leading digits (8443abc becomes 8443), and that 0, -1, 65536 and abc are all
  // rejected. The connect string has the fake's shape connect:host:port:remember.
  struct Case {
    const char* host;
    const char* port;
    const char* alert;    // or none
    const char* connect;  // or none
  } cases[] = {
      {"gw.example", "443", nullptr, "connect:gw.example:443:0"},
      {" gw.example\n", "1", nullptr, "connect:gw.example:1:0"},
      {"gw.example", "65535", nullptr, "connect:gw.example:65535:0"},
      {"gw.example", "8443abc", nullptr, "connect:gw.example:8443:0"},
      {"", "443", "请输入正确的服务器地址", nullptr},
      {"   \t", "443", "请输入正确的服务器地址", nullptr},
      {"gw.example", "0", "请输入正确的端口号[1-65535]，通常是 443", nullptr},
      {"gw.example", "-1", "请输入正确的端口号[1-65535]，通常是 443", nullptr},
      {"gw.example", "65536", "请输入正确的端口号[1-65535]，通常是 443", nullptr},
      {"gw.example", "abc", "请输入正确的端口号[1-65535]，通常是 443", nullptr},
  };
  // One page is reused for every row, so alerts and calls are cleared at the top of each row to
  // keep the rows independent.
  HVXLoginConnectVC page;
  page.setModel(model_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + std::string("/") + c.port);
    rec_.presenter->alerts.clear();
    model_->calls.clear();
    page.hostText()->setText(QString::fromUtf8(c.host));
    page.portText()->setText(QString::fromUtf8(c.port));
    // Submit is called directly rather than through a click, so the page does not need to be shown
    // for the table.
    page.onLoginPanelSubmit();
    if (c.alert != nullptr) {
      EXPECT_EQ(Alerts(), std::vector<std::string>{c.alert});
      // A rejected row must not reach the model at all, and the typed host must not be cleared or
      // rewritten.
      EXPECT_TRUE(model_->calls.empty());
      // The fields keep what was typed.
      EXPECT_EQ(page.hostText()->text(), QString::fromUtf8(c.host));
    } else {
      EXPECT_TRUE(Alerts().empty());
      EXPECT_EQ(model_->calls, std::vector<std::string>{c.connect});
    }
  }
  // The remember box goes with the connect and to the model when clicked.
  page.show();
  // The page is shown first so the mouse click reaches the checkbox. The click by itself reports
  // remember_auto:1 to the model.
  QTest::mouseClick(page.autoLoginCKBox(), Qt::LeftButton, {}, QPoint(6, 12));
  EXPECT_TRUE(model_->Called("remember_auto:1"));
  model_->calls.clear();
  page.hostText()->setText("gw.example");
  page.portText()->setText("443");
  page.onLoginPanelSubmit();
  // After the click, the remember flag travels as the last field of the connect call, so it
  // changes from 0 to 1.
  EXPECT_EQ(model_->calls, std::vector<std::string>{"connect:gw.example:443:1"});
}

// Checks that the page takes its fields from the model, shows the history button only with enough
// entries, fills fields from the history menu and disables its inputs while busy.
TEST_F(ConnectPanelGui, FieldsFromTheModelHistoryMenuAndBusy) {
  // Set before setModel so the checkbox reflects the model's value at the moment the page is
  // bound.
  model_->rememberAuto_ = true;
  HVXLoginConnectVC page;
  page.setModel(model_);
  EXPECT_TRUE(page.autoLoginCKBox()->isChecked());
  EXPECT_EQ(page.historyBtn()->toolTip(), QStringLiteral("历史记录"));

  // Saved ports are clamped into range when shown: 0 appears as 1, 70000 appears as 65535, and
  // 8443 is shown unchanged.
  for (auto [saved, shown] :
       std::vector<std::pair<int64_t, const char*>>{{0, "1"}, {70000, "65535"}, {8443, "8443"}}) {
    model_->port_ = saved;
    model_->host_ = "gw.example";
    page.onLoginPanelUpdateViews();
    EXPECT_EQ(page.portText()->text(), QString::fromLatin1(shown));
    EXPECT_EQ(page.hostText()->text(), QStringLiteral("gw.example"));
  }

  // record() is the model's history store. After each push, onLoginPanelUpdateViews has to run
  // again to update the history button.
  auto record = model_->record();
  record->pushHistoryHostPortTitle("gw.example", 443, std::nullopt);
  page.onLoginPanelUpdateViews();
  // With one entry the button stays hidden. It appears from two entries on.
  EXPECT_TRUE(page.historyBtn()->isHidden()) << "one entry";
  record->pushHistoryHostPortTitle("fe80::1", 8443, std::string("HQ"));
  page.onLoginPanelUpdateViews();
  EXPECT_FALSE(page.historyBtn()->isHidden()) << "two entries";

  page.show();
  QTest::mouseClick(page.historyBtn(), Qt::LeftButton);
  // The menu is checked only after the click on the history button.
  QMenu* menu = page.historyMenu();
  ASSERT_NE(menu, nullptr);
  QStringList titles;
  for (QAction* a : menu->actions()) titles << (a->isSeparator() ? "-" : a->text());
  // The expected order is the disabled title, the entries newest first, a separator and the clear
  // action. An entry with a title shows it in brackets, and an IPv6 host is bracketed before the
  // port.
  EXPECT_EQ(titles,
            QStringList({"历史记录", "[HQ] [fe80::1]:8443", "gw.example:443", "-", "清空记录"}));
  EXPECT_FALSE(menu->actions().front()->isEnabled());
  hvtest::SaveShot(menu, "login_history_menu");
  // Choosing an entry fills the fields and connects nothing.
  model_->calls.clear();
  // Index 1 is the first entry after the disabled title row, here the titled IPv6 one.
  menu->actions()[1]->trigger();
  EXPECT_EQ(page.hostText()->text(), QStringLiteral("fe80::1"));
  EXPECT_EQ(page.portText()->text(), QStringLiteral("8443"));
  EXPECT_TRUE(model_->calls.empty());
  // Clearing empties the history and hides the button.
  menu->actions().back()->trigger();
  EXPECT_TRUE(record->history().empty());
  EXPECT_TRUE(page.historyBtn()->isHidden());

  // Busy must disable all four inputs. objectName labels any failing widget.
  page.onLoginPanelBusy(true);
  for (QWidget* w :
       {static_cast<QWidget*>(page.hostText()), static_cast<QWidget*>(page.portText()),
        static_cast<QWidget*>(page.historyBtn()), static_cast<QWidget*>(page.autoLoginCKBox())}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }
  // Leaving busy enables the inputs again.
  page.onLoginPanelBusy(false);
  EXPECT_TRUE(page.hostText()->isEnabled() && page.autoLoginCKBox()->isEnabled());
}

// ---- single-factor panel ----

class PartialPanelGui : public PanelGui {
 protected:
  // Puts the fake model at stage 1 with the given factor and server, binds the panel again and
  // refreshes it, so each call lays the panel out from scratch.
  void Layout(uint64_t factor, std::shared_ptr<HVAuthServerInfo> server) {
    model_->stage_ = 1;
    model_->factor_ = factor;
    model_->current_ = std::move(server);
    panel_.setModel(model_);
    panel_.onLoginPanelUpdateViews();
  }
  // One panel per test, which Layout lays out again inside table loops.
  HVXLoginAuthPartialVC panel_;
};

// An SMS-style target is shown masked and read-only. The send-code button sends the masked text,
// while submit sends the full number.
TEST_F(PartialPanelGui, MaskedSmsTargetSubmitsTheNumberAndSendsTheMaskedText) {
  auto s = Server(3, 9);
  s->code_target = "13812345678";
  Layout(4, s);
  // The 11-digit target keeps its first four and last three characters with four stars between, so
  // 13812345678 shows as 1381****678.
  EXPECT_EQ(panel_.usernameText()->text(), QStringLiteral("1381****678"));
  EXPECT_TRUE(panel_.usernameText()->isReadOnly());
  EXPECT_FALSE(panel_.sendCodeBtn()->isHidden());
  QTest::mouseClick(panel_.sendCodeBtn(), Qt::LeftButton);
  // The send-code request carries the masked text, not the stored number.
  EXPECT_EQ(model_->calls, std::vector<std::string>{"send_code:1381****678"});
  // Countdown replaces the button and gives it back.
  panel_.setVerifyCodeCountdown(42);
  EXPECT_EQ(panel_.countdownLabel()->text(), QStringLiteral("42"));
  EXPECT_TRUE(panel_.sendCodeBtn()->isHidden());
  EXPECT_FALSE(panel_.countdownLabel()->isHidden());
  panel_.setVerifyCodeCountdown(0);
  EXPECT_FALSE(panel_.sendCodeBtn()->isHidden());
  EXPECT_TRUE(panel_.countdownLabel()->isHidden());
  // An empty code alerts; a typed one goes with the full number.
  panel_.onLoginPanelSubmit();
  EXPECT_EQ(Alerts(), std::vector<std::string>{"请输入验证码"});
  model_->calls.clear();
  panel_.verifyCodeText()->setText("123456");
  panel_.onLoginPanelSubmit();
  // The fake's auth string is auth:user:password:code. Here the user part is the unmasked number
  // and the password is empty.
  EXPECT_EQ(model_->calls, std::vector<std::string>{"auth:13812345678::123456"});
}

// Each row picks the factor and the server's sub_type and sub_token, then submits with a user and
// a password. The alert shows which field the layout checks first.
TEST_F(PartialPanelGui, SubmitChecksShownFieldsInOrder) {
  struct Case {
    // In the rows, factor 2 asks for a certificate in place of a name, and factor 1 with sub_type
    // 0 accepts an empty password. Factor 17 or sub_type 16 asks for a token, and sub_token 0, 1
    // and 2 each choose a different prompt.
    uint64_t factor, sub_type, sub_token;
    const char* user;
    const char* pass;
    const char* alert;
  } cases[] = {
      {1, 0, 0, "", "x", "请输入登录用户名"},
      {2, 0, 0, "", "x", "请选取登录证书"},
      {1, 0, 0, "alice", "", nullptr},  // an empty password is accepted
      {17, 0, 0, "alice", "", "请输入动态口令"},
      {1, 16, 0, "alice", "", "请输入MarevoID动态口令"},
      {1, 16, 1, "alice", "", "请输入密码+MarevoID动态口令"},
      {1, 16, 2, "alice", "", "请输入前缀+MarevoID动态口令"},
  };
  for (const Case& c : cases) {
    // The trace labels each row factor/sub_type/sub_token so a failure names its layout.
    SCOPED_TRACE(testing::Message() << c.factor << "/" << c.sub_type << "/" << c.sub_token);
    auto s = Server(1, c.sub_type);
    s->sub_token = c.sub_token;
    Layout(c.factor, s);
    rec_.presenter->alerts.clear();
    model_->calls.clear();
    panel_.usernameText()->setText(c.user);
    // The password goes through the panel's own setter rather than a chosen field.
    panel_.setPassowrdString(c.pass);
    panel_.onLoginPanelSubmit();
    if (c.alert != nullptr) {
      EXPECT_EQ(Alerts(), std::vector<std::string>{c.alert});
      EXPECT_TRUE(model_->calls.empty());
    } else {
      // An accepted row sends the name with both the password and the code empty.
      EXPECT_EQ(model_->calls, std::vector<std::string>{"auth:alice::"});
    }
  }
}

TEST_F(PartialPanelGui, SecretFieldsKeepInputMethodsOutAndToggleKeepsTheText) {
  Layout(1, Server(1, 0));
  // All three secret fields, both password variants and the code field, must carry the
  // hidden-text, sensitive-data and no-prediction hints.
  for (QLineEdit* f : {panel_.passObcureText(), panel_.passClearText(), panel_.verifyCodeText()}) {
    const auto hints = f->inputMethodHints();
    EXPECT_TRUE(hints.testFlag(Qt::ImhHiddenText) && hints.testFlag(Qt::ImhSensitiveData) &&
                hints.testFlag(Qt::ImhNoPredictiveText))
        << f->objectName().toStdString();
  }
  EXPECT_EQ(panel_.passObcureText()->echoMode(), QLineEdit::Password);
  panel_.passObcureText()->setText("s3cret");
  // Toggling makes the clear field the active one and carries the text across. Toggling back
  // carries edits made in the clear field into the obscured one.
  panel_.onClickBtnPasswToggle();
  EXPECT_EQ(panel_.getPasswordTextField(), panel_.passClearText());
  EXPECT_EQ(panel_.getPassordString(), QStringLiteral("s3cret"));
  panel_.passClearText()->setText("changed");
  panel_.onClickBtnPasswToggle();
  EXPECT_EQ(panel_.getPasswordTextField(), panel_.passObcureText());
  EXPECT_EQ(panel_.getPassordString(), QStringLiteral("changed"));
}

// Certificate files are accepted only in the factor 2 layout and only when the login is not
// automatic. A new file clears the password.
TEST_F(PartialPanelGui, CertificateDropsOnlyInFactor2AndANewFileEmptiesThePassword) {
  Layout(2, Server(1, 0));
  // The factor 2 layout turns drops on and draws a 4-wide border around the drop box.
  EXPECT_TRUE(panel_.acceptDrops());
  EXPECT_EQ(panel_.dropboxView()->borderWidth(), 4.0);
  EXPECT_FALSE(panel_.certFileBtn()->isHidden());
  panel_.setPassowrdString("pin");
  // A dropped path becomes both the username text and its tooltip, and clears the password that
  // was set before.
  panel_.performDropedFile("/tmp/a.p12");
  EXPECT_EQ(panel_.usernameText()->text(), QStringLiteral("/tmp/a.p12"));
  EXPECT_EQ(panel_.usernameText()->toolTip(), QStringLiteral("/tmp/a.p12"));
  EXPECT_TRUE(panel_.getPassordString().isEmpty());
  panel_.setPassowrdString("pin");
  // Dropping the same path again leaves the password alone, so a PIN already typed for that file
  // stays.
  panel_.performDropedFile("/tmp/a.p12");
  EXPECT_EQ(panel_.getPassordString(), QStringLiteral("pin")) << "the same file again";
  hvtest::SaveShot(&panel_, "login_factor_certificate");
  // Automatic login: no buttons, no drops.
  model_->autoLogin_ = true;
  panel_.onLoginPanelUpdateViews();
  EXPECT_TRUE(panel_.certFileBtn()->isHidden() && panel_.dropButton()->isHidden());
  EXPECT_FALSE(panel_.acceptDrops());
  EXPECT_EQ(panel_.dropboxView()->borderWidth(), 0.0);
  // Outside factor 2 a drop is ignored.
  Layout(1, Server(1, 0));
  panel_.usernameText()->setText("alice");
  panel_.performDropedFile("/tmp/b.p12");
  EXPECT_EQ(panel_.usernameText()->text(), QStringLiteral("alice"));
}

// The popup lists the model's servers by name and selects current_. A change reports the new index
// to the model.
TEST_F(PartialPanelGui, ServerListSelectsTheCurrentServerAndReportsAChoice) {
  model_->authList_ = {Server(1, 0, "Local"), Server(2, 0, "LDAP"), Server(3, 9, "SMS")};
  model_->current_ = model_->authList_[1];
  panel_.setModel(model_);
  // Reload fills the popup from authList_ in order and selects the index of current_, here 1.
  panel_.onLoginPanelReload();
  ASSERT_EQ(panel_.authListPopup()->count(), 3);
  EXPECT_EQ(panel_.authListPopup()->itemText(2), QStringLiteral("SMS"));
  EXPECT_EQ(panel_.authListPopup()->currentIndex(), 1);
  panel_.authListPopup()->setCurrentIndex(2);
  // The change handler sends the popup's current index, not the server's id.
  panel_.onChangedPopupAuth();
  EXPECT_EQ(model_->calls, std::vector<std::string>{"select_index:2"});
  // Hidden list: the sub-method's name goes with it.
  model_->authHidden_ = true;
  auto s = Server(5, 0);
  s->sub_id = 6;
  s->sub_name = "otp";
  Layout(1, s);
  EXPECT_TRUE(panel_.authListPopup()->isHidden());
  EXPECT_TRUE(panel_.authSubText()->isHidden());
  EXPECT_EQ(panel_.authSubText()->text(), QStringLiteral("otp"));
}

TEST_F(PartialPanelGui, QRHintsFollowStatusesOnlyWhileTheCodeShows) {
  model_->host_ = "gw.example";
  model_->port_ = 8443;
  // Factor 18 shows the QR container and hides the name field and the password tab.
  Layout(18, Server(1, 0));
  EXPECT_FALSE(panel_.qrcodeContainerView()->isHidden());
  EXPECT_TRUE(panel_.usernameText()->isHidden() && panel_.passTab()->isHidden());
  EXPECT_EQ(panel_.hintsLabel()->text(), QStringLiteral("请使用MarevoID扫码登录"));
  EXPECT_FALSE(panel_.hyperlinkButton()->isHidden());
  // Both links are built from the model's host and port with fixed paths.
  EXPECT_EQ(panel_.hyperlinkTarget(), QStringLiteral("https://gw.example:8443/sectoken.html"));
  EXPECT_EQ(panel_.retrieveTarget(), QStringLiteral("https://gw.example:8443/find_pass.php"));
  // Statuses 2 and 3 give the same hint, 4 and 5 each have their own, and 1 brings back the
  // default scan hint.
  struct Step {
    uint64_t status;
    const char* hint;
  } steps[] = {{3, "扫码完成，验证通过"},
               {2, "扫码完成，验证通过"},
               {4, "二维码已过期，请刷新"},
               {5, "获取二维码失败"},
               {1, "请使用MarevoID扫码登录"}};
  for (const Step& s : steps) {
    panel_.setQRCode(std::nullopt, s.status);
    EXPECT_EQ(panel_.hintsLabel()->text(), QString::fromUtf8(s.hint)) << s.status;
  }
  // With a push user set, status 0 shows the push-authorisation hint in place of the scan hint.
  model_->pushUser_ = "alice";
  panel_.setQRCode(std::nullopt, 0);
  EXPECT_EQ(panel_.hintsLabel()->text(), QStringLiteral("请使用手机MarevoID授权登录"));
  // Password factor: the code is hidden and statuses leave the hint.
  Layout(1, Server(1, 0));
  // At factor 1 the QR hint must not replace whatever hint the password layout shows.
  const QString before = panel_.hintsLabel()->text();
  panel_.setQRCode(std::nullopt, 4);
  EXPECT_EQ(panel_.hintsLabel()->text(), before);
  // Even when the hint is left alone, the embedded QR panel still records the status.
  EXPECT_EQ(panel_.qrcodeVC()->status(), 4u) << "the QR panel still gets every status";
}

TEST_F(PartialPanelGui, LongHintWrapsDownwardsAndBusyDisablesTheButtons) {
  Layout(1, Server(1, 0));
  panel_.show();
  // 80 copies of one CJK character, far wider than one line of the label.
  const QString long_hint = QString(80, QChar(0x6D4B));
  panel_.updateHintsText(long_hint, 0);
  // The label width stays at 328 with word wrap on, so the extra text makes it taller rather than
  // wider.
  EXPECT_EQ(panel_.hintsLabel()->width(), 328);
  EXPECT_TRUE(panel_.hintsLabel()->wordWrap());
  const int one_line = panel_.hintsLabel()->fontMetrics().height();
  EXPECT_GT(panel_.hintsLabel()->height(), one_line);
  // Its bottom moved down below the default line's bottom (75 from the panel's bottom).
  EXPECT_GT(panel_.hintsLabel()->geometry().bottom(), HVXLoginAuthPartialVC::kHeight - 75);
  // Busy disables the certificate, drop and send-code buttons together, and leaving busy enables
  // send-code again.
  panel_.onLoginPanelBusy(true);
  EXPECT_FALSE(panel_.certFileBtn()->isEnabled() || panel_.dropButton()->isEnabled() ||
               panel_.sendCodeBtn()->isEnabled());
  panel_.onLoginPanelBusy(false);
  EXPECT_TRUE(panel_.sendCodeBtn()->isEnabled());
}

// ---- QR panel ----

class QRPanelGui : public PanelGui {};

TEST_F(QRPanelGui, StatusesWithAndWithoutAPushUser) {
  HVXLoginQRCodeVC qr;
  qr.setModel(model_);
  // Before any code arrives the panel shows the placeholder image.
  const QImage placeholder = HVXLoginQRCodeVC::placeholderImage();
  EXPECT_EQ(qr.shownImage(), placeholder);
  EXPECT_EQ(qr.pushChangeUserBtn()->text(), QStringLiteral("切换用户"));

  // A fetched code is shown and read back by zbar as the gateway's text.
  qr.setQRCode(std::string("hvqr://login?id=42"), 1);
  EXPECT_EQ(HVXViewKit::qrcodesInImage(qr.qrcodeBtn()->icon().pixmap(200, 200).toImage()),
            std::vector<std::string>{"hvqr://login?id=42"});
  EXPECT_EQ(qr.statusText()->text(), QStringLiteral("二维码状态轮询中"));
  // bkImage keeps the last fetched code. It is saved so the badge overlays below can be compared
  // against it.
  const QImage code = qr.bkImage();
  hvtest::SaveShot(&qr, "login_qr_code");
  // None keeps the image.
  qr.setQRCode(std::nullopt, 1);
  EXPECT_EQ(qr.shownImage(), code);
  // Each step pairs a status with the badge drawn over the code and the status text set for it.
  struct Step {
    uint64_t status;
    const char* badge;
    const char* text;
  } steps[] = {{2, "ic_qrcode_ok", "扫码完成，等待授权"},
               {3, "ic_qrcode_ok", "扫码完成，授权成功"},
               {4, "ic_qrcode_timeout", "二维码过期，请刷新"},
               {5, "ic_qrcode_error", "二维码登录失败"}};
  for (const Step& s : steps) {
    qr.setQRCode(std::nullopt, s.status);
    // The badge is drawn over the code last fetched, which stays.
    EXPECT_EQ(qr.shownImage(),
              HVXViewKit::overlapImage(code, HVXTheme::imageNamed(s.badge), QSize(200, 200)))
        << s.status;
    EXPECT_NE(qr.shownImage(), code);
    EXPECT_EQ(qr.bkImage(), code);
    EXPECT_EQ(qr.statusText()->text(), QString::fromUtf8(s.text));
    // For these statuses the zoom image and the status text are hidden, even though the text was
    // set.
    EXPECT_TRUE(qr.zoomImage()->isHidden() && qr.statusText()->isHidden());
  }
  hvtest::SaveShot(&qr, "login_qr_failed");
  // 0 without a push user, and 6, put back the placeholder.
  for (uint64_t status : {0u, 6u}) {
    qr.setQRCode(std::string("x"), 1);
    qr.setQRCode(std::nullopt, status);
    EXPECT_EQ(qr.shownImage(), placeholder) << status;
    // The code view stays visible when the placeholder returns.
    EXPECT_FALSE(qr.qrcodeContainerView()->isHidden());
  }

  // With a push user: the push view for 0, 1 and 2.
  model_->pushUser_ = "alice";
  // With a push user, status 0 hides the code view and shows the push view with the user's name.
  qr.setQRCode(std::nullopt, 0);
  EXPECT_TRUE(qr.qrcodeContainerView()->isHidden());
  EXPECT_FALSE(qr.pushContainerView()->isHidden());
  EXPECT_EQ(qr.pushUsernameLabel()->text(), QStringLiteral("alice"));
  // The name label's y depends on its own height: status 0 places it at 200 - 140 - h and status 1
  // at 200 - 60 - h. With h = 20 that gives 40 and 120.
  const int h = qr.pushUsernameLabel()->height();
  EXPECT_EQ(qr.pushUsernameLabel()->y(), 200 - 140 - h);
  EXPECT_FALSE(qr.pushLoginBtn()->isHidden());
  // Status 0 shows the login button and hides the avatar, and status 1 does the reverse and sets
  // the waiting text.
  EXPECT_TRUE(qr.pushAvatarImageView()->isHidden());
  EXPECT_TRUE(qr.statusText()->text().isEmpty());
  hvtest::SaveShot(&qr, "login_qr_push");
  qr.setQRCode(std::nullopt, 1);
  EXPECT_EQ(qr.pushUsernameLabel()->y(), 200 - 60 - h);
  EXPECT_TRUE(qr.pushLoginBtn()->isHidden());
  EXPECT_FALSE(qr.pushAvatarImageView()->isHidden());
  EXPECT_EQ(qr.statusText()->text(), QStringLiteral("请使用MarevoID登录"));
  hvtest::SaveShot(&qr, "login_qr_push_waiting");
  // Status 3 goes back to the code view.
  qr.setQRCode(std::nullopt, 3);
  EXPECT_FALSE(qr.qrcodeContainerView()->isHidden());
  EXPECT_TRUE(qr.pushContainerView()->isHidden());
}

TEST_F(QRPanelGui, ButtonsReloadDisablePushAndAltClickReveals) {
  int reveals = 0;
  // The hooks are shared by the whole process, so the reveal hook is saved here and put back at
  // the end.
  auto saved = HVXLoginHooks::shared().revealCoreLog;
  HVXLoginHooks::shared().revealCoreLog = [&] { ++reveals; };
  HVXLoginQRCodeVC qr;
  qr.setModel(model_);
  qr.show();
  model_->pushUser_ = "alice";
  qr.setQRCode(std::nullopt, 0);
  // The push login button only asks the model to reload the code.
  QTest::mouseClick(qr.pushLoginBtn(), Qt::LeftButton);
  EXPECT_EQ(model_->calls, std::vector<std::string>{"qr_reload"});
  model_->calls.clear();
  // Change user first disables push and then reloads, and the code view comes back.
  QTest::mouseClick(qr.pushChangeUserBtn(), Qt::LeftButton);
  EXPECT_EQ(model_->calls, (std::vector<std::string>{"qr_disable_push", "qr_reload"}));
  EXPECT_FALSE(qr.qrcodeContainerView()->isHidden());
  model_->calls.clear();
  // Alt-click on the code calls the reveal hook and sends nothing to the model. A plain click
  // reloads.
  QTest::mouseClick(qr.qrcodeBtn(), Qt::LeftButton, Qt::AltModifier);
  EXPECT_EQ(reveals, 1);
  EXPECT_TRUE(model_->calls.empty());
  QTest::mouseClick(qr.qrcodeBtn(), Qt::LeftButton);
  EXPECT_EQ(model_->calls, std::vector<std::string>{"qr_reload"});
  HVXLoginHooks::shared().revealCoreLog = saved;
}

// ---- combined panel and box ----

class CombinedPanelGui : public PanelGui {
 protected:
  // Builds an entry whose nextAuthType sets its code kind. 9 and 20 are the kinds the radio
  // buttons show.
  std::shared_ptr<HVAuthServerInfo> Entry(int64_t authid, uint64_t next) {
    auto s = Server(authid, 0);
    s->nextAuthType = next;
    return s;
  }
};

TEST_F(CombinedPanelGui, BoxRoutesToThePanelTheListPicks) {
  HVXLoginAuthPartialVC partial;
  HVXLoginAuthCombineVC combine;
  partial.setModel(model_);
  combine.setModel(model_);
  HVXLoginAuthBox box;
  box.setAuthModel(model_);
  // Only the partial panel is registered at first. The combined panel is added later to show how
  // the box chooses.
  box.setPartialVC(&partial);
  model_->factor_ = 18;
  partial.onLoginPanelUpdateViews();
  // Empty list: everything, QR included, to the single-factor panel.
  EXPECT_EQ(box.activeVC(), &partial);
  box.setQRCode(std::nullopt, 4);
  EXPECT_EQ(partial.qrcodeVC()->status(), 4u);
  box.setVerifyCodeCountdown(9);
  EXPECT_EQ(partial.countdownLabel()->text(), QStringLiteral("9"));
  // Non-empty list without a registered combined panel: nothing is sent anywhere.
  model_->combined_ = {Entry(1, 9), Entry(2, 20)};
  EXPECT_EQ(box.activeVC(), nullptr);
  box.onLoginPanelSubmit();
  box.setQRCode(std::nullopt, 5);
  box.setVerifyCodeCountdown(7);
  // The status is still 4, which shows that setQRCode(5) never reached the partial panel while
  // nothing was active.
  EXPECT_EQ(partial.qrcodeVC()->status(), 4u);
  EXPECT_TRUE(model_->calls.empty());
  // Registered: the countdown goes to it, QR calls are dropped.
  box.setCombineVC(&combine);
  EXPECT_EQ(box.activeVC(), &combine);
  box.setVerifyCodeCountdown(7);
  EXPECT_EQ(combine.countdownLabel()->text(), QStringLiteral("7"));
  box.setQRCode(std::nullopt, 5);
  // The QR status is dropped when the combined panel is active, and the partial panel keeps 4.
  EXPECT_EQ(partial.qrcodeVC()->status(), 4u);
}

TEST_F(CombinedPanelGui, RadioButtonsByEntryAndTheTypedCodeFollowsByItself) {
  HVXLoginAuthCombineVC panel;
  panel.setModel(model_);
  // current_ is the second entry, so the second radio button starts checked and the code field
  // asks for that kind.
  model_->combined_ = {Entry(7, 9), Entry(8, 20)};
  model_->current_ = model_->combined_[1];
  model_->factor_ = 1;
  panel.onLoginPanelUpdateViews();
  EXPECT_FALSE(panel.vcodeFirstBtn()->isHidden());
  EXPECT_EQ(panel.vcodeFirstBtn()->text(), QStringLiteral("短信验证"));
  EXPECT_EQ(panel.vcodeSecondBtn()->text(), QStringLiteral("OTP验证"));
  EXPECT_TRUE(panel.vcodeSecondBtn()->isChecked());
  EXPECT_EQ(panel.verifyCodeText()->placeholderText(), QStringLiteral("请输入OTP动态口令"));
  EXPECT_TRUE(panel.sendCodeBtn()->isHidden());
  // Clicking the first button selects its entry by authid 7 through select_id, not by index.
  panel.onClickedBtnCodeType(panel.vcodeFirstBtn());
  EXPECT_EQ(model_->calls, std::vector<std::string>{"select_id:7"});
  // One entry, or a kind other than 9 and 20: hidden.
  model_->combined_ = {Entry(7, 9)};
  panel.onLoginPanelUpdateViews();
  EXPECT_TRUE(panel.vcodeFirstBtn()->isHidden() && panel.vcodeSecondBtn()->isHidden());
  // A second entry of kind 3 hides only its button. With the SMS entry current, the send-code
  // button appears.
  model_->combined_ = {Entry(7, 9), Entry(8, 3)};
  model_->current_ = model_->combined_[0];
  panel.onLoginPanelUpdateViews();
  EXPECT_FALSE(panel.vcodeFirstBtn()->isHidden());
  EXPECT_TRUE(panel.vcodeSecondBtn()->isHidden());
  EXPECT_FALSE(panel.sendCodeBtn()->isHidden());
  EXPECT_EQ(panel.verifyCodeText()->placeholderText(), QStringLiteral("请输入短信验证码"));

  // First step: the password goes with an empty code.
  model_->calls.clear();
  // At the chain head, submit turns forced vcode off and sends the name and password without the
  // typed code.
  panel.usernameText()->setText("alice");
  panel.passObscureText()->setText("pw");
  panel.verifyCodeText()->setText("12");
  panel.onLoginPanelSubmit();
  EXPECT_EQ(model_->calls, (std::vector<std::string>{"force_vcode:0", "auth:alice:pw:"}));
  // Code step: two characters and code_option not 1 submit 0.1 s later.
  model_->calls.clear();
  // Away from the head at factor 4, the name field is disabled. The code 12 still typed makes the
  // refresh schedule a submit, so no call is made at once.
  model_->atChainHead_ = false;
  model_->factor_ = 4;
  panel.onLoginPanelUpdateViews();
  EXPECT_FALSE(panel.usernameText()->isEnabled());
  EXPECT_TRUE(model_->calls.empty());
  // RunUntil pumps the main queue until the delayed submit arrives.
  ASSERT_TRUE(RunUntil([&] { return !model_->calls.empty(); }));
  EXPECT_EQ(model_->calls, (std::vector<std::string>{"force_vcode:0", "auth:alice:pw:12"}));
  // A send-code press at a later factor does nothing.
  model_->calls.clear();
  // Send code does nothing once the chain has left its head.
  panel.onClickedBtnSendCode();
  EXPECT_TRUE(model_->calls.empty());
}

// Three cases that must not submit by themselves: a one-character code, code_option 1, and an
// empty code.
TEST_F(CombinedPanelGui, ShortCodesAndCodeOption1WaitForTheUser) {
  struct Case {
    const char* code;
    uint64_t option;
  } cases[] = {{"1", 0}, {"12", 1}, {"", 0}};
  for (const Case& c : cases) {
    // A new panel for each case, so no timer from an earlier case can fire here.
    HVXLoginAuthCombineVC panel;
    panel.setModel(model_);
    auto s = Entry(7, 9);
    s->code_option = c.option;
    model_->current_ = s;
    model_->atChainHead_ = false;
    model_->factor_ = 17;
    panel.verifyCodeText()->setText(c.code);
    model_->calls.clear();
    panel.onLoginPanelUpdateViews();
    // A later task on the same queue runs after the automatic submission would have.
    bool past = false;
    // The 200 ms marker lies past the 0.1 s delay, so an empty calls list after it means nothing
    // was scheduled.
    HVDispatch::main()->postAfter(std::chrono::milliseconds(200), [&] { past = true; });
    ASSERT_TRUE(RunUntil([&] { return past; }));
    EXPECT_TRUE(model_->calls.empty()) << c.code << "/" << c.option;
  }
}

TEST_F(CombinedPanelGui, ChecksMirrorAndSendCode) {
  HVXLoginAuthCombineVC panel;
  panel.setModel(model_);
  model_->current_ = Entry(7, 9);
  // The four submits each stop at the next missing field: no name, no password, no SMS code, and
  // then, with sub_type 20, no OTP code.
  panel.onLoginPanelSubmit();
  panel.usernameText()->setText("alice");
  panel.onLoginPanelSubmit();
  panel.show();
  // The field gets focus before the typing, so the keys arrive as user input.
  panel.passObscureText()->setFocus();
  QTest::keyClicks(panel.passObscureText(), "pw");
  panel.onLoginPanelSubmit();
  model_->current_->sub_type = 20;
  panel.onLoginPanelSubmit();
  EXPECT_EQ(Alerts(), (std::vector<std::string>{"请输入登录用户名", "请输入登录密码",
                                                "请输入短信验证码", "请输入OTP动态口令"}));
  // Send code at the head: the password factor with a fresh code asked for.
  model_->calls.clear();
  // At the head, send code forces a new code: force_vcode:1, then the auth call with an empty
  // code.
  panel.onClickedBtnSendCode();
  EXPECT_EQ(model_->calls, (std::vector<std::string>{"force_vcode:1", "auth:alice:pw:"}));
  // Typing in either field shows in the other one after switching.
  panel.onClickedBtnObscure();
  EXPECT_EQ(panel.passClearText()->text(), QStringLiteral("pw"));
  EXPECT_FALSE(panel.obsecurePass());
  EXPECT_EQ(panel.passTab()->currentIndex(), 1);
  panel.passClearText()->setFocus();
  QTest::keyClicks(panel.passClearText(), "42");
  panel.onClickedBtnObscure();
  EXPECT_EQ(panel.passTab()->currentIndex(), 0);
  EXPECT_EQ(panel.passObscureText()->text(), QStringLiteral("pw42"));
  // Busy: only at the head and idle are the name and password open.
  model_->atChainHead_ = false;
  panel.onLoginPanelBusy(false);
  EXPECT_FALSE(panel.usernameText()->isEnabled());
  EXPECT_TRUE(panel.verifyCodeText()->isEnabled());
  // Busy also disables the code field and the password toggle.
  panel.onLoginPanelBusy(true);
  EXPECT_FALSE(panel.verifyCodeText()->isEnabled() || panel.passToggleBtn()->isEnabled());
}

}  // namespace
