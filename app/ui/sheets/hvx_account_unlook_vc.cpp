/*
 * Unlocks a gateway account: the sheet collects a login name, a document kind and a code, checks
 * the login model's host and port and both fields, then sends them through
 * HVXAuthModel::accountUnlookHostPortParamCompletion. The constructor builds the widgets and the
 * two document kinds and fills the pop-up from them; setTrack decides whether the name field can
 * be edited; onChangedPopupAuth keeps selectedTypeDic_ in step with the pop-up. setAuthModel and
 * setTrack must both have been called, or a submit does nothing. On success the completion
 * dismisses the sheet and then asks the model to go back.
 */
#include "app/ui/sheets/hvx_account_unlook_vc.h"

#include <QPointer>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <string>
#include <utility>

#include "app/control/login/hvx_auth_model.h"
#include "app/ui/kit/hv_x_dialogs.h"
#include "app/ui/kit/hv_x_storyboard.h"
#include "app/ui/kit/hv_x_text.h"
#include "app/ui/kit/hv_x_view_kit.h"

namespace {

// Runs during static initialization, so the storyboard can make the sheet by "account_unlook_vc"
// before any window asks for it; the bool exists only to run the lambda.
const bool kUnlockSheetRegistered = [] {
  HVXStoryboard::registerController(QStringLiteral("account_unlook_vc"),
                                    [](QWidget* parent) { return new HVXAccountUnlookVC(parent); });
  return true;
}();

}  // namespace

HVXAccountUnlookVC::HVXAccountUnlookVC(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("account_unlook_vc"));
  // Drawn over the login content, which shows through around the fields.
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(40, 40, 40, 40);
  typeListPopup_ = new QComboBox(this);
  typeListPopup_->setObjectName(QStringLiteral("typeListPopup"));
  usernameTextTF_ = new QLineEdit(this);
  usernameTextTF_->setObjectName(QStringLiteral("usernameTextTF"));
  tokenTextTF_ = new QLineEdit(this);
  tokenTextTF_->setObjectName(QStringLiteral("tokenTextTF"));
  // The code is part of an identity document: no keyboard may learn or offer it.
  tokenTextTF_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  submitBtn_ = new QPushButton(this);
  submitBtn_->setObjectName(QStringLiteral("submitBtn"));
  layout->addStretch(1);
  layout->addWidget(typeListPopup_);
  layout->addWidget(usernameTextTF_);
  layout->addWidget(tokenTextTF_);
  layout->addWidget(submitBtn_);
  layout->addStretch(1);

  HVXViewKit::setButton(submitBtn_, HVXTr("TIP_BTN_UNLOOK", "解锁"), Qt::white, 14, false, true);
  submitBtn_->setStyleSheet(submitBtn_->styleSheet() +
                            QStringLiteral(" QPushButton { background: #2f7de1; padding: 6px; }"));
  connect(submitBtn_, &QPushButton::clicked, this, [this] { onSubmitClicked(); });

  // Entry order is the pop-up's row order, which is what lets onChangedPopupAuth index this array
  // with the pop-up's current index.
  authTypes_ = {
      HVJSON(
          HVJSONObject{{"name", HVXTr("TIP_UNLOOK_ID_CARD", "身份证").toStdString()}, {"type", 1}}),
      HVJSON(
          HVJSONObject{{"name", HVXTr("TIP_UNLOOK_PASSPORT", "护照").toStdString()}, {"type", 2}}),
  };
  // Matches the pop-up's row 0 set below, so a submit without touching the pop-up sends type 1.
  selectedTypeDic_ = authTypes_.front();
  usernameTextTF_->setPlaceholderText(HVXTr("TIP_UNAME", "请输入登录用户名"));
  tokenTextTF_->setPlaceholderText(HVXTr("TIP_ID_LAST_SIX_CHAR", "请输入证件后六位"));
  typeListPopup_->clear();
  for (const HVJSON& entry : authTypes_) {
    typeListPopup_->addItem(QString::fromStdString(hv_json_get_str(entry, "name")));
  }
  typeListPopup_->setCurrentIndex(0);
  // activated fires only on a user's choice, not on the setCurrentIndex(0) above, so the default
  // has to be set by hand first.
  connect(typeListPopup_, &QComboBox::activated, this, [this] { onChangedPopupAuth(); });
  // track_ is still null here, so this leaves the name field empty and editable.
  setTrack(track_);
}

HVXAccountUnlookVC::~HVXAccountUnlookVC() {
  track_.reset();
  closeDidCallback_ = nullptr;
}

void HVXAccountUnlookVC::setTrack(std::shared_ptr<HVXAuthTrackItem> track) {
  track_ = std::move(track);
  // The name is locked only when the track carries one; a null track or one without a name leaves
  // free text.
  if (track_ != nullptr && track_->username) {
    usernameTextTF_->setText(QString::fromStdString(*track_->username));
    usernameTextTF_->setEnabled(false);
  } else {
    usernameTextTF_->clear();
    usernameTextTF_->setEnabled(true);
  }
}

void HVXAccountUnlookVC::keyPressEvent(QKeyEvent* event) {
  // Return is the submit button's key: the fields pass it on to the sheet.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    onSubmitClicked();
    return;
  }
  QWidget::keyPressEvent(event);
}

void HVXAccountUnlookVC::dimiss() {
  // Clearing the track first unlocks the name field and makes any later submit return at the track
  // check.
  setTrack(nullptr);
  if (parentWidget() != nullptr) {
    HVXCustomAnimator::animateDismissal(this, parentWidget());
  } else {
    // Not presented yet, or on its own: it goes all the same, and is never shown again.
    close();
    deleteLater();
  }
  // Runs right after the dismissal starts, in both branches.
  if (closeDidCallback_) closeDidCallback_();
}

void HVXAccountUnlookVC::onChangedPopupAuth() {
  const int index = typeListPopup_->currentIndex();
  // An empty pop-up (index -1) or an out-of-range row keeps the previous choice.
  if (index >= 0 && size_t(index) < authTypes_.size()) selectedTypeDic_ = authTypes_[index];
}

void HVXAccountUnlookVC::onSubmitClicked() {
  std::shared_ptr<HVXAuthModel> model = authModel_.lock();
  // Without both a track and a live model the click is dropped with no alert.
  if (track_ == nullptr || model == nullptr) return;
  const std::string host = model->vpn_host();
  const int64_t port = model->vpn_port();
  if (host.empty()) {
    HVXViewKit::alertMessage(HVXTr("INFO_HOST", "请输入正确的服务器地址"), QString());
    return;
  }
  // For example, 0 or 70000 are refused here, before any request is made.
  if (port < 1 || port > 65535) {
    HVXViewKit::alertMessage(HVXTr("INFO_PORT", "请输入正确的端口号[1-65535]，通常是 443"),
                             QString());
    return;
  }
  if (usernameTextTF_->text().isEmpty()) {
    HVXViewKit::alertMessage(HVXTr("TIP_UNAME", "请输入登录用户名"), QString());
    return;
  }
  if (tokenTextTF_->text().isEmpty()) {
    HVXViewKit::alertMessage(HVXTr("TIP_VCODE", "请输入验证码"), QString());
    return;
  }
  // The chosen entry's type goes as an integer, 2 when the passport row is picked.
  const HVJSON param(HVJSONObject{{"ticket", ""},
                                  {"user", usernameTextTF_->text().toStdString()},
                                  {"type", hv_json_get_int64(selectedTypeDic_, "type")},
                                  {"code", tokenTextTF_->text().toStdString()}});
  // The reply may come after the sheet or the model is gone; QPointer and weak_ptr make those
  // steps no-ops while the alerts still show.
  QPointer<HVXAccountUnlookVC> self(this);
  std::weak_ptr<HVXAuthModel> weak_model = model;
  HVXAuthModel::accountUnlookHostPortParamCompletion(
      host, port, param, [self, weak_model](int64_t code, const std::string&) {
        // The gateway's own text is not shown: the user only learns whether it worked.
        if (code != 0) {
          HVXViewKit::kindlyAlertMessage(HVXTr("TIP_UNLOOK_FAILED", "解锁失败"));
          return;
        }
        HVXViewKit::kindlyAlertMessage(HVXTr("TIP_UNLOOK_SUCCESS", "解锁成功，请重新登录"));
        if (self) self->dimiss();
        if (auto m = weak_model.lock()) m->goBack();
      });
}
