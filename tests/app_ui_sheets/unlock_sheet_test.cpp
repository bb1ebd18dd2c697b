// The account-unlock sheet over a login window's content, with a login model connected to the
// test gateway through the real core.
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QTest>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/control/login/hvx_auth_model.h"
#include "app/ui/kit/hv_x_dialogs.h"
#include "app/ui/sheets/hvx_account_unlook_vc.h"
#include "platform/keychain/hv_keychain.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_gateway_core.h"

namespace {

// A scripted gateway reply that offers one authentication method with sub-type 0. Connect splices
// it into the gateway script.
constexpr const char* kPortal =
    R"("0x02000202": {"result": 0, "json": {"show_authen": 1, "AuthList": [
        {"AuthID": 1, "AuthName": "Local", "SubAuthID": 11, "SubAuthName": "password",
         "SubAuthType": 0}]}})";

// These are the keys the marker tests look for, covering labels, alerts, result messages and the
// two document kinds.
const std::vector<const char*> kUnlockKeys = {
    "TIP_BTN_UNLOOK",     "TIP_UNAME",          "TIP_ID_LAST_SIX_CHAR", "TIP_VCODE",
    "INFO_HOST",          "INFO_PORT",          "TIP_UNLOOK_SUCCESS",   "TIP_UNLOOK_FAILED",
    "TIP_UNLOOK_ID_CARD", "TIP_UNLOOK_PASSPORT"};

class UnlockSheetGui : public hvtest::QtGatewayCoreTest {
 protected:
  void SetUp() override {
    QtGatewayCoreTest::SetUp();
    // The model's keychain use stays in an in-memory keychain. The shared keychain is cleared only
    // after the model has been released.
    HVKeychain::setShared(std::make_shared<HVMemoryKeychain>());
    model_ = HVXAuthModel::create(std::make_shared<HVXAuthRecord>());
    content_ = std::make_unique<QWidget>();
    content_->resize(420, 360);
    content_->show();
  }
  void TearDown() override {
    // The model is cleaned up and allowed to go idle (up to 5 s) before the content widget and the
    // model are released. RunFor then lets pending events run before the keychain is cleared.
    model_->cleanup();
    RunUntil([&] { return !model_->isBusy(); }, 5000);
    content_.reset();
    model_.reset();
    RunFor(50);
    HVKeychain::setShared(nullptr);
    QtGatewayCoreTest::TearDown();
  }
  // Connects the model to the test gateway; the unlock reply is given.
  void Connect(const std::string& unlock_reply) {
    // This builds {"replies": {<portal entry>, "0x0200021A": <unlock reply>}}, so only the unlock
    // reply varies between tests.
    gateway_->SetScript(std::string("{\"replies\": {") + kPortal +
                        ", \"0x0200021A\": " + unlock_reply + "}}");
    model_->connectHostPortRemember("127.0.0.1", Port(), false);
    // Stage 1 with the model idle is the state the tests later compare against. A successful
    // unlock is expected to move the model back to stage 0.
    ASSERT_TRUE(RunUntil([&] { return model_->stage() == 1 && !model_->isBusy(); }, 20000));
  }
  // The track carries only a user name. With a name, the sheet shows it in a disabled field; with
  // nullopt, the field is empty and editable. Each close callback increments closes_.
  HVXAccountUnlookVC* Present(std::optional<std::string> username) {
    auto track = std::make_shared<HVXAuthTrackItem>();
    track->username = std::move(username);
    auto* sheet = new HVXAccountUnlookVC();
    sheet->setTrack(track);
    sheet->setAuthModel(model_);
    sheet->setCloseDidCallback([this] { ++closes_; });
    HVXCustomAnimator::animatePresentation(sheet, content_.get());
    return sheet;
  }
  std::vector<HVJSON> UnlockFrames() const {
    std::vector<HVJSON> out;
    for (const HVJSON& f : Frames()) {
      if (hv_json_get_str(f, "tag") == "0x0200021A") out.push_back(hv_json_get_obj(f, "json"));
    }
    return out;
  }
  // Texts of alerts and toasts, in order.
  static QStringList Shown(hvtest::RecordingPresenter& p) {
    std::lock_guard<std::mutex> lock(p.mu);
    QStringList out;
    for (const auto& a : p.alerts) out << a.request.message;
    for (const auto& t : p.toasts) out << t.text;
    return out;
  }

  std::shared_ptr<HVXAuthModel> model_;
  std::unique_ptr<QWidget> content_;
  int closes_ = 0;
};

TEST_F(UnlockSheetGui, FailureKeepsBothFieldsAndTheGatewayGetsWhatWasTyped) {
  hvtest::ScopedRecordingPresenter rec;
  hvtest::ScopedMarkerTable markers(kUnlockKeys);
  Connect(R"({"result": 33555500})");
  HVXAccountUnlookVC* sheet = Present("alice");
  EXPECT_EQ(sheet->usernameTextTF()->text(), "alice");
  EXPECT_FALSE(sheet->usernameTextTF()->isEnabled());
  struct {
    int type_index;
    const char* code;
    const char* type;
  } cases[] = {{0, "1", "1"}, {1, "ABCDEFGHIJKLMNOPQRST", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    sheet->typeListPopup()->setCurrentIndex(c.type_index);
    sheet->onChangedPopupAuth();
    sheet->tokenTextTF()->setText(c.code);
    // Shown accumulates across cases, so its size is taken before each click.
    const size_t shown = Shown(*rec.presenter).size();
    QTest::mouseClick(sheet->submitBtn(), Qt::LeftButton);
    ASSERT_TRUE(RunUntil([&] { return Shown(*rec.presenter).size() > shown; }, 20000));
    EXPECT_EQ(Shown(*rec.presenter).back(), hvtest::Marker("TIP_UNLOOK_FAILED"));
    const HVJSON sent = UnlockFrames().back();
    // The track built by Present sets no ticket, so the request carries an empty one.
    EXPECT_EQ(hv_json_get_str(sent, "ticket"), "") << hv_json_dump(sent);
    EXPECT_EQ(hv_json_get_str(sent, "user"), "alice");
    EXPECT_EQ(hv_json_get_str(sent, "type"), c.type);
    EXPECT_EQ(hv_json_get_str(sent, "code"), c.code);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->usernameTextTF()->text(), "alice");
    EXPECT_EQ(sheet->tokenTextTF()->text(), c.code);
  }
  EXPECT_EQ(closes_, 0);
  // A failure leaves the model at stage 1.
  EXPECT_EQ(model_->stage(), 1);
}

TEST_F(UnlockSheetGui, SuccessDismissesCallsBackOnceAndStepsTheLoginBack) {
  hvtest::ScopedRecordingPresenter rec;
  hvtest::ScopedLanguage zh("zh_CN");
  Connect(R"({"result": 0})");
  QPointer<HVXAccountUnlookVC> sheet = Present(std::nullopt);
  EXPECT_TRUE(sheet->usernameTextTF()->text().isEmpty());
  EXPECT_TRUE(sheet->usernameTextTF()->isEnabled());
  // Without a choice, the first document kind (type 1) is selected.
  EXPECT_EQ(hv_json_get_int64(sheet->selectedTypeDic(), "type"), 1);
  QTest::keyClicks(sheet->usernameTextTF(), "bob");
  QTest::keyClicks(sheet->tokenTextTF(), "12345X");
  // The grab waits for the fade-in to end.
  ASSERT_TRUE(RunUntil([&] {
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(sheet->graphicsEffect());
    return fade == nullptr || fade->opacity() >= 0.999;
  }));
  hvtest::SaveShot(content_.get(), "unlock_sheet");
  // Return submits from the code field.
  QTest::keyClick(sheet->tokenTextTF(), Qt::Key_Return);
  // After the first close callback, a further 100 ms shows that no second callback follows.
  ASSERT_TRUE(RunUntil([&] { return closes_ > 0; }, 20000));
  RunFor(100);
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(Shown(*rec.presenter), QStringList{QString::fromUtf8("解锁成功，请重新登录")});
  // A success moves the model back to stage 0 and clears the sheet's track.
  EXPECT_EQ(model_->stage(), 0);
  EXPECT_EQ(sheet->track(), nullptr);
  ASSERT_EQ(UnlockFrames().size(), 1u);
  EXPECT_EQ(hv_json_get_str(UnlockFrames()[0], "user"), "bob");
  EXPECT_EQ(hv_json_get_str(UnlockFrames()[0], "code"), "12345X");
  EXPECT_EQ(hv_json_get_str(UnlockFrames()[0], "type"), "1");
  // Faded out, then gone for good.
  EXPECT_TRUE(RunUntil([&] { return sheet.isNull(); }, 3000));
}

TEST_F(UnlockSheetGui, MissingGatewayOrInputIsAnsweredByAnAlertAndNothingIsSent) {
  hvtest::ScopedRecordingPresenter rec;
  hvtest::ScopedMarkerTable markers(kUnlockKeys);
  // kNoHost uses a model that never connected. kBadPort has tried port 70000, which is above
  // 65535, and was then aborted. kConnected is reached through the gateway, with either the name
  // or the code empty.
  enum Model { kNoHost, kBadPort, kConnected };
  struct {
    Model model;
    const char* name;
    const char* code;
    const char* alert;
  } cases[] = {
      {kNoHost, "bob", "123456", "INFO_HOST"},
      {kBadPort, "bob", "123456", "INFO_PORT"},
      {kConnected, "", "123456", "TIP_UNAME"},
      {kConnected, "bob", "", "TIP_VCODE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alert);
    // Every case starts from a fresh model, and the previous one is cleaned up first.
    model_->cleanup();
    model_ = HVXAuthModel::create(std::make_shared<HVXAuthRecord>());
    if (c.model == kBadPort) {
      model_->connectHostPortRemember("127.0.0.1", 70000, false);
      model_->abortRequest();
    }
    if (c.model == kConnected) Connect(R"({"result": 0})");
    HVXAccountUnlookVC* sheet = Present(std::nullopt);
    sheet->usernameTextTF()->setText(c.name);
    sheet->tokenTextTF()->setText(c.code);
    const size_t before = rec.presenter->alertCount();
    // The handler is called directly, and each case expects exactly one new alert naming the
    // missing piece.
    sheet->onSubmitClicked();
    ASSERT_TRUE(RunUntil([&] { return rec.presenter->alertCount() == before + 1; }));
    EXPECT_EQ(rec.presenter->alerts.back().request.message, hvtest::Marker(c.alert));
    EXPECT_TRUE(sheet->isVisible());
    // The sheet is deleted before the next case replaces the model.
    delete sheet;
  }
  // Without a track nothing happens at all.
  auto* bare = new HVXAccountUnlookVC();
  bare->setAuthModel(model_);
  bare->usernameTextTF()->setText("bob");
  bare->tokenTextTF()->setText("1");
  const size_t before = rec.presenter->alertCount();
  bare->onSubmitClicked();
  // The 200 ms pause gives a late alert or frame the chance to appear before the counts are
  // checked.
  RunFor(200);
  EXPECT_EQ(rec.presenter->alertCount(), before);
  EXPECT_TRUE(UnlockFrames().empty());
  delete bare;
}

TEST_F(UnlockSheetGui, TextsByKeyAndTheDocumentKinds) {
  {
    hvtest::ScopedMarkerTable markers(kUnlockKeys);
    HVXAccountUnlookVC sheet;
    const QStringList texts = hvtest::CollectTexts(&sheet);
    for (const char* key : {"TIP_BTN_UNLOOK", "TIP_UNAME", "TIP_ID_LAST_SIX_CHAR"}) {
      EXPECT_TRUE(texts.contains(hvtest::Marker(key))) << key;
    }
    ASSERT_EQ(sheet.typeListPopup()->count(), 2);
    EXPECT_EQ(sheet.typeListPopup()->itemText(0), hvtest::Marker("TIP_UNLOOK_ID_CARD"));
    EXPECT_EQ(sheet.typeListPopup()->itemText(1), hvtest::Marker("TIP_UNLOOK_PASSPORT"));
    ASSERT_EQ(sheet.authTypes().size(), 2u);
    // The second document kind carries type 2, the value sent when popup index 1 is chosen.
    EXPECT_EQ(hv_json_get_int64(sheet.authTypes()[1], "type"), 2);
  }
  {
    hvtest::ScopedLanguage zh("zh_CN");
    HVXAccountUnlookVC chinese;
    EXPECT_EQ(chinese.submitBtn()->text(), "解锁");
    EXPECT_EQ(chinese.tokenTextTF()->placeholderText(), "请输入证件后六位");
  }
  hvtest::ScopedLanguage en("en_US");
  HVXAccountUnlookVC english;
  EXPECT_EQ(english.typeListPopup()->itemText(1), "Passport");
  EXPECT_EQ(english.usernameTextTF()->placeholderText(), "Enter the login name");
}

}  // namespace
