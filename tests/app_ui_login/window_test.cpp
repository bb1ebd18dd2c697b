// The login window on a fake login model: each event of the model turned into the window's
// change, its buttons and keys, and the hooks to the sheets and tools window of other rooms.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/login/hvx_login_auth_combine_vc.h"
#include "app/ui/login/hvx_login_auth_partial_vc.h"
#include "app/ui/login/hvx_login_connect_vc.h"
#include "app/ui/login/hvx_login_hooks.h"
#include "app/ui/login/hvx_login_main_vc.h"
#include "app/control/login/hvx_auth_model.h"
#include "app/ui/kit/hv_x_text.h"
#include "client/kits/hv_notification_center.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/app_ui_login/fake_login_model.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_main_queue_test.h"

namespace {

using hvtest::FakeLoginModel;

// Fixture for the main window. It puts an in-memory store behind the keychain, replaces the login
// hooks with recorders, observes the result notification and builds a new window over a fake
// model.
class LoginWindowGui : public hvtest::QtMainQueueTest {
 protected:
  void SetUp() override {
    QtMainQueueTest::SetUp();
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    // The hooks are global, so the whole struct is saved before it is changed and put back in
    // TearDown.
    saved_hooks_ = HVXLoginHooks::shared();
    auto& hooks = HVXLoginHooks::shared();
    // showToolsTab records each tab index it is asked for.
    hooks.showToolsTab = [this](int tab) { tools_tabs_.push_back(tab); };
    hooks.revealCoreLog = [this] { ++reveals_; };
    // passwordSheet stores the options and keeps the completion, so a test can finish the sheet
    // later with any code it likes.
    hooks.passwordSheet = [this](QWidget*, const HVXPasswordSheetOptions& o,
                                 std::function<void(int)> d) {
      password_options_.push_back(o);
      password_done_ = std::move(d);
    };
    // unlockSheet counts its calls, keeps the closed callback and returns a new sheet for the
    // window to take.
    hooks.unlockSheet = [this](std::shared_ptr<HVXAuthTrackItem>, std::shared_ptr<HVXLoginModel>,
                               std::function<void()> closed) -> HVXAccountUnlookVC* {
      ++unlock_sheets_;
      unlock_closed_ = closed;
      return new HVXAccountUnlookVC();
    };
    // Every posted result notification records its errcode, so tests can compare the full sequence
    // of results.
    results_token_ = HVNotificationCenter::defaultCenter().addObserver(
        "vpnservice_login_request_result_notify", [this](const HVNotification& n) {
          results_.push_back(hv_json_get_int(n.object, "errcode", -7));
        });
    model_ = std::make_shared<FakeLoginModel>();
    model_->host_ = "gw.example";
    // window_ is a QPointer. With WA_DeleteOnClose set, closing deletes the window and nulls the
    // pointer, so TearDown deletes only a window that still exists.
    window_ = new HVXLoginMainVC(model_);
    window_->setAttribute(Qt::WA_DeleteOnClose);
  }
  void TearDown() override {
    HVNotificationCenter::defaultCenter().removeObserver(results_token_);
    if (window_ != nullptr) delete window_.data();
    // The hooks are put back only after the window is deleted.
    HVXLoginHooks::shared() = saved_hooks_;
    HVKeychain::setShared(nullptr);
    QtMainQueueTest::TearDown();
  }
  // Show waits for the window to be exposed and then active, so key events sent by the tests reach
  // it.
  void Show() {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.data()));
    // Keys go to the active window; under a real X server activation comes later.
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.data()));
  }
  // Moves the fake model to stage 1 at factor and lets the window slide there.
  void ToStage1(uint64_t factor, std::shared_ptr<HVAuthServerInfo> server = nullptr) {
    model_->stage_ = 1;
    model_->factor_ = factor;
    if (server != nullptr) model_->current_ = server;
    window_->onAuthModelChangeToStage(1);
    // A null slideAnimation() means the slide has finished and the panels are in place.
    ASSERT_TRUE(RunUntil([&] { return window_->slideAnimation() == nullptr; }));
  }
  std::vector<std::string> Alerts() {
    std::vector<std::string> out;
    for (const auto& a : rec_.presenter->alerts) out.push_back(a.request.message.toStdString());
    return out;
  }

  hvtest::ScopedRecordingPresenter rec_;
  HVXLoginHooks saved_hooks_;
  std::shared_ptr<FakeLoginModel> model_;
  // A QPointer, so a window deleted on close reads as null.
  QPointer<HVXLoginMainVC> window_;
  std::vector<int> tools_tabs_;
  int reveals_ = 0;
  std::vector<HVXPasswordSheetOptions> password_options_;
  std::function<void(int)> password_done_;
  int unlock_sheets_ = 0;
  std::function<void()> unlock_closed_;
  // Token from addObserver, needed to remove the observer in TearDown.
  uint64_t results_token_ = 0;
  std::vector<int64_t> results_;
};

TEST_F(LoginWindowGui, BusySheetIsAbortableOnlyForThePortalAndEscAbortsIt) {
  Show();
  // An auth busy phase brings up a sheet that cannot be aborted, and disables submit and the
  // connect fields.
  window_->onAuthModelBusy(true, std::string("auth"), std::string("Checking"));
  HVXWaitingSheetVC* sheet = window_->busySheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_FALSE(sheet->abortable());
  EXPECT_EQ(sheet->mainMsgLabel()->text(), QStringLiteral("Checking"));
  EXPECT_FALSE(window_->submitButton()->isEnabled());
  EXPECT_FALSE(window_->connectVC()->hostText()->isEnabled());
  // Esc on a sheet that cannot abort leaves the same sheet in place.
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_EQ(window_->busySheet(), sheet) << "Esc does nothing on a sheet that cannot abort";
  window_->onAuthModelUpdateBusyMessage("Still checking");
  EXPECT_EQ(sheet->mainMsgLabel()->text(), QStringLiteral("Still checking"));
  // Leaving busy removes the sheet and enables submit again.
  window_->onAuthModelBusy(false, std::nullopt, std::nullopt);
  EXPECT_EQ(window_->busySheet(), nullptr);
  EXPECT_TRUE(window_->submitButton()->isEnabled());

  // Only the get_portal phase makes the sheet abortable.
  window_->onAuthModelBusy(true, std::string("get_portal"), std::string("Connecting"));
  sheet = window_->busySheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->abortable());
  hvtest::SaveShot(sheet, "login_busy_sheet");
  QTest::keyClick(sheet, Qt::Key_Escape);
  // Esc on an abortable sheet reaches the model's abort through the queue. After that the sheet is
  // gone and the controls are enabled again.
  ASSERT_TRUE(RunUntil([&] { return model_->Called("abort"); }));
  EXPECT_EQ(window_->busySheet(), nullptr);
  EXPECT_TRUE(window_->submitButton()->isEnabled());
  EXPECT_TRUE(window_->connectVC()->hostText()->isEnabled());
}

TEST_F(LoginWindowGui, VpnServiceLoginShowsNoSheetAndPostsEveryResult) {
  model_->vpnService_ = true;
  Show();
  // In VPN-service mode the first show does not start the remembered login.
  EXPECT_FALSE(model_->Called("auto_login"));
  window_->onAuthModelBusy(true, std::string("get_portal"), std::string("x"));
  // No sheet is shown, but submit is still disabled while busy.
  EXPECT_EQ(window_->busySheet(), nullptr);
  EXPECT_FALSE(window_->submitButton()->isEnabled());
  // The error and the failed finish each post a result: first the error's code, then 0.
  window_->onAuthModelOccurErrMsg("bad", 0x02000412);
  window_->onAuthModelAccomplished(false);
  EXPECT_EQ(results_, (std::vector<int64_t>{0x02000412, 0}));
  EXPECT_TRUE(window_->isVisible()) << "not accomplished: the window stays";
  // Success posts 0 again, hides the window and calls cleanup on the model.
  window_->onAuthModelAccomplished(true);
  EXPECT_EQ(results_.back(), 0);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(model_->Called("cleanup")) << "closing resets the model";
}

TEST_F(LoginWindowGui, NetworkErrorsLeadToTheDiagnosticsOthersArePlainAlerts) {
  Show();
  // The alert for this code is posted to the main queue, so nothing is recorded right after the
  // call.
  window_->onAuthModelOccurErrMsg("Network unreachable", 0x0FFFFFFF);
  EXPECT_EQ(rec_.presenter->alertCount(), 0u) << "run from the main queue";
  ASSERT_TRUE(RunUntil([&] { return rec_.presenter->alertCount() == 1; }));
  const HVXAlertRequest& net = rec_.presenter->alerts[0].request;
  EXPECT_EQ(net.message, QStringLiteral("Network unreachable"));
  // This code's alert has two buttons and uses the window as its parent. The second button opens
  // nothing, and the first asks for tools tab 0.
  EXPECT_EQ(net.buttons, QStringList({"网络探测", "关闭"}));
  EXPECT_EQ(net.parent.data(), window_.data());
  rec_.presenter->answer(0, kHVXAlertSecondButton);
  EXPECT_TRUE(tools_tabs_.empty());
  rec_.presenter->answer(0, kHVXAlertFirstButton);
  EXPECT_EQ(tools_tabs_, std::vector<int>{0});

  window_->onAuthModelOccurErrMsg("SMS target missing", 0x0CC00101);
  window_->onAuthModelOccurErrMsg("", 0x02000412);
  // The next two alerts are recorded without pumping, unlike the first one.
  ASSERT_EQ(rec_.presenter->alertCount(), 3u);
  EXPECT_EQ(rec_.presenter->alerts[1].request.message, QStringLiteral("SMS target missing"));
  EXPECT_TRUE(rec_.presenter->alerts[1].request.buttons.isEmpty());
  // An empty message is shown as a single space.
  EXPECT_EQ(rec_.presenter->alerts[2].request.message, QStringLiteral(" "));
  // Every error posts a result carrying its own code, in order.
  EXPECT_EQ(results_, (std::vector<int64_t>{0x0FFFFFFF, 0x0CC00101, 0x02000412}));
}

TEST_F(LoginWindowGui, PasswordAnswersOpenTheSheetAndResumeAsTheCodeSays) {
  // Four password codes. Only the last has two buttons and an informative line, and only the first
  // asks for initialization.
  struct Case {
    int64_t code;
    const char* message;
    bool two_buttons;
    bool initialization;
  } cases[] = {{0x0200041A, "首次登陆需要初始化密码", false, true},
               {0x0200041C, "用户首次登陆需要重置密码", false, false},
               {0x0200041E, "用户密码已经过期", false, false},
               {0x02000429, "密码即将过期", true, false}};
  // Port 8443 makes the sheet's vpn_port the string 8443.
  model_->port_ = 8443;
  Show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    rec_.presenter->alerts.clear();
    password_options_.clear();
    auto item = std::make_shared<HVXAuthTrackItem>();
    int resumed = 0;
    // The call marks the item as able to reset its password right away. The alert comes later
    // through the queue.
    window_->onAuthModelPasswordTrack(item, c.code, [&] { ++resumed; });
    EXPECT_TRUE(item->canResetPass);
    ASSERT_TRUE(RunUntil([&] { return rec_.presenter->alertCount() == 1; }));
    const HVXAlertRequest& r = rec_.presenter->alerts[0].request;
    EXPECT_EQ(r.message, QString::fromUtf8(c.message));
    EXPECT_EQ(r.buttons.size(), c.two_buttons ? 2 : 1);
    EXPECT_EQ(r.buttons[0], QStringLiteral("立即修改"));
    if (c.two_buttons) {
      EXPECT_EQ(r.informative, QStringLiteral("是否立即修改？"));
      EXPECT_EQ(r.buttons[1], QStringLiteral("以后再说"));
    }
    // The first button opens the sheet with host, port and YES/NO flags as strings, and the item
    // as the only track.
    rec_.presenter->answer(0, kHVXAlertFirstButton);
    ASSERT_EQ(password_options_.size(), 1u);
    const HVXPasswordSheetOptions& o = password_options_[0];
    EXPECT_EQ(o.vpn_host, "gw.example");
    EXPECT_EQ(o.vpn_port, "8443");
    EXPECT_EQ(o.initialization, c.initialization ? "YES" : "NO");
    EXPECT_EQ(o.succeeded_close, "YES");
    ASSERT_TRUE(o.auth_tracks.has_value());
    ASSERT_EQ(o.auth_tracks->size(), 1u);
    EXPECT_EQ((*o.auth_tracks)[0], item);
    // Only a soon-expiring password closed unchanged lets the login go on.
    password_done_(1000);
    // 1000 is any completion other than the second button, and it never resumes the login.
    EXPECT_EQ(resumed, 0);
    // Only the two-button case resumes on the second-button completion. Answering that alert's
    // second button resumes it once more.
    password_done_(kHVXAlertSecondButton);
    EXPECT_EQ(resumed, c.two_buttons ? 1 : 0);
    if (c.two_buttons) {
      rec_.presenter->answer(0, kHVXAlertSecondButton);
      EXPECT_EQ(resumed, 2) << "later";
    }
  }
  // Any other code: no alert at all.
  rec_.presenter->alerts.clear();
  // Any other code shows no alert and leaves the callback unused.
  window_->onAuthModelPasswordTrack(std::make_shared<HVXAuthTrackItem>(), 0x02000412, nullptr);
  bool past = false;
  // The 200 ms marker gives any alert posted to the queue time to appear first.
  HVDispatch::main()->postAfter(std::chrono::milliseconds(200), [&] { past = true; });
  ASSERT_TRUE(RunUntil([&] { return past; }));
  EXPECT_EQ(rec_.presenter->alertCount(), 0u);
}

TEST_F(LoginWindowGui, UnlockSheetOnlyForALockedAccount) {
  Show();
  struct Case {
    int64_t code;
    bool sheet;
  } cases[] = {{0x02000420, false}, {0x0200041F, true}, {0x1200041F, true}};
  for (const Case& c : cases) {
    rec_.presenter->alerts.clear();
    window_->onAuthModelAccountUnlookTrack(std::make_shared<HVXAuthTrackItem>(), c.code, "Locked",
                                           nullptr);
    ASSERT_EQ(rec_.presenter->alertCount(), 1u);
    EXPECT_EQ(rec_.presenter->alerts[0].request.message, QStringLiteral("Locked"));
    rec_.presenter->answer(0, kHVXAlertFirstButton);
    EXPECT_EQ(unlock_sheets_, c.sheet ? 1 : 0) << std::hex << c.code;
    // Stopping after the first sheet keeps the count at 1 for the checks below.
    if (c.sheet) break;
  }
  ASSERT_NE(window_->accountUnlookVC(), nullptr);
  // While the sheet shows, the connect and partial panels are hidden.
  EXPECT_TRUE(window_->connectVC()->isHidden() && window_->partialVC()->isHidden());
  // The sheet is placed into the window later, through the queue.
  ASSERT_TRUE(RunUntil([&] { return window_->accountUnlookVC()->parentWidget() == window_; }));
  // A second one while it shows makes no second sheet.
  window_->showAccountUnlookVCWithTrack(nullptr);
  EXPECT_EQ(unlock_sheets_, 1);
  // The saved closed callback removes the sheet and shows the panels again.
  unlock_closed_();
  EXPECT_EQ(window_->accountUnlookVC(), nullptr);
  EXPECT_FALSE(window_->connectVC()->isHidden() || window_->partialVC()->isHidden());
}

TEST_F(LoginWindowGui, WhileTheUnlockSheetShowsReturnIsTheSheetsAndBackDismissesIt) {
  // The real sheet, with a login model that knows no gateway: its submit answers by an alert.
  HVXLoginHooks::shared().unlockSheet = saved_hooks_.unlockSheet;
  // A real auth model over an empty record. The sheet's submit goes through it and answers with
  // the host alert.
  auto auth = HVXAuthModel::create(std::make_shared<HVXAuthRecord>());
  Show();
  model_->canBack_ = true;
  ToStage1(1);
  auto track = std::make_shared<HVXAuthTrackItem>();
  track->username = "alice";
  window_->onAuthModelAccountUnlookTrack(track, 0x0200041F, "Locked", nullptr);
  ASSERT_EQ(rec_.presenter->alertCount(), 1u);
  rec_.presenter->answer(0, kHVXAlertFirstButton);
  QPointer<HVXAccountUnlookVC> sheet = window_->accountUnlookVC();
  ASSERT_NE(sheet, nullptr);
  sheet->setAuthModel(auth);
  ASSERT_TRUE(RunUntil([&] { return sheet->parentWidget() == window_ && sheet->isVisible(); }));
  EXPECT_TRUE(window_->partialVC()->isHidden());

  model_->calls.clear();
  sheet->tokenTextTF()->setFocus();
  // Return in the sheet's token field is handled by the sheet. No model call is made and one more
  // alert is recorded.
  QTest::keyClicks(sheet->tokenTextTF(), "12345X");
  QTest::keyClick(sheet->tokenTextTF(), Qt::Key_Return);
  EXPECT_TRUE(model_->calls.empty()) << "the login was submitted again: " << model_->calls[0];
  ASSERT_EQ(rec_.presenter->alertCount(), 2u) << "the sheet took Return";
  EXPECT_EQ(rec_.presenter->alerts[1].request.message.toStdString(),
            HVXTr("INFO_HOST", "请输入正确的服务器地址").toStdString());

  // Back dismisses the sheet as its own close does: the panels come back, and the sheet goes.
  QTest::keyClick(sheet->tokenTextTF(), Qt::Key_BracketLeft, Qt::ControlModifier);
  EXPECT_EQ(model_->calls, std::vector<std::string>{"back"});
  EXPECT_EQ(window_->accountUnlookVC(), nullptr);
  EXPECT_FALSE(window_->connectVC()->isHidden() || window_->partialVC()->isHidden() ||
               window_->combineVC()->isHidden());
  // The dismissed sheet is deleted later, so the test pumps until the pointer goes null.
  ASSERT_TRUE(RunUntil([&] { return sheet.isNull(); })) << "a dismissed sheet is deleted";
  // Return is the login's again.
  model_->calls.clear();
  window_->partialVC()->usernameText()->setFocus();
  QTest::keyClicks(window_->partialVC()->usernameText(), "bob");
  QTest::keyClick(window_->partialVC()->usernameText(), Qt::Key_Return);
  // Return in the username field presses submit, which the fake records as vpnservice:0.
  EXPECT_TRUE(model_->Called("vpnservice:0")) << "a press on submit";
  // The real auth model is cleaned up before the test ends.
  auth->cleanup();
}

TEST_F(LoginWindowGui, StagesSlideAndTheQRFactorKeepsSubmitHidden) {
  Show();
  EXPECT_EQ(window_->submitButton()->text(), QStringLiteral("连接"));
  EXPECT_FALSE(window_->connectView()->isHidden());
  EXPECT_TRUE(window_->authTabView()->isHidden());
  hvtest::SaveShot(window_, "login_connect_stage");

  auto server = std::make_shared<HVAuthServerInfo>();
  server->sub_qrcode = 1;
  model_->canBack_ = true;
  model_->stage_ = 1;
  model_->factor_ = 18;
  model_->current_ = server;
  window_->onAuthModelChangeToStage(1);
  // The slide lasts 500 ms, and both views stay visible while it runs.
  QAbstractAnimation* slide = window_->slideAnimation();
  ASSERT_NE(slide, nullptr);
  EXPECT_EQ(slide->totalDuration(), 500);
  EXPECT_FALSE(window_->connectView()->isHidden() || window_->authTabView()->isHidden())
      << "both show while sliding";
  // Moving to 250 ms places the auth view strictly between 0 and kWidth.
  slide->setCurrentTime(250);
  EXPECT_GT(window_->authTabView()->x(), 0);
  EXPECT_LT(window_->authTabView()->x(), HVXLoginMainVC::kWidth);
  hvtest::SaveShot(window_, "login_slide_midway");
  ASSERT_TRUE(RunUntil([&] { return window_->slideAnimation() == nullptr; }));
  EXPECT_TRUE(window_->connectView()->isHidden());
  EXPECT_EQ(window_->authTabView()->x(), 0);
  EXPECT_EQ(window_->authTabView()->currentIndex(), 0);
  // At factor 18, submit is hidden once the slide ends.
  EXPECT_TRUE(window_->submitButton()->isHidden()) << "after the slide";
  EXPECT_EQ(window_->addrLabel()->text(), QStringLiteral("gw.example"));
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("gw.example"));
  EXPECT_FALSE(window_->qrcodeButton()->isHidden());
  EXPECT_EQ(window_->qrcodeButton()->text(), QStringLiteral("密码登录"));
  EXPECT_EQ(window_->qrcodeButton()->toolTip(), QStringLiteral("使用用户名和密码登录"));
  // geometry().right() is inclusive, so adding 1 gives the edge, which sits 8 pixels inside the
  // window's right side.
  EXPECT_EQ(window_->qrcodeButton()->geometry().right() + 1, HVXLoginMainVC::kWidth - 8);
  EXPECT_EQ(window_->backButton()->text(), QStringLiteral("修改地址"));
  EXPECT_EQ(window_->backButton()->x(), 8);
  hvtest::SaveShot(window_, "login_factor_qrcode");

  // Factor change to the password and back to the QR code.
  model_->factor_ = 1;
  // Factor 1 shows submit with the login text and sets the QR button to offer scanning.
  window_->onAuthModelChangeToFactor(1);
  EXPECT_FALSE(window_->submitButton()->isHidden());
  EXPECT_EQ(window_->qrcodeButton()->text(), QStringLiteral("MarevoID扫码登录"));
  EXPECT_EQ(window_->submitButton()->text(), QStringLiteral("登录"));
  model_->factor_ = 18;
  window_->onAuthModelChangeToFactor(18);
  EXPECT_TRUE(window_->submitButton()->isHidden()) << "after a factor change";
  // The refresh the factor change posted keeps it hidden.
  bool past = false;
  // A task posted now runs after the refresh that was already queued, so waiting for it lets the
  // refresh run first.
  HVDispatch::asyncMain([&] { past = true; });
  ASSERT_TRUE(RunUntil([&] { return past; }));
  EXPECT_TRUE(window_->submitButton()->isHidden()) << "after a panel refresh";
  QTest::mouseClick(window_->qrcodeButton(), Qt::LeftButton);
  // Clicking the QR button asks the model to switch factors.
  EXPECT_TRUE(model_->Called("qr_switch"));

  // A later factor: the back button loses its title; port 8443 shows in the address.
  model_->port_ = 8443;
  // Away from the head, the back button loses its title and the QR button hides. relayoutControls
  // applies the new layout before the checks.
  model_->atChainHead_ = false;
  model_->factor_ = 17;
  window_->onAuthModelChangeToFactor(17);
  window_->relayoutControls();
  EXPECT_TRUE(window_->backButton()->text().isEmpty());
  EXPECT_TRUE(window_->qrcodeButton()->isHidden());
  EXPECT_EQ(window_->addrLabel()->text(), QStringLiteral("gw.example:8443"));
  // Back to stage 0.
  model_->stage_ = 0;
  // Stage 0 slides back to the connect view and empties the window title.
  window_->onAuthModelChangeToStage(0);
  ASSERT_TRUE(RunUntil([&] { return window_->slideAnimation() == nullptr; }));
  EXPECT_FALSE(window_->connectView()->isHidden());
  EXPECT_TRUE(window_->authTabView()->isHidden());
  EXPECT_TRUE(window_->windowTitle().isEmpty());
}

TEST_F(LoginWindowGui, KeyboardRunsThroughTheFieldsReturnSubmitsCtrlBracketGoesBack) {
  Show();
  window_->activateWindow();
  window_->connectVC()->hostText()->setFocus();
  // Tab moves through the connect stage in this order, starting from the host field.
  const std::vector<QString> connect_order = {"hostText", "portText", "autoLoginCKBox",
                                              "submitButton"};
  for (size_t i = 1; i < connect_order.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), connect_order[i]) << i;
  }
  window_->connectVC()->hostText()->setFocus();
  window_->connectVC()->hostText()->clear();
  QTest::keyClicks(window_->connectVC()->hostText(), "gw2.example");
  // Return in the host field submits. The connect call carries the typed host with port 443.
  QTest::keyClick(window_->connectVC()->hostText(), Qt::Key_Return);
  EXPECT_TRUE(model_->Called("connect:gw2.example:443:0"));
  EXPECT_TRUE(model_->Called("vpnservice:0")) << "a press on submit ends VPN-service mode";

  auto server = std::make_shared<HVAuthServerInfo>();
  server->sub_type = 9;
  // With this server at factor 4, the username field has focus after the slide, and Tab moves on
  // to the code field and then the send button.
  server->code_target_addible = true;
  model_->canBack_ = true;
  ToStage1(4, server);
  HVXLoginAuthPartialVC* p = window_->partialVC();
  ASSERT_EQ(QApplication::focusWidget(), p->usernameText());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), p->verifyCodeText());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), p->sendCodeBtn());
  QTest::keyClicks(p->usernameText(), "13900000000");
  QTest::keyClicks(p->verifyCodeText(), "2468");
  model_->calls.clear();
  // Return in the code field submits the typed number and code.
  QTest::keyClick(p->verifyCodeText(), Qt::Key_Return);
  EXPECT_TRUE(model_->Called("auth:13900000000::2468"));
  ASSERT_FALSE(window_->backButton()->isHidden());
  // With the back button shown, Ctrl+[ asks the model to go back.
  QTest::keyClick(p->verifyCodeText(), Qt::Key_BracketLeft, Qt::ControlModifier);
  EXPECT_TRUE(model_->Called("back"));

  // Alt-click on submit reveals the log, submits nothing, and still ends VPN-service mode.
  model_->calls.clear();
  QTest::mouseClick(window_->submitButton(), Qt::LeftButton, Qt::AltModifier);
  EXPECT_EQ(reveals_, 1);
  EXPECT_EQ(model_->calls, (std::vector<std::string>{"vpnservice:0", "params:none"}));
}

TEST_F(LoginWindowGui, FirstAppearanceStartsTheRememberedLoginLater) {
  model_->rememberAuto_ = true;
  Show();
  // The remembered login is not started during show. It arrives later through the queue.
  EXPECT_FALSE(model_->Called("auto_login"));
  ASSERT_TRUE(RunUntil([&] { return model_->Called("auto_login"); }));
  // A later appearance places the panels at once and starts nothing.
  window_->hide();
  model_->calls.clear();
  model_->stage_ = 1;
  window_->show();
  // A later show at stage 1 places the auth view at x 0 at once, with no slide.
  EXPECT_TRUE(window_->connectView()->isHidden());
  EXPECT_FALSE(window_->authTabView()->isHidden());
  EXPECT_EQ(window_->authTabView()->x(), 0);
  bool past = false;
  // The 300 ms marker shows that no remembered login is started this time.
  HVDispatch::main()->postAfter(std::chrono::milliseconds(300), [&] { past = true; });
  ASSERT_TRUE(RunUntil([&] { return past; }));
  EXPECT_FALSE(model_->Called("auto_login"));
  // The informative text is a toast in the window.
  window_->onAuthModelInformativeText("Code sent");
  // The toast counts whether it reaches the presenter or appears as an embedded toast in the
  // window.
  ASSERT_TRUE(RunUntil([&] {
    return rec_.presenter->toastCount() > 0 ||
           HVXEmbedHUD::queryByWindow(window_, HVXEmbedHUD::kToast) != nullptr;
  }));
}

TEST_F(LoginWindowGui, SheetsSitAt518AndPopupDialogsAt420) {
  QDialog plain;
  HVXPopupDialog popup;
  const QRect proposed(10, 0, 200, 80);
  // positionSheet keeps x, width and height. It sets y to 518 for a plain dialog and to 420 for a
  // popup dialog.
  EXPECT_EQ(HVXLoginMainVC::positionSheet(&plain, proposed), QRect(10, 518, 200, 80));
  EXPECT_EQ(HVXLoginMainVC::positionSheet(&popup, proposed), QRect(10, 420, 200, 80));
}

TEST_F(LoginWindowGui, TextsAreLookedUpByTheirKeys) {
  // The listed keys get marker texts while this scope lasts.
  hvtest::ScopedMarkerTable markers({"CONNECT", "LOGIN", "TITLE_QRCODE_SCAN", "INFO_QRCODE_SCAN",
                                     "TITLE_BACK_ADDR", "HIS_LIST", "TIP_UNAME", "TIP_PASSW",
                                     "TITLE_PASSW", "TIP_SEND_VCODE", "TIP_CERT_FILE",
                                     "QRCODE_CHG_USER", "APP_NAME_ORVKEY"});
  // The window is built again inside the marker scope so its texts are looked up while the table
  // is active. TearDown deletes the new one.
  delete window_.data();
  window_ = new HVXLoginMainVC(model_);
  Show();
  QStringList texts = hvtest::CollectTexts(window_);
  for (const char* key : {"CONNECT", "HIS_LIST", "TIP_SEND_VCODE", "TIP_CERT_FILE",
                          "QRCODE_CHG_USER", "TITLE_PASSW"}) {
    EXPECT_TRUE(texts.contains(hvtest::Marker(key))) << key;
  }
  auto server = std::make_shared<HVAuthServerInfo>();
  server->sub_qrcode = 1;
  model_->canBack_ = true;
  // Each stage is checked for its own keys: the connect set first, then the login set after the
  // slide.
  ToStage1(1, server);
  texts = hvtest::CollectTexts(window_);
  for (const char* key : {"LOGIN", "TITLE_QRCODE_SCAN", "INFO_QRCODE_SCAN", "TITLE_BACK_ADDR",
                          "TIP_UNAME", "TIP_PASSW"}) {
    EXPECT_TRUE(texts.contains(hvtest::Marker(key))) << key;
  }
}

TEST_F(LoginWindowGui, EnglishTextsIncludingKeysWithTwoDefaults) {
  // The window is built again under en_US so its texts come from that language.
  hvtest::ScopedLanguage en("en_US");
  delete window_.data();
  window_ = new HVXLoginMainVC(model_);
  Show();
  EXPECT_EQ(window_->submitButton()->text(), QStringLiteral("Connect"));
  ToStage1(1, std::make_shared<HVAuthServerInfo>());
  EXPECT_EQ(window_->submitButton()->text(), QStringLiteral("Log in"));
  // The username placeholder and the empty-name alert use different English texts.
  EXPECT_EQ(window_->partialVC()->usernameText()->placeholderText(), QStringLiteral("Enter the user name"));
  window_->partialVC()->usernameText()->clear();
  window_->partialVC()->onLoginPanelSubmit();
  ASSERT_EQ(rec_.presenter->alertCount(), 1u);
  EXPECT_EQ(rec_.presenter->alerts[0].request.message, QStringLiteral("Enter the login name"));
}

// Every text of the window and its panels, driven through the states that show it, comes from
// its key.
TEST_F(LoginWindowGui, EveryTextComesFromItsKey) {
  // Every key here must show up somewhere in what collect gathers by the end.
  const std::vector<const char*> keys = {"CONNECT",
                                         "LOGIN",
                                         "TITLE_AUTH_PASS",
                                         "INFO_AUTH_PASS",
                                         "TITLE_QRCODE_SCAN",
                                         "INFO_QRCODE_SCAN",
                                         "TITLE_BACK_ADDR",
                                         "MNU_NET_INFO",
                                         "CLOSE",
                                         "PASSW_RESET_NOW",
                                         "PASSW_INIT_FIRST",
                                         "PASSW_RESET_FIRST",
                                         "PASSW_RESET_EXPIRE",
                                         "PASSW_INFO_EXPIRE",
                                         "PASSW_QUEST_RESET",
                                         "UP_LATER",
                                         "TIP_CERT_FILE",
                                         "TIP_SEND_VCODE",
                                         "DOWNLOAD",
                                         "INFO_ORVKEY_DOWN",
                                         "TITLE_PASSW",
                                         "TIP_UNAME",
                                         "TIP_PASSW",
                                         "TIP_VCODE",
                                         "TIP_CERT_DRAG",
                                         "TIP_CERT_PASSW",
                                         "INFO_CERT_DRAG",
                                         "TIP_CELL",
                                         "TIP_EMAIL",
                                         "HINT_TOKEN",
                                         "HINT_ORVKEY_TOKEN0",
                                         "HINT_ORVKEY_TOKEN1",
                                         "HINT_ORVKEY_TOKEN2",
                                         "TIP_PUSH_AUTHR",
                                         "INFO_QRCODE_SUCC",
                                         "INFO_QRCODE_TO",
                                         "INFO_QRCODE_FAIL",
                                         "TIP_CERT",
                                         "TITLE_VCODE_SMS",
                                         "TITLE_VCODE_OTP",
                                         "HIS_LIST",
                                         "HIS_CLEAR",
                                         "INFO_HOST",
                                         "INFO_PORT",
                                         "QRCODE_CHG_USER",
                                         "QRCODE_ST_PUSH",
                                         "QRCODE_ST_POLL",
                                         "QRCODE_ST_SCAN",
                                         "QRCODE_ST_OK",
                                         "QRCODE_ST_TO",
                                         "QRCODE_ST_ERR"};
  hvtest::ScopedMarkerTable markers(keys);
  delete window_.data();
  window_ = new HVXLoginMainVC(model_);
  Show();
  QStringList seen;
  // collect adds the window's texts, every part of each recorded alert and the history menu's
  // texts once that menu exists.
  auto collect = [&] {
    seen << hvtest::CollectTexts(window_);
    for (const auto& a : rec_.presenter->alerts) {
      seen << a.request.message << a.request.informative << a.request.buttons;
    }
    if (QMenu* m = window_->connectVC()->historyMenu()) seen << hvtest::CollectTexts(m);
  };
  // The connect stage, its alerts and the history menu.
  collect();
  // An empty host and then port 0 produce the host and port alerts. The history click builds the
  // menu.
  window_->connectVC()->hostText()->clear();
  window_->connectVC()->onLoginPanelSubmit();
  window_->connectVC()->hostText()->setText("gw.example");
  window_->connectVC()->portText()->setText("0");
  window_->connectVC()->onLoginPanelSubmit();
  window_->connectVC()->onClickedBtnHistory();
  collect();
  // Each factor and sub type of the authentication stage.
  struct State {
    // Each state sets the factor and the server's sub_type, sub_token and sub_qrcode, to cover
    // each layout that brings its own texts.
    uint64_t factor, sub_type, sub_token, sub_qrcode;
  } states[] = {{1, 0, 0, 1}, {1, 16, 0, 0}, {1, 16, 1, 0}, {1, 16, 2, 0}, {2, 0, 0, 0},
                {4, 9, 0, 0}, {4, 14, 0, 0}, {17, 0, 0, 0}, {18, 0, 0, 1}};
  model_->canBack_ = true;
  model_->retrievable_ = true;
  for (const State& st : states) {
    auto server = std::make_shared<HVAuthServerInfo>();
    server->sub_type = st.sub_type;
    server->sub_token = st.sub_token;
    server->sub_qrcode = st.sub_qrcode;
    server->code_target_addible = true;
    // Each state slides in again, clears the fields and submits, so that state's empty-field alert
    // is recorded.
    ToStage1(st.factor, server);
    window_->partialVC()->usernameText()->clear();
    window_->partialVC()->setPassowrdString(QString());
    window_->partialVC()->onLoginPanelSubmit();
    if (st.factor == 1 && st.sub_type == 0) {
      // A second submit with a name gets past the name check.
      window_->partialVC()->usernameText()->setText("a");
      window_->partialVC()->onLoginPanelSubmit();
    }
    if (st.factor == 18) {
      // Factor 18 goes through push statuses 0 and 1, then without a push user through statuses 1
      // to 5 with a code.
      model_->pushUser_ = "alice";
      window_->onAuthModelQrcode(std::nullopt, 0);
      collect();
      window_->onAuthModelQrcode(std::nullopt, 1);
      collect();
      model_->pushUser_.reset();
      for (uint64_t status : {1, 2, 3, 4, 5}) {
        window_->onAuthModelQrcode(std::string("x"), status);
        collect();
      }
    }
    collect();
  }
  // The combined panel's code kinds.
  auto sms = std::make_shared<HVAuthServerInfo>();
  sms->authid = 1;
  sms->nextAuthType = 9;
  auto otp = std::make_shared<HVAuthServerInfo>();
  otp->authid = 2;
  otp->nextAuthType = 20;
  // Two entries, kinds 9 and 20, bring up the texts of both radio buttons. The list is cleared
  // right after the refresh.
  model_->combined_ = {sms, otp};
  model_->factor_ = 1;
  window_->combineVC()->onLoginPanelUpdateViews();
  model_->combined_.clear();
  // Alerts of the model's events.
  collect();
  rec_.presenter->alerts.clear();
  // One error alert and four password alerts are posted through the queue, so the test waits until
  // all 5 are recorded.
  window_->onAuthModelOccurErrMsg("x", 0x0FFFFFFF);
  for (int64_t code : {0x0200041A, 0x0200041C, 0x0200041E, 0x02000429}) {
    window_->onAuthModelPasswordTrack(std::make_shared<HVXAuthTrackItem>(), code, nullptr);
  }
  ASSERT_TRUE(RunUntil([&] { return rec_.presenter->alertCount() == 5; }));
  collect();
  // Each key's marker must appear among the collected texts.
  for (const char* key : keys) EXPECT_TRUE(seen.contains(hvtest::Marker(key))) << key;
}

}  // namespace
