// The password sheet on a parent window, through the real core and the test gateway: what it
// shows, what the gateway receives, and how it ends.
#include <QApplication>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/kit/hv_x_embed_hud.h"
#include "app/ui/sheets/hvx_password_vc.h"
#include "tests/support/hv_gui_kit.h"
#include "tests/support/hv_qt_gateway_core.h"

namespace {

// Builds one authentication step for the sheet. The ticket comes from the sub id, so 11 gives
// "tk-11". can_reset defaults to true; a step built with false is expected to be dropped by the
// sheet.
std::shared_ptr<HVXAuthTrackItem> Track(const char* display, const char* auth, const char* uname,
                                        const char* passuname, int64_t sub_id, uint64_t sub_type,
                                        std::optional<std::string> emark, bool can_reset = true) {
  auto t = std::make_shared<HVXAuthTrackItem>();
  t->displayUname = display;
  t->authName = auth;
  t->username = uname;
  t->passuname = passuname;
  t->authSubID = sub_id;
  t->authSubType = sub_type;
  t->emark = std::move(emark);
  t->ticket = "tk-" + std::to_string(sub_id);
  t->canResetPass = can_reset;
  return t;
}

// Sets lengths 8..16, at least one of each character class, and a new password that must differ
// from the old one. The policy label checked in the first test lists exactly these values.
HVPasswordPolicy FullPolicy() {
  HVPasswordPolicy p;
  p.minLen = 8;
  p.maxLen = 16;
  p.lower = 1;
  p.upper = 1;
  p.digit = 1;
  p.special = 1;
  p.sameToOld = false;
  return p;
}

// Uses the real core and test gateway from the base fixture, plus a shown parent window for the
// sheets. codes_ gathers, in order, every code the sheet passes to its completion callback, so a
// test can check that exactly one code arrived.
class PasswordSheetGui : public hvtest::QtGatewayCoreTest {
 protected:
  void SetUp() override {
    // The base setup runs first so the gateway and Port() exist before any sheet is opened.
    QtGatewayCoreTest::SetUp();
    parent_ = std::make_unique<QWidget>();
    parent_->setWindowTitle("parent");
    parent_->resize(640, 480);
    parent_->show();
  }
  void TearDown() override {
    // The sheets are children of parent_, so resetting it deletes them while the core is still up.
    // Only after that does the base teardown run.
    parent_.reset();
    QtGatewayCoreTest::TearDown();
  }
  // change selects "NO" (changing an existing password, old field shown) or "YES" (first-time
  // set). Of the three steps, the second cannot reset its password and the third has sub-type 9
  // with no emark. After filtering, popup index 1 is therefore the sub-type 9 step.
  HVXPasswordSheetOptions Options(bool change, bool with_tracks) {
    HVXPasswordSheetOptions o;
    o.vpn_host = "127.0.0.1";
    o.vpn_port = std::to_string(Port());
    o.policy = FullPolicy();
    if (with_tracks) {
      o.auth_tracks = std::vector<std::shared_ptr<HVXAuthTrackItem>>{
          Track("alice", "Local", "alice", "alice.p", 11, 0, "em-11"),
          Track("carol", "Radius", "carol", "", 13, 0, "em-13", false),
          Track("bob", "LDAP", "bob", "", 12, 9, std::nullopt)};
    }
    o.initialization = change ? "NO" : "YES";
    return o;
  }
  // Opens a sheet on parent_, pumping events until it is visible. The callback records each end
  // code in codes_.
  HVXPasswordVC* Open(const HVXPasswordSheetOptions& options) {
    HVXPasswordVC* sheet = HVXPasswordVC::beginSheetForWindow(
        parent_.get(), options, [this](int code) { codes_.push_back(code); });
    EXPECT_TRUE(RunUntil([&] { return sheet->isVisible(); }));
    return sheet;
  }
  static void Type(HVXPasswordVC* sheet, const QString& old, const QString& fresh,
                   const QString& again) {
    sheet->passOldText()->setText(old);
    sheet->passNewText()->setText(fresh);
    sheet->passConfirmText()->setText(again);
  }
  // Counts every frame the gateway has received with this tag. Each comparison adds 0 or 1.
  size_t Count(const char* tag) const {
    size_t n = 0;
    for (const HVJSON& f : Frames()) n += hv_json_get_str(f, "tag") == tag;
    return n;
  }
  // Returns the json payload of every frame with this tag, in the order received. These are the
  // frames that carry the old_pass and new_pass fields checked below.
  std::vector<HVJSON> SetFrames() const {
    std::vector<HVJSON> out;
    for (const HVJSON& f : Frames()) {
      if (hv_json_get_str(f, "tag") == "0x0200020B") out.push_back(hv_json_get_obj(f, "json"));
    }
    return out;
  }

  std::unique_ptr<QWidget> parent_;
  std::vector<int> codes_;
};

TEST_F(PasswordSheetGui, FillsTitlesPolicyAndStepsForSetAndChange) {
  hvtest::ScopedLanguage zh("zh_CN");
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change);
    HVXPasswordVC* sheet = Open(Options(change, true));
    // Window-modal blocks input to the parent only, not to other windows.
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), parent_.get());
    EXPECT_EQ(sheet->windowTitle(), change ? "修改密码" : "设置密码");
    EXPECT_EQ(sheet->submitBtn()->text(), change ? "修改密码" : "设置密码");
    EXPECT_EQ(
        sheet->policyLabel()->text(),
        "密码字符个数范围 [8 ~ 16]\n\n新旧密码是否允许相同 [不允许]\n至少包含 [1] 个小写字母\n"
        "至少包含 [1] 个大写字母\n至少包含 [1] 个数字字符\n至少包含 [1] 个特殊字符");
    EXPECT_EQ(sheet->passOldText()->isVisible(), change);
    EXPECT_EQ(sheet->firstTimeLabel()->isVisible(), !change);
    EXPECT_FALSE(sheet->busyIndicator()->isVisible());
    EXPECT_EQ(sheet->busyIndicator()->maximum(), 0) << "an indeterminate spinner";
    // Only steps that may reset their password, and the pop-up only for a change.
    ASSERT_EQ(sheet->tracks().size(), 2u);
    EXPECT_EQ(sheet->authTraksPopup()->count(), 2);
    EXPECT_EQ(sheet->authTraksPopup()->itemText(0), "alice@Local");
    EXPECT_EQ(sheet->authTraksPopup()->itemText(1), "bob@LDAP");
    EXPECT_EQ(sheet->authTraksPopup()->currentIndex(), 0);
    EXPECT_EQ(sheet->authTraksPopup()->isVisible(), change);
    // This also covers the old-password field, which is hidden when setting a password for the
    // first time.
    for (QLineEdit* f : {sheet->passOldText(), sheet->passNewText(), sheet->passConfirmText()}) {
      EXPECT_EQ(f->echoMode(), QLineEdit::Password);
      EXPECT_TRUE(f->inputMethodHints().testFlag(Qt::ImhSensitiveData));
      EXPECT_TRUE(f->inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
    }
    hvtest::SaveShot(sheet, change ? "password_change" : "password_set");
    // A step of a sub-type without class rules hides the policy.
    sheet->authTraksPopup()->setCurrentIndex(1);
    sheet->onChangedPopupAuthList();
    EXPECT_FALSE(sheet->policyLabel()->isVisible());
    // Waiting for the sheet to hide keeps the next iteration's sheet from opening while this one
    // is still on the same parent.
    sheet->onClickedBtnClose();
    ASSERT_TRUE(RunUntil([&] { return !sheet->isVisible(); }));
  }
  // Without steps the pop-up stays hidden even for a change; without a policy the text is empty.
  HVXPasswordSheetOptions bare = Options(true, false);
  // With no steps and no policy, the label text is empty and the step popup is hidden.
  bare.policy.reset();
  HVXPasswordVC* sheet = Open(bare);
  EXPECT_FALSE(sheet->authTraksPopup()->isVisible());
  EXPECT_TRUE(sheet->policyLabel()->text().isEmpty());
}

// Only the step index and the mode vary per case. Index 1 has no passuname, so the plain user name
// is sent instead.
TEST_F(PasswordSheetGui, GatewayReceivesTheChosenStepsParameters) {
  hvtest::ScopedRecordingPresenter rec;
  struct {
    bool change;
    int step;
    const char* username;
    const char* emark;
    const char* auth_id;
    const char* initialization;
  } cases[] = {
      {true, 0, "alice.p", "em-11", "11", "NO"},  // passuname wins over the user name
      {true, 1, "bob", "", "12", "NO"},           // no passuname, no emark
      {false, 0, "alice.p", "em-11", "11", "YES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username);
    codes_.clear();
    HVXPasswordVC* sheet = Open(Options(c.change, true));
    sheet->authTraksPopup()->setCurrentIndex(c.step);
    Type(sheet, c.change ? "Old-pass1" : "", "New-pass1", "New-pass1");
    // Frames pile up across cases, so both counts are taken before the click and compared after
    // it.
    const size_t before = SetFrames().size();
    const size_t logouts = Count("0x02000207");
    QTest::mouseClick(sheet->submitBtn(), Qt::LeftButton);
    ASSERT_TRUE(RunUntil([&] { return !codes_.empty(); }, 20000));
    EXPECT_EQ(codes_, std::vector<int>{kHVXPasswordSucceeded});
    ASSERT_EQ(SetFrames().size(), before + 1);
    // The core puts the parameters on the wire under the gateway's own names.
    const HVJSON sent = SetFrames().back();
    // auth_id is kept as text and converted with stoll. The sub ids 11 and 12 come from Track.
    EXPECT_EQ(hv_json_get_int64(sent, "authserid"), std::stoll(c.auth_id)) << hv_json_dump(sent);
    EXPECT_EQ(hv_json_get_str(sent, "emark"), c.emark);
    EXPECT_EQ(hv_json_get_str(sent, "username"), c.username);
    EXPECT_EQ(hv_json_get_str(sent, "old_pass"), c.change ? "Old-pass1" : "");
    EXPECT_EQ(hv_json_get_str(sent, "new_pass"), "New-pass1");
    // A first-time set ("initialization" YES) logs that ticket out afterwards; a change not.
    RunFor(200);
    EXPECT_EQ(Count("0x02000207") > logouts, std::string(c.initialization) == "YES");
  }
  // Each success toasted in the parent window, not in the sheet.
  ASSERT_EQ(rec.presenter->toastCount(), 3u);
  for (const auto& toast : rec.presenter->toasts) {
    EXPECT_EQ(toast.window, parent_.get());
    EXPECT_FALSE(toast.alert);
  }
}

TEST_F(PasswordSheetGui, WithoutStepsOnlyTheTwoPasswordsGoAndTheRepetitionIsStillChecked) {
  hvtest::ScopedRecordingPresenter rec;
  hvtest::ScopedMarkerTable markers({"PASSW_ERR_CONFIRM", "PASSW_RESET_SUCC"});
  HVXPasswordVC* sheet = Open(Options(true, false));
  // A mistyped repetition would set a password nobody knows: refused before anything is sent.
  Type(sheet, "old", "short", "shorT");
  QTest::mouseClick(sheet->submitBtn(), Qt::LeftButton);
  ASSERT_TRUE(RunUntil([&] { return rec.presenter->toastCount() == 1; }));
  EXPECT_EQ(rec.presenter->toasts[0].text, hvtest::Marker("PASSW_ERR_CONFIRM"));
  // An error toast goes to the sheet itself, while a success toast goes to the parent window.
  EXPECT_EQ(rec.presenter->toasts[0].window, sheet);
  EXPECT_TRUE(rec.presenter->toasts[0].alert);
  // Pumping events for a while gives any stray request time to reach the gateway before checking
  // that nothing was sent.
  RunFor(100);
  EXPECT_TRUE(SetFrames().empty());
  // No policy rule applies without a step: "short" goes as it is.
  sheet->passConfirmText()->setText("short");
  QTest::mouseClick(sheet->submitBtn(), Qt::LeftButton);
  ASSERT_TRUE(RunUntil([&] { return !codes_.empty(); }, 20000));
  EXPECT_EQ(codes_, std::vector<int>{kHVXPasswordSucceeded});
  ASSERT_EQ(SetFrames().size(), 1u);
  // Only the two passwords (and what the core adds for every request) went out.
  EXPECT_EQ(hv_json_get_str(SetFrames()[0], "old_pass"), "old");
  EXPECT_EQ(hv_json_get_str(SetFrames()[0], "new_pass"), "short");
  // With no step chosen, the id is 0 and the user name and emark are empty.
  EXPECT_EQ(hv_json_get_int64(SetFrames()[0], "authserid"), 0) << hv_json_dump(SetFrames()[0]);
  EXPECT_EQ(hv_json_get_str(SetFrames()[0], "username"), "");
  EXPECT_EQ(hv_json_get_str(SetFrames()[0], "emark"), "");
  EXPECT_EQ(rec.presenter->toasts.back().text, hvtest::Marker("PASSW_RESET_SUCC"));
}

TEST_F(PasswordSheetGui, CheckFailureToastsInTheSheetAndSendsNothing) {
  hvtest::ScopedRecordingPresenter rec;
  hvtest::ScopedLanguage en("en_US");
  HVXPasswordVC* sheet = Open(Options(true, true));
  // The entry has lower-case letters, a digit and a special character, and a length of 13 within
  // 8..16. Upper case is the only rule it misses.
  Type(sheet, "Old-pass1", "nouppercase1!", "nouppercase1!");
  QTest::mouseClick(sheet->submitBtn(), Qt::LeftButton);
  ASSERT_TRUE(RunUntil([&] { return rec.presenter->toastCount() == 1; }));
  EXPECT_EQ(rec.presenter->toasts[0].text, "Enter at least [1] upper-case letters");
  EXPECT_TRUE(rec.presenter->toasts[0].alert);
  // What was typed stays for the user to correct.
  EXPECT_EQ(sheet->passNewText()->text(), "nouppercase1!");
  EXPECT_TRUE(sheet->isVisible());
  RunFor(100);
  EXPECT_TRUE(SetFrames().empty());
  // The screenshot shows the toast as the program draws it.
  HVXEmbedHUD::toastInWindow(sheet, rec.presenter->toasts[0].text, true);
  hvtest::SaveShot(sheet, "password_check_failure");
}

TEST_F(PasswordSheetGui, HeldReplyShowsTheSpinnerThenARefusalKeepsTheSheet) {
  hvtest::ScopedRecordingPresenter rec;
  // The gateway holds its reply to the password request for 600 ms and then answers with a
  // non-zero result.
  gateway_->SetScript(R"({"replies": {"0x0200020B": {"result": 33555500, "delay_ms": 600}}})");
  HVXPasswordVC* sheet = Open(Options(true, true));
  Type(sheet, "Old-pass1", "New-pass1!", "New-pass1!");
  QTest::mouseClick(sheet->submitBtn(), Qt::LeftButton);
  // These checks run right after the click, without pumping events, so the busy state must already
  // be set when the click handler returns.
  EXPECT_TRUE(sheet->busyIndicator()->isVisible());
  EXPECT_FALSE(sheet->submitBtn()->isEnabled());
  EXPECT_FALSE(sheet->cancelBtn()->isEnabled());
  // Esc cannot end a sheet whose request is out.
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_TRUE(sheet->isVisible());
  // The refusal is shown as an alert, not a toast. The sheet stays open with the fields as typed
  // and no end code.
  ASSERT_TRUE(RunUntil([&] { return rec.presenter->alertCount() == 1; }, 20000));
  EXPECT_FALSE(sheet->busyIndicator()->isVisible());
  EXPECT_TRUE(sheet->submitBtn()->isEnabled());
  EXPECT_TRUE(sheet->cancelBtn()->isEnabled());
  EXPECT_FALSE(rec.presenter->alerts[0].request.message.isEmpty());
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(codes_.empty());
  EXPECT_EQ(sheet->passOldText()->text(), "Old-pass1");
  EXPECT_EQ(sheet->passNewText()->text(), "New-pass1!");
  EXPECT_EQ(rec.presenter->toastCount(), 0u);
  QTest::mouseClick(sheet->cancelBtn(), Qt::LeftButton);
  // Cancelling after a refusal gives exactly one end code.
  EXPECT_EQ(codes_, std::vector<int>{kHVXPasswordCancelled});
}

TEST_F(PasswordSheetGui, KeyboardTabsInOrderReturnSubmitsEscCancels) {
  hvtest::ScopedRecordingPresenter rec;
  HVXPasswordVC* sheet = Open(Options(true, true));
  // Focus only moves inside the active window, and activation happens asynchronously, hence the
  // wait.
  sheet->activateWindow();
  ASSERT_TRUE(RunUntil([&] { return QApplication::activeWindow() == sheet; }));
  sheet->passOldText()->setFocus();
  ASSERT_TRUE(RunUntil([&] { return QApplication::focusWidget() == sheet->passOldText(); }));
  // Tab is expected to go from the old field through the new field, the repetition, the step popup
  // and then the submit button.
  const std::vector<QWidget*> order = {sheet->passNewText(), sheet->passConfirmText(),
                                       sheet->authTraksPopup(), sheet->submitBtn()};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
  }
  // Return in a field submits: a repetition that differs is the check's first answer.
  sheet->passConfirmText()->setFocus();
  Type(sheet, "Old-pass1", "New-pass1!", "New-pass2!");
  // Return in a field submits. The two new entries differ, so the repetition rule fires before any
  // other rule.
  QTest::keyClick(sheet->passConfirmText(), Qt::Key_Return);
  ASSERT_TRUE(RunUntil([&] { return rec.presenter->toastCount() == 1; }));
  EXPECT_TRUE(sheet->isVisible());
  // No request is out now, so Esc cancels and hides the sheet.
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_EQ(codes_, std::vector<int>{kHVXPasswordCancelled});
  EXPECT_FALSE(sheet->isVisible());
}

TEST_F(PasswordSheetGui, EveryTextByItsKey) {
  // With the marker table active, each key's text appears as its marker.
  const std::vector<const char*> keys = {
      "PASSW_WIN_RESET",    "PASSW_WIN_INIT",     "PASSW_BTN_RESET",
      "PASSW_BTN_INIT",     "PASSW_POLICY_LEN",   "PASSW_POLICY_SAME",
      "PASSW_POLICY_LOWER", "PASSW_POLICY_UPPER", "PASSW_POLICY_DIGIT",
      "PASSW_POLICY_SPEC",  "PASSW_INIT_HINT",    "PASSW_OLD",
      "PASSW_NEW",          "PASSW_CONFIRM",      "CANCEL"};
  hvtest::ScopedMarkerTable markers(keys);
  QStringList seen;
  // Both modes are collected because some keys appear in only one of them, such as the window
  // titles and the first-time hint.
  for (const bool change : {false, true}) {
    HVXPasswordVC* sheet = Open(Options(change, true));
    const QStringList texts = hvtest::CollectTexts(sheet);
    // The policy label holds several rules in one text, so it is split into lines before matching.
    seen << texts << sheet->policyLabel()->text().split('\n');
    sheet->onClickedBtnClose();
  }
  for (const char* key : keys) EXPECT_TRUE(seen.contains(hvtest::Marker(key))) << key;
  // ALLOWED / NOT_ALLOWED sit inside the same-password line.
  HVPasswordPolicy p = FullPolicy();
  hvtest::ScopedMarkerTable words({"ALLOWED", "NOT_ALLOWED"});
  {
    hvtest::ScopedLanguage en("en_US");
    // The expected line is the English sentence with only the word's marker inside the brackets.
    EXPECT_TRUE(HVXPasswordVC::policyText(p).contains(
        "New password may equal the old one [<<NOT_ALLOWED>>]"));
    p.sameToOld = true;
    EXPECT_TRUE(HVXPasswordVC::policyText(p).contains("[<<ALLOWED>>]"));
  }
}

}  // namespace
