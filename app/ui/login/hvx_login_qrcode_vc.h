#pragma once
// The QR-code panel inside the single-factor panel: the code to scan with the phone
// application, the scan's progress, and the push view for a remembered user.

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/kit/hv_x_views.h"
#include "app/ui/login/hvx_login_model.h"

class HVXLoginQRCodeVC : public QWidget {
 public:
  static constexpr int kSide = 200;
  explicit HVXLoginQRCodeVC(QWidget* parent = nullptr);

  void setModel(std::shared_ptr<HVXLoginModel> model) { model_ = std::move(model); }
  void setQRCode(const std::optional<std::string>& qr, uint64_t status);
  // The current code (or the placeholder) with image drawn over it, 200 x 200.
  QImage coverImage(const QImage& image) const;
  void setIconic(bool iconic);

  void onClickedBtnQRCode();
  void onClickedBtnPushLogin();
  void onClickedBtnChangeUser();

  uint64_t status() const { return status_; }
  const QImage& bkImage() const { return bk_image_; }
  // What the QR button shows now.
  QImage shownImage() const { return shown_; }
  static QImage placeholderImage();

  QWidget* qrcodeContainerView() const { return qr_container_; }
  QPushButton* qrcodeBtn() const { return qr_btn_; }
  QLabel* zoomImage() const { return zoom_; }
  QLabel* statusText() const { return status_text_; }
  QWidget* pushContainerView() const { return push_container_; }
  QLabel* pushUsernameLabel() const { return push_user_; }
  QPushButton* pushLoginBtn() const { return push_login_; }
  QLabel* pushAvatarImageView() const { return push_avatar_; }
  HVXHandCursorButton* pushChangeUserBtn() const { return push_change_; }

 private:
  void showImage(const QImage& image);
  void showQRView();

  std::shared_ptr<HVXLoginModel> model_;
  uint64_t status_ = 0;
  QImage bk_image_;
  QImage shown_;
  QWidget* qr_container_;
  QPushButton* qr_btn_;
  QLabel* zoom_;
  QLabel* status_text_;
  QWidget* push_container_;
  QLabel* push_user_;
  QPushButton* push_login_;
  QLabel* push_avatar_;
  HVXHandCursorButton* push_change_;
};
