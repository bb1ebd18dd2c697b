/*
 * Builds a square QR panel from two overlaid containers: one holds a clickable code image with a
 * zoom badge and status text, and the other holds a push-login page for a known user. setQRCode is
 * the entry point. For a push user with a status up to scanned it shows the push page; otherwise
 * it shows the code view and paints a new code, a status icon laid over the last code, or a
 * placeholder. bk_image_ keeps the last code as the base for overlays, and shown_ holds what the
 * button currently shows. Every button action checks model_ for null before calling it.
 */
#include "app/ui/login/hvx_login_qrcode_vc.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QStyle>

#include "app/ui/kit/hv_x_theme.h"
#include "app/ui/kit/hv_x_view_kit.h"
#include "app/ui/login/hvx_login_hooks.h"
#include "app/ui/login/hvx_login_text.h"
#include "client/kits/ui/hv_ui_kit.h"

namespace {

constexpr const char* kPlaceholderText =
    "We are fetching the QRCode data for you, Please wait a while, Thanks.";

// A missing theme image falls back to the clear image rather than an empty value.
QImage Named(const char* name) {
  return HVXTheme::imageNamed(QString::fromLatin1(name)).value_or(HVXTheme::clearImage());
}

// The push user's label sits at a vertical origin counted from the panel's bottom.
void PlaceFromBottom(QWidget* view, int origin_y) {
  // Example: origin 140 and a label 24 high give top = kSide − 164.
  QRect r = view->geometry();
  r.moveTop(HVXLoginQRCodeVC::kSide - origin_y - r.height());
  view->setGeometry(r);
}

}  // namespace

// The static is built once, on the first call, and every later call returns that same image.
QImage HVXLoginQRCodeVC::placeholderImage() {
  static const QImage image = HVUIKit::qrcodeImageWithStringImgWidth(kPlaceholderText, kSide);
  return image;
}

HVXLoginQRCodeVC::HVXLoginQRCodeVC(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("HVXLoginQRCodeVC"));
  resize(kSide, kSide);
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      QStringLiteral("#HVXLoginQRCodeVC { background: white; border: 1px solid "
                     "palette(mid); border-radius: 4px; }"));

  qr_container_ = new QWidget(this);
  qr_container_->setObjectName(QStringLiteral("qrcodeContainerView"));
  // Both containers cover the whole panel at the same geometry; the code below keeps only one of
  // them visible at a time.
  qr_container_->setGeometry(0, 0, kSide, kSide);
  qr_btn_ = new QPushButton(qr_container_);
  qr_btn_->setObjectName(QStringLiteral("qrcodeBtn"));
  qr_btn_->setGeometry(0, 0, kSide, kSide);
  qr_btn_->setFlat(true);
  qr_btn_->setAutoDefault(false);
  qr_btn_->setIconSize(QSize(kSide, kSide));
  qr_btn_->setStyleSheet(QStringLiteral("QPushButton { border: none; border-radius: 4px; }"));
  zoom_ = new QLabel(qr_container_);
  zoom_->setObjectName(QStringLiteral("zoomImage"));
  // A 20×20 badge inset 4 px from the bottom-right corner, since kSide − 24 + 20 = kSide − 4.
  zoom_->setGeometry(kSide - 24, kSide - 24, 20, 20);
  zoom_->setStyleSheet(QStringLiteral("background: white;"));
  zoom_->setPixmap(style()->standardIcon(QStyle::SP_TitleBarMaxButton).pixmap(16, 16));
  status_text_ = hvx_plain_label(qr_container_, "statusText");
  status_text_->setGeometry(0, kSide - 20, kSide, 20);
  status_text_->setAlignment(Qt::AlignCenter);

  push_container_ = new QWidget(this);
  push_container_->setObjectName(QStringLiteral("pushContainerView"));
  push_container_->setGeometry(0, 0, kSide, kSide);
  push_avatar_ = new QLabel(push_container_);
  push_avatar_->setObjectName(QStringLiteral("pushAvatarImageView"));
  push_avatar_->setGeometry(68, 20, 64, 64);
  push_avatar_->setPixmap(QPixmap::fromImage(Named("ic_push_avatar")));
  push_user_ = hvx_plain_label(push_container_, "pushUsernameLabel");
  push_user_->setGeometry(10, 40, kSide - 20, 24);
  push_user_->setAlignment(Qt::AlignCenter);
  push_login_ = new QPushButton(QStringLiteral("→"), push_container_);
  push_login_->setObjectName(QStringLiteral("pushLoginBtn"));
  push_login_->setGeometry(60, 90, 80, 32);
  push_login_->setAutoDefault(false);
  push_change_ = new HVXHandCursorButton(push_container_);
  push_change_->setObjectName(QStringLiteral("pushChangeUserBtn"));
  push_change_->setGeometry(40, 160, 120, 28);
  push_change_->setFlat(true);

  connect(qr_btn_, &QPushButton::clicked, this, [this] { onClickedBtnQRCode(); });
  connect(push_login_, &QPushButton::clicked, this, [this] { onClickedBtnPushLogin(); });
  connect(push_change_, &QPushButton::clicked, this, [this] { onClickedBtnChangeUser(); });

  // The panel starts on the placeholder code, with the code view shown and the push page hidden.
  bk_image_ = placeholderImage();
  showImage(bk_image_);
  zoom_->hide();
  status_text_->hide();
  QPalette hint = status_text_->palette();
  hint.setColor(QPalette::WindowText, HVXTheme::colorForKey(QStringLiteral("color_hint")));
  status_text_->setPalette(hint);
  qr_container_->show();
  push_container_->hide();
  HVXViewKit::setButton(push_change_, hvx_login_text("QRCODE_CHG_USER", "切换用户"),
                        HVXTheme::colorForKey(QStringLiteral("color_link")), 16, false, true);
}

void HVXLoginQRCodeVC::showImage(const QImage& image) {
  shown_ = image;
  qr_btn_->setIcon(QIcon(QPixmap::fromImage(image)));
}

void HVXLoginQRCodeVC::showQRView() {
  qr_container_->show();
  push_container_->hide();
}

void HVXLoginQRCodeVC::setQRCode(const std::optional<std::string>& qr, uint64_t status) {
  // The status is stored before branching, so it is current even when the push page takes over.
  status_ = status;
  const auto push_user = model_ != nullptr ? model_->qrcodePushUsername() : std::nullopt;
  // This relies on the numeric order of the status codes: any status up to kHVXQRScanned shows the
  // push page. The login button shows only for kHVXQRPush, and the avatar shows otherwise. The
  // label sits 140 from the bottom with the button and 60 without it.
  if (status <= kHVXQRScanned && push_user) {
    qr_container_->hide();
    push_container_->show();
    PlaceFromBottom(push_user_, status == kHVXQRPush ? 140 : 60);
    push_user_->setText(QString::fromStdString(*push_user));
    push_login_->setVisible(status == kHVXQRPush);
    push_avatar_->setVisible(status != kHVXQRPush);
    status_text_->setText(
        status == kHVXQRPush ? QString() : hvx_login_text_app("QRCODE_ST_PUSH", "请使用%@登录"));
    return;
  }
  if (qr_container_->isHidden()) showQRView();
  switch (status) {
    case kHVXQRShown:
      // kHVXQRShown without data keeps the previous code and only updates the text.
      if (qr) {
        bk_image_ = HVUIKit::qrcodeImageWithStringImgWidth(*qr, kSide);
        showImage(bk_image_);
      }
      status_text_->setText(hvx_login_text("QRCODE_ST_POLL", "二维码状态轮询中"));
      break;
    case kHVXQRScanned:
      // Overlays are drawn over bk_image_, not shown_, so successive status icons never stack.
      showImage(coverImage(Named("ic_qrcode_ok")));
      status_text_->setText(hvx_login_text("QRCODE_ST_SCAN", "扫码完成，等待授权"));
      break;
    case kHVXQRConfirmed:
      showImage(coverImage(Named("ic_qrcode_ok")));
      status_text_->setText(hvx_login_text("QRCODE_ST_OK", "扫码完成，授权成功"));
      break;
    case kHVXQRExpired:
      showImage(coverImage(Named("ic_qrcode_timeout")));
      status_text_->setText(hvx_login_text("QRCODE_ST_TO", "二维码过期，请刷新"));
      break;
    case kHVXQRFailed:
      showImage(coverImage(Named("ic_qrcode_error")));
      status_text_->setText(hvx_login_text("QRCODE_ST_ERR", "二维码登录失败"));
      break;
    default:
      // An unknown status resets the base to the placeholder, so later overlays are drawn on it.
      bk_image_ = placeholderImage();
      showImage(bk_image_);
      break;
  }
  // The push branch returns earlier, so only code-view updates hide the badge here.
  zoom_->hide();
}

QImage HVXLoginQRCodeVC::coverImage(const QImage& image) const {
  const QImage base = bk_image_.isNull() ? placeholderImage() : bk_image_;
  return HVXViewKit::overlapImage(base, image, QSize(kSide, kSide));
}

// The whole stylesheet is replaced; iconic gives the constructor's 4 px radius, and non-iconic
// gives square corners.
void HVXLoginQRCodeVC::setIconic(bool iconic) {
  setStyleSheet(QStringLiteral("#HVXLoginQRCodeVC { background: white; border: 1px solid "
                               "palette(mid); border-radius: %1px; }")
                    .arg(iconic ? 4 : 0));
}

void HVXLoginQRCodeVC::onClickedBtnQRCode() {
  // An Alt-click only reveals the core log when the hook is set, and never reloads.
  if (QGuiApplication::keyboardModifiers() & Qt::AltModifier) {
    if (HVXLoginHooks::shared().revealCoreLog) HVXLoginHooks::shared().revealCoreLog();
    return;
  }
  if (model_ != nullptr) model_->qrcodeReload();
}

// This sends the same request as a plain click on the code.
void HVXLoginQRCodeVC::onClickedBtnPushLogin() {
  if (model_ != nullptr) model_->qrcodeReload();
}

// The code view is shown even without a model, and push is disabled before the reload is
// requested.
void HVXLoginQRCodeVC::onClickedBtnChangeUser() {
  showQRView();
  if (model_ == nullptr) return;
  model_->qrcodeDisablePush();
  model_->qrcodeReload();
}
