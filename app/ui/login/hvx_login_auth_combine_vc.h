/*
 * Declares the combined panel as both a QWidget and a login panel delegate, so the box drives it
 * through the delegate calls. It needs a model through setModel: without one, submissions still
 * run their field checks but send nothing. The constructor creates every widget as a Qt child, and
 * the accessors expose them as raw pointers.
 */
#pragma once
// The combined panel: user name, password and a code (SMS or OTP) in one form; the password
// factor goes first and the typed-ahead code follows by itself.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/ui/login/hvx_login_model.h"
#include "app/ui/login/hvx_login_panel.h"

class HVXLoginAuthCombineVC : public QWidget, public HVXLoginPanelDelegate {
 public:
  explicit HVXLoginAuthCombineVC(QWidget* parent = nullptr);

  void setModel(std::shared_ptr<HVXLoginModel> model) { model_ = std::move(model); }

  void onLoginPanelReload() override;
  void onLoginPanelUpdateViews() override;
  void onLoginPanelBusy(bool busy) override;
  void onLoginPanelSubmit() override;
  // Checks the button whose tag equals authid and titles each button from its entry's
  // nextAuthType.
  void layoutRadioButtons(int64_t authid);
  // with_code decides whether an empty code field blocks the request.
  void authCombile(bool with_code);
  void setVerifyCodeCountdown(int64_t seconds);
  // Copies the changed password field into the other one.
  void controlTextDidChange(QLineEdit* field);

  void onClickedBtnObscure();
  void onClickedBtnSendCode();
  void onClickedBtnCodeType(QRadioButton* button);

  // True while the obscured field is the one shown in passTab.
  bool obsecurePass() const { return obscure_; }
  const std::vector<QRadioButton*>& vcodeButtons() const { return vcode_buttons_; }
  QLineEdit* usernameText() const { return username_; }
  QStackedWidget* passTab() const { return pass_tab_; }
  QLineEdit* passObscureText() const { return pass_obscure_; }
  QLineEdit* passClearText() const { return pass_clear_; }
  QPushButton* passToggleBtn() const { return pass_toggle_; }
  QLineEdit* verifyCodeText() const { return code_; }
  QRadioButton* vcodeFirstBtn() const { return first_; }
  QRadioButton* vcodeSecondBtn() const { return second_; }
  QPushButton* sendCodeBtn() const { return send_btn_; }
  QLabel* countdownLabel() const { return countdown_; }

 private:
  std::shared_ptr<HVAuthServerInfo> server() const;

  std::shared_ptr<HVXLoginModel> model_;
  bool obscure_ = true;
  // Holds first_ and second_, in that order, matching the first two combineAuthList entries.
  std::vector<QRadioButton*> vcode_buttons_;
  QLineEdit* username_;
  QStackedWidget* pass_tab_;
  QLineEdit* pass_obscure_;
  QLineEdit* pass_clear_;
  QPushButton* pass_toggle_;
  QLineEdit* code_;
  QRadioButton* first_;
  QRadioButton* second_;
  QPushButton* send_btn_;
  QLabel* countdown_;
};
