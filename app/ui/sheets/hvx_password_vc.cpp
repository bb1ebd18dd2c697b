/*
 * Sets a first password or changes an existing one for one of the login's auth tracks.
 * beginSheetForWindow makes the dialog through the storyboard, applies the options, opens it
 * window-modal and hands the finished code to the completion; each showEvent runs viewWillAppear,
 * which rebuilds every field and the track pop-up from the options. Submit validates through the
 * static checkInput, sends the parameters through
 * HVXAuthModel::resetPasswordHostPortParamCompletion, and on success closes with
 * kHVXPasswordSucceeded. busy_ blocks a second submit and any closing while a request runs.
 */
#include "app/ui/sheets/hvx_password_vc.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <cstdlib>
#include <utility>

#include "app/control/login/hvx_auth_model.h"
#include "app/ui/kit/hv_x_presenter.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/sheets/hvx_format.h"

namespace {

// Only these sub-types of authentication server enforce the class rules.
bool PolicySubType(uint64_t sub_type) {
  return sub_type == 0 || sub_type == 5 || sub_type == 13;
}

// Counts only ASCII punctuation from '!' to '~' outside the digits and letters; space and any
// non-ASCII character never count.
bool IsSpecial(char16_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// The port may arrive as an integer, a float or a string: 443, 443.9 and "443" all give 443,
// "443x" gives 443 too, and null, a bool or a text with no leading digits give 0.
int64_t PortOf(const HVJSON& port) {
  if (port.is_number_integer()) return port.get<int64_t>();
  if (port.is_number()) return static_cast<int64_t>(port.get<double>());
  if (!port.is_string()) return 0;
  const std::string& text = port.get_ref<const std::string&>();
  return std::strtoll(text.c_str(), nullptr, 10);
}

void SecretField(QLineEdit* field) {
  field->setEchoMode(QLineEdit::Password);
  // No on-screen keyboard may learn or offer what is typed here.
  field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhHiddenText |
                             Qt::ImhNoAutoUppercase);
}

// The window factory makes the sheet by its identifier.
const bool kPasswordSheetRegistered = [] {
  // Same identifier beginSheetForWindow asks the storyboard for.
  HVXStoryboard::registerController(QStringLiteral("window_password"),
                                    [](QWidget* parent) { return new HVXPasswordVC(parent); });
  return true;
}();

}  // namespace

HVXPasswordVC::HVXPasswordVC(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("window_password"));
  setWindowFlags(Qt::Sheet | Qt::Dialog);
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  firstTimeLabel_ = new QLabel(HVXTr("PASSW_INIT_HINT", "首次登录，请设置新密码"), this);
  firstTimeLabel_->setObjectName(QStringLiteral("firstTimeLabel"));
  policyLabel_ = new QLabel(this);
  policyLabel_->setObjectName(QStringLiteral("policyLabel"));
  for (QLabel* l : {firstTimeLabel_, policyLabel_}) {
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    layout->addWidget(l);
  }
  auto* form = new QFormLayout();
  authTraksPopup_ = new QComboBox(this);
  authTraksPopup_->setObjectName(QStringLiteral("authTraksPopup"));
  passOldText_ = new QLineEdit(this);
  passOldText_->setObjectName(QStringLiteral("passOldText"));
  passNewText_ = new QLineEdit(this);
  passNewText_->setObjectName(QStringLiteral("passNewText"));
  passConfirmText_ = new QLineEdit(this);
  passConfirmText_->setObjectName(QStringLiteral("passConfirmText"));
  for (QLineEdit* f : {passOldText_, passNewText_, passConfirmText_}) SecretField(f);
  oldLabel_ = new QLabel(HVXTr("PASSW_OLD", "旧密码"), this);
  form->addRow(oldLabel_, passOldText_);
  form->addRow(HVXTr("PASSW_NEW", "新密码"), passNewText_);
  form->addRow(HVXTr("PASSW_CONFIRM", "确认新密码"), passConfirmText_);
  form->addRow(authTraksPopup_);
  layout->addLayout(form);
  auto* row = new QHBoxLayout();
  busyIndicator_ = new QProgressBar(this);
  busyIndicator_->setObjectName(QStringLiteral("busyIndicator"));
  // A 0..0 range turns the bar into an endless busy indicator.
  busyIndicator_->setRange(0, 0);
  busyIndicator_->setTextVisible(false);
  busyIndicator_->setMaximumWidth(80);
  cancelBtn_ = new QPushButton(HVXTr("CANCEL", "取消"), this);
  cancelBtn_->setObjectName(QStringLiteral("cancelBtn"));
  // Default on submit and no auto-default on cancel keep Return submitting even when cancel holds
  // focus.
  cancelBtn_->setAutoDefault(false);
  submitBtn_ = new QPushButton(this);
  submitBtn_->setObjectName(QStringLiteral("submitBtn"));
  submitBtn_->setDefault(true);
  row->addWidget(busyIndicator_);
  row->addStretch(1);
  row->addWidget(cancelBtn_);
  row->addWidget(submitBtn_);
  layout->addLayout(row);
  // Old, new, repeat, the step, then submit; cancel is reached last.
  setTabOrder(passOldText_, passNewText_);
  setTabOrder(passNewText_, passConfirmText_);
  setTabOrder(passConfirmText_, authTraksPopup_);
  setTabOrder(authTraksPopup_, submitBtn_);
  setTabOrder(submitBtn_, cancelBtn_);
  connect(submitBtn_, &QPushButton::clicked, this, [this] { onClickedBtnSubmit(); });
  connect(cancelBtn_, &QPushButton::clicked, this, [this] { onClickedBtnClose(); });
  connect(authTraksPopup_, &QComboBox::activated, this, [this] { onChangedPopupAuthList(); });
  setMinimumWidth(420);
}

HVXPasswordVC* HVXPasswordVC::beginSheetForWindow(QWidget* parent,
                                                  const HVXPasswordSheetOptions& options,
                                                  std::function<void(int)> completion) {
  // Falls back to direct construction when the factory yields nothing or another type.
  auto* sheet = dynamic_cast<HVXPasswordVC*>(
      HVXStoryboard::instantiateController(QStringLiteral("window_password"), parent));
  if (sheet == nullptr) sheet = new HVXPasswordVC(parent);
  sheet->setPasswordOptions(options);
  // The dialog deletes itself once closed, so the returned pointer must not be used after
  // finished.
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet, &QDialog::finished, sheet, [completion](int code) {
    if (completion) completion(code);
  });
  // open() shows it window-modal and returns at once; the result arrives only through finished.
  sheet->open();
  return sheet;
}

void HVXPasswordVC::showEvent(QShowEvent* event) {
  // Runs before the base so the reset fields are what appears.
  viewWillAppear();
  QDialog::showEvent(event);
}

QString HVXPasswordVC::policyText(const HVPasswordPolicy& policy) {
  // The two %ld are filled in order: minLen 8 and maxLen 20 give "[8 ~ 20]".
  QString text = HVXFormat(HVXTr("PASSW_POLICY_LEN", "密码字符个数范围 [%ld ~ %ld]\n"),
                           {QString::number(policy.minLen), QString::number(policy.maxLen)});
  text += '\n';
  text += HVXFormat(HVXTr("PASSW_POLICY_SAME", "新旧密码是否允许相同 [%@]"),
                    {policy.sameToOld ? HVXTr("ALLOWED", "允许") : HVXTr("NOT_ALLOWED", "不允许")});
  const struct {
    int64_t least;
    const char* key;
    const char* zh;
  } lines[] = {
      {policy.lower, "PASSW_POLICY_LOWER", "至少包含 [%ld] 个小写字母"},
      {policy.upper, "PASSW_POLICY_UPPER", "至少包含 [%ld] 个大写字母"},
      {policy.digit, "PASSW_POLICY_DIGIT", "至少包含 [%ld] 个数字字符"},
      {policy.special, "PASSW_POLICY_SPEC", "至少包含 [%ld] 个特殊字符"},
  };
  // Only positive minimums add a line: with lower 1 and the rest 0, one line follows the two
  // above.
  for (const auto& line : lines) {
    if (line.least > 0)
      text += '\n' + HVXFormat(HVXTr(line.key, line.zh), {QString::number(line.least)});
  }
  return text;
}

void HVXPasswordVC::viewWillAppear() {
  succeeded_ = false;
  policy_ = passwordOptions_.policy;
  // Only the exact text "YES" means setting a first password; any other value opens change mode
  // with the old-password field.
  reseting_ = passwordOptions_.initialization != "YES";
  setWindowTitle(reseting_ ? HVXTr("PASSW_WIN_RESET", "修改密码")
                           : HVXTr("PASSW_WIN_INIT", "设置密码"));
  submitBtn_->setText(reseting_ ? HVXTr("PASSW_BTN_RESET", "修改密码")
                                : HVXTr("PASSW_BTN_INIT", "设置密码"));
  busyIndicator_->hide();
  policyLabel_->setText(policy_ ? policyText(*policy_) : QString());
  passOldText_->clear();
  passOldText_->setVisible(reseting_);
  oldLabel_->setVisible(reseting_);
  firstTimeLabel_->setVisible(!reseting_);
  passNewText_->clear();
  passConfirmText_->clear();
  tracks_.clear();
  authTraksPopup_->clear();
  if (passwordOptions_.auth_tracks) {
    for (const auto& item : *passwordOptions_.auth_tracks) {
      // Skipped tracks get no row, so tracks_ and the pop-up share indexes.
      if (item == nullptr || !item->canResetPass) continue;
      tracks_.push_back(item);
      authTraksPopup_->addItem(QStringLiteral("%1@%2").arg(
          QString::fromStdString(item->displayUname), QString::fromStdString(item->authName)));
    }
  }
  // In first-password mode the pop-up stays hidden, yet submit still uses the first track.
  authTraksPopup_->setVisible(reseting_ && !tracks_.empty());
  if (!tracks_.empty()) authTraksPopup_->setCurrentIndex(0);
  (reseting_ ? passOldText_ : passNewText_)->setFocus();
}

std::optional<QString> HVXPasswordVC::checkInput(const HVXPasswordInput& input,
                                                 const std::optional<HVPasswordPolicy>& policy,
                                                 uint64_t sub_type) {
  // Mismatch is checked first, even with no policy.
  if (input.newPassword != input.confirmPassword) {
    return HVXTr("PASSW_ERR_CONFIRM", "输入的密码不一致");
  }
  if (!policy) return std::nullopt;
  const int64_t length = input.newPassword.length();
  // Length rules apply only when minLen is positive, and then maxLen binds too: with 8 and 20, 7
  // or 21 UTF-16 units fail.
  if (policy->minLen > 0 && (length < policy->minLen || length > policy->maxLen)) {
    return HVXTr("PASSW_ERR_LEN", "密码长度不符合要求");
  }
  // Other sub-types stop after the length check.
  if (!PolicySubType(sub_type)) return std::nullopt;
  // The old password is compared only when its field is shown, that is in change mode.
  if (!policy->sameToOld && input.oldVisible && input.oldPassword == input.newPassword) {
    return HVXTr("PASSW_ERR_EQOLD", "[不允许]新旧密码相同");
  }
  int64_t lower = 0, upper = 0, digit = 0, special = 0;
  for (QChar qc : input.newPassword) {
    const char16_t c = qc.unicode();
    // Only ASCII letters and digits count; other characters fall through to IsSpecial or count
    // nowhere.
    if (c >= 'a' && c <= 'z') {
      ++lower;
    } else if (c >= 'A' && c <= 'Z') {
      ++upper;
    } else if (c >= '0' && c <= '9') {
      ++digit;
    } else if (IsSpecial(c)) {
      ++special;
    }
  }
  const struct {
    int64_t least;
    int64_t count;
    const char* key;
    const char* zh;
  } rules[] = {
      {policy->lower, lower, "PASSW_INFO_LCASE", "请输入至少 [%ld] 位小写字母"},
      {policy->upper, upper, "PASSW_INFO_UCASE", "请输入至少 [%ld] 位大写字母"},
      {policy->digit, digit, "PASSW_INFO_DIGIT", "请输入至少 [%ld] 位数字"},
      {policy->special, special, "PASSW_INFO_SPEC", "请输入至少 [%ld] 位特殊字符"},
  };
  // The first unmet rule wins, in the order lower, upper, digit, special: with digit 2, "abc1"
  // gets the digit text with 2.
  for (const auto& rule : rules) {
    if (rule.least > 0 && rule.count < rule.least) {
      return HVXFormat(HVXTr(rule.key, rule.zh), {QString::number(rule.least)});
    }
  }
  return std::nullopt;
}

std::optional<QString> HVXPasswordVC::checkInput(uint64_t sub_type) const {
  HVXPasswordInput input{passOldText_->text(), passNewText_->text(), passConfirmText_->text(),
                         !passOldText_->isHidden()};
  return checkInput(input, policy_, sub_type);
}

void HVXPasswordVC::onClickedBtnSubmit() {
  // A click during a running request is dropped.
  if (busy_) return;
  HVJSONObject params;
  if (!tracks_.empty()) {
    const int index = authTraksPopup_->currentIndex();
    // An invalid pop-up index falls back to the first track.
    const auto& track = tracks_[index >= 0 && size_t(index) < tracks_.size() ? index : 0];
    params["auth_id"] = std::to_string(track->authSubID);
    params["emark"] = track->emark.value_or("");
    std::string username = track->passuname;
    // The track's password user name comes first, its user name only when that is empty.
    if (username.empty()) username = track->username.value_or("");
    params["username"] = username;
    params["ticket"] = track->ticket;
    params["initialization"] = reseting_ ? "NO" : "YES";
    // Each track is checked against its own sub-type's rules.
    if (std::optional<QString> failure = checkInput(track->authSubType)) {
      HVXPresenter::shared()->toast(QPointer<QWidget>(this), *failure, true);
      return;
    }
  } else if (passNewText_->text() != passConfirmText_->text()) {
    // Without a step the policy is not known, but a mistyped repetition would still set a
    // password nobody knows.
    HVXPresenter::shared()->toast(QPointer<QWidget>(this),
                                  HVXTr("PASSW_ERR_CONFIRM", "输入的密码不一致"), true);
    return;
  }
  // Both passwords are sent on either path, with or without a track.
  params["password_old"] = passOldText_->text().toStdString();
  params["password_new"] = passNewText_->text().toStdString();
  // Busy disables both buttons and makes reject ignore Escape until the reply.
  setBusy(true);
  succeeded_ = false;
  QPointer<HVXPasswordVC> self(this);
  HVXAuthModel::resetPasswordHostPortParamCompletion(
      passwordOptions_.vpn_host, PortOf(passwordOptions_.vpn_port), HVJSON(std::move(params)),
      [self](const std::optional<std::string>& error) {
        // A reply after the dialog was deleted does nothing.
        if (!self) return;
        self->setBusy(false);
        // An empty error text counts as success.
        if (error && !error->empty()) {
          HVXViewKit::alertMessage(QString::fromStdString(*error), QString());
          return;
        }
        self->succeeded_ = true;
        const QString text = self->reseting_ ? HVXTr("PASSW_RESET_SUCC", "修改密码成功")
                                             : HVXTr("PASSW_INIT_SUCC", "设置密码成功");
        // The toast goes to the parent because the sheet closes right after.
        HVXPresenter::shared()->toast(QPointer<QWidget>(self->parentWidget()), text, false);
        self->onClickedBtnClose();
      });
}

void HVXPasswordVC::onClickedBtnClose() {
  // A sheet of a window and a free-standing window end the same way: hidden, with the code.
  done(succeeded_ ? kHVXPasswordSucceeded : kHVXPasswordCancelled);
}

void HVXPasswordVC::reject() {
  // While busy, closing is refused so the reply still finds the dialog and resets busy.
  if (!busy_) onClickedBtnClose();
}

void HVXPasswordVC::onChangedPopupAuthList() {
  const int index = authTraksPopup_->currentIndex();
  if (index < 0 || size_t(index) >= tracks_.size()) return;
  // The policy text shows only for the sub-types whose class rules checkInput enforces.
  policyLabel_->setVisible(PolicySubType(tracks_[index]->authSubType));
}

void HVXPasswordVC::setBusy(bool busy) {
  busy_ = busy;
  submitBtn_->setEnabled(!busy);
  cancelBtn_->setEnabled(!busy);
  busyIndicator_->setVisible(busy);
}
