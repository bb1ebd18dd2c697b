/*
 * Builds the combined form at fixed coordinates and keeps it in step with the shared login model.
 * A stacked widget shows one of two password fields, and user edits are mirrored between them. The
 * two radio buttons carry the authid of each combineAuthList entry in a "tag" property, and
 * clicking one passes that id to selectAuthByID. onLoginPanelUpdateViews separates the first step
 * (editable credentials, code kind chosen by nextAuthType) from a later step, where a typed-ahead
 * code is submitted after a delay. Both submitting and requesting a code go through authCombile,
 * which checks the fields before calling authUsernamePasswordCode.
 */
#include "app/ui/login/hvx_login_auth_combine_vc.h"

#include <QButtonGroup>
#include <QIcon>
#include <QPixmap>
#include <QPointer>

#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/login/hvx_login_code_sender.h"
#include "app/ui/login/hvx_login_text.h"
#include "platform/dispatch/hv_dispatch.h"

namespace {

// These are the two nextAuthType values the form recognises. Any other value hides the code field
// and that entry's radio button.
constexpr int64_t kNextSMS = 9;
constexpr int64_t kNextOTP = 20;

// When obscured, the toggle shows the insecure image; when clear, it shows the secure one. A
// missing theme image becomes an empty QImage and so an empty icon.
QIcon ToggleIcon(bool obscured) {
  return QIcon(
      QPixmap::fromImage(HVXTheme::imageNamed(obscured ? QStringLiteral("ic_passw_insecure")
                                                       : QStringLiteral("ic_passw_secure"))
                             .value_or(QImage())));
}

}  // namespace

HVXLoginAuthCombineVC::HVXLoginAuthCombineVC(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("HVXLoginAuthCombineVC"));
  resize(360, 330);
  username_ = new QLineEdit(this);
  username_->setObjectName(QStringLiteral("usernameText"));
  username_->setGeometry(40, 40, 280, 30);
  username_->setPlaceholderText(hvx_login_text("TIP_UNAME", "请输入用户名"));
  pass_tab_ = new QStackedWidget(this);
  pass_tab_->setObjectName(QStringLiteral("passTab"));
  pass_tab_->setGeometry(40, 80, 280, 30);
  pass_obscure_ = new QLineEdit(pass_tab_);
  pass_obscure_->setObjectName(QStringLiteral("passObscureText"));
  hvx_secret_field(pass_obscure_, true);
  pass_clear_ = new QLineEdit(pass_tab_);
  pass_clear_->setObjectName(QStringLiteral("passClearText"));
  hvx_secret_field(pass_clear_, false);
  pass_tab_->addWidget(pass_obscure_);
  pass_tab_->addWidget(pass_clear_);
  pass_toggle_ = new QPushButton(this);
  pass_toggle_->setObjectName(QStringLiteral("passToggleBtn"));
  pass_toggle_->setGeometry(322, 85, 20, 20);
  pass_toggle_->setFlat(true);
  pass_toggle_->setAutoDefault(false);
  pass_toggle_->setFocusPolicy(Qt::NoFocus);
  first_ = new QRadioButton(this);
  first_->setObjectName(QStringLiteral("vcodeFirstBtn"));
  first_->setGeometry(40, 120, 130, 24);
  second_ = new QRadioButton(this);
  second_->setObjectName(QStringLiteral("vcodeSecondBtn"));
  second_->setGeometry(180, 120, 130, 24);
  code_ = new QLineEdit(this);
  code_->setObjectName(QStringLiteral("verifyCodeText"));
  code_->setGeometry(40, 152, 190, 30);
  hvx_secret_field(code_, false);
  // The send button and countdown label come from the shared code-sender helper.
  // setVerifyCodeCountdown later drives both through the same helper.
  const HVXCodeSender sender = hvx_code_sender(this, QRect(236, 152, 84, 30));
  send_btn_ = sender.send;
  countdown_ = sender.countdown;
  // The two code kinds exclude each other, whichever the user clicks.
  auto* group = new QButtonGroup(this);
  group->addButton(first_);
  group->addButton(second_);

  // obscure_ must start true because pass_obscure_ was added first and is stack index 0. The icon
  // is set to match.
  obscure_ = true;
  pass_toggle_->setIcon(ToggleIcon(true));
  // The button order fixes the mapping: button i shows combineAuthList entry i in
  // layoutRadioButtons.
  vcode_buttons_ = {first_, second_};

  // textEdited fires only for user edits, not for setText, so mirroring the text into the other
  // field does not trigger a second copy back.
  connect(pass_obscure_, &QLineEdit::textEdited, this,
          [this] { controlTextDidChange(pass_obscure_); });
  connect(pass_clear_, &QLineEdit::textEdited, this, [this] { controlTextDidChange(pass_clear_); });
  connect(pass_toggle_, &QPushButton::clicked, this, [this] { onClickedBtnObscure(); });
  connect(send_btn_, &QPushButton::clicked, this, [this] { onClickedBtnSendCode(); });
  connect(first_, &QRadioButton::clicked, this, [this] { onClickedBtnCodeType(first_); });
  connect(second_, &QRadioButton::clicked, this, [this] { onClickedBtnCodeType(second_); });
}

// Without a model or a current entry, this returns a default-constructed entry, so callers can
// read fields without null checks.
std::shared_ptr<HVAuthServerInfo> HVXLoginAuthCombineVC::server() const {
  auto s = model_ != nullptr ? model_->current() : nullptr;
  return s != nullptr ? s : std::make_shared<HVAuthServerInfo>();
}

void HVXLoginAuthCombineVC::controlTextDidChange(QLineEdit* field) {
  // Any field other than pass_obscure_ has pass_obscure_ as its partner, so the copy always goes
  // to the opposite field.
  QLineEdit* other = field == pass_obscure_ ? pass_clear_ : pass_obscure_;
  other->setText(field->text());
}

void HVXLoginAuthCombineVC::onClickedBtnObscure() {
  obscure_ = !obscure_;
  // Index 0 is pass_obscure_ and index 1 is pass_clear_, following the addWidget order. Because
  // the texts are mirrored, switching loses no input.
  pass_tab_->setCurrentIndex(obscure_ ? 0 : 1);
  pass_toggle_->setIcon(ToggleIcon(obscure_));
}

// Example: entries [SMS with authid 5, OTP with authid 8] and authid 8 give the first button the
// SMS title and tag 5, unchecked, and the second button the OTP title and tag 8, checked. Missing
// or null entries get tag 0, which onClickedBtnCodeType ignores.
void HVXLoginAuthCombineVC::layoutRadioButtons(int64_t authid) {
  const auto list = model_ != nullptr ? model_->combineAuthList() : HVXLoginModel::ServerList();
  for (size_t i = 0; i < vcode_buttons_.size(); ++i) {
    QRadioButton* b = vcode_buttons_[i];
    const auto entry = i < list.size() ? list[i] : nullptr;
    if (entry == nullptr) {
      b->setProperty("tag", 0);
      b->hide();
      continue;
    }
    b->setProperty("tag", QVariant::fromValue<qlonglong>(entry->authid));
    b->setChecked(entry->authid == authid);
    if (static_cast<int64_t>(entry->nextAuthType) == kNextSMS) {
      b->setText(hvx_login_text("TITLE_VCODE_SMS", "短信验证"));
      b->show();
    } else if (static_cast<int64_t>(entry->nextAuthType) == kNextOTP) {
      b->setText(hvx_login_text("TITLE_VCODE_OTP", "OTP验证"));
      b->show();
    } else {
      b->hide();
    }
  }
  // With fewer than two entries there is nothing to choose between, so both buttons are hidden
  // even if the loop showed one.
  if (list.size() < 2) {
    for (QRadioButton* b : vcode_buttons_) b->hide();
  }
}

// Only the checked state is resynced against the current authid. Titles and visibility are left as
// layoutRadioButtons set them.
void HVXLoginAuthCombineVC::onLoginPanelReload() {
  const auto s = server();
  for (QRadioButton* b : vcode_buttons_) {
    b->setChecked(b->property("tag").toLongLong() == s->authid);
  }
}

void HVXLoginAuthCombineVC::onLoginPanelUpdateViews() {
  const auto s = server();
  const uint64_t f = model_ != nullptr ? model_->factor() : 0;
  // Factor 17 or 4 counts as a later step. Every other value counts as the first step, including 0
  // when there is no model.
  const bool first_step = f != 17 && f != 4;
  // code_ and send_btn_ are not in this list, so their enabled state stays as onLoginPanelBusy
  // left it.
  for (QWidget* w : {static_cast<QWidget*>(username_), static_cast<QWidget*>(pass_obscure_),
                     static_cast<QWidget*>(pass_clear_), static_cast<QWidget*>(pass_toggle_),
                     static_cast<QWidget*>(first_), static_cast<QWidget*>(second_)}) {
    w->setEnabled(first_step);
  }
  if (first_step) {
    layoutRadioButtons(s->authid);
    if (static_cast<int64_t>(s->nextAuthType) == kNextSMS) {
      code_->show();
      code_->setPlaceholderText(hvx_login_text("TIP_VCODE", "请输入短信验证码"));
      send_btn_->show();
    } else if (static_cast<int64_t>(s->nextAuthType) == kNextOTP) {
      code_->show();
      code_->setPlaceholderText(hvx_login_text("HINT_TOKEN", "请输入OTP动态口令"));
      send_btn_->hide();
    } else {
      code_->hide();
      send_btn_->hide();
    }
    return;
  }
  // Example: in a later step with "12" already typed and code_option 2, the panel submits by
  // itself after 100 ms. The QPointer skips the call if the panel has been destroyed by then.
  if (code_->text().size() >= 2 && s->code_option != 1) {
    QPointer<HVXLoginAuthCombineVC> self(this);
    HVDispatch::main()->postAfter(std::chrono::milliseconds(100), [self] {
      if (self) self->onLoginPanelSubmit();
    });
  }
}

void HVXLoginAuthCombineVC::onLoginPanelBusy(bool busy) {
  // With no model the panel counts as at the chain head. Credentials and the send button are
  // usable only at the head and when not busy, while the toggle and code field depend only on
  // busy.
  const bool head = model_ == nullptr || model_->isAtChainHead();
  for (QWidget* w : {static_cast<QWidget*>(username_), static_cast<QWidget*>(pass_obscure_),
                     static_cast<QWidget*>(pass_clear_), static_cast<QWidget*>(send_btn_)}) {
    w->setEnabled(head && !busy);
  }
  pass_toggle_->setEnabled(!busy);
  code_->setEnabled(!busy);
}

void HVXLoginAuthCombineVC::onLoginPanelSubmit() {
  // Clearing the forced request marks this as a real submission, as opposed to the code request
  // made by onClickedBtnSendCode.
  if (model_ != nullptr) model_->setForceRequestVCode(false);
  authCombile(true);
}

void HVXLoginAuthCombineVC::onClickedBtnSendCode() {
  // A code can be requested only at the chain head and only for an SMS entry. Otherwise the click
  // is ignored.
  if (model_ == nullptr || !model_->isAtChainHead()) return;
  if (static_cast<int64_t>(server()->nextAuthType) != kNextSMS) return;
  model_->setForceRequestVCode(true);
  // Passing false lets an empty code field through, because this call asks for a code rather than
  // sending one.
  authCombile(false);
}

void HVXLoginAuthCombineVC::authCombile(bool with_code) {
  const std::string username = username_->text().toStdString();
  // The password is always read from pass_obscure_, which holds the same text as pass_clear_
  // through the mirroring of user edits.
  const std::string password = pass_obscure_->text().toStdString();
  const std::string code = code_->text().toStdString();
  if (username.empty()) {
    HVXViewKit::alertMessage(hvx_login_text("TIP_UNAME", "请输入登录用户名"), QString());
    return;
  }
  if (password.empty()) {
    HVXViewKit::alertMessage(hvx_login_text("TIP_PASSW", "请输入登录密码"), QString());
    return;
  }
  // sub_type 20 selects the OTP prompt; every other value gets the SMS prompt.
  if (with_code && code.empty()) {
    HVXViewKit::alertMessage(server()->sub_type == 20
                                 ? hvx_login_text("HINT_TOKEN", "请输入OTP动态口令")
                                 : hvx_login_text("TIP_VCODE", "请输入短信验证码"),
                             QString());
    return;
  }
  // The checks above raise their alerts even without a model, but then nothing is sent.
  if (model_ == nullptr) return;
  const bool head = model_->isAtChainHead();
  // At the chain head the code is withheld as an empty string, so the first request carries only
  // the name and password. Past the head, the typed code goes along.
  model_->authUsernamePasswordCode(username, password, head ? std::string() : code);
}

void HVXLoginAuthCombineVC::onClickedBtnCodeType(QRadioButton* button) {
  // Tag 0 comes from hidden or unfilled buttons, and a null button also gives 0. Neither changes
  // the selection.
  const qlonglong tag = button != nullptr ? button->property("tag").toLongLong() : 0;
  if (tag > 0 && model_ != nullptr) model_->selectAuthByID(tag);
}

void HVXLoginAuthCombineVC::setVerifyCodeCountdown(int64_t seconds) {
  hvx_code_sender_countdown({send_btn_, countdown_}, seconds);
}
