/*
 * Declares the single-factor panel and the dashed drop area drawn around its user-name and
 * password rows. The panel is a drop-capable view, a login-panel delegate and its own drop
 * delegate at once, so the box and the drop machinery both reach it through this one object.
 * Layout decisions come from helpers it calls. The class keeps the widgets, the shared model, and
 * two values those decisions leave behind: the backup name for entries containing '*' and the
 * download link's address.
 */
#pragma once
// The authentication stage's single-factor panel: one factor at a time (password, certificate
// file, SMS or e-mail code, token, QR code), checked and handed to the login model.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/kit/hv_x_views.h"
#include "app/ui/login/hvx_login_model.h"
#include "app/ui/login/hvx_login_panel.h"
#include "app/ui/login/hvx_login_qrcode_vc.h"

// The drop area: rounded, with a dashed light-grey border of borderWidth (0: none).
class HVXDropBorderView : public QWidget {
 public:
  using QWidget::QWidget;
  double borderWidth() const { return border_width_; }
  // Setting a new width repaints the border at once.
  void setBorderWidth(double width);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double border_width_ = 0;
};

class HVXLoginAuthPartialVC : public HVXDropableView,
                              public HVXLoginPanelDelegate,
                              public HVXDropableViewDelegate {
 public:
  // These are the fixed panel size; frames measured from the bottom are converted using kHeight.
  static constexpr int kWidth = 360;
  static constexpr int kHeight = 330;
  explicit HVXLoginAuthPartialVC(QWidget* parent = nullptr);

  void setModel(std::shared_ptr<HVXLoginModel> model);

  void onLoginPanelReload() override;
  void onLoginPanelUpdateViews() override;
  void onLoginPanelBusy(bool busy) override;
  void onLoginPanelSubmit() override;
  void setQRCode(const std::optional<std::string>& qr, uint64_t status);
  void setQRCodeViewState(uint64_t state);
  void setVerifyCodeCountdown(int64_t seconds);
  // y counted from the panel's bottom; 0: the factor's default.
  void updateHintsText(const QString& text, int y);
  // This acts only while the factor is 2.
  void performDropedFile(const QString& path) override;

  void onChangedPopupAuth();
  void onClickedBtnCertFile();
  // The drop button opens the same file chooser as the certificate button.
  void onClickedBtnDrop() { onClickedBtnCertFile(); }
  void onClickedBtnSendCode();
  void onClickedBtnHyperlink();
  void onClickedBtnRetrieve();
  void onClickBtnPasswToggle();

  QLineEdit* getPasswordTextField() const;
  // Reads the text of whichever password field is shown.
  QString getPassordString() const { return getPasswordTextField()->text(); }
  // Writes the same text into both password fields.
  void setPassowrdString(const QString& text);

  // The address the download link opens, and the retrieval page's.
  QString hyperlinkTarget() const { return hyperlink_target_; }
  QString retrieveTarget() const;
  // This is refreshed on every views update from the layout's result.
  const std::optional<std::string>& cellPhoneBak() const { return cell_phone_bak_; }

  HVXLoginQRCodeVC* qrcodeVC() const { return qrcode_vc_; }
  QComboBox* authListPopup() const { return auth_list_; }
  QLabel* authSubText() const { return auth_sub_; }
  QLineEdit* usernameText() const { return username_; }
  QStackedWidget* passTab() const { return pass_tab_; }
  QLineEdit* passObcureText() const { return pass_obscure_; }
  QLineEdit* passClearText() const { return pass_clear_; }
  QPushButton* passToggleBtn() const { return pass_toggle_; }
  QPushButton* certFileBtn() const { return cert_btn_; }
  QPushButton* dropButton() const { return drop_btn_; }
  HVXDropBorderView* dropboxView() const { return dropbox_; }
  QLineEdit* verifyCodeText() const { return code_; }
  QPushButton* sendCodeBtn() const { return send_btn_; }
  QLabel* countdownLabel() const { return countdown_; }
  QPushButton* retrieveButton() const { return retrieve_; }
  QWidget* qrcodeContainerView() const { return qr_container_; }
  QLabel* hintsLabel() const { return hints_; }
  QPushButton* hyperlinkButton() const { return hyperlink_; }

 private:
  uint64_t factor() const;
  std::shared_ptr<HVAuthServerInfo> server() const;
  QString gatewayAddress() const;
  // Moves a view to a frame given from the panel's bottom.
  void placeFromBottom(QWidget* view, const QRect& frame) const;

  std::shared_ptr<HVXLoginModel> model_;
  // When present, this is sent in place of a shown name that contains '*' (sub_type 9 only).
  std::optional<std::string> cell_phone_bak_;
  // This is rewritten only while the link is shown; the hyperlink button opens it.
  QString hyperlink_target_;
  // The QR sub-panel lives inside qr_container_, so hiding the container hides it too.
  HVXLoginQRCodeVC* qrcode_vc_;
  QComboBox* auth_list_;
  QLabel* auth_sub_;
  QLineEdit* username_;
  QStackedWidget* pass_tab_;
  QLineEdit* pass_obscure_;
  QLineEdit* pass_clear_;
  QPushButton* pass_toggle_;
  QPushButton* cert_btn_;
  QPushButton* drop_btn_;
  HVXDropBorderView* dropbox_;
  QLineEdit* code_;
  QPushButton* send_btn_;
  QLabel* countdown_;
  QPushButton* retrieve_;
  QWidget* qr_container_;
  QLabel* hints_;
  QPushButton* hyperlink_;
};
