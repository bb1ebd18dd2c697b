// The login window end to end: typed into and submitted with Return, on the real login model,
// core and facade against the independent test gateway, scripted per case.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMimeData>
#include <QTimer>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/login/hvx_login_auth_partial_vc.h"
#include "app/ui/login/hvx_login_connect_vc.h"
#include "app/ui/login/hvx_login_main_vc.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/app_control_login/remembered_user.h"
#include "tests/support/hv_test_process.h"
#include "tests/support/hv_core_log_capture.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_gateway_core.h"

namespace {

// Owner for the real model that keeps only the user data handed over at the end of a login. The
// tests treat userdata turning non-null as proof that the login finished, and its staying null as
// proof that it did not.
class RecordingOwner : public HVXAuthModelOwner {
 public:
  void updateHostPort(const std::string&, int64_t) override {}
  void setUserDataUserinfo(std::shared_ptr<HVUserData> data, std::shared_ptr<HVUserInfo>) override {
    userdata = data;
  }
  std::shared_ptr<HVUserData> userdata;
};

// Portal reply for tag 0x02000202 that offers one entry, AuthID 1 with SubAuthType 0. It is
// written as a bare "key": value fragment so Script can join it to other replies with commas.
constexpr const char* kPortal =
    R"("0x02000202": {"result": 0, "json": {"show_authen": 1, "AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthName": "password",
         "SubAuthType": 0}]}})";
// A reply body with AuthNextFlag 0, used as the last step of a chain. It has no key of its own, so
// callers put a tag in front of it.
constexpr const char* kLastFactor =
    R"({"result": 0, "json": {"UserID": 1001, "ThisUserName": "alice", "AuthNextFlag": 0}})";

// Fixture that runs a real HVXAuthModel on a fresh record behind the shown main window. Each test
// scripts the gateway and then drives the window only through keys and clicks, waiting on model
// and widget state.
class LoginWindowEndToEndGui : public hvtest::QtGatewayCoreTest {
 protected:
  void SetUp() override {
    // The base goes first so the gateway exists before the model or window is built.
    QtGatewayCoreTest::SetUp();
    // The shared keychain is swapped for an in-memory one before the model is created, so
    // everything built after it uses that keychain.
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    record_ = std::make_shared<HVXAuthRecord>();
    model_ = HVXAuthModel::create(record_);
    // Remembered auto-login is switched off so the window starts on the connect screen rather than
    // logging in by itself.
    model_->setIsRemeberAutoLogin(false);
    owner_ = std::make_shared<RecordingOwner>();
    model_->setOwner(owner_);
    window_ = new HVXLoginMainVC(std::make_shared<HVXAuthModelPort>(model_));
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.data()));
    // QTest key clicks reach only the active window, so focus is taken before any test types.
    Reactivate();
  }
  void TearDown() override {
    // window_ is a QPointer: if the window has already been destroyed, data() is null and the
    // delete does nothing.
    delete window_.data();
    // The window goes before the model, and the model is waited on until idle, for up to 5 s,
    // before its last reference is dropped. The short RunFor then lets queued events settle before
    // the keychain and the gateway are torn down.
    model_->cleanup();
    RunUntil([&] { return !model_->isBusy(); }, 5000);
    model_.reset();
    RunFor(50);
    HVKeychain::setShared(nullptr);
    QtGatewayCoreTest::TearDown();
  }
  void Script(const std::string& replies) {
    // Wraps the fragments into one object. For example, Script(kPortal) sends {"replies":
    // {"0x02000202": {...}}}.
    gateway_->SetScript("{\"replies\": {" + replies + "}}");
    gateway_->ResetSessions();
  }
  static void Type(QLineEdit* field, const QString& text) {
    // Focus comes first so keyClicks lands in this field. The field is cleared so the text
    // replaces any earlier value instead of being appended to it.
    field->setFocus();
    field->clear();
    QTest::keyClicks(field, text);
  }
  // Types the gateway's address, presses Return and waits for the authentication stage.
  void Connect() {
    Type(window_->connectVC()->hostText(), "127.0.0.1");
    Type(window_->connectVC()->portText(), QString::number(Port()));
    QTest::keyClick(window_->connectVC()->portText(), Qt::Key_Return);
    // The auth stage counts as reached only when the tab view is shown, no slide animation is
    // still running, the model is idle and the back button is enabled again. Up to 20 s are
    // allowed.
    ASSERT_TRUE(RunUntil(
        [&] {
          // The window's own end of busy too: its buttons take clicks again.
          return !window_->authTabView()->isHidden() && window_->slideAnimation() == nullptr &&
                 !model_->isBusy() && window_->backButton()->isEnabled();
        },
        20000));
    // The waiting sheet held the keyboard during the connect, so focus is taken back before the
    // test types more.
    Reactivate();
  }
  // The waiting sheet had the keyboard; the window has it back once the sheet is gone.
  void Reactivate() {
    window_->activateWindow();
    // Without a window manager (Xvfb) the server may keep the focus elsewhere: Qt's own then.
    if (!RunUntil([&] { return QApplication::activeWindow() == window_; }, 2000)) {
      // This is only the fallback when the activation request did not take within 2 s; the
      // assertion below still demands an active window.
      QApplication::setActiveWindow(window_);
    }
    ASSERT_TRUE(RunUntil([&] { return QApplication::activeWindow() == window_; }));
  }
  HVJSON LastFrame(const char* tag) const {
    // Scans every frame the gateway recorded and keeps the json of the last one with this tag. For
    // example, two frames tagged 0x0200020E yield the second. With no match the result stays
    // default-constructed, which the tests detect with is_null().
    HVJSON out;
    for (const HVJSON& frame : Frames()) {
      if (hv_json_get_str(frame, "tag") == tag) out = hv_json_get_obj(frame, "json");
    }
    return out;
  }
  HVXLoginAuthPartialVC* Panel() const { return window_->partialVC(); }
  void CertificateLogin(bool by_drop);
  std::string Alerts() {
    // Joins every alert message in brackets, such as "[first][second]", for printing in failure
    // messages.
    std::string out;
    for (const auto& a : rec_.presenter->alerts) out += "[" + a.request.message.toStdString() + "]";
    return out;
  }

  // Takes the window's alerts instead of showing them, so tests can count them and read their
  // message and buttons.
  hvtest::ScopedRecordingPresenter rec_;
  std::shared_ptr<HVXAuthRecord> record_;
  std::shared_ptr<HVXAuthModel> model_;
  std::shared_ptr<RecordingOwner> owner_;
  QPointer<HVXLoginMainVC> window_;
};

TEST_F(LoginWindowEndToEndGui, PasswordLoginClosesTheWindowAndReachesTheSession) {
  // The two fragments join into one replies object: the portal, then "0x02000203" answered with
  // kLastFactor.
  Script(std::string(kPortal) + R"(, "0x02000203": )" + kLastFactor);
  Connect();
  EXPECT_EQ(window_->addrLabel()->text(), QStringLiteral("127.0.0.1:%1").arg(Port()));
  // On reaching the auth stage, the username field must hold the keyboard focus.
  EXPECT_EQ(QApplication::focusWidget(), Panel()->usernameText());
  hvtest::SaveShot(window_, "login_factor_password");
  Type(Panel()->usernameText(), "alice");
  Type(Panel()->passObcureText(), "pw-1");
  QTest::keyClick(Panel()->passObcureText(), Qt::Key_Return);
  // Success is checked at both ends: the owner received user data, and the window then hid itself.
  ASSERT_TRUE(RunUntil([&] { return owner_->userdata != nullptr; }, 20000));
  ASSERT_TRUE(RunUntil([&] { return !window_->isVisible(); }));
  // The submitted frame must carry exactly what was typed into the two fields.
  const HVJSON auth = LastFrame("0x02000203");
  EXPECT_EQ(hv_json_get_str(auth, "UserName"), "alice");
  EXPECT_EQ(hv_json_get_str(auth, "Password"), "pw-1");
  EXPECT_EQ(rec_.presenter->alertCount(), 0u);
}

TEST_F(LoginWindowEndToEndGui, PasswordThenSmsCodeFromTheSamePanel) {
  // Captures the core's log lines for the whole test, so the end can check that no typed secret
  // appears in them.
  hvtest::CoreLogCapture log;
  // Only the portal is scripted. The test then expects the password submit to move the model to
  // the code factor, with the countdown running.
  Script(std::string(kPortal));
  Connect();
  Type(Panel()->usernameText(), "alice");
  Type(Panel()->passObcureText(), "pw-Zq81x");
  QTest::keyClick(Panel()->passObcureText(), Qt::Key_Return);
  ASSERT_TRUE(RunUntil(
      [&] {
        return model_->factor() == kHVXFactorCode && !model_->isBusy() &&
               !Panel()->countdownLabel()->isHidden();
      },
      20000));
  // While the countdown runs, its label takes the place of the send button.
  EXPECT_TRUE(Panel()->sendCodeBtn()->isHidden()) << "counting down";
  EXPECT_FALSE(Panel()->verifyCodeText()->isHidden());
  EXPECT_TRUE(Panel()->passTab()->isHidden());
  hvtest::SaveShot(window_, "login_factor_code");
  Reactivate();
  Type(Panel()->verifyCodeText(), "135790");
  QTest::keyClick(Panel()->verifyCodeText(), Qt::Key_Return);
  ASSERT_TRUE(RunUntil([&] { return owner_->userdata != nullptr; }, 20000));
  // The code is looked for anywhere in the dump of the 0x0200020E frame, not under one field name.
  EXPECT_NE(LastFrame("0x0200020E").dump().find("135790"), std::string::npos);
  // The password of the first step still went out in the 0x02000203 frame.
  EXPECT_EQ(hv_json_get_str(LastFrame("0x02000203"), "Password"), "pw-Zq81x");
  // Nothing typed reaches the log, which did take the login's lines.
  EXPECT_GT(log.Count(""), 0u);
  EXPECT_EQ(log.Count("pw-Zq81x"), 0u);
  EXPECT_EQ(log.Count("135790"), 0u);
}

TEST_F(LoginWindowEndToEndGui, AWrongPasswordShowsTheGatewaysTextAndKeepsTheFields) {
  // A nonzero result with errorleft_times 3. The alert must show that count and offer no buttons,
  // and the typed user name must stay in place.
  Script(std::string(kPortal) +
         R"(, "0x02000203": {"result": 33555656, "json": {"errorleft_times": 3}})");
  Connect();
  Type(Panel()->usernameText(), "alice");
  Type(Panel()->passObcureText(), "wrong");
  QTest::keyClick(Panel()->passObcureText(), Qt::Key_Return);
  ASSERT_TRUE(RunUntil([&] { return rec_.presenter->alertCount() > 0; }, 20000));
  EXPECT_TRUE(rec_.presenter->alerts[0].request.message.contains(QStringLiteral("3")));
  EXPECT_TRUE(rec_.presenter->alerts[0].request.buttons.isEmpty());
  // Waits until the model is idle before reading the fields, so its handling of the failure has
  // finished.
  ASSERT_TRUE(RunUntil([&] { return !model_->isBusy(); }));
  EXPECT_EQ(Panel()->usernameText()->text(), QStringLiteral("alice"));
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(owner_->userdata, nullptr);
}

TEST_F(LoginWindowEndToEndGui, AHeldBackPortalShowsTheWaitingSheetAndEscAbortsIt) {
  // delay_ms holds the portal reply back for 3 s, long enough for the sheet to show and be
  // aborted. The connect is typed by hand because Connect would wait for an auth stage that the
  // abort prevents.
  Script(R"("0x02000202": {"result": 0, "delay_ms": 3000, "json": {"AuthList": [
        {"AuthID": 1, "SubAuthID": 11, "SubAuthType": 0}]}})");
  Type(window_->connectVC()->hostText(), "127.0.0.1");
  Type(window_->connectVC()->portText(), QString::number(Port()));
  QTest::keyClick(window_->connectVC()->portText(), Qt::Key_Return);
  ASSERT_TRUE(RunUntil([&] { return window_->busySheet() != nullptr; }, 20000));
  HVXWaitingSheetVC* sheet = window_->busySheet();
  EXPECT_TRUE(sheet->abortable());
  EXPECT_FALSE(sheet->mainMsgLabel()->text().isEmpty()) << "the model's message";
  // Waits for the gateway to record a frame, so Escape aborts a request already in flight.
  ASSERT_TRUE(RunUntil([&] { return !Frames().empty(); }, 20000));
  QTest::keyClick(sheet, Qt::Key_Escape);
  ASSERT_TRUE(RunUntil([&] { return window_->busySheet() == nullptr && !model_->isBusy(); }));
  // After the abort the model is back at stage 0 and the window back on its connect view, ready to
  // submit again.
  EXPECT_EQ(model_->stage(), 0);
  EXPECT_TRUE(window_->submitButton()->isEnabled());
  EXPECT_FALSE(window_->connectView()->isHidden());
}

TEST_F(LoginWindowEndToEndGui, QRCodeShownScannedAndConfirmed) {
  // Scales the model's timers to 5 % so the QR polling runs quickly.
  model_->setTimeScaleForTesting(0.05);
  // 0x02000214 supplies the QR data and token. 0x02000215 has three scripted replies, the first
  // held back 400 ms and the last with status 200 and a uid. 0x02000203 ends the chain.
  Script(R"("0x02000202": {"result": 0, "json": {"AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthType": 0, "QrFlag": 1}]}},
      "0x02000214": {"result": 0, "json": {"status": 200, "qr_data": "hvqr-from-gateway",
                     "token": "qr-token"}},
      "0x02000215": [
      {"result": 0, "delay_ms": 400, "json": {"status": 405}},
      {"result": 0, "json": {"status": 445}},
      {"result": 0, "json": {"status": 200, "uid": "7001"}}],
      "0x02000203": )" +
         std::string(kLastFactor));
  // Connected by hand: this test waits on the QR view rather than on the conditions Connect
  // checks.
  Type(window_->connectVC()->hostText(), "127.0.0.1");
  Type(window_->connectVC()->portText(), QString::number(Port()));
  QTest::keyClick(window_->connectVC()->portText(), Qt::Key_Return);
  HVXLoginQRCodeVC* qr = Panel()->qrcodeVC();
  // status 1 together with an image other than the placeholder means the gateway's code has been
  // drawn.
  ASSERT_TRUE(RunUntil(
      [&] { return qr->status() == 1 && qr->bkImage() != HVXLoginQRCodeVC::placeholderImage(); },
      20000));
  EXPECT_FALSE(Panel()->qrcodeContainerView()->isHidden());
  EXPECT_TRUE(window_->submitButton()->isHidden());
  // Reads the QR codes back from the rendered button icon at 200×200. Exactly one code must be
  // there, holding the gateway's qr_data string.
  EXPECT_EQ(HVXViewKit::qrcodesInImage(qr->qrcodeBtn()->icon().pixmap(200, 200).toImage()),
            std::vector<std::string>{"hvqr-from-gateway"});
  ASSERT_TRUE(RunUntil([&] { return owner_->userdata != nullptr; }, 20000));
  // The QR token from 0x02000214 comes back as the password of the final 0x02000203 frame.
  EXPECT_EQ(hv_json_get_str(LastFrame("0x02000203"), "Password"), "qr-token");
}

// A certificate login with the file chosen in the chooser or dropped on the panel.
void LoginWindowEndToEndGui::CertificateLogin(bool by_drop) {
  const std::string p12 = gateway_->CertPath("client.p12");
  std::string base64;
  // base64 -w0 prints the file on a single line, which is what the track's user name is compared
  // with below. An ASSERT here returns only from this helper, which is harmless because nothing in
  // the tests follows the call.
  ASSERT_EQ(hvtest::Run({"base64", "-w0", p12}, &base64), 0);
  {
    // AuthID 2 with SubAuthType 5 must put the model on the certificate factor, as asserted just
    // after Connect.
    Script(R"("0x02000202": {"result": 0, "json": {"AuthList": [
          {"AuthID": 2, "AuthName": "Cert", "SubAuthID": 21, "SubAuthType": 5}]}},
        "0x02000203": )" +
           std::string(kLastFactor));
    Connect();
    ASSERT_EQ(model_->factor(), kHVXFactorCertificate);
    EXPECT_TRUE(Panel()->acceptDrops());
    const QString path = QString::fromStdString(p12);
    if (by_drop) {
      QMimeData mime;
      mime.setUrls({QUrl::fromLocalFile(path)});
      // The drag-enter must be accepted, or a real drag would never deliver the drop that follows.
      // Both events go straight to the panel at (50, 50).
      QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction | Qt::LinkAction, &mime, Qt::LeftButton,
                            Qt::NoModifier);
      QApplication::sendEvent(Panel(), &enter);
      EXPECT_TRUE(enter.isAccepted());
      QDropEvent drop(QPointF(50, 50), Qt::CopyAction | Qt::LinkAction, &mime, Qt::LeftButton,
                      Qt::NoModifier);
      QApplication::sendEvent(Panel(), &drop);
    } else {
      // The modal chooser is answered from the main queue while it runs.
      QTimer poll;
      // The chooser is modal, so mouseClick blocks inside its event loop. This timer fires in that
      // loop every 20 ms, finds the visible QFileDialog, selects the certificate and stops itself.
      QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* d = qobject_cast<QFileDialog*>(w);
          if (d == nullptr || !d->isVisible()) continue;
          d->selectFile(path);
          // Queued, so accept runs after this timer slot has returned rather than inside the loop
          // over the top-level widgets.
          QMetaObject::invokeMethod(d, "accept", Qt::QueuedConnection);
          poll.stop();
        }
      });
      poll.start(20);
      QTest::mouseClick(Panel()->certFileBtn(), Qt::LeftButton);
    }
    // Either route must leave the chosen file's path in the username field.
    ASSERT_EQ(Panel()->usernameText()->text(), path);
    Reactivate();
    Type(Panel()->passObcureText(), "test");
    QTest::keyClick(Panel()->passObcureText(), Qt::Key_Return);
    ASSERT_TRUE(RunUntil([&] { return owner_->userdata != nullptr; }, 20000));
    // Exactly one auth track must be recorded, and its user name must equal the base64 of the
    // file's bytes, not the path that was shown.
    const auto* tracks = owner_->userdata->extraValueForKey<HVXAuthModel::TrackList>("auth_tracks");
    ASSERT_TRUE(tracks != nullptr && tracks->size() == 1u);
    EXPECT_EQ(tracks->front()->username.value_or(""), base64);
  }
}

TEST_F(LoginWindowEndToEndGui, CertificateFileByTheChooser) {
  CertificateLogin(false);
}

TEST_F(LoginWindowEndToEndGui, CertificateFileByADrop) {
  CertificateLogin(true);
}

TEST_F(LoginWindowEndToEndGui, AGatewayThatCannotBeReachedGivesTheNetworkAlert) {
  // A port that was free a moment ago: nothing answers there.
  int free_port = 0;
  {
    // Binding to port 0 on loopback lets the kernel pick a free port. getsockname reads that port
    // back, and the socket is closed without ever listening.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    free_port = ntohs(addr.sin_port);
    close(fd);
  }
  Type(window_->connectVC()->hostText(), "127.0.0.1");
  Type(window_->connectVC()->portText(), QString::number(free_port));
  QTest::keyClick(window_->connectVC()->portText(), Qt::Key_Return);
  // A connect to a closed port is allowed up to 30 s to produce its alert.
  ASSERT_TRUE(RunUntil([&] { return rec_.presenter->alertCount() > 0; }, 30000));
  const HVXAlertRequest& r = rec_.presenter->alerts[0].request;
  // The network alert offers exactly these two buttons. On a mismatch, the message is printed.
  EXPECT_EQ(r.buttons, QStringList({"网络探测", "关闭"})) << r.message.toStdString();
  EXPECT_FALSE(r.message.trimmed().isEmpty());
}

TEST_F(LoginWindowEndToEndGui, QRPushToTheRememberedUsersPhoneAndBackToTheCode) {
  model_->setTimeScaleForTesting(0.05);
  // Remembers "dave" for this port under sub auth 11, which matches the SubAuthID scripted below,
  // so the QR view can offer a push to that user.
  hvtest::RememberUsername(*record_, Port(), 11, "dave");
  Script(R"("0x02000202": {"result": 0, "json": {"AuthList": [
        {"AuthID": 1, "SubAuthID": 11, "SubAuthType": 0, "QrFlag": 1, "PushFlag": 1}]}},
      "0x02000214": {"result": 0, "json": {"status": 200, "qr_data": "q", "token": "tk"}},
      "0x02000215": {"result": 0, "delay_ms": 200, "json": {"status": 405}})");
  Type(window_->connectVC()->hostText(), "127.0.0.1");
  Type(window_->connectVC()->portText(), QString::number(Port()));
  QTest::keyClick(window_->connectVC()->portText(), Qt::Key_Return);
  HVXLoginQRCodeVC* qr = Panel()->qrcodeVC();
  // With PushFlag 1 and a remembered user, the push view appears instead of a plain code.
  ASSERT_TRUE(RunUntil([&] { return !qr->pushContainerView()->isHidden(); }, 20000));
  EXPECT_EQ(qr->pushUsernameLabel()->text(), QStringLiteral("dave"));
  EXPECT_FALSE(qr->pushLoginBtn()->isHidden());
  EXPECT_EQ(Panel()->hintsLabel()->text(), QStringLiteral("请使用手机MarevoID授权登录"));
  // The push button sends the push to dave's phone; the view waits with the avatar.
  QTest::mouseClick(qr->pushLoginBtn(), Qt::LeftButton);
  ASSERT_TRUE(RunUntil([&] { return !LastFrame("0x02000214").is_null(); }, 20000));
  // The push request must carry the remembered user name.
  EXPECT_EQ(hv_json_get_str(LastFrame("0x02000214"), "username"), "dave");
  ASSERT_TRUE(RunUntil([&] { return !qr->pushAvatarImageView()->isHidden(); }, 20000));
  // While the push waits, the avatar replaces the push button.
  EXPECT_TRUE(qr->pushLoginBtn()->isHidden());
  // Switching user goes back to an ordinary code.
  QTest::mouseClick(qr->pushChangeUserBtn(), Qt::LeftButton);
  // Checked right after the click without waiting: the switch back to a plain code shows straight
  // away, and push is off in the model.
  EXPECT_FALSE(qr->qrcodeContainerView()->isHidden());
  EXPECT_FALSE(model_->qrcodePushEnable());
  ASSERT_TRUE(RunUntil(
      [&] {
        return qr->status() == 1 && !qr->qrcodeContainerView()->isHidden() &&
               qr->bkImage() != HVXLoginQRCodeVC::placeholderImage();
      },
      20000));
}

TEST_F(LoginWindowEndToEndGui, PasswordEmailCodeAndTokenInOneChain) {
  // Password leads to SubAuthType 14. The two 0x0200020E replies lead first to SubAuthType 20 and
  // then to the final kLastFactor.
  Script(std::string(kPortal) + R"(, "0x02000203": {"result": 0, "json": {"UserID": 1001,
        "ThisUserName": "alice", "AuthNextFlag": 1, "AuthID": 5, "AuthName": "Mail",
        "SubAuthID": 51, "SubAuthType": 14}},
      "0x0200020E": [
        {"result": 0, "json": {"UserID": 1001, "ThisUserName": "alice", "AuthNextFlag": 1,
         "AuthID": 4, "AuthName": "Token", "SubAuthID": 41, "SubAuthType": 20}},
        )" +
         kLastFactor + "]");
  Connect();
  Type(Panel()->usernameText(), "alice");
  Type(Panel()->passObcureText(), "pw");
  QTest::keyClick(Panel()->passObcureText(), Qt::Key_Return);
  ASSERT_TRUE(RunUntil(
      [&] {
        return model_->factor() == kHVXFactorCode && !model_->isBusy() &&
               window_->backButton()->isEnabled() && !Panel()->verifyCodeText()->isHidden();
      },
      20000));
  // No code target is scripted, so the user types the address into an editable field.
  EXPECT_EQ(Panel()->usernameText()->placeholderText(), QStringLiteral("请输入电子邮箱地址"));
  EXPECT_FALSE(Panel()->usernameText()->isReadOnly()) << "no target: the user enters one";
  Reactivate();
  Type(Panel()->usernameText(), "alice@corp.example");
  QTest::mouseClick(Panel()->sendCodeBtn(), Qt::LeftButton);
  ASSERT_TRUE(RunUntil([&] { return !LastFrame("0x0200020C").is_null(); }, 20000));
  // The send request must carry the typed address.
  EXPECT_NE(LastFrame("0x0200020C").dump().find("alice@corp.example"), std::string::npos);
  // The send's reply ends the busy state before the code goes.
  ASSERT_TRUE(
      RunUntil([&] { return !model_->isBusy() && window_->submitButton()->isEnabled(); }, 20000));
  Reactivate();
  Type(Panel()->verifyCodeText(), "864200");
  QTest::keyClick(Panel()->verifyCodeText(), Qt::Key_Return);
  // Reaching the token factor hides the code field. On timeout, the factor, the alerts and the
  // user field's text are printed.
  ASSERT_TRUE(RunUntil(
      [&] {
        return model_->factor() == kHVXFactorToken && !model_->isBusy() &&
               window_->backButton()->isEnabled() && Panel()->verifyCodeText()->isHidden();
      },
      20000))
      << model_->factor() << " " << Alerts() << " "
      << Panel()->usernameText()->text().toStdString();
  EXPECT_EQ(Panel()->passObcureText()->placeholderText(), QStringLiteral("请输入动态口令"));
  // A factor past the first shows the back button without a title.
  EXPECT_TRUE(window_->backButton()->text().isEmpty()) << "a later factor";
  Reactivate();
  // Past the chain head the token's user name is fixed once known, else entered.
  EXPECT_EQ(Panel()->usernameText()->isReadOnly(), !Panel()->usernameText()->text().isEmpty());
  // The name is typed only when the model left the field empty.
  if (Panel()->usernameText()->text().isEmpty()) Type(Panel()->usernameText(), "alice");
  Type(Panel()->passObcureText(), "975310");
  QTest::keyClick(Panel()->passObcureText(), Qt::Key_Return);
  ASSERT_TRUE(RunUntil([&] { return owner_->userdata != nullptr; }, 20000)) << Alerts();
  // Both the code and the token went out tagged 0x0200020E, so every such frame is gathered;
  // LastFrame would see only the token's.
  std::string subs;
  for (const HVJSON& frame : Frames()) {
    if (hv_json_get_str(frame, "tag") == "0x0200020E") subs += frame.dump();
  }
  EXPECT_NE(subs.find("864200"), std::string::npos);
  EXPECT_NE(subs.find("975310"), std::string::npos);
}

}  // namespace
